#include "guard/watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include <systemd/sd-daemon.h>

#include "reading/values.h"
#include "guard/hooks.h"
#include "guard/power.h"
#include "guard/wall.h"
#include "log/log.h"
#include "usb/usb.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The events people at the machine's terminals are told of.
constexpr std::array wallEvents{EventKind::onbattery, EventKind::online, EventKind::lowbattery,
                                EventKind::shutdown};

// How long logind has to answer a request to power off.
constexpr milliseconds logindLimit{25000};

// After logind took a request to hibernate, the guard judges afresh once this much of its own
// time has passed: the monotonic clock stands still while the machine sleeps, so this counts from
// the request to the sleep and on after the resume.
constexpr milliseconds afterHibernate{30000};

// What the watchdog allows beyond the slowest poll: the loop's own work and a loaded machine.
constexpr milliseconds watchdogMargin{5000};

// How often the wait for the shutdown's hooks pats the watchdog.
constexpr milliseconds watchdogPat{1000};

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

const UpsReading* readingAt(const Readings& readings, const std::string& port) {
    for (const UpsReading& ups : readings.ups) {
        if (ups.port == port) {
            return &ups;
        }
    }
    return nullptr;
}

/// A line in the journal (and on standard error outside systemd) from the guard itself.
void note(Priority priority, const std::string& message) {
    journalEntry({"MESSAGE=" + message, "PRIORITY=" + std::to_string(static_cast<int>(priority)),
                  "SYSLOG_IDENTIFIER=" + std::string(journalIdentifier)},
                 message);
}

/// Tells systemd `state` ("READY=1\nSTATUS=..."); outside systemd this does nothing.
void tellSystemd(const std::string& state) {
    sd_notify(0, state.c_str());
}

/// The longest one poll can take: every UPS read side by side, three requests each.
milliseconds passLimit(const GuardConfig& config) {
    return 3 * config.timeout + milliseconds(1000);
}

/// The watchdog the loop keeps: the unit's, or, when the slowest poll these settings allow
/// (a pass to its limit, then the wait for the next) would outlast it, a longer one asked of
/// systemd. Nothing without a watchdog.
std::chrono::microseconds fitWatchdog(const GuardConfig& config) {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0) {
        return std::chrono::microseconds{0};
    }
    const std::chrono::microseconds unit{static_cast<long long>(usec)};
    const auto needed = std::chrono::duration_cast<std::chrono::microseconds>(
        passLimit(config) + config.poll + watchdogMargin);
    if (needed <= unit) {
        return unit;
    }
    tellSystemd("WATCHDOG_USEC=" + std::to_string(needed.count()));
    note(Priority::notice, "The unit's watchdog is shorter than the slowest poll these settings "
                           "allow; asked systemd for " +
                               std::to_string(needed.count() / 1000000) + " s instead.");
    return needed;
}

/// Tells of `event`: the journal, the terminals where wall is on, and the hooks (queued).
void tell(const EventInfo& info, const GuardConfig& config, HookRunner& hooks) {
    journalEvent(info);
    if (config.wall && std::find(wallEvents.begin(), wallEvents.end(), info.kind) != wallEvents.end()) {
        wallMessage(info.message);
    }
    hooks.post(info);
}

/// Waits until the hooks posted so far have run, at most `limit`, keeping the watchdog content.
/// Hooks still running then are ended.
void awaitHooks(HookRunner& hooks, milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        const Clock::time_point slice = std::min(deadline, Clock::now() + watchdogPat);
        if (hooks.waitIdle(slice)) {
            return;
        }
        tellSystemd("WATCHDOG=1");
        if (Clock::now() >= deadline) {
            note(Priority::warning, "The shutdown's hooks are still running after their limits; "
                                    "the shutdown goes on without them.");
            hooks.stop();
            return;
        }
    }
}

/// Runs the configured command for the shutdown, reporting how it went.
void runShutdownCommand(const GuardConfig& config, const EventInfo& info) {
    const HookResult result = runProgram(config.command, "command", info, config.hookTimeout);
    note(result.status == 0 ? Priority::notice : Priority::err,
         "Shutdown command " + config.command.front() + ": " + hookOutcome(result, config.hookTimeout));
}

/// Carries out the shutdown: the action of `config`, or only a note of it in a dry run. Returns
/// whether logind took a request to hibernate, after which the machine comes back.
bool carryOut(const GuardConfig& config, const EventInfo& info, bool dryRun,
              std::chrono::microseconds watchdog) {
    const std::string what = config.action == Action::command ? "run the shutdown command"
                             : config.action == Action::hibernate ? "hibernate the machine"
                                                                  : "power the machine off";
    if (dryRun) {
        note(Priority::warning, "Dry run: would now " + what + "; the machine stays up.");
        return false;
    }
    struct stat folder{};
    if (stat(std::string(wakeMarkerDir).c_str(), &folder) == 0 && S_ISDIR(folder.st_mode)) {
        if (auto err = leaveWakeMarker(std::string(wakeMarkerDir), config.wakeAfter)) {
            note(Priority::err, "Cannot leave the wake-up marker: " + err->text);
        }
    }
    // The command and logind's answer each have a limit of their own, longer than a poll: the
    // watchdog waits that long this once, and no longer than the loop needs afterwards.
    if (watchdog.count() > 0) {
        const auto longest = std::chrono::duration_cast<std::chrono::microseconds>(
            logindLimit + config.hookTimeout + hookGrace + watchdogMargin);
        tellSystemd("WATCHDOG=1\nWATCHDOG_USEC=" + std::to_string(std::max(watchdog, longest).count()));
    }
    struct Restore {
        std::chrono::microseconds watchdog;
        ~Restore() {
            if (watchdog.count() > 0) {
                tellSystemd("WATCHDOG=1\nWATCHDOG_USEC=" + std::to_string(watchdog.count()));
            }
        }
    } restore{watchdog};
    if (config.action == Action::command) {
        runShutdownCommand(config, info);
        return false;
    }
    const PowerRequest request =
        config.action == Action::hibernate ? PowerRequest::hibernate : PowerRequest::powerOff;
    note(Priority::warning, "Asking logind to " + what + ".");
    const std::optional<Error> err = askLogind(request, logindLimit);
    if (!err) {
        return request == PowerRequest::hibernate;
    }
    if (config.command.empty()) {
        note(Priority::crit, err->text + "; no command is configured to fall back on: the machine "
                                         "is NOT being shut down.");
        return false;
    }
    note(Priority::err, err->text + "; running the configured command instead.");
    runShutdownCommand(config, info);
    return false;
}

/// A file descriptor that becomes readable when SIGTERM or SIGINT arrives.
int stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Blocked before any thread starts, so that every thread leaves them to the descriptor.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

/// Waits for `wait` or a stop signal; returns whether a signal came.
bool waitOrStop(int signals, milliseconds wait) {
    pollfd fd{signals, POLLIN, 0};
    const auto ms = std::max<long long>(0, wait.count());
    return poll(&fd, 1, static_cast<int>(std::min<long long>(ms, INT32_MAX))) > 0;
}

}  // namespace

std::vector<Observation> observationsOf(const Readings& readings) {
    std::vector<Observation> seen;
    const std::size_t status = 7;
    const std::size_t batteryVoltage = 5;
    for (const UpsReading& ups : readings.ups) {
        Observation& o = seen.emplace_back();
        o.port = ups.port;
        o.complete = ups.up();
        // Kept by name: answerValues returns a part of it.
        const UpsValues values = upsValues(ups);
        const AnswerValues& q1 = answerValues(values, answerQ1);
        if (q1.read && !q1.malformed) {
            o.flags = q1.fields[status].flags;
            o.batteryVoltage = q1.fields[batteryVoltage].number;
        }
        if (const std::string* text = fieldValue(ups, answerQ1, status)) {
            o.status = validUtf8(*text);
        }
    }
    return seen;
}

EventInfo eventInfoOf(const Event& event, const Readings& seen, bool dryRun) {
    EventInfo info;
    info.kind = event.kind;
    info.port = event.port;
    info.dryRun = dryRun;
    // The sentence of the event, then what the decision saw: "UPS 1-1 is on battery: the mains
    // failed (utility fail)"; the shutdown's names the UPSes and rules that brought it about.
    info.message = event.kind == EventKind::shutdown
                       ? "The machine is shutting down to protect it: " + event.reason
                       : eventMessage(event.kind, event.port);
    if (event.kind != EventKind::shutdown && !event.reason.empty()) {
        info.message += " (" + event.reason + ")";
    }
    const UpsReading* ups = event.port.empty() ? nullptr : readingAt(seen, event.port);
    if (ups == nullptr) {
        return info;
    }
    const UpsValues values = upsValues(*ups);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const AnswerLayout& layout = queries[i].layout;
        const AnswerValues& answer = values[i];
        if (!answer.read || answer.malformed) {
            continue;
        }
        for (std::size_t field = 0; field < layout.fields.size(); ++field) {
            const AnswerField& f = layout.fields[field];
            const std::string* text = fieldValue(*ups, layout, field);
            if (text == nullptr) {
                continue;
            }
            if (f.kind == FieldKind::status) {
                info.status = *text;
                continue;
            }
            // The rating's fields share names with the readings': they get a prefix.
            const std::string name = (&layout == &answerF ? "RATING_" : "") + upper(f.key);
            (f.kind == FieldKind::text ? info.texts : info.readings).emplace_back(name, *text);
        }
    }
    return info;
}

int watchUpses(const GuardConfig& config, bool dryRun) {
    const int signals = stopSignals();
    if (signals < 0) {
        note(Priority::err, "Cannot watch for signals: " + errorText(errno));
        return 1;
    }
    const std::chrono::microseconds watchdog = fitWatchdog(config);
    HookRunner hooks;
    hooks.start(config.hooks, config.hookTimeout);
    const DecisionSettings settings = decisionSettings(config);
    const ReadLimits limits{static_cast<unsigned>(config.timeout.count()),
                            static_cast<unsigned>(passLimit(config).count())};
    GuardState state;
    std::unique_ptr<UsbContext> context;
    std::optional<std::string> lastScanError;
    const Clock::time_point start = Clock::now();
    bool first = true;
    bool hibernated = false;
    Clock::time_point hibernatedAt{};
    for (;;) {
        const Clock::time_point began = Clock::now();
        // The context stays open between polls: libusb follows devices coming and going.
        Readings readings;
        if (!context) {
            auto [opened, err] = openUsbContext();
            if (err) {
                readings.scanError = "Gagal membuka USB context: " + err->text();
            } else {
                context = std::move(opened);
            }
        }
        if (context) {
            // A device with a repeated setting would be warned about at every poll: once will do.
            readings = readUpses(*context, limits, first);
        }
        if (readings.scanError != lastScanError) {
            if (readings.scanError) {
                note(Priority::err, "Cannot look for the UPSes: " + *readings.scanError);
            }
            lastScanError = readings.scanError;
        }
        const Decision decision = decide(state, settings, observationsOf(readings),
                                         std::chrono::duration_cast<milliseconds>(began - start));
        EventInfo last;
        for (const Event& event : decision.events) {
            last = eventInfoOf(event, readings, dryRun);
            tell(last, config, hooks);
        }
        std::string status = "STATUS=" + decision.summary;
        if (state.shutdownDecided) {
            status += dryRun ? " (dry run: would shut down)" : " (shutting down)";
        }
        tellSystemd((first ? "READY=1\n" : "") + status + "\nWATCHDOG=1");
        first = false;
        // Only the poll that decides says so, and its shutdown event comes last.
        if (decision.shutdown) {
            // Every hook still due, the shutdown's last, within their limits added up.
            const auto hookCount = std::max<std::size_t>(1, hookNames(config.hooks).value.size());
            const std::size_t events = std::max<std::size_t>(1, hooks.pending());
            awaitHooks(hooks, (config.hookTimeout + hookGrace) *
                                  static_cast<long>(hookCount * events));
            if (carryOut(config, last, dryRun, watchdog)) {
                hibernated = true;
                hibernatedAt = Clock::now();
            }
        }
        if (hibernated && Clock::now() - hibernatedAt >= afterHibernate) {
            // Back from hibernation: what holds now decides, as after a start.
            note(Priority::notice, "Back from hibernation; watching the UPSes afresh.");
            state = GuardState{};
            hibernated = false;
        }
        const milliseconds interval = decision.anyOnBattery ? config.pollOnBattery : config.poll;
        const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - began);
        if (waitOrStop(signals, interval - spent)) {
            break;
        }
    }
    tellSystemd("STOPPING=1");
    hooks.stop();
    if (context) {
        closeUsbContext(*context);
    }
    close(signals);
    return 0;
}
