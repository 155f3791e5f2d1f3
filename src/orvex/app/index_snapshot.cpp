/*
 * Writes the whole index as an indented JSON snapshot. Block members are keyed by decimal height
 * and transaction members by hex hash, and both maps are sorted by key. Output builds up in a
 * BufferedFile that drains to "<path>.tmp" once it reaches kSnapshotBufferBytes. The file is then
 * fsynced, closed and renamed over the target, and its directory is fsynced last.
 */
#include "orvex/app/index_snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "orvex/common/hex.hpp"
#include "orvex/common/json_writer.hpp"

namespace orvex::app {

namespace {

// Closes on scope exit unless fd is -1; callers that close by hand reset it so the descriptor is
// not closed twice.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reads errno, so it must run straight after the failing call.
Error sysError(std::string_view what, const std::string& path) {
    return Error{std::string(what) + " " + path + ": " + std::strerror(errno)};
}

/// Collects output and hands it to the file a buffer at a time.
class BufferedFile {
  public:
    BufferedFile(int fd, const std::string& name) : fd_(fd), name_(name) {
        buf_.reserve(kSnapshotBufferBytes);
    }
    std::string& buffer() { return buf_; }
    /// Writes the buffer out when it is full.
    Status maybeFlush() { return buf_.size() >= kSnapshotBufferBytes ? flush() : ok(); }
    // write may take only part of the buffer, so this loops, retrying on EINTR. The buffer is
    // cleared only after everything is written.
    Status flush() {
        std::size_t done = 0;
        while (done < buf_.size()) {
            const ssize_t n = ::write(fd_, buf_.data() + done, buf_.size() - done);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(sysError("write", name_));
            }
            done += static_cast<std::size_t>(n);
        }
        buf_.clear();
        return ok();
    }

  private:
    int fd_;
    // Held by reference, so the string must outlive this object; here it is tmp.
    const std::string& name_;
    std::string buf_;
};

/// Appends one map member at the second level: the key, then the compact value laid out with
/// the indentation of its depth.
void appendMember(std::string& out, bool first, std::string_view key, std::string_view json) {
    out.append(first ? "\n    " : ",\n    ");
    appendJsonString(out, key);
    out.append(": ");
    const std::size_t start = out.size();
    // Nested lines come back indented from column zero. The loop adds four spaces after each
    // newline so they sit under a depth-two member, e.g. "  \"a\": 1" becomes "      \"a\": 1".
    appendIndentedJson(out, json, "  ");
    // Strings never hold a raw newline (it is escaped), so every newline here is layout.
    std::string shifted;
    shifted.reserve(out.size() - start + 64);
    for (std::size_t i = start; i < out.size(); ++i) {
        shifted.push_back(out[i]);
        if (out[i] == '\n')
            shifted.append("    ");
    }
    out.resize(start);
    out.append(shifted);
}

}  // namespace

Status writePersistIndexSnapshot(const std::string& path, std::vector<persistBlock> blocks,
                                 std::vector<persistTx> txs) {
    if (path.empty())
        return ok();
    const std::filesystem::path p(path);
    std::string dir = p.parent_path().string();
    if (dir.empty())
        dir = ".";
    {
        // A failure here shows as the open failing below.
        std::error_code ec;
        // Errors are dropped here; permissions are set only on directories this call created.
        if (!std::filesystem::is_directory(dir, ec) &&
            std::filesystem::create_directories(dir, ec))
            std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    }

    // Holds pointers into blocks and txs, which are not touched again, so the pointers stay valid
    // for the whole write.
    std::vector<std::pair<std::string, const std::string*>> blockKeys;
    blockKeys.reserve(blocks.size());
    for (const auto& b : blocks)
        blockKeys.emplace_back(std::to_string(b.height), &b.json);
    std::vector<std::pair<std::string, const std::string*>> txKeys;
    txKeys.reserve(txs.size());
    for (const auto& t : txs)
        txKeys.emplace_back(hexData(t.hash.view()), &t.json);
    const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Keys compare as strings, so height 10 sorts before 9 ("10" < "9").
    std::sort(blockKeys.begin(), blockKeys.end(), byKey);
    std::sort(txKeys.begin(), txKeys.end(), byKey);

    const std::string tmp = path + ".tmp";
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (f.fd < 0)
        return std::unexpected(sysError("open", tmp));
    BufferedFile out(f.fd, tmp);
    // Flushes after each member, so the buffer overshoots the limit by at most one member.
    const auto writeMap = [&](std::string_view name, const auto& members) -> Status {
        std::string& b = out.buffer();
        b.append("  ");
        appendJsonString(b, name);
        b.append(": {");
        bool first = true;
        for (const auto& [key, json] : members) {
            appendMember(out.buffer(), first, key, *json);
            first = false;
            if (auto st = out.maybeFlush(); !st)
                return st;
        }
        // An empty map comes out as "{}".
        out.buffer().append(first ? "}" : "\n  }");
        return ok();
    };
    out.buffer().append("{\n");
    if (auto st = writeMap("blocks", blockKeys); !st)
        return st;
    out.buffer().append(",\n");
    if (auto st = writeMap("txs", txKeys); !st)
        return st;
    out.buffer().append("\n}\n");
    if (auto st = out.flush(); !st)
        return st;
    // Syncs the data before the rename, so the new name never points at unwritten contents.
    if (::fsync(f.fd) != 0)
        return std::unexpected(sysError("fsync", tmp));
    if (::close(f.fd) != 0) {
        // Reset even when close fails, since the descriptor must not be closed again.
        f.fd = -1;
        return std::unexpected(sysError("close", tmp));
    }
    f.fd = -1;
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return std::unexpected(sysError("rename", tmp));
    // The rename lives in the directory: flushed too, or a crash may bring back the old name.
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // A failed directory open or fsync is ignored; the snapshot is already in place.
    if (d.fd >= 0)
        (void)::fsync(d.fd);
    return ok();
}

}  // namespace orvex::app
