#pragma once

// What upsinfo-guard makes of its readings: a pure function over plain data and a clock value,
// called once per poll with what that poll found. The rules:
//
// Watched UPSes. With `ups = all`, every port seen since the start (complete reading or not);
// with a list, exactly the ports listed, seen or not. Others found are ignored.
//
// States. From each complete reading of a watched UPS: on battery (utility fail, or battery
// mode while no battery test runs: a self test is not a mains failure), battery low, UPS
// failed, overloaded, bypass and, when battery_voltage_min is set, battery voltage below it.
// Every poll also says whether the UPS is in contact: a complete reading is contact, anything
// else (not found, a transfer failed, an answer not decoded) is no contact. Each state counts
// only once `confirm` consecutive readings agree on it; a poll that gives no reading of a state
// (no contact, a malformed status, a battery voltage that is not a number) neither confirms
// nor breaks the run of readings. A confirmed state holds until readings confirm another, so
// while contact is lost a UPS keeps the states it was last seen in. A state is timed from the
// first of the readings that confirmed it.
//
// Events, on confirmed changes only, once each: onbattery (on battery, also when the guard
// starts so), online (on line again after an onbattery), lowbattery, failed, overloaded (each
// when it turns on, also at the start), lostcontact (contact lost after it was had), contact
// (contact again after a lostcontact), and shutdown. Being on line at the start is no event;
// bypass has none. A UPS's events come in that order, UPSes in watched order, shutdown last.
//
// Critical: a watched UPS the machine cannot rely on, by any of these rules that is on:
//  - on battery and battery low (shutdown_on_battery_low); battery low on line, such as while
//    it recharges after a cut, is never a reason;
//  - on battery for shutdown_after or longer;
//  - on battery with the battery voltage below battery_voltage_min;
//  - contact lost while it was on battery, for lost_contact_on_battery or longer, timed from
//    the first poll without contact. Contact lost while on line never makes a UPS critical.
// Every other watched UPS is healthy, one never seen too: no contact alone is a reason to shut
// down.
//
// Shutdown is decided when fewer than min_supplies watched UPSes are healthy, with at least one
// critical, and every watched UPS settled: it has had a complete reading, or its lack of
// contact is confirmed. So nothing is decided on start-up noise or when no UPS was ever seen,
// and a machine that starts on a low battery goes down as soon as that is confirmed. The
// decision holds: one shutdown event naming the critical UPSes and their rules, and from then
// on no more events. Mains back before that cancels everything with no more than the online
// event, as the timers run only while a UPS is on battery.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/config.h"
#include "guard/event_kind.h"
#include "report/report.h"

/// One UPS as one poll found it.
struct Observation {
    std::string port;
    bool complete = false;                               // all three answers read and decoded
    std::optional<std::array<bool, statusBits>> flags;   // indexed like statusFlags; only from a well-formed status
    std::optional<double> batteryVoltage;                // Q1's battery voltage, when a number
    std::string status;                                  // the status field as it came
};


struct Event {
    EventKind kind;
    std::string port;    // empty for shutdown
    std::string reason;  // for people: what was seen, or why the machine goes down
};

/// The part of the settings the decision reads.
struct DecisionSettings {
    unsigned confirm = 2;
    std::vector<std::string> ups;  // empty: every UPS seen
    unsigned minSupplies = 1;
    bool shutdownOnBatteryLow = true;
    std::optional<std::chrono::milliseconds> shutdownAfter;
    std::optional<std::chrono::milliseconds> lostContactOnBattery{std::chrono::seconds(60)};
    std::optional<double> batteryVoltageMin;
};

/// The decision's settings from the guard's.
DecisionSettings decisionSettings(const GuardConfig& config);

/// A yes/no state of one UPS, counted once `confirm` consecutive readings agree.
struct Confirmed {
    std::optional<bool> value;        // nothing until first confirmed
    std::chrono::milliseconds since{};  // when the readings that confirmed `value` began
    bool candidate = false;           // what the latest readings say
    unsigned run = 0;                 // how many consecutive readings said `candidate`
    std::chrono::milliseconds runSince{};

    bool is(bool wanted) const { return value == wanted; }
};

/// What the decision remembers of one watched UPS.
struct UpsState {
    std::string port;
    bool hadReading = false;   // a complete reading since the start
    bool lostTold = false;     // a lostcontact event went out, and no contact event since
    Confirmed noContact, onBattery, batteryLow, failed, overloaded, bypass, voltageLow;
};

/// What the decision remembers between polls; start with a default-made one.
struct GuardState {
    std::vector<UpsState> ups;  // watched UPSes, in watched order
    bool shutdownDecided = false;
    std::string shutdownReason;  // the shutdown event's, once decided
};

struct Decision {
    std::vector<Event> events;
    bool shutdown = false;      // true only in the call that decides it
    bool anyOnBattery = false;  // a watched UPS is on battery or its latest reading says so: poll faster
    std::string summary;        // one line for people, such as "2 UPSes: on line"
};

/// The settings' names of the rules by which `ups` is critical at `now` ("shutdown_after"), in
/// the order above; none when it is healthy. Cannot fail.
std::vector<std::string_view> criticalRules(const UpsState& ups, const DecisionSettings& settings,
                                            std::chrono::milliseconds now);

/// Takes in what one poll found (`seen`: every UPS found, watched or not) at monotonic time
/// `now`, updates `state`, and says what happened. Cannot fail.
Decision decide(GuardState& state, const DecisionSettings& settings,
                const std::vector<Observation>& seen, std::chrono::milliseconds now);
