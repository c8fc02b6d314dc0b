#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

/// What a child process left behind.
struct CommandRun {
    int status = -1;        // exit status; 128 + N after signal N
    std::string out;        // standard output (with standard error too, when merged)
    std::string err;        // standard error, when not merged
    bool timedOut = false;  // it outlived its time limit and was stopped
};

/// Runs `argv` (PATH searched) with the `env` entries ("NAME=value") added to ours and `input` on
/// its standard input. With `merge`, standard error shares standard output's pipe, so the two keep
/// the order in which they were written. The child runs in a session of its own: one that outlives
/// `limit` gets SIGTERM with its process group (the emulator passes it on and cleans up), then
/// SIGKILL two seconds later, and whatever is left in its session once it has ended (a hook in a
/// process group of its own, say) is killed too.
CommandRun runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                      const std::string& input = "", bool merge = false,
                      std::chrono::seconds limit = std::chrono::seconds(60));

/// Kills (SIGKILL) every process of session `session` but this one, again until none is left or
/// `limit` has passed; returns how many it killed, or -1 when some were still there at the limit.
/// Ends what a test started, whatever process group each part chose, also when the test failed.
int endSession(pid_t session, std::chrono::milliseconds limit = std::chrono::seconds(5));

/// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

/// The lines of `text`, each without its line feed.
std::vector<std::string> lines(std::string_view text);

/// A folder under /tmp, short enough for the emulator's socket paths, removed with the object.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
};
