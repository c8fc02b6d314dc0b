#pragma once

// Small helpers shared by the guard's tests.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guard/events.h"
#include "scratch_tree.h"

namespace guardtest {

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Writes a shell script `body` as `dir`/`name` with `mode`.
inline std::filesystem::path writeScript(const std::filesystem::path& dir, const std::string& name,
                                         const std::string& body, mode_t mode = 0755) {
    std::filesystem::path path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), mode);
    return path;
}

/// The journal entries sent since the test binary started, in order; tests never reach the
/// system's journal.
class JournalRecord {
public:
    static void record(const std::vector<std::string>& fields) {
        std::lock_guard lock(mutex());
        entries().push_back(fields);
    }
    /// The entries recorded so far, and forgets them.
    static std::vector<std::vector<std::string>> take() {
        std::lock_guard lock(mutex());
        std::vector<std::vector<std::string>> taken;
        taken.swap(entries());
        return taken;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::vector<std::string>>& entries() {
        static std::vector<std::vector<std::string>> e;
        return e;
    }
};

inline const JournalSink journalBefore = setJournalSink(&JournalRecord::record);

/// The value of field `name` in `entry`; empty when it has none.
inline std::string field(const std::vector<std::string>& entry, const std::string& name) {
    for (const std::string& f : entry) {
        if (f.starts_with(name + "=")) {
            return f.substr(name.size() + 1);
        }
    }
    return "";
}

/// Sends standard error to a file while it lives, and JOURNAL_STREAM away, so that the lines
/// meant for a terminal can be read back. The environment changes while no other thread runs.
class StderrCapture {
public:
    explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
        const char* stream = std::getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe)
        if (stream != nullptr) {
            savedStream_ = stream;
            hadStream_ = true;
        }
        unsetenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe)
        saved_ = dup(STDERR_FILENO);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    /// Puts standard error back and returns what was written meanwhile.
    std::string restore() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
            if (hadStream_) {
                setenv("JOURNAL_STREAM", savedStream_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
            } else {
                unsetenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe)
            }
        }
        return readFile(file_);
    }

private:
    std::filesystem::path file_;
    std::string savedStream_;
    bool hadStream_ = false;
    int saved_ = -1;
};

/// Waits up to `limit` for `done()` to hold, looking every 20 ms. Returns whether it held.
template <typename Condition>
bool waitFor(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace guardtest
