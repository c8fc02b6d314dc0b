#include "guard/watch.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <thread>

#include <systemd/sd-daemon.h>

#include "reading/values.h"
#include "guard/hooks.h"
#include "guard/network_client.h"
#include "guard/power.h"
#include "guard/wall.h"
#include "log/log.h"
#include "usb/usb.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// The events people at the machine's terminals are told of.
constexpr std::array wallEvents{EventKind::onbattery, EventKind::online, EventKind::lowbattery,
                                EventKind::shutdown};

// How long logind has to answer a request to power off.
constexpr milliseconds logindLimit{25000};

// How long the start may wait for logind's answer on whether the action can work.
constexpr milliseconds checkLimit{5000};

// After logind took a request to hibernate, the guard judges afresh once this much of its own
// time has passed: the monotonic clock stands still while the machine sleeps, so this counts from
// the request to the sleep and on after the resume.
constexpr milliseconds afterHibernate{30000};

// What the watchdog allows beyond the longest pass: the loop's own work and a loaded machine.
constexpr milliseconds watchdogMargin{5000};

// The limit of a shutdown command with command_timeout = off: none that matters.
constexpr milliseconds noLimit = std::chrono::hours(24 * 365);

// The signals that stop the guard, and the one that reloads its settings; the others that would
// end it by default mean nothing to it.
constexpr std::array stopSignals{SIGTERM, SIGINT};
constexpr std::array ignoredSignals{SIGUSR1, SIGUSR2, SIGPIPE};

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

/// The text of the answer with `layout` in `ups`; empty when it was not read.
std::string answerText(const UpsReading& ups, const AnswerLayout& layout) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (&queries[i].layout == &layout && ups.answers[i]) {
            return ups.answers[i]->text;
        }
    }
    return {};
}

/// A line in the journal (and on standard error outside systemd) from the guard itself, about
/// the UPS at `port` when one is named, with `messageId` when it has one.
void note(Priority priority, const std::string& message, const std::string& port = {},
          std::string_view messageId = {}) {
    std::vector<std::string> fields{"MESSAGE=" + message,
                                    "PRIORITY=" + std::to_string(static_cast<int>(priority)),
                                    "SYSLOG_IDENTIFIER=" + std::string(journalIdentifier)};
    if (!port.empty()) {
        fields.push_back("UPSINFO_PORT=" + port);
    }
    if (!messageId.empty()) {
        fields.push_back("MESSAGE_ID=" + std::string(messageId));
    }
    journalEntry(fields, message);
}

/// Tells systemd `state` ("READY=1\nSTATUS=..."); outside systemd this does nothing.
void tellSystemd(const std::string& state) {
    sd_notify(0, state.c_str());
}

/// The longest one pass over the UPSes can take: every UPS read side by side, three requests each.
milliseconds passLimit(const GuardConfig& config) {
    return 3 * config.timeout + milliseconds(1000);
}

std::uint64_t usecOf(Clock::time_point when) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<microseconds>(when.time_since_epoch()).count());
}

std::chrono::microseconds wallNow() {
    return std::chrono::duration_cast<microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
}

std::string actionWords(Action action) {
    return action == Action::command     ? "run the shutdown command"
           : action == Action::hibernate ? "hibernate the machine"
                                         : "power the machine off";
}

/// How carrying out a shutdown went.
struct ActionOutcome {
    bool taken = false;        // logind took the request, or the command exited 0
    bool byLogind = false;     // logind took it: the machine surely goes down
    bool hibernating = false;  // ... into hibernation, from which it comes back
    std::string failure;       // why it was not taken
};

/// Runs the configured command for the shutdown, reporting how it went; a stop ends it.
ActionOutcome runShutdownCommand(const GuardConfig& config, const EventInfo& info,
                                 const std::atomic<bool>& cancel) {
    const milliseconds limit = config.commandTimeout.value_or(noLimit);
    const HookResult result = runProgram(config.command, "command", info, limit, &cancel);
    const std::string outcome = hookOutcome(result, limit);
    note(result.status == 0 ? Priority::notice : Priority::err,
         "Shutdown command " + config.command.front() + ": " + outcome);
    ActionOutcome done;
    done.taken = result.status == 0;
    if (!done.taken) {
        done.failure = "the shutdown command " + config.command.front() + ": " + outcome;
    }
    return done;
}

/// Carries out the shutdown, the action of `config`, on a thread of its own: the loop goes on
/// meanwhile. `cancel` ends a command still running.
ActionOutcome carryOut(const GuardConfig& config, const EventInfo& info, const std::atomic<bool>& cancel) {
    if (config.action == Action::command) {
        return runShutdownCommand(config, info, cancel);
    }
    const PowerRequest request =
        config.action == Action::hibernate ? PowerRequest::hibernate : PowerRequest::powerOff;
    note(Priority::warning, "Asking logind to " + actionWords(config.action) + ".");
    const std::optional<Error> err = askLogind(request, logindLimit);
    if (!err) {
        ActionOutcome done;
        done.taken = true;
        done.byLogind = true;
        done.hibernating = request == PowerRequest::hibernate;
        return done;
    }
    if (config.command.empty()) {
        note(Priority::crit, err->text + "; no command is configured to fall back on.");
        ActionOutcome done;
        done.failure = err->text + "; no command is configured to fall back on";
        return done;
    }
    note(Priority::err, err->text + "; running the configured command instead.");
    ActionOutcome done = runShutdownCommand(config, info, cancel);
    if (!done.taken) {
        done.failure = err->text + ", and " + done.failure;
    }
    return done;
}

/// "20 onbattery, 19 online": how many of each kind, in the order first seen.
std::string eventCounts(const std::vector<EventInfo>& events) {
    std::vector<std::pair<EventKind, std::size_t>> counts;
    for (const EventInfo& info : events) {
        auto known = std::find_if(counts.begin(), counts.end(),
                                  [&](const auto& c) { return c.first == info.kind; });
        if (known == counts.end()) {
            counts.emplace_back(info.kind, 1);
        } else {
            ++known->second;
        }
    }
    std::string text;
    for (const auto& [kind, count] : counts) {
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + std::string(eventName(kind));
    }
    return text;
}

/// The loop and everything it holds. Callbacks of sd-event reach it through their user data.
struct Watch {
    GuardConfig config;
    WatchOptions options;
    const WatchObserver& observer;
    DecisionSettings settings;
    WatchState state;

    sd_event* loop = nullptr;
    std::vector<sd_event_source*> sources;
    sd_event_source* pollTimer = nullptr;
    sd_event_source* hooksTimer = nullptr;
    sd_event_source* gatherTimer = nullptr;

    // The network UPSes, asked at each poll; the poll is judged once all have answered, or when
    // `timeout` is up.
    ClientTls clientTls;
    std::vector<std::unique_ptr<NetworkClient>> clients;
    std::vector<Observation> networkSeen;  // their answers of the latest poll
    bool gathering = false;

    HookRunner hooks;
    int hooksDone = -1;  // eventfd: an event's hooks have run
    int actionDone = -1;  // eventfd: the action's thread is done

    std::unique_ptr<UsbContext> context;
    KeptUpses kept;  // the UPSes' handles, open from one poll to the next
    std::optional<std::string> lastScanError;
    Clock::time_point start = Clock::now();
    Clock::time_point pollBegan{};
    bool onBattery = false;  // the latest poll found a UPS on battery: polls come faster
    bool first = true;
    microseconds unitWatchdog{0};
    microseconds watchdog{0};  // in force
    std::optional<std::string> markerDir = wakeMarkerDir();
    bool markerLeft = false;
    bool takenByLogind = false;
    bool hibernated = false;
    Clock::time_point hibernatedAt{};

    // The shutdown under way: its hooks, then its action.
    enum class Stage { idle, hooks, action } stage = Stage::idle;
    EventInfo shutdownInfo;
    std::thread actionThread;
    std::atomic<bool> actionCancel{false};
    ActionOutcome outcome;  // written by the action's thread before it tells actionDone

    Watch(const GuardConfig& c, WatchOptions o, const WatchObserver& w)
        : config(c), options(std::move(o)), observer(w), settings(decisionSettings(c)) {
        state.dryRun = options.dryRun;
        state.wallAtZero = wallNow();
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    int run();

private:
    milliseconds sinceStart(Clock::time_point when) const {
        return std::chrono::duration_cast<milliseconds>(when - start);
    }
    ReadLimits limits() const {
        return {static_cast<unsigned>(config.timeout.count()),
                static_cast<unsigned>(passLimit(config).count()), true};
    }
    bool setUp();
    void fitWatchdog();
    void checkCanAct();
    void poll();
    void finishPoll();
    void makeClients();
    void schedulePoll();
    void tellEvents(const Decision& decision);
    void tell(const Event& event, const EventInfo& info, bool runHooks);
    void makeWayForShutdown(const std::vector<EventInfo>& skippedNow);
    void publish(bool ready);
    void beginShutdown(const Decision& decision);
    void startAction();
    void actionEnded();
    void removeMarker(const std::string& why);
    void reload();
    void stop();

    static int onPoll(sd_event_source*, std::uint64_t, void* self);
    static int onHooksDeadline(sd_event_source*, std::uint64_t, void* self);
    static int onGatherDeadline(sd_event_source*, std::uint64_t, void* self);
    static int onHooksDone(sd_event_source*, int fd, std::uint32_t, void* self);
    static int onActionDone(sd_event_source*, int fd, std::uint32_t, void* self);
    static int onSignal(sd_event_source*, const signalfd_siginfo* info, void* self);
};

// Reads what an eventfd counted, so that it stops being readable.
void drain(int fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
}

int Watch::onPoll(sd_event_source*, std::uint64_t, void* self) {
    static_cast<Watch*>(self)->poll();
    return 0;
}

int Watch::onGatherDeadline(sd_event_source*, std::uint64_t, void* self) {
    Watch& w = *static_cast<Watch*>(self);
    if (w.gathering) {
        w.finishPoll();
    }
    return 0;
}

int Watch::onHooksDeadline(sd_event_source*, std::uint64_t, void* self) {
    Watch& w = *static_cast<Watch*>(self);
    if (w.stage == Stage::hooks) {
        note(Priority::warning, "The shutdown's hooks are still running after hook_timeout (" +
                                    formatDuration(w.config.hookTimeout) +
                                    "); the shutdown goes on without them.");
        w.hooks.dropQueued();
        w.hooks.cancelRunning();
        w.startAction();
    }
    return 0;
}

int Watch::onHooksDone(sd_event_source*, int fd, std::uint32_t, void* self) {
    Watch& w = *static_cast<Watch*>(self);
    drain(fd);
    if (w.stage == Stage::hooks && w.hooks.pending() == 0) {
        w.startAction();
    }
    return 0;
}

int Watch::onActionDone(sd_event_source*, int fd, std::uint32_t, void* self) {
    drain(fd);
    static_cast<Watch*>(self)->actionEnded();
    return 0;
}

int Watch::onSignal(sd_event_source*, const signalfd_siginfo* info, void* self) {
    Watch& w = *static_cast<Watch*>(self);
    if (info->ssi_signo == SIGHUP) {
        w.reload();
    } else {
        w.stop();
    }
    return 0;
}

bool Watch::setUp() {
    // Blocked before any thread starts, so that every thread leaves them to the loop.
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : stopSignals) {
        sigaddset(&handled, signal);
    }
    sigaddset(&handled, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int signal : ignoredSignals) {
        sigaction(signal, &ignore, nullptr);
    }

    hooksDone = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    actionDone = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (hooksDone < 0 || actionDone < 0) {
        note(Priority::err, "Cannot make an eventfd: " + errorText(errno));
        return false;
    }
    if (const int status = sd_event_new(&loop); status < 0) {
        note(Priority::err, "Cannot make an event loop: " + errorText(-status));
        return false;
    }
    // Each source is kept to be released at the end; `made` is read once the call has filled it.
    const auto add = [this](int status, sd_event_source* const& made, const char* what) {
        if (status < 0) {
            note(Priority::err, std::string("Cannot watch for ") + what + ": " + errorText(-status));
            return false;
        }
        sources.push_back(made);
        return true;
    };
    sd_event_source* source = nullptr;
    for (const int signal : stopSignals) {
        const int status = sd_event_add_signal(loop, &source, signal, onSignal, this);
        if (!add(status, source, "signals")) {
            return false;
        }
    }
    int status = sd_event_add_signal(loop, &source, SIGHUP, onSignal, this);
    if (!add(status, source, "signals")) {
        return false;
    }
    status = sd_event_add_io(loop, &source, hooksDone, EPOLLIN, onHooksDone, this);
    if (!add(status, source, "hooks")) {
        return false;
    }
    status = sd_event_add_io(loop, &source, actionDone, EPOLLIN, onActionDone, this);
    if (!add(status, source, "the action")) {
        return false;
    }
    status = sd_event_add_time(loop, &pollTimer, CLOCK_MONOTONIC, 0, 1000, onPoll, this);
    if (!add(status, pollTimer, "the poll's time")) {
        return false;
    }
    status = sd_event_add_time(loop, &hooksTimer, CLOCK_MONOTONIC, 0, 1000, onHooksDeadline, this);
    if (!add(status, hooksTimer, "the hooks' time")) {
        return false;
    }
    status = sd_event_add_time(loop, &gatherTimer, CLOCK_MONOTONIC, 0, 1000, onGatherDeadline, this);
    if (!add(status, gatherTimer, "the network UPSes' answers")) {
        return false;
    }
    // Once: the next poll is scheduled when this one is judged. A timer left on fires again at
    // once for as long as a network UPS has not answered, and each new poll would push the
    // deadline for the answers away again: a guard that never finishes its first pass and spins.
    sd_event_source_set_enabled(pollTimer, SD_EVENT_ONESHOT);
    sd_event_source_set_enabled(hooksTimer, SD_EVENT_OFF);
    sd_event_source_set_enabled(gatherTimer, SD_EVENT_OFF);
    makeClients();
    // The loop pats systemd's watchdog by itself while it runs; a pass or anything else that
    // blocks it for longer is a hang.
    sd_event_set_watchdog(loop, 1);
    return true;
}

/// The watchdog the loop keeps: the unit's, or, when the longest pass these settings allow would
/// outlast it (the loop waits for nothing else), a longer one asked of systemd.
void Watch::fitWatchdog() {
    if (unitWatchdog.count() == 0) {
        return;
    }
    const auto needed = std::chrono::duration_cast<microseconds>(passLimit(config) + watchdogMargin);
    const microseconds wanted = std::max(needed, unitWatchdog);
    if (wanted == watchdog) {
        return;
    }
    tellSystemd("WATCHDOG_USEC=" + std::to_string(wanted.count()));
    watchdog = wanted;
    if (wanted > unitWatchdog) {
        note(Priority::notice, "The unit's watchdog is shorter than the longest pass these settings "
                               "allow; asked systemd for " +
                                   formatDuration(std::chrono::duration_cast<milliseconds>(wanted)) +
                                   " instead.");
    }
}

void Watch::checkCanAct() {
    const ActionCheck check = checkAction(config);
    if (!check.canAct) {
        state.cannotAct = check.text;
        note(Priority::crit, "No configured action can shut this machine down: " + check.text + ".",
             {}, cannotActMessageId);
    } else {
        state.cannotAct.reset();
        if (!check.text.empty()) {
            note(Priority::warning, check.text + ".");
        }
    }
}

// Makes a client for every network UPS of the settings, closing those there were.
void Watch::makeClients() {
    clients.clear();
    clientTls.reset();
    networkSeen.clear();
    if (config.network.empty()) {
        return;
    }
    if (config.tls != TlsMode::off) {
        auto [made, err] = makeClientTls(config);
        if (err) {
            // Without it no session can start TLS: with tls = required that is no contact.
            note(Priority::err, "Cannot set up TLS for the network UPSes: " + err->text);
        } else {
            clientTls = std::move(made);
        }
    }
    for (const NetworkUps& ups : config.network) {
        clients.push_back(std::make_unique<NetworkClient>(
            loop, ups, config, clientTls.get(),
            [this] {
                if (gathering && std::all_of(clients.begin(), clients.end(),
                                             [](const auto& c) { return c->answered(); })) {
                    finishPoll();
                }
            },
            [](Priority priority, const std::string& text, const std::string& label) {
                note(priority, text, label);
            }));
    }
}

void Watch::poll() {
    pollBegan = Clock::now();
    // The network UPSes are asked first: their servers answer while the USB UPSes are read. An
    // answer that is in at once (no connection) waits for the USB UPSes' readings too.
    gathering = false;
    for (const auto& client : clients) {
        client->poll();
    }
    // The context and the UPSes' handles stay open between polls; libusb's hotplug says when the
    // bus must be walked again.
    Readings readings;
    if (config.usb && !context) {
        // No event task: the UPSes are read on this thread, which takes libusb's events itself,
        // and an idle guard wakes for nothing but its timer.
        auto [opened, err] = openUsbContext(nullptr, EventTask::none);
        if (err) {
            readings.scanError = "Gagal membuka USB context: " + err->text();
        } else {
            context = std::move(opened);
            if (const std::optional<UsbError> hotplugErr = watchUsbBus(*context, upsVendor, upsProduct)) {
                note(Priority::notice, "USB hotplug is not available (" + hotplugErr->text() +
                                           "): the bus is walked at every poll.");
            }
        }
    }
    if (!config.usb && context) {
        // Settings reloaded without USB UPSes: nothing of the bus is kept.
        closeKeptUpses(kept);
        closeUsbContext(*context);
        context.reset();
    }
    if (config.usb && context) {
        // A device with a repeated setting would be warned about at every walk: once will do.
        readings = readKeptUpses(*context, kept, limits(), first);
    }
    if (readings.scanError != lastScanError) {
        if (readings.scanError) {
            note(Priority::err, "Cannot look for the UPSes: " + *readings.scanError);
        }
        lastScanError = readings.scanError;
    }
    state.readings = std::move(readings);
    gathering = true;
    if (std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->answered(); })) {
        finishPoll();
        return;
    }
    sd_event_source_set_time(gatherTimer, usecOf(pollBegan + config.timeout));
    sd_event_source_set_enabled(gatherTimer, SD_EVENT_ONESHOT);
}

void Watch::finishPoll() {
    gathering = false;
    sd_event_source_set_enabled(gatherTimer, SD_EVENT_OFF);
    std::vector<Observation> seen = observationsOf(state.readings);
    networkSeen.clear();
    for (const auto& client : clients) {
        networkSeen.push_back(client->answer());
        seen.push_back(networkSeen.back());
    }
    state.network = networkSeen;
    if (hibernated && pollBegan - hibernatedAt >= afterHibernate) {
        // Back from hibernation: what holds now decides, as after a start.
        note(Priority::notice, "Back from hibernation; watching the UPSes afresh.");
        state.decision = GuardState{};
        hibernated = false;
        // The monotonic clock stood still while the machine slept: the wall clock moved on.
        state.wallAtZero = wallNow() - sinceStart(pollBegan);
    }
    state.now = sinceStart(pollBegan);
    const Decision decision = decide(state.decision, settings, seen, sinceStart(pollBegan));
    for (const Note& told : decision.notes) {
        note(told.priority, told.text + ".", told.port);
    }
    tellEvents(decision);
    publish(first);
    first = false;
    if (decision.shutdown) {
        beginShutdown(decision);
    }
    onBattery = decision.anyOnBattery;
    schedulePoll();
    sd_event_source_set_enabled(pollTimer, SD_EVENT_ONESHOT);
}

void Watch::schedulePoll() {
    const milliseconds interval = onBattery ? config.pollOnBattery : config.poll;
    sd_event_source_set_time(pollTimer, usecOf(std::max(Clock::now(), pollBegan + interval)));
}

void Watch::tellEvents(const Decision& decision) {
    // The poll that decides a shutdown runs its hooks only: what came before it is stale.
    const bool deciding = decision.shutdown && !decision.retry;
    std::vector<EventInfo> skipped;
    bool mainsBack = false;
    for (const Event& event : decision.events) {
        EventInfo info = eventInfoOf(event, state.readings, options.dryRun);
        for (const Observation& network : networkSeen) {
            if (network.port == event.port) {
                info.status = network.status;
            }
        }
        mainsBack = mainsBack || event.kind == EventKind::online;
        if (deciding && event.kind != EventKind::shutdown) {
            skipped.push_back(info);
            tell(event, info, false);
            continue;
        }
        if (event.kind == EventKind::shutdown) {
            makeWayForShutdown(skipped);
            shutdownInfo = info;
        }
        tell(event, info, true);
    }
    if (mainsBack && markerLeft && !takenByLogind) {
        removeMarker("the mains are back");
    }
}

void Watch::tell(const Event& event, const EventInfo& info, bool runHooks) {
    journalEvent(info);
    if (config.wall && std::find(wallEvents.begin(), wallEvents.end(), info.kind) != wallEvents.end()) {
        wallMessage(info.message);
    }
    if (runHooks) {
        hooks.post(info);
    }
    if (observer.told) {
        observer.told(event, info);
    }
}

void Watch::makeWayForShutdown(const std::vector<EventInfo>& skippedNow) {
    std::vector<EventInfo> skipped = hooks.dropQueued();
    skipped.insert(skipped.end(), skippedNow.begin(), skippedNow.end());
    const std::optional<EventInfo> ended = hooks.cancelRunning();
    if (skipped.empty() && !ended) {
        return;
    }
    std::string text = "The shutdown's hooks run now";
    if (!skipped.empty()) {
        text += ", without those of " + std::to_string(skipped.size()) + " earlier event" +
                (skipped.size() == 1 ? "" : "s") + " (" + eventCounts(skipped) + ")";
    }
    if (ended) {
        text += std::string(skipped.empty() ? "; " : ", and ") + "the hooks of an " +
                std::string(eventName(ended->kind)) + " event still running are ended";
    }
    note(Priority::notice, text + ".");
}

void Watch::publish(bool ready) {
    std::string summary = state.decision.shutdown == ShutdownPhase::none || !options.dryRun
                              ? summaryOf(state.decision, settings)
                              : "dry run, would shut down: " + state.decision.shutdownReason;
    if (state.cannotAct) {
        summary = "CANNOT SHUT DOWN (" + *state.cannotAct + "); " + summary;
    }
    state.summary = summary;
    tellSystemd((ready ? "READY=1\n" : "") + std::string("STATUS=") + summary + "\nWATCHDOG=1");
    if (observer.changed) {
        observer.changed(state, config);
    }
}

void Watch::beginShutdown(const Decision& decision) {
    if (decision.retry) {
        note(Priority::warning, "Trying again to shut the machine down: " +
                                    state.decision.shutdownReason + ".");
        startAction();
        return;
    }
    // The shutdown's hooks all together have hook_timeout; then the action goes ahead.
    stage = Stage::hooks;
    sd_event_source_set_time(hooksTimer, usecOf(Clock::now() + config.hookTimeout));
    sd_event_source_set_enabled(hooksTimer, SD_EVENT_ONESHOT);
    if (hooks.pending() == 0) {
        startAction();
    }
}

void Watch::startAction() {
    stage = Stage::action;
    sd_event_source_set_enabled(hooksTimer, SD_EVENT_OFF);
    if (options.dryRun) {
        note(Priority::warning, "Dry run: would now " + actionWords(config.action) +
                                    "; the machine stays up.");
        shutdownTaken(state.decision);
        stage = Stage::idle;
        publish(false);
        return;
    }
    if (markerDir) {
        if (const std::optional<Error> err = leaveWakeMarker(*markerDir, config.wakeAfter)) {
            note(Priority::err, "Cannot leave the wake-up marker: " + err->text);
        } else {
            markerLeft = config.wakeAfter.has_value();
        }
    }
    actionCancel = false;
    takenByLogind = false;
    actionThread = std::thread([this, run = config, info = shutdownInfo] {
        outcome = carryOut(run, info, actionCancel);
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(actionDone, &one, sizeof one);
    });
}

void Watch::actionEnded() {
    if (actionThread.joinable()) {
        actionThread.join();
    }
    if (stage != Stage::action) {
        return;
    }
    stage = Stage::idle;
    if (outcome.taken) {
        shutdownTaken(state.decision);
        takenByLogind = outcome.byLogind;
        if (outcome.hibernating) {
            hibernated = true;
            hibernatedAt = Clock::now();
        }
    } else {
        removeMarker("the shutdown failed");
        shutdownFailed(state.decision, outcome.failure, sinceStart(Clock::now()));
        note(Priority::crit,
             "The machine was NOT shut down: " + outcome.failure + ". Trying again every " +
                 formatDuration(settings.retryAfter) + " while the reason holds.",
             {}, notShutDownMessageId);
    }
    publish(false);
}

void Watch::removeMarker(const std::string& why) {
    if (!markerDir || !markerLeft) {
        return;
    }
    markerLeft = false;
    if (const std::optional<Error> err = leaveWakeMarker(*markerDir, std::nullopt)) {
        note(Priority::err, "Cannot remove the wake-up marker: " + err->text);
    } else {
        note(Priority::notice, "Removed the wake-up marker: " + why + ".");
    }
}

void Watch::reload() {
    tellSystemd("RELOADING=1");
    auto [fresh, errs] = loadConfig(options.configPath, options.ifMissing);
    if (errs) {
        for (const std::string& line : *errs) {
            note(Priority::err, "Cannot reload the settings: " + line);
        }
        note(Priority::warning, "The settings were not reloaded; the old ones stay in force.");
        tellSystemd("READY=1");
        return;
    }
    if (gathering) {
        finishPoll();
    }
    const bool sameNetwork = fresh.network == config.network && fresh.tls == config.tls &&
                             fresh.tlsCa == config.tlsCa && fresh.credentials == config.credentials &&
                             fresh.login == config.login;
    config = fresh;
    if (!sameNetwork) {
        makeClients();
    }
    const milliseconds retryAfter = settings.retryAfter;
    settings = decisionSettings(config);
    settings.retryAfter = retryAfter;
    hooks.reconfigure(config.hooks, config.hookTimeout);
    fitWatchdog();
    note(Priority::notice, "Reloaded the settings from " + options.configPath + ".");
    checkCanAct();
    // The next poll keeps to the new interval, the one on battery while a UPS is on battery.
    schedulePoll();
    publish(true);
}

void Watch::stop() {
    if (stage == Stage::hooks) {
        note(Priority::warning, "Stopped while the shutdown's hooks ran: the shutdown is called "
                                "off, and the machine is NOT shut down by the guard.");
    } else if (stage == Stage::action) {
        note(Priority::warning, "Stopped while the shutdown was carried out; a shutdown command "
                                "still running is ended.");
        actionCancel = true;
    }
    sd_event_exit(loop, 0);
}

int Watch::run() {
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) {
        unitWatchdog = microseconds{static_cast<long long>(usec)};
        watchdog = unitWatchdog;
    }
    bool ready = setUp();
    if (ready) {
        // READY comes after the first pass, which may outlast the unit's start timeout when
        // `timeout` is long: systemd is told how long to wait.
        const auto startLimit = std::chrono::duration_cast<microseconds>(
            passLimit(config) + checkLimit + watchdogMargin);
        tellSystemd("EXTEND_TIMEOUT_USEC=" + std::to_string(startLimit.count()));
        fitWatchdog();
        if (markerDir && access((*markerDir + "/wake-after").c_str(), F_OK) == 0) {
            // Left by a run before this one: no shutdown of this guard stands now.
            markerLeft = true;
            removeMarker("the guard starts");
        }
        checkCanAct();
        hooks.notifyOn(hooksDone);
        hooks.start(config.hooks, config.hookTimeout);
        if (observer.attach) {
            observer.attach(loop);
        }
    }
    const int status = ready ? sd_event_loop(loop) : 1;
    tellSystemd("STOPPING=1");
    if (actionThread.joinable()) {
        actionCancel = true;
        actionThread.join();
    }
    hooks.stop();
    if (ready && observer.detach) {
        observer.detach();
    }
    clients.clear();
    for (sd_event_source* source : sources) {
        sd_event_source_unref(source);
    }
    sd_event_unref(loop);
    for (const int fd : {hooksDone, actionDone}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    closeKeptUpses(kept);
    if (context) {
        closeUsbContext(*context);
    }
    return status < 0 ? 1 : status;
}

}  // namespace

std::vector<Observation> observationsOf(const Readings& readings) {
    std::vector<Observation> seen;
    const std::size_t status = 7;
    const std::size_t batteryVoltage = 5;
    for (const UpsReading& ups : readings.ups) {
        Observation& o = seen.emplace_back();
        o.port = ups.port;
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
        if (ups.error) {
            o.problem = *ups.error;
        }
        // An answer read but not in its shape, or a status of other characters than 0 and 1:
        // nothing in it can be trusted, so it is no contact, and said so.
        if (q1.read && !o.flags) {
            o.problem += (o.problem.empty() ? "" : "; ") +
                         std::string("its status answer is not understood: \"") +
                         validUtf8(answerText(ups, answerQ1)) + "\"";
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
    info.message = event.kind != EventKind::shutdown ? eventMessage(event.kind, event.port)
                   : dryRun ? "Dry run, the machine stays up: it would now shut down to protect it: " +
                                  event.reason
                            : "The machine is shutting down to protect it: " + event.reason;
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

int watchUpses(const GuardConfig& config, const WatchOptions& options, const WatchObserver& observer) {
    Watch watch(config, options, observer);
    return watch.run();
}
