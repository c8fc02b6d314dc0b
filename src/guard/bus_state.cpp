/*
 * Builds a snapshot of plain property values after a poll and compares two snapshots for what has
 * to be announced. busSnapshot makes the manager's properties anew and walks the watched UPSes,
 * sending each to upsObject or networkObject by where this poll saw it. Both start from a copy of
 * the object in the previous snapshot, overwrite what the poll gave and end in takeState, so the
 * caller must pass the last snapshot back in. busChanges works from the two property tables, which
 * pair a bus name with a member; a member without a row there is never announced.
 */
#include "guard/bus_state.h"

#include <algorithm>

#include "reading/values.h"

using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

using M = ManagerProperties;
using U = UpsProperties;

// A confirmed state of the decision and where it shows: its value and since when.
struct StateRow {
    Confirmed UpsState::*state;
    bool UpsProperties::*value;
    std::uint64_t UpsProperties::*since;
};

// Contact has no row, as the decision keeps it the other way round, as noContact, and takeState
// turns it over by hand. A new state added here also needs its rows in upsProperties to reach the
// bus.
constexpr std::array stateRows{
    StateRow{&UpsState::onBattery, &U::onBattery, &U::onBatterySince},
    StateRow{&UpsState::batteryLow, &U::batteryLow, &U::batteryLowSince},
    StateRow{&UpsState::failed, &U::failed, &U::failedSince},
    StateRow{&UpsState::overloaded, &U::overloaded, &U::overloadedSince},
    StateRow{&UpsState::bypass, &U::bypass, &U::bypassSince},
};

// The sum is exact, as milliseconds widen to microseconds without loss: with wallAtZero at
// 1'000'000'000'000'000 µs, a state that began at 5000 ms gets 1'000'000'005'000'000.
std::uint64_t wallTime(const BusClock& clock, milliseconds at) {
    return static_cast<std::uint64_t>((clock.wallAtZero + microseconds(at)).count());
}

std::string joined(const std::vector<std::string_view>& words) {
    std::string text;
    for (const std::string_view word : words) {
        text.append(text.empty() ? "" : ", ").append(word);
    }
    return text;
}

// Null means the latest poll has no reading for that port; busSnapshot then looks among the
// network answers. The pointer goes into `readings` and is good only as long as that is.
const UpsReading* readingOf(const Readings& readings, const std::string& port) {
    const auto found = std::find_if(readings.ups.begin(), readings.ups.end(),
                                    [&](const UpsReading& ups) { return ups.port == port; });
    return found == readings.ups.end() ? nullptr : &*found;
}

const UpsProperties* objectOf(const BusSnapshot& snapshot, const std::string& name) {
    const auto found = std::find_if(snapshot.ups.begin(), snapshot.ups.end(),
                                    [&](const UpsProperties& ups) { return ups.name == name; });
    return found == snapshot.ups.end() ? nullptr : &*found;
}

// Field i of the layout names field i of the answer. A field without a number leaves no gap:
// "#230.0 --- 24.0 50.0" gives voltage, battery_voltage and frequency but no current, so an entry
// has to be found by its key, not its position.
NamedNumbers numbers(const AnswerLayout& layout, const AnswerValues& answer) {
    NamedNumbers named;
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
        if (answer.fields[i].number) {
            named.emplace_back(layout.fields[i].key, *answer.fields[i].number);
        }
    }
    return named;
}

std::string textOf(const AnswerValues& answer, std::size_t field) {
    return answer.fields[field].text.value_or("");
}

// Takes each answer's values from a reading of it that has its shape; says whether the UPS
// answered at all, and whether any answer was malformed.
struct AnswerTake {
    bool answered = false;
    bool malformed = false;
};

// Each answer is taken by itself: a malformed Q1 does not keep a good identity out. An answer that
// was not read or has the wrong shape skips its block, and its members stay as the copy from the
// previous snapshot had them.
AnswerTake takeAnswers(UpsProperties& ups, const UpsReading& reading) {
    const UpsValues values = upsValues(reading);
    AnswerTake take;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        take.answered = take.answered || values[i].read;
        take.malformed = take.malformed || values[i].malformed;
    }
    if (const AnswerValues& i = answerValues(values, answerI); i.read && !i.malformed) {
        ups.company = textOf(i, 0);
        ups.model = textOf(i, 1);
        ups.version = textOf(i, 2);
    }
    if (const AnswerValues& f = answerValues(values, answerF); f.read && !f.malformed) {
        ups.rating = numbers(answerF, f);
    }
    if (const AnswerValues& q1 = answerValues(values, answerQ1); q1.read && !q1.malformed) {
        ups.readings = numbers(answerQ1, q1);
        // Both are emptied first, since a Q1 of the right shape can still hold a status that gives
        // no flags: for "0010000x" the flags end up empty and the text is shown, where old flags
        // beside the new text would contradict it.
        ups.flags.clear();
        ups.status.clear();
        for (std::size_t field = 0; field < answerQ1.fields.size(); ++field) {
            if (answerQ1.fields[field].kind != FieldKind::status) {
                continue;
            }
            if (const auto& bits = q1.fields[field].flags) {
                for (std::size_t bit = 0; bit < statusBits; ++bit) {
                    ups.flags.emplace_back(statusFlags[bit].key, (*bits)[bit]);
                }
            }
            if (const std::string* text = fieldValue(reading, answerQ1, field)) {
                ups.status = validUtf8(*text);
            }
        }
    }
    return take;
}

// A network UPS's status answer: its words as they came, and the flags the decision read from
// them; an answer not understood leaves the last good ones.
void takeStatus(UpsProperties& ups, const Observation& seen, const BusClock& clock) {
    // No answer at all, with an empty status, takes neither branch: flags, text, Malformed and
    // LastReading stay. Text that cannot be used sets Malformed and leaves the rest.
    if (seen.usable()) {
        ups.status = validUtf8(seen.status);
        ups.flags.clear();
        for (std::size_t bit = 0; bit < statusBits; ++bit) {
            ups.flags.emplace_back(statusFlags[bit].key, (*seen.flags)[bit]);
        }
        ups.malformed = false;
        ups.lastReading = wallTime(clock, clock.now);
    } else if (!seen.status.empty()) {
        ups.malformed = true;
    }
}

// The decision's view of the UPS: its confirmed states and whether it is critical.
void takeState(UpsProperties& ups, const UpsState& state, const DecisionSettings& decision,
               const BusClock& clock);

UpsProperties upsObject(const UpsProperties* before, const UpsState& state,
                        const UpsReading& reading, const DecisionSettings& decision,
                        const BusClock& clock) {
    // The copy carries over whatever this poll fails to give. A UPS without an earlier object
    // starts from empty texts, zeros and false.
    UpsProperties ups = before != nullptr ? *before : UpsProperties{};
    ups.name = state.port;
    const AnswerTake take = takeAnswers(ups, reading);
    // With no answer read there is nothing to judge, so Malformed keeps its last value instead of
    // turning false.
    if (take.answered) {
        ups.malformed = take.malformed;
    }
    if (reading.up() && !take.malformed) {
        ups.lastReading = wallTime(clock, clock.now);
    }
    takeState(ups, state, decision, clock);
    return ups;
}

UpsProperties networkObject(const UpsProperties* before, const UpsState& state,
                            const Observation& seen, const DecisionSettings& decision,
                            const BusClock& clock) {
    UpsProperties ups = before != nullptr ? *before : UpsProperties{};
    ups.name = state.port;
    takeStatus(ups, seen, clock);
    takeState(ups, state, decision, clock);
    return ups;
}

void takeState(UpsProperties& ups, const UpsState& state, const DecisionSettings& decision,
               const BusClock& clock) {
    for (const StateRow& row : stateRows) {
        const Confirmed& confirmed = state.*row.state;
        ups.*row.value = confirmed.is(true);
        // A state not yet confirmed shows false with since 0, while one confirmed as false shows
        // false with the time it began, so a reader can tell the two apart.
        ups.*row.since = confirmed.value ? wallTime(clock, confirmed.since) : 0;
    }
    ups.inContact = state.noContact.is(false);
    ups.inContactSince = state.noContact.value ? wallTime(clock, state.noContact.since) : 0;
    // The rules can depend on time, so this uses the same clock.now as the list in busSnapshot;
    // the object and the manager then name the same rules.
    ups.criticalBecause = joined(criticalRules(state, decision, clock.now));
    ups.critical = !ups.criticalBecause.empty();
}

template <typename Object>
bool sameValue(const Object& a, const Object& b, const PropertyMember<Object>& member) {
    // The variant gives the same member pointer for both objects, so the types match. Numbers are
    // compared exactly, and one temperature going from 29.0 to 31.5 makes the whole of Readings
    // count as changed.
    return std::visit([&](auto field) { return a.*field == b.*field; }, member);
}

template <typename Object>
std::vector<std::string_view> changedProperties(const std::vector<PropertyRow<Object>>& rows,
                                                const Object& before, const Object& after) {
    std::vector<std::string_view> names;
    for (const PropertyRow<Object>& row : rows) {
        if (row.announced && !sameValue(before, after, row.member)) {
            names.push_back(row.name);
        }
    }
    return names;
}

}  // namespace

const std::vector<PropertyRow<ManagerProperties>> managerProperties{
    {"Version", &M::version},
    {"Summary", &M::summary},
    {"ShutdownDecided", &M::shutdownDecided},
    {"ShutdownTime", &M::shutdownTime},
    {"ShutdownReason", &M::shutdownReason},
    {"CriticalUpses", &M::criticalUpses},
    {"DryRun", &M::dryRun},
    {"Action", &M::action},
    {"Poll", &M::poll},
    {"PollOnBattery", &M::pollOnBattery},
    {"Confirm", &M::confirm},
    {"MinSupplies", &M::minSupplies},
};

const std::vector<PropertyRow<UpsProperties>> upsProperties{
    {"Name", &U::name},
    {"Company", &U::company},
    {"Model", &U::model},
    {"Version", &U::version},
    {"Rating", &U::rating},
    {"Readings", &U::readings},
    {"Flags", &U::flags},
    {"Status", &U::status},
    {"OnBattery", &U::onBattery},
    {"BatteryLow", &U::batteryLow},
    {"Failed", &U::failed},
    {"Overloaded", &U::overloaded},
    {"Bypass", &U::bypass},
    {"InContact", &U::inContact},
    {"OnBatterySince", &U::onBatterySince},
    {"BatteryLowSince", &U::batteryLowSince},
    {"FailedSince", &U::failedSince},
    {"OverloadedSince", &U::overloadedSince},
    {"BypassSince", &U::bypassSince},
    {"InContactSince", &U::inContactSince},
    {"Critical", &U::critical},
    {"CriticalBecause", &U::criticalBecause},
    {"LastReading", &U::lastReading, false},
    {"Malformed", &U::malformed},
};

BusSnapshot busSnapshot(const BusSnapshot& before, const GuardState& state,
                        const Readings& readings, std::string_view summary,
                        const BusSettings& settings, const BusClock& clock,
                        const std::vector<Observation>& network) {
    const DecisionSettings decision = decisionSettings(settings.config);
    BusSnapshot snapshot;
    ManagerProperties& manager = snapshot.manager;
    manager.version = settings.version;
    manager.summary = summary;
    // Decided stays decided while the action is carried out, taken, or failed and tried again;
    // when it was decided stays the first time, though retries move the decision's own time.
    manager.shutdownDecided = state.shutdown != ShutdownPhase::none;
    if (manager.shutdownDecided) {
        // A first decision at 31 s, say, stays the shown time if a retry moves shutdownAt to 91 s.
        // Should the phase return to none, time and reason fall back to 0 and empty, and the next
        // decision takes its own time.
        manager.shutdownTime = before.manager.shutdownDecided ? before.manager.shutdownTime
                                                              : wallTime(clock, state.shutdownAt);
        manager.shutdownReason = state.shutdownReason;
    }
    manager.dryRun = settings.dryRun;
    manager.action = actionName(settings.config.action);
    manager.poll = static_cast<std::uint64_t>(microseconds(settings.config.poll).count());
    manager.pollOnBattery =
        static_cast<std::uint64_t>(microseconds(settings.config.pollOnBattery).count());
    manager.confirm = settings.config.confirm;
    manager.minSupplies = settings.config.minSupplies;
    for (const UpsState& ups : state.ups) {
        // Done before the search for a reading, which may find none, so a critical UPS is listed
        // even when it gets no object below.
        if (std::string rules = joined(criticalRules(ups, decision, clock.now)); !rules.empty()) {
            manager.criticalUpses.emplace_back(ups.port, std::move(rules));
        }
        if (const UpsReading* reading = readingOf(readings, ups.port)) {
            snapshot.ups.push_back(
                upsObject(objectOf(before, ups.port), ups, *reading, decision, clock));
            continue;
        }
        const auto seen = std::find_if(network.begin(), network.end(),
                                       [&](const Observation& o) { return o.port == ups.port; });
        // A UPS neither in the readings nor among the network answers gets no object, which
        // busChanges then reports as removed if it had one before.
        if (seen != network.end()) {
            snapshot.ups.push_back(networkObject(objectOf(before, ups.port), ups, *seen, decision, clock));
        }
    }
    return snapshot;
}

BusChanges busChanges(const BusSnapshot& before, const BusSnapshot& after) {
    BusChanges changes;
    changes.manager = changedProperties(managerProperties, before.manager, after.manager);
    for (const UpsProperties& ups : before.ups) {
        if (objectOf(after, ups.name) == nullptr) {
            changes.removed.push_back(ups.name);
        }
    }
    for (const UpsProperties& ups : after.ups) {
        const UpsProperties* was = objectOf(before, ups.name);
        // A new object is named under added and not compared, so its properties are not listed as
        // changes as well.
        if (was == nullptr) {
            changes.added.push_back(ups.name);
        } else if (auto names = changedProperties(upsProperties, *was, ups); !names.empty()) {
            changes.changed.push_back({ups.name, std::move(names)});
        }
    }
    return changes;
}
