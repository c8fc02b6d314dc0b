#include "guard/hooks.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "log/log.h"
#include "report/report.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A hook's whole world: no inherited variables, so that what it does does not depend on how the
// guard was started.
constexpr std::string_view hookPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// After SIGKILL a process ends at once unless the kernel holds it; past this we stop waiting
// rather than hold up the hooks that follow.
constexpr milliseconds reapLimit{1000};

// How often a wait looks at the cancel flag, or at the hook without a pidfd (kernels before 5.3).
constexpr milliseconds tick{50};

// Endings that editors and the Debian package tools give to backups and to unmerged versions.
// Running such a file would run an old or unapproved copy beside the real hook.
constexpr std::array<std::string_view, 8> leftoverSuffixes{
    "~", ".swp", ".dpkg-old", ".dpkg-new", ".dpkg-dist", ".dpkg-tmp", ".ucf-old", ".ucf-new"};
constexpr std::string_view ucfDist = ".ucf-dist";

// Below one second the text is in milliseconds; above, it is rounded to tenths and a zero tenth is
// left out. 1250 ms gives (1250 + 50) / 100 = 13 tenths, "1.3 s"; 1000 ms gives 10 tenths, "1 s".
std::string durationText(milliseconds duration) {
    const long long ms = duration.count();
    if (ms < 1000) {
        return std::to_string(ms) + " ms";
    }
    const long long tenths = (ms + 50) / 100;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10 != 0) {
        text.append(".").append(std::to_string(tenths % 10));
    }
    return text + " s";
}

// The fields shared by output lines and outcomes. There is no MESSAGE_ID among them, because
// journalOutcome adds one only for a hook that went wrong.
std::vector<std::string> hookFields(const EventInfo& info, std::string_view name, Priority priority,
                                    std::string_view message) {
    return {"MESSAGE=" + std::string(message),
            "PRIORITY=" + std::to_string(static_cast<int>(priority)),
            "SYSLOG_IDENTIFIER=" + std::string(journalIdentifier),
            "UPSINFO_HOOK=" + std::string(name),
            "UPSINFO_EVENT=" + std::string(eventName(info.kind)),
            "UPSINFO_PORT=" + info.port};
}

// A hook's output, logged one line at a time as it comes.
class OutputLog {
public:
    // Both references are kept, not copied, so the event and the name must outlive the log.
    OutputLog(const EventInfo& info, const std::string& name) : info_(info), name_(name) {}

    // Data arrives in pieces of any size, so an unfinished line waits in pending_ for the next
    // call. A line that reaches hookLineLimit is logged as it stands and goes on in a new entry,
    // which keeps a hook that writes no newline from filling memory.
    void add(std::string_view data) {
        for (const char c : data) {
            if (c == '\n') {
                emit();
            } else {
                pending_.push_back(c);
                if (pending_.size() >= hookLineLimit) {
                    emit();
                }
            }
        }
    }

    // Call this once, after the last add: it logs a last line that had no newline, then says how
    // much was left out.
    void finish() {
        if (!pending_.empty()) {
            emit();
        }
        if (dropped_ > 0) {
            const std::string message = "hook " + name_ + ": " + std::to_string(dropped_) +
                                        " more bytes of output not logged";
            journalEntry(hookFields(info_, name_, Priority::warning, message), message);
        }
    }

private:
    void emit() {
        if (!pending_.empty() && pending_.back() == '\r') {
            pending_.pop_back();
        }
        // The 1 added to each size stands for the newline, so empty lines use up the allowance too
        // and cannot flood the journal. A dropped line leaves logged_ as it was, so a shorter one
        // after it may still fit.
        if (logged_ + pending_.size() > hookOutputLimit) {
            dropped_ += pending_.size() + 1;
        } else {
            logged_ += pending_.size() + 1;
            const std::string message = "hook " + name_ + ": " + pending_;
            journalEntry(hookFields(info_, name_, Priority::info, message), message);
        }
        pending_.clear();
    }

    const EventInfo& info_;
    const std::string& name_;
    std::string pending_;
    std::size_t logged_ = 0;
    std::size_t dropped_ = 0;
};

// Reads what is waiting in `fd` into `log`. Returns false at the end of the output or on an error.
bool readOutput(int fd, OutputLog& log) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        log.add(std::string_view(buffer, static_cast<std::size_t>(n)));
        return true;
    }
    // An interrupted read, or one that finds nothing yet, is not the end: the caller keeps the
    // descriptor and polls again.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// The descriptor from which a hook is run, as the hook finds it: a script's interpreter opens
// /dev/fd/3 to read the script, so it stays open across the exec.
constexpr int programFd = 3;

// Starts the program open at `program` with `args` as a hook, its output into `outWrite`.
// Returns its process id, or the error.
Result<pid_t> spawnHook(int program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, int outWrite) {
    // Everything the child needs is built here: between fork and exec the child only makes
    // system calls, since a lock another thread of the guard held at the fork stays held there.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const std::string& entry : env) {
        envp.push_back(const_cast<char*>(entry.c_str()));
    }
    envp.push_back(nullptr);
    sigset_t noSignals;
    sigemptyset(&noSignals);

    Result<pid_t> result;
    // The child's descriptors 0 to 4 are made from copies above them, so that making one never
    // overwrites the source of another. Descriptor 4 tells the guard why an exec failed.
    constexpr int firstFree = 5;
    int failure[2];
    if (pipe2(failure, O_CLOEXEC) != 0) {
        result.err = Error{"could not start: " + errorText(errno)};
        return result;
    }
    const OwnedFd failureRead(failure[0]);
    OwnedFd failureWrite(fcntl(failure[1], F_DUPFD_CLOEXEC, firstFree));
    close(failure[1]);
    const OwnedFd devNull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const OwnedFd input(fcntl(devNull.get(), F_DUPFD_CLOEXEC, firstFree));
    const OwnedFd output(fcntl(outWrite, F_DUPFD_CLOEXEC, firstFree));
    const OwnedFd file(fcntl(program, F_DUPFD_CLOEXEC, firstFree));
    if (failureWrite.get() < 0 || input.get() < 0 || output.get() < 0 || file.get() < 0) {
        result.err = Error{"could not start: " + errorText(errno)};
        return result;
    }

    result.value = fork();
    if (result.value == 0) {
        // A group of its own, so that a time-out reaches whatever the hook started too; no
        // blocked or ignored signals inherited from the guard.
        setpgid(0, 0);
        for (int signal = 1; signal < NSIG; ++signal) {
            struct sigaction standard {};
            standard.sa_handler = SIG_DFL;
            sigaction(signal, &standard, nullptr);
        }
        pthread_sigmask(SIG_SETMASK, &noSignals, nullptr);
        dup2(input.get(), STDIN_FILENO);
        dup2(output.get(), STDOUT_FILENO);
        dup2(output.get(), STDERR_FILENO);
        dup2(file.get(), programFd);
        dup3(failureWrite.get(), programFd + 1, O_CLOEXEC);
        // Ours are all close-on-exec; this also covers those a library opened without.
        if (close_range(firstFree, ~0U, 0) != 0) {
            for (int fd = firstFree; fd < 1024; ++fd) {
                close(fd);
            }
        }
        syscall(SYS_execveat, programFd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
        const int error = errno;
        [[maybe_unused]] const ssize_t told = write(programFd + 1, &error, sizeof error);
        _exit(127);
    }
    if (result.value < 0) {
        result.err = Error{"could not start: " + errorText(errno)};
        return result;
    }
    // The child's copy closes at the exec: nothing to read then, else the exec's error.
    failureWrite = OwnedFd();
    int error = 0;
    ssize_t got = 0;
    do {
        got = read(failureRead.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        waitpid(result.value, &status, 0);
        result.err = Error{"could not start: " + errorText(error)};
    }
    return result;
}

HookResult runHook(int program, const std::vector<std::string>& args, const std::string& name,
                   const std::vector<std::string>& env, const EventInfo& info, milliseconds limit,
                   const std::atomic<bool>* cancel) {
    HookResult result{name, -1, false, milliseconds{0}, 0, {}};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        result.error = "could not start: " + errorText(errno);
        return result;
    }
    const Clock::time_point start = Clock::now();
    const auto [pid, spawnErr] = spawnHook(program, args, env, out[1]);
    close(out[1]);
    if (spawnErr) {
        close(out[0]);
        result.error = spawnErr->text;
        return result;
    }

    // The pidfd wakes the wait below the moment the hook ends, even while something it left
    // behind still holds the output pipe open.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    OutputLog log(info, name);
    int outFd = out[0];
    const Clock::time_point deadline = start + limit;
    Clock::time_point killAt{};
    Clock::time_point giveUpAt{};
    bool termSent = false;
    bool killSent = false;
    bool reaped = false;
    int status = 0;
    while (!reaped) {
        const Clock::time_point now = Clock::now();
        if (!termSent && (now >= deadline || (cancel != nullptr && cancel->load()))) {
            result.timedOut = now >= deadline;
            result.cancelled = !result.timedOut;
            kill(-pid, SIGTERM);
            termSent = true;
            result.killedAfter = std::chrono::duration_cast<milliseconds>(now - start);
            killAt = now + hookGrace;
        } else if (termSent && !killSent && now >= killAt) {
            kill(-pid, SIGKILL);
            killSent = true;
            result.killedAfter = std::chrono::duration_cast<milliseconds>(now - start);
            result.killedHard = true;
            giveUpAt = now + reapLimit;
        } else if (killSent && now >= giveUpAt) {
            result.error = "did not end after SIGKILL";
            break;
        }
        const Clock::time_point next = !termSent ? deadline : !killSent ? killAt : giveUpAt;
        milliseconds wait = std::max(milliseconds{0}, std::chrono::ceil<milliseconds>(next - now));
        if (pidfd < 0 || (cancel != nullptr && !termSent)) {
            wait = std::min(wait, tick);
        }
        pollfd fds[] = {{outFd, POLLIN, 0}, {pidfd, POLLIN, 0}};
        poll(fds, 2, static_cast<int>(wait.count()));
        if (outFd >= 0 && fds[0].revents != 0 && !readOutput(outFd, log)) {
            close(outFd);
            outFd = -1;
        }
        reaped = waitpid(pid, &status, WNOHANG) == pid;
    }
    result.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (outFd >= 0) {
        // What the hook wrote before it ended is still in the pipe. Whatever it left running may
        // keep writing; one pipe's worth more is taken, and the rest is not waited for.
        fcntl(outFd, F_SETFL, O_NONBLOCK);
        for (int reads = 0; reads < 64; ++reads) {
            char buffer[4096];
            const ssize_t n = read(outFd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            log.add(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
        close(outFd);
    }
    if (pidfd >= 0) {
        close(pidfd);
    }
    log.finish();
    if (reaped && WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (reaped && WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

void journalOutcome(const EventInfo& info, const HookResult& result, milliseconds limit) {
    const bool fine = result.error.empty() && !result.timedOut && result.signal == 0 &&
                      result.status == 0;
    // A hook that ran but ended badly or too late is a warning; one that never ran is an error.
    // Exit status 3 gives warning, "could not start" gives err, and a time-out stays a warning
    // even when the hook also outlived SIGKILL.
    const Priority priority = fine                                     ? Priority::info
                              : result.error.empty() || result.timedOut ? Priority::warning
                                                                        : Priority::err;
    const std::string message = "hook " + result.name + ": " + hookOutcome(result, limit);
    std::vector<std::string> fields = hookFields(info, result.name, priority, message);
    if (!fine) {
        fields.push_back("MESSAGE_ID=" + std::string(hookProblemMessageId));
    }
    journalEntry(fields, message);
}

// A Q1 answer for each event, indexed by EventKind. The status characters are, from the left:
// battery test, battery mode, line mode, overloaded, failed, bypass, battery low, utility fail.
// Lost contact means no reading at all.
constexpr std::array<std::string_view, eventNames.size()> testAnswers{
    "(000.0 228.4 228.4 018 00.0 25.1 30.0 01000001",  // onbattery
    "(228.4 228.4 228.4 015 50.0 27.3 29.0 00100000",  // online
    "(000.0 228.4 228.4 018 00.0 21.0 31.0 01000011",  // lowbattery
    "(228.4 228.4 000.0 000 50.0 27.3 35.0 00101000",  // failed
    "(228.4 228.4 228.4 112 50.0 27.3 33.0 00110000",  // overloaded
    "",                                                 // lostcontact
    "(228.4 228.4 228.4 015 50.0 27.3 29.0 00100000",  // contact
    "(000.0 228.4 228.4 018 00.0 21.0 31.0 01000011",  // shutdown
};

// The hooks in the open folder `folder` (named `dir` in errors), as hookNames lists them.
Result<std::vector<std::string>> hookNamesIn(int folder, const std::string& dir) {
    Result<std::vector<std::string>> result;
    // readdir gets a descriptor of its own, which closedir closes.
    DIR* entries = fdopendir(fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (entries == nullptr) {
        result.err = Error{"cannot read the hooks folder " + dir + ": " + errorText(errno)};
        return result;
    }
    // readdir keeps its state in `entries`, which no other thread sees.
    while (const dirent* entry = readdir(entries)) {  // NOLINT(concurrency-mt-unsafe)
        const std::string_view name = entry->d_name;
        struct stat info {};
        if (!isHookName(name) || fstatat(folder, entry->d_name, &info, 0) != 0 ||
            !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0 ||
            faccessat(folder, entry->d_name, X_OK, AT_EACCESS) != 0) {
            continue;
        }
        result.value.emplace_back(name);
    }
    closedir(entries);
    // std::string compares as unsigned bytes: the order of the C locale, whatever ours is.
    std::sort(result.value.begin(), result.value.end());
    return result;
}

}  // namespace

// "10-mail" is a hook; "10-mail~", ".10-mail" and "10-mail.ucf-dist" are not.
bool isHookName(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.ends_with(ucfDist)) {
        return false;
    }
    return std::none_of(leftoverSuffixes.begin(), leftoverSuffixes.end(),
                        [name](std::string_view suffix) { return name.ends_with(suffix); });
}

Result<std::vector<std::string>> hookNames(const std::string& dir) {
    Result<std::vector<std::string>> result;
    const OwnedFd folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        if (errno != ENOENT) {
            result.err = Error{"cannot read the hooks folder " + dir + ": " + errorText(errno)};
        }
        return result;
    }
    return hookNamesIn(folder.get(), dir);
}

// Gives PATH first and then the same variables that the journal entry carries, such as
// "UPSINFO_PORT=1-1".
std::vector<std::string> hookEnvironment(const EventInfo& info) {
    std::vector<std::string> env{std::string(hookPath)};
    for (const auto& [name, value] : eventVariables(info)) {
        env.push_back(name);
        env.back().append("=").append(value);
    }
    if (info.dryRun) {
        env.emplace_back("UPSINFO_DRY_RUN=1");
    }
    return env;
}

Result<std::vector<HookResult>> runHooks(const std::string& dir, const EventInfo& info,
                                         milliseconds limit, const Trust& trust,
                                         const std::atomic<bool>* cancel) {
    Result<std::vector<HookResult>> result;
    struct stat folderInfo {};
    if (stat(dir.c_str(), &folderInfo) != 0 && errno == ENOENT) {
        return result;
    }
    const auto [folder, distrust] = openTrusted(dir, O_RDONLY | O_DIRECTORY, trust);
    if (distrust) {
        result.err = Error{"refusing to run the hooks in " + dir + ": " + distrust->text};
        return result;
    }
    auto [names, namesErr] = hookNamesIn(folder.get(), dir);
    if (namesErr) {
        result.err = std::move(namesErr);
        return result;
    }
    std::vector<std::string> env = hookEnvironment(info);
    env.emplace_back();
    for (const std::string& name : names) {
        if (cancel != nullptr && cancel->load()) {
            break;
        }
        HookResult hook{name, -1, false, milliseconds{0}, 0, {}};
        std::string path = dir;
        path.append("/").append(name);
        // The hook is judged anew where it lies and run from what was judged: a link swapped
        // meanwhile changes nothing.
        const auto [program, refused] = openTrustedProgram(path, trust);
        if (refused) {
            hook.error = "not run: " + refused->text;
        } else {
            env.back() = "UPSINFO_HOOK=" + name;
            hook = runHook(program.get(), {path}, name, env, info, limit, cancel);
        }
        journalOutcome(info, hook, limit);
        result.value.push_back(std::move(hook));
    }
    return result;
}

HookResult runProgram(const std::vector<std::string>& args, const std::string& name,
                      const EventInfo& info, milliseconds limit, const std::atomic<bool>* cancel,
                      const Trust& trust) {
    if (args.empty()) {
        return HookResult{name, -1, false, milliseconds{0}, 0, "nothing to run"};
    }
    const auto [program, refused] = openTrustedProgram(args.front(), trust);
    if (refused) {
        return HookResult{name, -1, false, milliseconds{0}, 0, "not run: " + refused->text};
    }
    return runHook(program.get(), args, name, hookEnvironment(info), info, limit, cancel);
}

std::string hookOutcome(const HookResult& result, milliseconds limit) {
    if (result.timedOut || result.cancelled) {
        std::string text = result.killedHard ? "killed with SIGKILL after " : "killed after ";
        text.append(durationText(result.killedAfter));
        if (result.timedOut) {
            text.append(", past its limit of ").append(durationText(limit));
        } else {
            text.append(", no longer waited for");
        }
        return result.error.empty() ? text : text + "; " + result.error;
    }
    if (!result.error.empty()) {
        return result.error;
    }
    if (result.signal != 0) {
        // sigdescr_np, unlike strsignal, shares no buffer between threads.
        const char* description = sigdescr_np(result.signal);
        return "ended by signal " + std::to_string(result.signal) + " (" +
               (description != nullptr ? description : "unknown signal") + ") after " +
               durationText(result.took);
    }
    return "exit " + std::to_string(result.status) + " in " + durationText(result.took);
}

std::string hookReportLine(const HookResult& result, milliseconds limit) {
    return result.name + ": " + hookOutcome(result, limit);
}

// Builds the event from a sample answer cut by the same cutAnswer and field table, so that hooks
// see the usual variables. An empty port becomes "1-1"; an event with an empty answer has neither
// status nor readings.
EventInfo testEventInfo(EventKind kind, const std::string& port, bool dryRun) {
    EventInfo info{kind, port.empty() ? "1-1" : port, "", {}, "", dryRun};
    info.message = eventMessage(kind, info.port) + " (a test event)";
    const std::string_view answer = testAnswers[static_cast<std::size_t>(kind)];
    if (answer.empty()) {
        return info;
    }
    const std::vector<std::string> values = cutAnswer(answerQ1, answer).value;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const AnswerField& field = answerQ1.fields[i];
        if (field.kind == FieldKind::status) {
            info.status = values[i];
        } else {
            // Reading names are kept without the prefix, since eventVariables adds it. A key such
            // as "battery_voltage" becomes "UPSINFO_BATTERY_VOLTAGE" and then "BATTERY_VOLTAGE".
            info.readings.emplace_back(upsinfoName(field.key).substr(std::string_view("UPSINFO_").size()),
                                       values[i]);
        }
    }
    return info;
}

Result<std::vector<HookResult>> testEvent(EventKind kind, const std::string& port,
                                          const std::string& dir, milliseconds limit, bool dryRun,
                                          const Trust& trust) {
    return runHooks(dir, testEventInfo(kind, port, dryRun), limit, trust);
}

HookRunner::~HookRunner() { stop(); }

void HookRunner::start(std::string dir, milliseconds limit, Trust trust) {
    std::lock_guard lock(mutex_);
    if (worker_.joinable() || stopping_) {
        return;
    }
    dir_ = std::move(dir);
    limit_ = limit;
    trust_ = trust;
    worker_ = std::thread([this] { work(); });
}

// An event posted before start or after stop is dropped silently and not counted, so waitIdle does
// not wait for it.
void HookRunner::post(EventInfo info) {
    {
        std::lock_guard lock(mutex_);
        if (!worker_.joinable() || stopping_) {
            return;
        }
        queue_.push_back(std::move(info));
        ++posted_;
    }
    changed_.notify_all();
}

// Counts the queued events and the running one: 5 posted and 3 finished leave 2.
std::size_t HookRunner::pending() {
    std::lock_guard lock(mutex_);
    return posted_ - finished_;
}

// Takes back the events that have not begun, in their order; the running one goes on.
std::vector<EventInfo> HookRunner::dropQueued() {
    std::vector<EventInfo> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        // Dropped counts as done, for pending() and waitIdle() alike.
        finished_ += dropped.size();
    }
    changed_.notify_all();
    return dropped;
}

// Returns the event being cancelled, or nothing when the worker is idle. It does not wait for the
// hook to end. work sets running_ and clears the flag under the same lock, so a cancel cannot hit
// the next event by mistake.
std::optional<EventInfo> HookRunner::cancelRunning() {
    std::lock_guard lock(mutex_);
    if (running_) {
        cancel_ = true;
    }
    return running_;
}

// Applies from the next event on: work copies both values when it takes an event, so a running one
// keeps its own.
void HookRunner::reconfigure(std::string dir, milliseconds limit) {
    std::lock_guard lock(mutex_);
    dir_ = std::move(dir);
    limit_ = limit;
}

void HookRunner::notifyOn(int fd) {
    std::lock_guard lock(mutex_);
    notify_ = fd;
}

// Waits for what was posted before the call; later events do not prolong it. Returns false if the
// deadline or stop comes first.
bool HookRunner::waitIdle(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    const std::size_t target = posted_;
    changed_.wait_until(lock, deadline, [&] { return finished_ >= target || stopping_; });
    return finished_ >= target;
}

void HookRunner::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Without the cancel, the join below could last for the full time limit of each hook still
        // to run.
        cancel_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    // The join must happen without the mutex, which work needs to finish its last event.
    if (worker_.joinable()) {
        worker_.join();
    }
}

void HookRunner::work() {
    for (;;) {
        EventInfo info;
        std::string dir;
        milliseconds limit{};
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            info = std::move(queue_.front());
            queue_.pop_front();
            running_ = info;
            // A cancel was for the event before; this one runs in full.
            cancel_ = false;
            dir = dir_;
            limit = limit_;
        }
        const auto [results, err] = runHooks(dir, info, limit, trust_, &cancel_);
        if (err) {
            journalEntry({"MESSAGE=" + err->text, "MESSAGE_ID=" + std::string(hookProblemMessageId),
                          "PRIORITY=" + std::to_string(static_cast<int>(Priority::err)),
                          "SYSLOG_IDENTIFIER=" + std::string(journalIdentifier),
                          "UPSINFO_EVENT=" + std::string(eventName(info.kind)),
                          "UPSINFO_PORT=" + info.port},
                         err->text);
        }
        int notify = -1;
        {
            std::lock_guard lock(mutex_);
            ++finished_;
            running_.reset();
            notify = notify_;
        }
        changed_.notify_all();
        if (notify >= 0) {
            const std::uint64_t one = 1;
            // An eventfd takes 8 bytes at once or nothing; a full counter cannot happen here.
            [[maybe_unused]] const ssize_t written = write(notify, &one, sizeof one);
        }
    }
}
