#include "guard/decision.h"

#include <algorithm>
#include <charconv>

using std::chrono::milliseconds;

namespace {

std::size_t flagIndex(std::string_view key) {
    for (std::size_t i = 0; i < statusFlags.size(); ++i) {
        if (statusFlags[i].key == key) {
            return i;
        }
    }
    return statusFlags.size();
}

struct Flags {
    std::size_t utilityFail = flagIndex("utility_fail");
    std::size_t batteryLow = flagIndex("battery_low");
    std::size_t bypass = flagIndex("bypass_active");
    std::size_t failed = flagIndex("ups_failed");
    std::size_t overloaded = flagIndex("ups_overloaded");
    std::size_t batteryMode = flagIndex("battery_mode");
    std::size_t batteryTest = flagIndex("battery_test_running");
};

const Flags& flags() {
    static const Flags indices;
    return indices;
}

// Takes in one reading of a state; returns the value it had before when this reading
// confirms a new one, else nothing.
std::optional<std::optional<bool>> update(Confirmed& state, bool reading, unsigned confirm,
                                          milliseconds now) {
    if (state.run == 0 || state.candidate != reading) {
        state.candidate = reading;
        state.run = 0;
        state.runSince = now;
    }
    state.run = std::min(state.run + 1, confirm);
    if (state.run < confirm || state.value == reading) {
        return std::nullopt;
    }
    const std::optional<bool> before = state.value;
    state.value = reading;
    state.since = state.runSince;
    return before;
}

// States whose only event is the one when they turn on, also at the start.
struct TurnOnEvent {
    Confirmed UpsState::*state;
    std::size_t Flags::*flag;
    EventKind kind;
};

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

// Takes in what one poll found of one watched UPS (`found`: nothing when it was not found).
void observe(UpsState& ups, const Observation* found, const DecisionSettings& settings,
             milliseconds now, std::vector<Event>& events) {
    const unsigned confirm = std::max(settings.confirm, 1U);
    const bool contact = found != nullptr && found->complete;
    if (const auto before = update(ups.noContact, !contact, confirm, now)) {
        if (!contact && *before == false) {
            events.push_back({EventKind::lostcontact, ups.port,
                              found == nullptr ? "not found" : "no complete reading"});
            ups.lostTold = true;
        } else if (contact && ups.lostTold) {
            events.push_back({EventKind::contact, ups.port, "complete readings again"});
            ups.lostTold = false;
        }
    }
    if (!contact) {
        return;
    }
    ups.hadReading = true;
    if (found->flags) {
        const std::array<bool, statusBits>& bits = *found->flags;
        const Flags& f = flags();
        const bool utilityFail = bits[f.utilityFail];
        const bool onBattery = utilityFail || (bits[f.batteryMode] && !bits[f.batteryTest]);
        if (const auto before = update(ups.onBattery, onBattery, confirm, now)) {
            if (onBattery) {
                events.push_back({EventKind::onbattery, ups.port,
                                  utilityFail ? "utility fail" : "battery mode"});
            } else if (*before == true) {
                events.push_back({EventKind::online, ups.port, "on line again"});
            }
        }
        for (const TurnOnEvent& entry : turnOnEvents) {
            const bool on = bits[f.*entry.flag];
            if (update(ups.*entry.state, on, confirm, now) && on) {
                std::string reason(statusFlags[f.*entry.flag].name);
                if (entry.kind == EventKind::lowbattery) {
                    reason += ups.onBattery.is(true) ? ", on battery" : ", on line";
                }
                events.push_back({entry.kind, ups.port, reason});
            }
        }
        update(ups.bypass, bits[f.bypass], confirm, now);
    }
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
    CriticalRule{"shutdown_on_battery_low", [](const UpsState& ups, const DecisionSettings& s, milliseconds) {
        return s.shutdownOnBatteryLow && ups.onBattery.is(true) && ups.batteryLow.is(true)
                   ? std::optional<std::string>("battery low on battery")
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
                       now - ups.noContact.since >= *s.lostContactOnBattery
                   ? std::optional<std::string>("no contact for " +
                                                formatDuration(now - ups.noContact.since) +
                                                " since it was seen on battery")
                   : std::nullopt;
    }},
};

// Why `ups` is critical now, the rules that apply joined; empty when it is healthy.
std::string criticalBecause(const UpsState& ups, const DecisionSettings& settings, milliseconds now) {
    std::string because;
    for (const CriticalRule& rule : criticalRuleTable) {
        if (std::optional<std::string> why = rule.applies(ups, settings, now)) {
            because += (because.empty() ? "" : ", ") + *why;
        }
    }
    return because;
}

bool settled(const UpsState& ups) {
    return ups.hadReading || ups.noContact.value.has_value();
}

struct StateWord {
    Confirmed UpsState::*state;
    std::string_view word;
};

constexpr std::array stateWords{
    StateWord{&UpsState::batteryLow, "battery low"},
    StateWord{&UpsState::failed, "failed"},
    StateWord{&UpsState::overloaded, "overloaded"},
    StateWord{&UpsState::bypass, "bypass"},
};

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

std::string summary(const GuardState& state) {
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

}  // namespace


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
    settings.ups = config.ups;
    settings.minSupplies = config.minSupplies;
    settings.shutdownOnBatteryLow = config.shutdownOnBatteryLow;
    settings.shutdownAfter = config.shutdownAfter;
    settings.lostContactOnBattery = config.lostContactOnBattery;
    settings.batteryVoltageMin = config.batteryVoltageMin;
    return settings;
}

Decision decide(GuardState& state, const DecisionSettings& settings,
                const std::vector<Observation>& seen, milliseconds now) {
    const auto watch = [&state](const std::string& port) {
        const bool known = std::any_of(state.ups.begin(), state.ups.end(),
                                       [&](const UpsState& ups) { return ups.port == port; });
        if (!known) {
            state.ups.emplace_back();
            state.ups.back().port = port;
        }
    };
    for (const std::string& port : settings.ups) {
        watch(port);
    }
    if (settings.ups.empty()) {
        for (const Observation& found : seen) {
            watch(found.port);
        }
    }

    Decision decision;
    std::vector<std::string> critical;
    bool allSettled = true;
    for (UpsState& ups : state.ups) {
        const auto found = std::find_if(seen.begin(), seen.end(),
                                        [&](const Observation& o) { return o.port == ups.port; });
        observe(ups, found == seen.end() ? nullptr : &*found, settings, now, decision.events);
        decision.anyOnBattery = decision.anyOnBattery || ups.onBattery.is(true) ||
                                (ups.onBattery.run > 0 && ups.onBattery.candidate);
        allSettled = allSettled && settled(ups);
        if (std::string because = criticalBecause(ups, settings, now); !because.empty()) {
            critical.push_back(ups.port + ": " + because);
        }
    }
    const std::size_t healthy = state.ups.size() - critical.size();
    if (state.shutdownDecided) {
        decision.events.clear();
    } else if (allSettled && !critical.empty() && healthy < settings.minSupplies) {
        state.shutdownDecided = true;
        decision.shutdown = true;
        std::string reason;
        for (const std::string& why : critical) {
            reason += (reason.empty() ? "" : "; ") + why;
        }
        reason += " (" + std::to_string(healthy) + " of " + upses(state.ups.size()) +
                  " healthy, " + std::to_string(settings.minSupplies) + " needed)";
        decision.events.push_back({EventKind::shutdown, "", reason});
        state.shutdownReason = reason;
    }
    decision.summary = summary(state);
    if (state.shutdownDecided) {
        decision.summary = "shutting down: " + state.shutdownReason;
    }
    return decision;
}
