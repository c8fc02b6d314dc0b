#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// upsinfo-guard is a long-running process: a test starts it under the emulator in the background,
// steps the emulated UPSes, waits (always within a limit) until the guard has polled or said
// something, and stops it with SIGTERM, also when the test fails halfway.

/// upsinfo-guard with `args` running under the emulator with a scenario, its standard error kept
/// in a file, all in a session of their own. The object stops it (SIGTERM, then SIGKILL if need
/// be) when it goes away, and kills whatever is left in the session, hooks included.
struct GuardRun {
    std::filesystem::path dir;  // the scenario, the emulator's log, the guard's output, the socket
    std::filesystem::path run;  // its runtime folder ($RUNTIME_DIRECTORY), where the wake marker goes
    pid_t pid = -1;             // the emulator's; the guard is its child
    int status = -1;            // once stopped: the exit status, 128 + N after signal N

    /// Writes `scenario` into `dir` and starts `emulated-ups --control --log ... -- upsinfo-guard
    /// args`, with `env` ("NAME=value") added to the environment and RUNTIME_DIRECTORY set to
    /// `run` (dir/run), never to the machine's. A start that fails leaves `pid` at -1.
    GuardRun(std::filesystem::path dir, std::string_view scenario, const std::vector<std::string>& args,
             const std::vector<std::string>& env = {});
    ~GuardRun();
    GuardRun(const GuardRun&) = delete;
    GuardRun& operator=(const GuardRun&) = delete;

    /// What the guard wrote to standard error so far, a line each with the date taken off.
    std::vector<std::string> messages() const;

    /// The emulator's log so far, a line each.
    std::vector<std::string> log() const;

    /// Takes the scenario's next step; "step N" when it has taken effect, else the error.
    std::string step() const;

    /// How many status (Q1) requests the device node `node` ("001/002") received since the
    /// latest step, or since the start before any step: one per poll that reached it.
    std::size_t pollsSinceStep(std::string_view node) const;

    /// Waits until `node` has been polled `count` times since the latest step; false when that
    /// does not happen within `limit`. Each poll is complete once the next one has begun, so ask
    /// for one more than the polls whose outcome matters.
    bool awaitPolls(std::string_view node, std::size_t count,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    /// Waits until a line of standard error starts with `start`; false when none does within
    /// `limit`.
    bool awaitMessage(std::string_view start,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    /// Whether the emulator, and so the guard, is still running.
    bool running();

    /// The guard's own process id (the emulator's child named upsinfo-guard); -1 when there is
    /// none (yet).
    pid_t guardPid() const;

    /// The wake marker the guard left in its runtime folder; nothing when there is none.
    std::optional<std::string> wakeMarker() const;

    /// Sends SIGTERM, waits for the end (SIGKILL after a limit), kills what is left in the
    /// session and returns the exit status. Calling it again returns the same status.
    int stop();
};

/// Checks `condition` every 10 ms until it holds or `limit` has passed; returns whether it held.
bool awaitCondition(const std::function<bool()>& condition, std::chrono::milliseconds limit);

/// The lines of `messages` that start with `start`.
std::vector<std::string> startingWith(const std::vector<std::string>& messages, std::string_view start);

/// A stand-in for systemd's notification socket: a Unix datagram socket that the guard, given
/// NOTIFY_SOCKET=`path`, sends its sd_notify messages to, each taken with the time it came.
struct NotifySocket {
    struct Message {
        std::chrono::steady_clock::time_point at;
        std::string text;  // "READY=1\nSTATUS=..."
    };
    std::filesystem::path path;
    int fd = -1;
    std::vector<Message> received;

    explicit NotifySocket(std::filesystem::path where);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    /// Takes the messages that come until `done(received)` holds or `limit` has passed; returns
    /// whether it held.
    bool receiveUntil(const std::function<bool(const std::vector<Message>&)>& done,
                      std::chrono::milliseconds limit);
};

/// The value of `name` in an sd_notify message ("READY=1\nSTATUS=x": STATUS gives "x"); nothing
/// when it does not set it.
std::optional<std::string> notifyField(const std::string& message, std::string_view name);
