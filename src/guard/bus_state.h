#pragma once

// What upsinfo-guard shows on the system bus, as plain data: the manager object's properties and
// one object per UPS, worked out from the decision's state, the latest readings and the settings
// after every poll, and what changed from one such snapshot to the next. The bus module only
// serves a snapshot and announces the changes; what the values are is decided here.
//
// A network UPS (NAME@HOST[:PORT]) has an object while the guard watches it, whether its server
// answers or not (InContact says which); it shows what the status answer gives: Status, Flags,
// the confirmed states, Critical and LastReading. Identity, Rating and Readings stay empty, as
// the guard asks its server for the status alone.
//
// A USB UPS has an object while the latest poll finds it on the USB bus and the guard watches it:
// unplugged, the object goes (the manager still lists it among the critical UPSes when its lost
// contact makes it one); plugged back in, it comes again, with nothing of the old one kept, as it
// may be another UPS on the same port. Each answer's values are taken only from a reading of that
// answer that has the answer's shape; a failed or malformed answer leaves the last good values
// in place, so that one bad reading makes no traffic, and LastReading and Malformed tell a
// reader how fresh they are. Numbers the UPS did not give as numbers are left out, never 0 or
// NaN.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "guard/config.h"
#include "guard/decision.h"
#include "reading/readings.h"

/// Numbers by field key ("input_voltage" → 228.4), in the answer's field order: a{sd}.
using NamedNumbers = std::vector<std::pair<std::string, double>>;
/// Status flags by key ("utility_fail" → false), in flag table order: a{sb}.
using NamedFlags = std::vector<std::pair<std::string, bool>>;
/// Pairs of texts, such as a UPS and the rules that make it critical: a(ss).
using TextPairs = std::vector<std::pair<std::string, std::string>>;

/// The manager object's properties.
struct ManagerProperties {
    std::string version;
    std::string summary;
    bool shutdownDecided = false;
    std::uint64_t shutdownTime = 0;  // µs since the epoch; 0 while not decided
    std::string shutdownReason;
    TextPairs criticalUpses;  // (port, rules joined by ", ")
    bool dryRun = false;
    std::string action;
    std::uint64_t poll = 0;           // µs
    std::uint64_t pollOnBattery = 0;  // µs
    std::uint32_t confirm = 0;
    std::uint32_t minSupplies = 0;

    bool operator==(const ManagerProperties&) const = default;
};

/// One UPS object's properties. Times are µs since the epoch, 0 for never or not confirmed.
struct UpsProperties {
    std::string name;  // the port path, "1-1.2"
    std::string company, model, version;
    NamedNumbers rating;
    NamedNumbers readings;
    NamedFlags flags;  // all eight, or none when the status is not understood
    std::string status;
    bool onBattery = false, batteryLow = false, failed = false, overloaded = false,
         bypass = false, inContact = false;
    std::uint64_t onBatterySince = 0, batteryLowSince = 0, failedSince = 0, overloadedSince = 0,
                  bypassSince = 0, inContactSince = 0;
    bool critical = false;
    std::string criticalBecause;  // the rules' settings names joined by ", "
    std::uint64_t lastReading = 0;
    bool malformed = false;

    bool operator==(const UpsProperties&) const = default;
};

/// Everything the bus shows after one poll.
struct BusSnapshot {
    ManagerProperties manager;
    std::vector<UpsProperties> ups;  // in watched order
};

/// Where a property's value lives in its object, by the value's type.
template <typename Object>
using PropertyMember =
    std::variant<std::string Object::*, bool Object::*, std::uint32_t Object::*,
                 std::uint64_t Object::*, NamedNumbers Object::*, NamedFlags Object::*,
                 TextPairs Object::*>;

/// One property as the bus names it. A property that does not announce its changes is read when
/// wanted: LastReading moves at every poll, and telling of it would make traffic out of nothing.
template <typename Object>
struct PropertyRow {
    std::string_view name;  // a literal, so also a C string
    PropertyMember<Object> member;
    bool announced = true;
};

/// The manager's properties, in the order the interface lists them.
extern const std::vector<PropertyRow<ManagerProperties>> managerProperties;
/// A UPS object's properties, in the order the interface lists them.
extern const std::vector<PropertyRow<UpsProperties>> upsProperties;

/// What stays the same for the whole run.
struct BusSettings {
    std::string version;
    bool dryRun = false;
    GuardConfig config;
};

/// The decision's clock and the wall clock: the decision's time 0 was `wallAtZero` after the
/// epoch. Held fixed over a run, so that a state's start time stays the same from poll to poll.
struct BusClock {
    std::chrono::milliseconds now{};  // the decision's time of this poll
    std::chrono::microseconds wallAtZero{};
};

/// The snapshot after a poll: `state` as the decision left it at `clock.now`, `readings` (USB)
/// and `network` (the network UPSes' answers) from that poll, `summary` the line the unit's
/// STATUS shows, and `before` the previous snapshot, whose values stay where this poll got none.
/// Cannot fail.
BusSnapshot busSnapshot(const BusSnapshot& before, const GuardState& state,
                        const Readings& readings, std::string_view summary,
                        const BusSettings& settings, const BusClock& clock,
                        const std::vector<Observation>& network = {});

/// The announced properties of one object that changed.
struct ObjectChanges {
    std::string name;
    std::vector<std::string_view> properties;  // in property order
};

/// What changed from one snapshot to the next, all of it to be announced.
struct BusChanges {
    std::vector<std::string_view> manager;  // changed manager properties
    std::vector<std::string> removed;       // UPSes whose objects went
    std::vector<std::string> added;         // UPSes whose objects came
    std::vector<ObjectChanges> changed;     // UPSes in both with changed properties

    bool empty() const { return manager.empty() && removed.empty() && added.empty() && changed.empty(); }
};

/// What changed from `before` to `after`, leaving out properties that are not announced.
/// Cannot fail.
BusChanges busChanges(const BusSnapshot& before, const BusSnapshot& after);
