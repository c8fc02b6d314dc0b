#pragma once

// What upsinfo-guard makes of its readings: a pure function over plain data and a clock value,
// called once per poll with what that poll found. The rules:
//
// Watched UPSes. With `ups = all`, every port seen since the start (read or not); with a list,
// exactly the ports listed, seen or not, in the order listed. Others found are ignored. With
// `ups = all`, a UPS found at a port not watched before takes the place of one watched UPS that
// this poll did not find, whose lack of contact is confirmed and that was not last seen on
// battery: a UPS moved to another port is one supply, not two.
//
// Usable readings. A reading is usable when its status answer was read and is in its shape: a Q1
// answer of exactly its eight fields whose status is eight characters 0 or 1. Only a usable
// reading is contact; a UPS not found, a request that failed, or an answer not understood is no
// contact, for every rule. A failed identity or rating request does not matter when the status
// answers. What went wrong is told (a note) the first time and whenever it changes, and once
// more when contact is back.
//
// States. From each usable reading of a watched UPS: on battery (utility fail, or battery mode
// while no battery test runs: a self test is not a mains failure), battery low, UPS failed,
// overloaded, bypass and, when battery_voltage_min is set, battery voltage below it. A state
// turns on once at least `confirm` of its latest 2 x confirm - 1 readings say so (a majority,
// so that mains flapping between battery and line every poll cannot hide a low battery), and
// off once `confirm` readings in a row say so. Contact is lost once `confirm` polls in a row give
// no usable reading, and back once `confirm` in a row give one. A poll without a usable reading
// neither counts for nor against the UPS's other states, which hold while contact is lost. A
// state is timed from the first of the readings that turned it on. The mains flapping (at least
// four changes between battery and line among a UPS's latest ten readings) is told, and so is
// their being steady again (ten readings alike).
//
// Events, on confirmed changes only, once each: onbattery (on battery, also when the guard
// starts so), online (on line again after an onbattery), lowbattery, failed, overloaded (each
// when it turns on, also at the start), lostcontact (contact lost, also when it was never had),
// contact (contact again after a lostcontact), and shutdown. Being on line at the start is no
// event; bypass has none. A UPS's events come in that order, UPSes in watched order, shutdown
// last. Events are told whatever the shutdown's state.
//
// Critical: a watched UPS the machine cannot rely on, by any of these rules that is on:
//  - its latest usable reading says FSD (a network UPS whose primary has decided that the load
//    goes down): at once, without confirmation, since the primary has confirmed already;
//  - on battery and battery low (shutdown_on_battery_low); battery low on line, such as while
//    it recharges after a cut, is never a reason. A network UPS's primary decides when its load
//    goes down and says so with FSD; so a network UPS is critical by this rule only once it has
//    been on battery with a low battery for primary_wait, confirmed, without FSD (a primary that
//    is gone or slow does not keep its secondaries up for ever);
//  - on battery for shutdown_after or longer;
//  - on battery with the battery voltage below battery_voltage_min;
//  - contact lost while it was on battery, with its last usable reading lost_contact_on_battery
//    or longer ago. Contact lost while on line never makes a UPS critical.
// Healthy: a watched UPS in contact (confirmed, or by its latest poll while that is not yet
// confirmed) that is not critical. A UPS out of contact, one never read too, is neither: it
// counts toward no supply, but lack of contact alone never shuts the machine down.
//
// Shutdown is decided when fewer than min_supplies watched UPSes are healthy, with at least one
// critical, and every watched UPS settled: it has had a usable reading, or its lack of contact is
// confirmed. So nothing is decided on start-up noise or when no UPS was ever seen, and a machine
// that starts on a low battery goes down as soon as that is confirmed. One shutdown event names
// the critical UPSes and their rules. Then the loop carries it out and says how it went:
//  - while it is under way, nothing new is decided: the mains coming back do not stop it;
//  - once the action was taken (or a dry run said it would be), the decision holds until the
//    condition has cleared; then a later one is a new decision with a shutdown event of its own;
//  - when the action failed, it is tried again every retryAfter while the condition holds (a
//    retry, with no new event); once the condition has cleared, the next is a new decision.

#include <array>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "guard/config.h"
#include "guard/event_kind.h"
#include "guard/events.h"
#include "report/report.h"

/// One UPS as one poll found it.
struct Observation {
    std::string port;
    std::optional<std::array<bool, statusBits>> flags;  // indexed like statusFlags; only from a usable status answer
    std::optional<double> batteryVoltage;               // Q1's battery voltage, when a number
    std::string status;                                 // the status field as it came
    std::string problem;                                // what went wrong reading it; empty when nothing did
    bool forcedShutdown = false;                        // its server says FSD: its primary is going down

    /// Whether this reading is contact: its status could be understood.
    bool usable() const { return flags.has_value(); }
};

struct Event {
    EventKind kind;
    std::string port;    // empty for shutdown
    std::string reason;  // for people: what was seen, or why the machine goes down
};

/// Something for the journal that is no event: why a UPS cannot be read, mains that flap.
struct Note {
    Priority priority;
    std::string port;  // empty when it concerns no one UPS
    std::string text;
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
    std::chrono::milliseconds primaryWait{std::chrono::seconds(15)};  // network UPSes' FSD after OB+LB
    std::chrono::milliseconds retryAfter{std::chrono::seconds(30)};  // after a failed action
};

/// The decision's settings from the guard's.
DecisionSettings decisionSettings(const GuardConfig& config);

/// A yes/no state of one UPS, from its readings: on by a majority of the latest, off by a run.
struct Confirmed {
    std::optional<bool> value;          // nothing until first confirmed
    std::chrono::milliseconds since{};  // when the readings that confirmed `value` began
    std::deque<std::pair<bool, std::chrono::milliseconds>> recent;  // the latest readings, oldest first

    bool is(bool wanted) const { return value == wanted; }
    /// What the latest reading said; nothing before any.
    std::optional<bool> latest() const {
        return recent.empty() ? std::nullopt : std::optional<bool>(recent.back().first);
    }
};

/// What the decision remembers of one watched UPS.
struct UpsState {
    std::string port;
    bool hadReading = false;                  // a usable reading since the start
    std::chrono::milliseconds lastReading{};  // when the latest usable reading came
    bool lostTold = false;                    // a lostcontact event went out, and no contact event since
    std::string problem;                      // what was told of why it cannot be read; empty: nothing
    std::deque<bool> mains;                   // on battery, by its latest readings, for flapping
    bool flapping = false;                    // its mains were told to flap, and not steady since
    bool forcedShutdown = false;              // its latest usable reading said FSD
    std::optional<std::chrono::milliseconds> lowOnBatteryAt;  // since when on battery and battery low, both confirmed
    Confirmed noContact, onBattery, batteryLow, failed, overloaded, bypass, voltageLow;
};

/// Where the machine's shutdown stands.
enum class ShutdownPhase {
    none,      // not decided
    underway,  // decided or retried; the loop carries it out
    taken,     // the action was taken (or a dry run said it would be)
    failed,    // the action failed; tried again while the condition holds
};

/// What the decision remembers between polls; start with a default-made one.
struct GuardState {
    std::vector<UpsState> ups;  // watched UPSes, in watched order
    bool noneFoundTold = false;  // told that no UPS is found at all
    ShutdownPhase shutdown = ShutdownPhase::none;
    std::string shutdownReason;               // the latest decision's or retry's
    std::chrono::milliseconds shutdownAt{};   // when it was decided, retried or last failed
    std::string failure;                      // why the latest action failed
};

struct Decision {
    std::vector<Event> events;
    std::vector<Note> notes;     // for the journal, in the order they arose, before the events
    bool shutdown = false;       // carry out the shutdown now: decided, or retried, in this call
    bool retry = false;          // the shutdown is a retry of a failed action, with no event
    bool anyOnBattery = false;   // a watched UPS is on battery or its latest reading says so: poll faster
    std::string summary;         // one line for people, such as "2 UPSes: on line"
};

/// The settings' names of the rules by which `ups` is critical at `now` ("shutdown_after"), in
/// the order above; none when it is healthy. Cannot fail.
std::vector<std::string_view> criticalRules(const UpsState& ups, const DecisionSettings& settings,
                                            std::chrono::milliseconds now);

/// Takes in what one poll found (`seen`: every UPS found, watched or not) at monotonic time
/// `now`, updates `state`, and says what happened. Cannot fail.
Decision decide(GuardState& state, const DecisionSettings& settings,
                const std::vector<Observation>& seen, std::chrono::milliseconds now);

/// Tells the decision that the shutdown under way was taken: logind took the request, the
/// command exited 0, or a dry run said so.
void shutdownTaken(GuardState& state);

/// Tells the decision that the shutdown under way failed at `now`, `why` saying how; it is tried
/// again after settings.retryAfter while its condition holds.
void shutdownFailed(GuardState& state, std::string why, std::chrono::milliseconds now);

/// "shutting down: ...", "NOT shut down (...)..." or the UPSes' states, as decide's summary. Cannot fail.
std::string summaryOf(const GuardState& state, const DecisionSettings& settings);
