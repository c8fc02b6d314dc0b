#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <systemd/sd-event.h>

#include "reading/readings.h"
#include "guard/config.h"
#include "guard/decision.h"
#include "guard/events.h"

// The guard's loop: one sd-event loop that reads every UPS at each poll, lets the decision
// judge, tells of what happened, carries out a shutdown without ever blocking on it, reloads its
// settings on SIGHUP and tells systemd how it is. Everything it judges is the decision's; the
// loop only reads, waits, tells and acts.

/// What one poll found, as the decision reads it: one observation per UPS read or tried.
/// Cannot fail.
std::vector<Observation> observationsOf(const Readings& readings);

/// The event `event` as hooks, the journal and wall see it, with the readings of its UPS from
/// `seen` (none for a UPS not in it); a dry run's shutdown says that it is one. Cannot fail.
EventInfo eventInfoOf(const Event& event, const Readings& seen, bool dryRun);

/// How the guard was started: what a reload reads again, and whether the shutdown is only logged.
struct WatchOptions {
    std::string configPath = std::string(defaultConfigPath);
    IfMissing ifMissing = IfMissing::useDefaults;
    bool dryRun = false;
};

/// What the loop knows, kept current: after every poll, and whenever a shutdown's action ends.
struct WatchState {
    GuardState decision;                  // each watched UPS's states; the shutdown's phase, reason, failure
    Readings readings;                    // what the latest poll read
    std::vector<Observation> network;     // the network UPSes' answers of the latest poll
    std::string summary;                  // the STATUS line
    bool dryRun = false;
    std::optional<std::string> cannotAct;  // why no configured action can shut down; nothing when one can
    std::chrono::milliseconds now{};       // the decision's time of the latest poll
    // The wall clock at the decision's time 0, in µs since the epoch: held from the start (and
    // taken afresh after a hibernation), so that a state's start time stays put from poll to poll.
    std::chrono::microseconds wallAtZero{};
};

/// What a publisher on the loop (the system bus) is handed; each may be left empty.
struct WatchObserver {
    std::function<void(sd_event*)> attach;            // once, before the first poll
    // After each poll's events are told, when an action ends, and after a reload; with the
    // settings in force.
    std::function<void(const WatchState&, const GuardConfig&)> changed;
    std::function<void(const Event&, const EventInfo&)> told;  // every event, in the order told
    std::function<void()> detach;                     // once, when the loop has ended
};

/// Watches the UPSes with `config` until SIGTERM or SIGINT, shutting the machine down when the
/// decision says so (only logging the action in a dry run); SIGHUP reloads the settings from
/// `options.configPath`. Returns the exit status: 0 after a stop signal, 1 when the guard cannot
/// go on.
int watchUpses(const GuardConfig& config, const WatchOptions& options,
               const WatchObserver& observer = {});
