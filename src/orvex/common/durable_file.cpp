/*
 * Replaces small files so that a crash leaves either the old or the new content, and reads, sets
 * aside and removes such files, all over plain POSIX calls. writeFileDurably creates the parent
 * directory, writes everything to "<path>.tmp", fsyncs it, renames it over the target and then
 * fsyncs the directory. Each failure after the temporary file exists unlinks it before returning.
 * The Fd guard closes descriptors on every return path, and errors carry the errno text through
 * sysError.
 */
#include "orvex/common/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orvex {

namespace {

// Reads errno, so it must run right after the failing call; that is why the callers below build
// the Error before calling unlink, which may change errno.
Error sysError(std::string_view what, const std::string& path) {
    return Error{std::string(what) + " " + path + ": " + std::strerror(errno)};
}

/// Runs `close` on every exit.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// "/var/x/state.json" gives "/var/x", while a bare "state.json" has an empty parent, so "." is
// used and both the mkdir check and the directory fsync have a real path to work with.
std::string parentOf(const std::string& path) {
    const std::filesystem::path p(path);
    const std::string dir = p.parent_path().string();
    return dir.empty() ? std::string(".") : dir;
}

// An existing directory returns early and keeps its permissions; only a new one gets 0755. Only a
// failed create is reported, and the outcome of the permission change does not affect the returned
// status.
Status makeDirs(const std::string& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec))
        return ok();
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return fail("mkdir " + dir + ": " + ec.message());
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    return ok();
}

}  // namespace

Status writeFileDurably(const std::string& path, std::string_view data) {
    const std::string dir = parentOf(path);
    if (auto st = makeDirs(dir); !st)
        return st;
    const std::string tmp = path + ".tmp";
    {
        // O_TRUNC makes a temporary file left over from an interrupted earlier write start empty
        // again instead of keeping stale bytes.
        Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        if (f.fd < 0)
            return std::unexpected(sysError("open", tmp));
        std::size_t done = 0;
        // write may accept fewer bytes than asked, so the loop advances by what was written; EINTR
        // retries without advancing.
        while (done < data.size()) {
            const ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                const Error e = sysError("write", tmp);
                ::unlink(tmp.c_str());
                return std::unexpected(e);
            }
            done += static_cast<std::size_t>(n);
        }
        // The data must reach the disk before the rename, or a crash could leave the new name
        // pointing at content that was never written.
        if (::fsync(f.fd) != 0) {
            const Error e = sysError("fsync", tmp);
            ::unlink(tmp.c_str());
            return std::unexpected(e);
        }
    }
    // rename replaces the target in one step; if it fails, the target still holds its old content
    // and only the temporary file is removed.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const Error e = sysError("rename", tmp);
        ::unlink(tmp.c_str());
        return std::unexpected(e);
    }
    // The rename lives in the directory: without flushing it a crash may bring back the old
    // name.
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // The directory flush is best effort: the file has already been replaced, so a failed open or
    // fsync here does not turn the call into an error.
    if (d.fd >= 0)
        (void)::fsync(d.fd);
    return ok();
}

// Reads in 16 KiB chunks until read returns 0; an empty file gives an engaged empty string, which
// callers can tell apart from the nullopt of a missing file.
Result<std::optional<std::string>> readWholeFile(const std::string& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return std::unexpected(sysError("open", path));
    }
    std::string out;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(sysError("read", path));
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return std::optional<std::string>(std::move(out));
}

// rename replaces any earlier "<path>.broken", so only the most recent broken copy is kept.
Result<std::string> setFileAside(const std::string& path) {
    const std::string aside = path + ".broken";
    if (::rename(path.c_str(), aside.c_str()) != 0)
        return std::unexpected(sysError("rename", path));
    return aside;
}

// Succeeds both when the file was removed and when it was already absent; every other unlink error
// is reported.
Status removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(sysError("remove", path));
    return ok();
}

}  // namespace orvex
