// orvex-statetest: runs Ethereum state tests (their London cases) and reports each failing case.
//
//   orvex-statetest [--threads N] [--skip-list FILE] [--filter TEXT] PATH...
//
// PATHs are files or directories (searched recursively for .json). Prints one line per failing
// case and ends with "N passed, M failed"; exits 0 only when nothing failed.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "statetest/state_test.hpp"

namespace fs = std::filesystem;
using namespace orvex;

namespace {

#ifndef ORVEX_STATETEST_SKIP_LIST
// An empty default means no skip list is read unless --skip-list names one.
#define ORVEX_STATETEST_SKIP_LIST ""
#endif

struct SkipEntry {
    // Matched either exactly against a test name or as a suffix of the file's path.
    std::string pattern;  // a test name, or the tail of a file path
    std::string reason;
};

/// Reads the skip list: one entry per line, "pattern  # why"; blank and comment-only lines are
/// ignored. An entry without its reason is refused.
Result<std::vector<SkipEntry>> readSkipList(const std::string& path) {
    std::vector<SkipEntry> out;
    if (path.empty())
        return out;
    std::ifstream in(path);
    // A path that cannot be opened gives an empty list rather than an error.
    if (!in)
        return out;  // no list: nothing skipped
    std::string line;
    int lineNo = 0;
    // Strips spaces, tabs and carriage returns so CRLF files parse; an all-blank string trims to
    // empty.
    auto trim = [](std::string s) {
        const auto b = s.find_first_not_of(" \t\r");
        const auto e = s.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    while (std::getline(in, line)) {
        ++lineNo;
        // Text after the first '#' is the reason: "foo.json  # slow" gives pattern "foo.json" and
        // reason "slow"; a line starting with '#' has an empty pattern and is skipped.
        const auto hash = line.find('#');
        std::string pattern = trim(line.substr(0, hash));
        if (pattern.empty())
            continue;
        std::string reason = hash == std::string::npos ? "" : trim(line.substr(hash + 1));
        if (reason.empty())
            return fail(path + ":" + std::to_string(lineNo) + ": skip entry without a reason");
        out.push_back({std::move(pattern), std::move(reason)});
    }
    return out;
}

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The first entry that matches wins; the suffix test is on plain characters, so pattern "a.json"
// also matches a path ending in "ba.json".
const SkipEntry* findSkip(const std::vector<SkipEntry>& list, const std::string& file,
                          const std::string& test) {
    for (const auto& e : list)
        if (e.pattern == test || endsWith(file, e.pattern))
            return &e;
    return nullptr;
}

void usage() {
    std::cerr << "usage: orvex-statetest [--threads N] [--skip-list FILE] [--filter TEXT] "
                 "PATH...\n";
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = 2;
    std::string skipPath = ORVEX_STATETEST_SKIP_LIST;
    std::string filter;
    std::vector<fs::path> roots;
    // An option given as the last argument has no value, so it falls through to the '-' branch and
    // ends with usage and exit code 2.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--threads" || a == "-j") && i + 1 < argc) {
            // A non-numeric or negative count becomes at least 1: "-j 0" and "-j x" both give one
            // thread.
            threads = static_cast<unsigned>(std::max(1, std::atoi(argv[++i])));
        } else if (a == "--skip-list" && i + 1 < argc) {
            skipPath = argv[++i];
        } else if (a == "--filter" && i + 1 < argc) {
            filter = argv[++i];
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            usage();
            return 2;
        } else {
            roots.emplace_back(a);
        }
    }
    if (roots.empty()) {
        usage();
        return 2;
    }

    auto skips = readSkipList(skipPath);
    if (!skips) {
        std::cerr << skips.error().message << "\n";
        return 2;
    }

    std::vector<fs::path> files;
    for (const auto& r : roots) {
        std::error_code ec;
        // A directory walk stops quietly at its first error, since the loop condition checks ec.
        if (fs::is_directory(r, ec)) {
            for (auto it = fs::recursive_directory_iterator(r, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (it->is_regular_file() && it->path().extension() == ".json")
                    files.push_back(it->path());
            }
        } else if (fs::is_regular_file(r, ec)) {
            files.push_back(r);
        } else {
            std::cerr << "no such file or directory: " << r.string() << "\n";
            return 2;
        }
    }
    // Sorting fixes which files exist in which order; with several threads the order of printed
    // lines can still vary.
    std::sort(files.begin(), files.end());
    if (!filter.empty()) {
        // The filter is a plain substring test on the whole path, not on test names.
        std::erase_if(files, [&](const fs::path& p) {
            return p.string().find(filter) == std::string::npos;
        });
    }

    // The shared index hands out files: each fetch_add claims one file, so no file is run twice.
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> passed{0}, failed{0}, skipped{0};
    std::mutex outMu;
    // Output lines from different workers are serialized by the mutex and flushed at once.
    auto report = [&](const std::string& line) {
        std::lock_guard lock(outMu);
        std::cout << line << "\n" << std::flush;
    };

    auto worker = [&] {
        // Each worker has its own VM; the unit of work is a whole file.
        evm::VM vm;
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= files.size())
                return;
            const std::string file = files[i].string();
            auto tests = statetest::loadFile(files[i]);
            if (!tests) {
                // A file that fails to load counts as one failure, however many cases it holds.
                failed.fetch_add(1);
                report(file + ": " + tests.error().message);
                continue;
            }
            for (const auto& test : *tests) {
                // Tests with no London post entries contribute to no counter.
                if (test.cases.empty())
                    continue;
                if (findSkip(*skips, file, test.name)) {
                    // Skipped tests count by their cases, not as one.
                    skipped.fetch_add(test.cases.size());
                    continue;
                }
                try {
                    // A fresh database per test: the pre-state is committed once and every case
                    // reopens it from preRoot.
                    auto db = std::make_shared<state::Database>();
                    auto preRoot = statetest::buildPreState(db, test);
                    if (!preRoot) {
                        failed.fetch_add(test.cases.size());
                        report(file + ": " + test.name + ": " + preRoot.error().message);
                        continue;
                    }
                    for (const auto& pc : test.cases) {
                        const std::string where =
                            file + ": " + test.name + " [d=" + std::to_string(pc.data) +
                            " g=" + std::to_string(pc.gas) + " v=" + std::to_string(pc.value) +
                            "]: ";
                        auto outcome = statetest::runCase(vm, db, *preRoot, test, pc);
                        if (!outcome) {
                            failed.fetch_add(1);
                            report(where + outcome.error().message);
                            continue;
                        }
                        const std::string why = statetest::checkOutcome(pc, *outcome);
                        if (why.empty()) {
                            passed.fetch_add(1);
                        } else {
                            failed.fetch_add(1);
                            report(where + why);
                        }
                    }
                } catch (const std::exception& e) {
                    // An exception counts one failure for the test; cases already finished before
                    // it keep their counts and the rest of that test is not run.
                    failed.fetch_add(1);
                    report(file + ": " + test.name + ": exception: " + e.what());
                }
            }
        }
    };

    // Clamped to the number of files and at least 1: 8 threads with 3 files give 3, and with no
    // files one worker returns at once.
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(files.size())));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(worker);
    // The calling thread runs one worker itself, so only threads - 1 are spawned.
    worker();
    for (auto& t : pool)
        t.join();

    if (skipped.load() != 0)
        std::cout << skipped.load() << " skipped (skip list " << skipPath << ")\n";
    std::cout << passed.load() << " passed, " << failed.load() << " failed\n";
    // Skipped cases do not affect the exit code; with no matching files the result is "0 passed, 0
    // failed" and exit 0.
    return failed.load() == 0 ? 0 : 1;
}
