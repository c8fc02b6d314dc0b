#include "guard/decision.h"

#include <algorithm>
#include <charconv>

using std::chrono::milliseconds;

namespace {

// How many of a UPS's latest readings show whether its mains flap, and how many changes between
// battery and line among them make it flap.
constexpr std::size_t mainsWindow = 10;
constexpr std::size_t flapChanges = 4;

// Linear search by key. An unknown key gives statusFlags.size(), one past the last valid index, so
// the keys named in Flags have to match the table.
std::size_t flagIndex(std::string_view key) {
    for (std::size_t i = 0; i < statusFlags.size(); ++i) {
        if (statusFlags[i].key == key) {
            return i;
        }
    }
    return statusFlags.size();
}

// Positions of the flags the rules need, looked up by key so that the order of statusFlags can
// change without touching the code below.
struct Flags {
    std::size_t utilityFail = flagIndex("utility_fail");
    std::size_t batteryLow = flagIndex("battery_low");
    std::size_t bypass = flagIndex("bypass_active");
    std::size_t failed = flagIndex("ups_failed");
    std::size_t overloaded = flagIndex("ups_overloaded");
    std::size_t batteryMode = flagIndex("battery_mode");
    std::size_t batteryTest = flagIndex("battery_test_running");
};

// The lookups run once, at the first call; later calls share the same indices.
const Flags& flags() {
    static const Flags indices;
    return indices;
}

// How a state turns on: by a majority of its latest readings (a UPS's own states, so that
// readings that come and go cannot hide them), or only by a run (contact lost).
enum class TurnOn { majority, run };

// Takes in one reading of a state; returns the value it had before when this reading confirms a
// new one, else nothing. Off always takes `confirm` readings in a row.
std::optional<std::optional<bool>> update(Confirmed& state, bool reading, unsigned confirm,
                                          milliseconds now, TurnOn turnOn = TurnOn::majority) {
    // A majority is `confirm` of 2 x confirm - 1: as many on as off can never tie.
    const std::size_t window = turnOn == TurnOn::majority ? std::size_t{confirm} + (confirm - 1U) : confirm;
    // The reading goes in before the window is trimmed, so it always counts toward its own
    // confirmation. The loop, rather than a single pop, also shortens the history when `confirm`
    // has become smaller since the last poll.
    state.recent.emplace_back(reading, now);
    while (state.recent.size() > window) {
        state.recent.pop_front();
    }
    std::optional<bool> next;
    milliseconds since{};
    // True for a state not yet confirmed as well as for one that is off. With confirm 2 the
    // majority window is 3: on at 0 s, off at 5 s, on at 10 s turns the state on at 10 s, with
    // `since` 0 s, the oldest on reading still in the window.
    if (state.value != true) {
        const auto on = std::count_if(state.recent.begin(), state.recent.end(),
                                      [](const auto& r) { return r.first; });
        if (static_cast<std::size_t>(on) >= confirm) {
            next = true;
            since = std::find_if(state.recent.begin(), state.recent.end(),
                                 [](const auto& r) { return r.first; })->second;
        }
    }
    // The size check comes first because end() - confirm would otherwise point before the start of
    // a short history. This cannot contradict the majority test: with the last `confirm` readings
    // off, at most confirm - 1 others in the window can be on.
    if (!next && state.value != false && state.recent.size() >= confirm &&
        std::none_of(state.recent.end() - confirm, state.recent.end(),
                     [](const auto& r) { return r.first; })) {
        next = false;
        since = (state.recent.end() - confirm)->second;
    }
    if (!next) {
        return std::nullopt;
    }
    // Saved before it is overwritten. At the first confirmation this inner value is itself
    // nothing, so callers test the outer optional for "changed" and then compare the inner one to
    // learn from what.
    const std::optional<bool> before = state.value;
    state.value = next;
    state.since = since;
    return before;
}

// States whose only event is the one when they turn on, also at the start.
struct TurnOnEvent {
    Confirmed UpsState::*state;
    std::size_t Flags::*flag;
    EventKind kind;
};

// Table order is event order within one UPS. The pointers to members let one loop in observe serve
// all three states.
constexpr std::array turnOnEvents{
    TurnOnEvent{&UpsState::batteryLow, &Flags::batteryLow, EventKind::lowbattery},
    TurnOnEvent{&UpsState::failed, &Flags::failed, EventKind::failed},
    TurnOnEvent{&UpsState::overloaded, &Flags::overloaded, EventKind::overloaded},
};

std::string volts(double value) {
    std::array<char, 32> text{};
    const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value);
    return std::string(text.data(), ec == std::errc{} ? end : text.data()) + " V";
}

// Whether the UPS is in contact: confirmed, or by its latest poll while that is not confirmed.
bool inContact(const UpsState& ups) {
    // Before any poll latest() is nothing, which does not equal false, so such a UPS is not in
    // contact.
    return ups.noContact.value ? !*ups.noContact.value : ups.noContact.latest() == false;
}

// Follows the mains of one UPS over its latest readings, telling when they start to flap and
// when they are steady again.
void followMains(UpsState& ups, bool onBattery, std::vector<Note>& notes) {
    // Only usable readings get here, so polls without contact leave no gap or change in this
    // history.
    ups.mains.push_back(onBattery);
    if (ups.mains.size() > mainsWindow) {
        ups.mains.pop_front();
    }
    std::size_t changes = 0;
    for (std::size_t i = 1; i < ups.mains.size(); ++i) {
        changes += ups.mains[i] != ups.mains[i - 1] ? 1U : 0U;
    }
    // Starting takes four changes, such as line, battery, line, battery, line; ending takes a full
    // window without a single one. The gap between the two limits keeps the notes from alternating
    // when the count hovers around four.
    if (!ups.flapping && changes >= flapChanges) {
        ups.flapping = true;
        notes.push_back({Priority::warning, ups.port,
                         "The mains of UPS " + ups.port + " come and go: " + std::to_string(changes) +
                             " changes between battery and line in its latest " +
                             std::to_string(ups.mains.size()) + " readings"});
    } else if (ups.flapping && changes == 0 && ups.mains.size() == mainsWindow) {
        ups.flapping = false;
        notes.push_back({Priority::notice, ups.port,
                         "The mains of UPS " + ups.port + " are steady again: " +
                             std::string(onBattery ? "on battery" : "on line")});
    }
}

// Takes in what one poll found of one watched UPS (`found`: nothing when it was not found).
void observe(UpsState& ups, const Observation* found, const DecisionSettings& settings,
             milliseconds now, Decision& decision) {
    const unsigned confirm = std::max(settings.confirm, 1U);
    const bool contact = found != nullptr && found->usable();
    const std::string problem = found == nullptr ? "not found" : found->problem;
    if (!problem.empty() && problem != ups.problem) {
        decision.notes.push_back(
            {Priority::warning, ups.port,
             (contact ? "UPS " + ups.port + " answers its status, but: "
                      : "UPS " + ups.port + " cannot be read: ") + problem});
    }
    if (!problem.empty()) {
        ups.problem = problem;
    }
    bool contactTold = false;
    if (const auto before = update(ups.noContact, !contact, confirm, now, TurnOn::run)) {
        if (!contact) {
            decision.events.push_back({EventKind::lostcontact, ups.port,
                                       (*before == false ? "" : "never read: ") + problem});
            ups.lostTold = true;
        } else if (ups.lostTold) {
            decision.events.push_back({EventKind::contact, ups.port, "usable readings again"});
            ups.lostTold = false;
            contactTold = true;
        }
    }
    // What was wrong is over once a run of readings came without a problem; a link that fails
    // every other poll is told of once, not at every poll.
    const bool runWithout =
        problem.empty() && ups.noContact.recent.size() >= confirm &&
        std::none_of(ups.noContact.recent.begin(), ups.noContact.recent.end(),
                     [](const auto& r) { return r.first; });
    if (runWithout && !ups.problem.empty()) {
        if (!contactTold) {
            decision.notes.push_back({Priority::notice, ups.port, "UPS " + ups.port + " is read again"});
        }
        ups.problem.clear();
    }
    if (!contact) {
        return;
    }
    ups.hadReading = true;
    ups.lastReading = now;
    ups.forcedShutdown = found->forcedShutdown;
    const std::array<bool, statusBits>& bits = *found->flags;
    const Flags& f = flags();
    const bool utilityFail = bits[f.utilityFail];
    const bool onBattery = utilityFail || (bits[f.batteryMode] && !bits[f.batteryTest]);
    followMains(ups, onBattery, decision.notes);
    if (const auto before = update(ups.onBattery, onBattery, confirm, now)) {
        if (onBattery) {
            decision.events.push_back({EventKind::onbattery, ups.port,
                                       utilityFail ? "utility fail" : "battery mode"});
        } else if (*before == true) {
            decision.events.push_back({EventKind::online, ups.port, "on line again"});
        }
    }
    for (const TurnOnEvent& entry : turnOnEvents) {
        const bool on = bits[f.*entry.flag];
        if (update(ups.*entry.state, on, confirm, now) && (ups.*entry.state).is(true)) {
            std::string reason(statusFlags[f.*entry.flag].name);
            if (entry.kind == EventKind::lowbattery) {
                reason += ups.onBattery.is(true) ? ", on battery" : ", on line";
            }
            decision.events.push_back({entry.kind, ups.port, reason});
        }
    }
    update(ups.bypass, bits[f.bypass], confirm, now);
    if (found->batteryVoltage && settings.batteryVoltageMin) {
        update(ups.voltageLow, *found->batteryVoltage < *settings.batteryVoltageMin, confirm, now);
    }
}

// One rule that makes a UPS critical: the setting that names it, and why it applies now, or
// nothing.
struct CriticalRule {
    std::string_view key;
    std::optional<std::string> (*applies)(const UpsState&, const DecisionSettings&, milliseconds now);
};

constexpr std::array criticalRuleTable{
    CriticalRule{"forced_shutdown", [](const UpsState& ups, const DecisionSettings&, milliseconds) {
        return ups.forcedShutdown ? std::optional<std::string>("its primary ordered the shutdown (FSD)")
                                  : std::nullopt;
    }},
    CriticalRule{"shutdown_on_battery_low", [](const UpsState& ups, const DecisionSettings& s, milliseconds now) {
        if (!s.shutdownOnBatteryLow || !ups.onBattery.is(true) || !ups.batteryLow.is(true)) {
            return std::optional<std::string>();
        }
        if (!looksLikeNetworkUps(ups.port)) {
            return std::optional<std::string>("battery low on battery");
        }
        return ups.lowOnBatteryAt && now - *ups.lowOnBatteryAt >= s.primaryWait
                   ? std::optional<std::string>("battery low on battery, and no FSD from its primary within " +
                                                formatDuration(s.primaryWait))
                   : std::nullopt;
    }},
    CriticalRule{"shutdown_after", [](const UpsState& ups, const DecisionSettings& s, milliseconds now) {
        return s.shutdownAfter && ups.onBattery.is(true) && now - ups.onBattery.since >= *s.shutdownAfter
                   ? std::optional<std::string>("on battery for " +
                                                formatDuration(now - ups.onBattery.since) +
                                                " (limit " + formatDuration(*s.shutdownAfter) + ")")
                   : std::nullopt;
    }},
    CriticalRule{"battery_voltage_min", [](const UpsState& ups, const DecisionSettings& s, milliseconds) {
        return s.batteryVoltageMin && ups.onBattery.is(true) && ups.voltageLow.is(true)
                   ? std::optional<std::string>("battery voltage below " +
                                                volts(*s.batteryVoltageMin) + " on battery")
                   : std::nullopt;
    }},
    CriticalRule{"lost_contact_on_battery", [](const UpsState& ups, const DecisionSettings& s, milliseconds now) {
        return s.lostContactOnBattery && ups.noContact.is(true) && ups.onBattery.is(true) &&
                       now - ups.lastReading >= *s.lostContactOnBattery
                   ? std::optional<std::string>("no contact for " +
                                                formatDuration(now - ups.lastReading) +
                                                " since it was seen on battery")
                   : std::nullopt;
    }},
};

// Why `ups` is critical now, the rules that apply joined; empty when it is not.
std::string criticalBecause(const UpsState& ups, const DecisionSettings& settings, milliseconds now) {
    std::string because;
    for (const CriticalRule& rule : criticalRuleTable) {
        if (std::optional<std::string> why = rule.applies(ups, settings, now)) {
            because += (because.empty() ? "" : ", ") + *why;
        }
    }
    return because;
}

// hadReading is not reset while the UPS stays tracked, so one usable reading settles it for good;
// a UPS never read settles once its loss of contact is confirmed.
bool settled(const UpsState& ups) {
    return ups.hadReading || ups.noContact.value.has_value();
}

struct StateWord {
    Confirmed UpsState::*state;
    std::string_view word;
};

// Appended in this order after the mains state, as in "on battery, battery low, overloaded".
constexpr std::array stateWords{
    StateWord{&UpsState::batteryLow, "battery low"},
    StateWord{&UpsState::failed, "failed"},
    StateWord{&UpsState::overloaded, "overloaded"},
    StateWord{&UpsState::bypass, "bypass"},
};

// Lost contact is checked before the other states because those only hold old values then; just
// the last known battery state is still worth telling. "status unknown" covers a UPS already read
// whose mains state is not yet confirmed.
std::string describe(const UpsState& ups) {
    if (!settled(ups)) {
        return "starting";
    }
    if (ups.noContact.is(true)) {
        return ups.onBattery.is(true) ? "no contact, last on battery" : "no contact";
    }
    std::string text = ups.onBattery.is(true)    ? "on battery"
                       : ups.onBattery.is(false) ? "on line"
                                                 : "status unknown";
    for (const StateWord& entry : stateWords) {
        if ((ups.*entry.state).is(true)) {
            text += ", " + std::string(entry.word);
        }
    }
    return text;
}

std::string upses(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " UPS" : " UPSes");
}

// Equal states collapse into one phrase, as in "2 UPSes: on line"; otherwise each is listed with
// its port, as in "2 UPSes: A on battery; B on line" for ports A and B. A single UPS always takes
// the short form, without its port.
std::string upsSummary(const GuardState& state) {
    if (state.ups.empty()) {
        return "no UPS found";
    }
    std::vector<std::string> words;
    for (const UpsState& ups : state.ups) {
        words.push_back(describe(ups));
    }
    std::string text = upses(state.ups.size()) + ": ";
    if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return w == words[0]; })) {
        return text + words[0];
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        text += (i == 0 ? "" : "; ") + state.ups[i].port + " " + words[i];
    }
    return text;
}

// Makes `state.ups` the watched UPSes for this poll, in watched order.
void watch(GuardState& state, const DecisionSettings& settings, const std::vector<Observation>& seen,
           std::vector<Note>& notes) {
    // Searches the live list through a reference, so a UPS added earlier in the same call is found
    // and a port that appears twice in `seen` is added once.
    const auto watched = [&state](const std::string& port) {
        return std::find_if(state.ups.begin(), state.ups.end(),
                            [&](const UpsState& ups) { return ups.port == port; });
    };
    if (!settings.ups.empty()) {
        // Exactly the ports listed: after new settings, those no longer listed go.
        std::vector<UpsState> listed;
        for (const std::string& port : settings.ups) {
            const auto known = watched(port);
            // A known UPS is moved over with its whole history, so a change of settings does not
            // restart its confirmations or timers. An unknown port begins with an empty state.
            listed.push_back(known == state.ups.end() ? UpsState{} : std::move(*known));
            listed.back().port = port;
        }
        state.ups = std::move(listed);
        return;
    }
    for (const Observation& found : seen) {
        if (watched(found.port) != state.ups.end()) {
            continue;
        }
        // Each new port can replace at most one old entry, the first that fits. One last seen on
        // battery is kept, since dropping it would also drop a possible reason to shut down.
        const auto moved = std::find_if(state.ups.begin(), state.ups.end(), [&](const UpsState& ups) {
            return ups.noContact.is(true) && !ups.onBattery.is(true) &&
                   std::none_of(seen.begin(), seen.end(),
                                [&](const Observation& o) { return o.port == ups.port; });
        });
        if (moved != state.ups.end()) {
            // Written before the erase, which invalidates `moved`.
            notes.push_back({Priority::notice, found.port,
                             "UPS " + moved->port + " is gone and one appeared at " + found.port +
                                 ": taken to be the same UPS, moved"});
            state.ups.erase(moved);
        }
        // The newcomer starts with a fresh state at the end of the order; nothing is carried over
        // from the entry it replaces.
        state.ups.emplace_back().port = found.port;
    }
}

}  // namespace


// Uses the same table as the decision itself, so the keys reported cannot differ from the rules
// that decide.
std::vector<std::string_view> criticalRules(const UpsState& ups, const DecisionSettings& settings,
                                            milliseconds now) {
    std::vector<std::string_view> keys;
    for (const CriticalRule& rule : criticalRuleTable) {
        if (rule.applies(ups, settings, now)) {
            keys.push_back(rule.key);
        }
    }
    return keys;
}

DecisionSettings decisionSettings(const GuardConfig& config) {
    DecisionSettings settings;
    settings.confirm = config.confirm;
    settings.ups = listedUpses(config);
    settings.minSupplies = config.minSupplies;
    settings.shutdownOnBatteryLow = config.shutdownOnBatteryLow;
    settings.shutdownAfter = config.shutdownAfter;
    settings.lostContactOnBattery = config.lostContactOnBattery;
    settings.batteryVoltageMin = config.batteryVoltageMin;
    settings.primaryWait = config.primaryWait;
    return settings;
}

Decision decide(GuardState& state, const DecisionSettings& settings,
                const std::vector<Observation>& seen, milliseconds now) {
    Decision decision;
    watch(state, settings, seen, decision.notes);
    if (state.ups.empty() != state.noneFoundTold) {
        state.noneFoundTold = state.ups.empty();
        if (state.noneFoundTold) {
            decision.notes.push_back({Priority::warning, "", "No UPS found"});
        }
    }

    std::vector<std::string> critical;
    std::size_t healthy = 0;
    bool allSettled = true;
    for (UpsState& ups : state.ups) {
        const auto found = std::find_if(seen.begin(), seen.end(),
                                        [&](const Observation& o) { return o.port == ups.port; });
        observe(ups, found == seen.end() ? nullptr : &*found, settings, now, decision);
        if (!ups.onBattery.is(true) || !ups.batteryLow.is(true)) {
            ups.lowOnBatteryAt.reset();
        } else if (!ups.lowOnBatteryAt) {
            ups.lowOnBatteryAt = now;
        }
        decision.anyOnBattery =
            decision.anyOnBattery || ups.onBattery.is(true) || ups.onBattery.latest() == true;
        allSettled = allSettled && settled(ups);
        if (std::string because = criticalBecause(ups, settings, now); !because.empty()) {
            critical.push_back(ups.port + ": " + because);
        } else if (inContact(ups)) {
            ++healthy;
        }
    }
    const bool due = allSettled && !critical.empty() && healthy < settings.minSupplies;
    std::string reason;
    if (due) {
        for (const std::string& why : critical) {
            reason += (reason.empty() ? "" : "; ") + why;
        }
        reason += " (" + std::to_string(healthy) + " of " + upses(state.ups.size()) +
                  " healthy, " + std::to_string(settings.minSupplies) + " needed)";
    }
    switch (state.shutdown) {
    case ShutdownPhase::none:
        if (due) {
            decision.events.push_back({EventKind::shutdown, "", reason});
            decision.shutdown = true;
        }
        break;
    case ShutdownPhase::underway:
        break;
    case ShutdownPhase::taken:
    case ShutdownPhase::failed:
        if (!due) {
            decision.notes.push_back(
                {Priority::notice, "",
                 state.shutdown == ShutdownPhase::failed
                     ? "No reason to shut down any more; the failed shutdown is not tried again"
                     : "No reason to shut down any more"});
            state.shutdown = ShutdownPhase::none;
        } else if (state.shutdown == ShutdownPhase::failed && now - state.shutdownAt >= settings.retryAfter) {
            decision.shutdown = true;
            decision.retry = true;
        }
        break;
    }
    if (decision.shutdown) {
        state.shutdown = ShutdownPhase::underway;
        state.shutdownReason = reason;
        state.shutdownAt = now;
    }
    decision.summary = summaryOf(state, settings);
    return decision;
}

// Changes nothing unless a shutdown is underway, so a late or repeated report cannot revive a
// decision that was already closed.
void shutdownTaken(GuardState& state) {
    if (state.shutdown == ShutdownPhase::underway) {
        state.shutdown = ShutdownPhase::taken;
    }
}

// Restarts the retry wait at each failure, and like shutdownTaken ignores a report that comes in
// another phase.
void shutdownFailed(GuardState& state, std::string why, milliseconds now) {
    if (state.shutdown == ShutdownPhase::underway) {
        state.shutdown = ShutdownPhase::failed;
        state.failure = std::move(why);
        state.shutdownAt = now;
    }
}

// An open shutdown decision hides the UPS states; they show again only once decide has put the
// phase back to none.
std::string summaryOf(const GuardState& state, const DecisionSettings& settings) {
    switch (state.shutdown) {
    case ShutdownPhase::none:
        break;
    case ShutdownPhase::underway:
    case ShutdownPhase::taken:
        return "shutting down: " + state.shutdownReason;
    case ShutdownPhase::failed:
        return "NOT shut down (" + state.failure + "), trying again every " +
               formatDuration(settings.retryAfter) + ": " + state.shutdownReason;
    }
    return upsSummary(state);
}
