#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "guard/events.h"
#include "settings/trust.h"
#include "result.h"

// Hooks are the administrator's programs in the hooks folder, run for every event. A hook runs
// without a shell, in a process group of its own, with a clean environment (PATH and the event's
// UPSINFO_* variables), standard input from /dev/null, and standard output and error logged line
// by line. It is run from the descriptor that checked it (trust.h), which it finds open as its
// descriptor 3: a script's interpreter reads the script there, as /dev/fd/3, which is then its $0.
// It has `limit` to finish; then its process group gets SIGTERM and, hookGrace later, SIGKILL.
// What a hook leaves running in the background after it exits is its own affair.

/// How one hook went.
struct HookResult {
    std::string name;                // its file name in the hooks folder ("10-mail")
    int status = -1;                 // its exit status; -1 when it did not exit on its own
    bool timedOut = false;           // killed for outliving its limit
    std::chrono::milliseconds took{0};  // from its start until it was reaped
    int signal = 0;                  // the signal that ended it; 0 when it exited
    std::string error;               // why it was not run or did not start; empty when it ran
    // When the guard sent it the last signal to end it (SIGTERM, or SIGKILL after that), from
    // its start, and whether that was SIGKILL.
    std::chrono::milliseconds killedAfter{0};
    bool killedHard = false;
    bool cancelled = false;  // killed before its limit: the guard no longer waited for it
};

/// How long a hook has to end after SIGTERM before SIGKILL follows.
inline constexpr std::chrono::milliseconds hookGrace{2000};

/// The most of one hook's output that is logged, and the longest line; longer lines are cut, and
/// output past the total is read and dropped, with a note, so that a chatty hook cannot flood
/// the journal nor block on a full pipe.
inline constexpr std::size_t hookOutputLimit = std::size_t{64} * 1024;
inline constexpr std::size_t hookLineLimit = 2048;

/// Whether a file name in the hooks folder names a hook. Names starting with "." are hidden, and
/// names ending in "~", ".swp", ".dpkg-old", ".dpkg-new", ".dpkg-dist", ".dpkg-tmp", ".ucf-old",
/// ".ucf-new" or ".ucf-dist" are editors' and package tools' leftovers, never meant to run.
bool isHookName(std::string_view name);

/// The hooks in `dir`, in byte order of their names: executable regular files (symbolic links
/// followed) whose names pass isHookName; no sub-folders. A missing folder has none; a folder
/// that cannot be read comes back as the error.
Result<std::vector<std::string>> hookNames(const std::string& dir);

/// The environment a hook of `info` gets, as "NAME=value": PATH, the event's variables, and
/// UPSINFO_DRY_RUN=1 in a dry run.
std::vector<std::string> hookEnvironment(const EventInfo& info);

/// Runs the hooks in `dir` for `info`, one after the other in name order, each limited by
/// `limit`, logging their output and any failure to the journal. The folder and each hook are
/// checked as openTrusted does, trusting `trust`, and run from what was checked; a hook refused
/// is not run (its result says why). A missing folder has no hooks; a folder refused or that
/// cannot be read comes back as the error. When `cancel` becomes true, the running hook is ended
/// as if its time were up and no further hook starts. Each hook also gets UPSINFO_HOOK, its name.
Result<std::vector<HookResult>> runHooks(const std::string& dir, const EventInfo& info,
                                         std::chrono::milliseconds limit, const Trust& trust = {},
                                         const std::atomic<bool>* cancel = nullptr);

/// Runs the program `args[0]` (a path; no PATH search, no shell) with `args`, as a hook of `info`
/// runs: checked as openTrustedProgram does and run from what was checked, the same environment,
/// its output logged under `name`, ended after `limit`, or as soon as `cancel` becomes true.
/// Returns how it went.
HookResult runProgram(const std::vector<std::string>& args, const std::string& name,
                      const EventInfo& info, std::chrono::milliseconds limit,
                      const std::atomic<bool>* cancel = nullptr, const Trust& trust = {});

/// How a hook went, for people: "exit 0 in 200 ms", "killed after 30 s, past its limit of 30 s"
/// (the time the signal that ended it was sent: "killed with SIGKILL after 32 s, ..." when it
/// outlived SIGTERM), "killed after 300 ms, no longer waited for" (ended before its limit: the
/// shutdown went on without it, or the guard stopped), "ended by signal 11 (Segmentation fault)
/// after 1.5 s", "not run: ...".
/// `limit` is the limit it ran under.
std::string hookOutcome(const HookResult& result, std::chrono::milliseconds limit);

/// The line --test-event prints for a hook: "10-mail: exit 0 in 200 ms".
std::string hookReportLine(const HookResult& result, std::chrono::milliseconds limit);

/// The event --test-event sends: `kind` at `port` with the readings and status a UPS would give
/// for it (on battery: no input voltage, status 01000001), and its sentence marked as a test.
EventInfo testEventInfo(EventKind kind, const std::string& port, bool dryRun);

/// Runs the hooks of a test event (testEventInfo) once, as runHooks does.
Result<std::vector<HookResult>> testEvent(EventKind kind, const std::string& port,
                                          const std::string& dir, std::chrono::milliseconds limit,
                                          bool dryRun, const Trust& trust = {});

/// Runs the hooks of events on a thread of its own, one event after the other in the order
/// posted, so that slow hooks never hold up whoever posts. Thread-safe.
class HookRunner {
public:
    HookRunner() = default;
    HookRunner(const HookRunner&) = delete;
    HookRunner& operator=(const HookRunner&) = delete;
    ~HookRunner();

    /// Starts the thread that runs the hooks in `dir`, each limited by `limit`. Calling it on a
    /// runner already started does nothing.
    void start(std::string dir, std::chrono::milliseconds limit, Trust trust = {});

    /// Queues the hooks of `info` and returns at once. Ignored unless started.
    void post(EventInfo info);

    /// Waits until every event posted before the call has had its hooks run, or until
    /// `deadline`. Returns whether they all ran.
    bool waitIdle(std::chrono::steady_clock::time_point deadline);

    /// How many events posted have not had their hooks run yet, the one running included.
    std::size_t pending();

    /// Drops the events posted but not begun, and returns them in the order posted.
    std::vector<EventInfo> dropQueued();

    /// Ends the hooks of the event running now as if their time were up; the events posted after
    /// it still run. Returns the event that was running, if one was.
    std::optional<EventInfo> cancelRunning();

    /// Runs the hooks of events not yet begun from `dir`, each limited by `limit`.
    void reconfigure(std::string dir, std::chrono::milliseconds limit);

    /// After each event's hooks have run, adds 1 to the eventfd `fd`, so that an event loop can
    /// wait for them; -1 for none. The descriptor stays the caller's.
    void notifyOn(int fd);

    /// Ends the running hook as if its time were up, drops the events not yet begun and ends the
    /// thread: within hookGrace and a little more. Safe to call twice.
    void stop();

private:
    void work();

    std::string dir_;
    std::chrono::milliseconds limit_{0};
    Trust trust_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<EventInfo> queue_;
    std::optional<EventInfo> running_;
    std::size_t posted_ = 0;
    std::size_t finished_ = 0;
    bool stopping_ = false;
    int notify_ = -1;
    std::atomic<bool> cancel_{false};
    std::thread worker_;
};
