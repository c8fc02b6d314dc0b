/*
 * Checks the shutdown decision by replaying short histories of polls. Small helpers build the
 * readings, which fill the steps of a case together with the clock and the expected text; `run`
 * feeds them in order to `decide` with one `GuardState`, then reports how a shutdown went, as the
 * guard's loop would. The clock is a plain number passed in, so hours of outage take no waiting.
 * Because the state carries over from step to step, a step's expectation depends on the steps
 * before it, and the seconds follow from the settings of the case. Tests that look at reasons,
 * summaries or poll speed call `decide` directly.
 */
#include "guard/decision.h"
#include "guard/ups_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "reading/values.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Status fields, characters from the left: battery test, battery mode, line mode, overloaded,
// failed, bypass, battery low, utility fail.
constexpr std::string_view line = "00100000";
// Utility fail and battery mode are both set here, as in a real cut, though by the rules either
// would do while no battery test runs.
constexpr std::string_view battery = "01000001";     // utility fail, battery mode
constexpr std::string_view low = "01000011";         // on battery, battery low
// Utility fail stays 0 and the test bit is 1, so battery mode must not be taken for a mains
// failure: this reading counts as on line.
constexpr std::string_view selfTest = "11000000";    // battery mode while the test runs
// Differs from `low` in the mains bits while keeping battery low set, which lets a case show that
// a low battery alone is no reason to go down.
constexpr std::string_view lineLow = "00100010";     // on line, recharging
constexpr std::string_view lineFailed = "00101000";

// A reading of the UPS at `port`; a status that is not eight 0s and 1s is not understood.
Observation ups(std::string port, std::string_view status, std::optional<double> volts = 27.2) {
    // `forcedShutdown` keeps its default of false, so a reading made here can turn a UPS critical
    // through its flags, its voltage or its age, but not through FSD.
    Observation found;
    found.port = std::move(port);
    // Gives nothing unless the text is eight characters 0 or 1, and that alone decides `usable()`:
    // "0100001" with seven characters, or "0100000x", becomes a poll without contact instead of a
    // reading with some flags guessed.
    found.flags = statusFlagValues(status);
    // The default of 27.2 lies above the 22.0 that the voltage cases use as their minimum, so the
    // voltage rule stays out of the way unless a case passes its own value. `std::nullopt` stands
    // for an answer whose voltage is no number; the status is still usable then.
    found.batteryVoltage = volts;
    found.status = status;
    // The wording is compared: `SaysWhyAUpsCannotBeRead` expects it after "cannot be read: ", so a
    // change here has to be made there too.
    if (!found.flags) {
        found.problem = "its status answer is not understood";
    }
    return found;
}

// The UPS at `port` was found, but a request failed.
Observation incomplete(std::string port, std::string problem = "timeout") {
    // `flags` stays empty, which makes this no contact. It differs from leaving the UPS out of the
    // step in the `problem` it carries: a missing one is told as "not found", this one by its own
    // text.
    Observation found;
    found.port = std::move(port);
    found.problem = std::move(problem);
    return found;
}

// A reading whose status answered while another request failed.
Observation partly(std::string port, std::string_view status, std::string problem) {
    // Built by `ups` first so that the flags are filled; setting `problem` afterwards leaves them
    // alone. The result is a usable reading that also has something to tell, and the decision must
    // go by its flags.
    Observation found = ups(std::move(port), status);
    found.problem = std::move(problem);
    return found;
}

// The default settings with `change` made.
template <typename Change>
DecisionSettings with(Change change) {
    // Starts from the struct's own defaults on each call, so cases cannot affect one another, and
    // `change` names just what the case is about.
    DecisionSettings settings;
    change(settings);
    return settings;
}

// One poll and what must come of it. `events` is compared in full each time, so "" means that
// nothing may be told and an unexpected shutdown fails the step. For `notes`, leaving it out and
// giving "" differ: left out, the notes are not looked at; "" demands that there are none.
struct Step {
    int second;                     // the clock, in seconds
    std::vector<Observation> seen;  // what the poll found
    std::string events;             // "kind port" each, joined by ", "; a retried shutdown: "retry"
    std::optional<std::string> notes = std::nullopt;  // the notes joined by " | ", where checked
};

// One history for one UPS setup, from a fresh state to its last step. `outcomes` is used up by
// shutdowns carried out, retries included, not by steps: with {refused, refused, "taken"} the
// first decision and the first retry fail and the second retry succeeds.
struct Case {
    const char* name;
    DecisionSettings settings;
    std::vector<Step> steps;
    // How each shutdown carried out went, in turn: "taken", "pending" (not reported yet) or why
    // it failed. Every shutdown is taken when none is given.
    std::vector<std::string> outcomes = {};
};

// Joins the events in the order `decide` gave them, so comparing the text also checks the promised
// order of kinds and of UPSes. A shutdown has no port and so comes out as the bare word, as in
// "lowbattery 1-1, shutdown".
std::string eventsText(const Decision& decision) {
    std::string text;
    for (const Event& event : decision.events) {
        text += (text.empty() ? "" : ", ") + std::string(eventName(event.kind)) +
                (event.port.empty() ? "" : " " + event.port);
    }
    // A retry sends no event, so without this word a step in which the action is tried again would
    // read the same as one in which nothing happened.
    if (decision.retry) {
        text += (text.empty() ? "" : ", ") + std::string("retry");
    }
    return text;
}

// Keeps the order in which the notes arose but drops their priority and port, so a case checks the
// wording and not how urgent a note is.
std::string notesText(const Decision& decision) {
    std::string text;
    for (const Note& note : decision.notes) {
        text += (text.empty() ? "" : " | ") + note.text;
    }
    return text;
}

// Plays the part of the guard's loop for one case: decide, compare, and report the outcome before
// the next poll. The checks are `EXPECT_`, so a failed step does not end the history, and one
// wrong step can bring further failures after it.
void run(const Case& c) {
    // Many cases share one test and the same checks below, so the failing line alone would not
    // tell which history went wrong; the traces add the case, and further down the step and its
    // second, to the message.
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the order of the cases in a list does not matter. It must
    // outlive the steps, since confirmation, timing and retries rest on what earlier polls left in
    // it.
    GuardState state;
    std::size_t carriedOut = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.second) + "s");
        const Decision decision = decide(state, c.settings, step.seen, seconds(step.second));
        EXPECT_EQ(eventsText(decision), step.events);
        if (step.notes) {
            EXPECT_EQ(notesText(decision), *step.notes);
        }
        // Looking at the last event is enough because shutdown comes after the UPSes' own events;
        // the empty check must come first, as `back()` on an empty vector is undefined.
        const bool told = !decision.events.empty() && decision.events.back().kind == EventKind::shutdown;
        // Ties the flag the loop acts on to what people are told: it must be set exactly when this
        // call sent a shutdown event or is a retry. A shutdown carried out silently, or announced
        // without being carried out, fails here.
        EXPECT_EQ(decision.shutdown, told || decision.retry);
        if (!decision.shutdown) {
            continue;
        }
        // Shutdowns beyond the end of the list count as taken. With {refused}, the first decision
        // fails, and a later new one, after the condition has cleared, succeeds.
        const std::string outcome = carriedOut < c.outcomes.size() ? c.outcomes[carriedOut] : "taken";
        ++carriedOut;
        // "pending" matches neither branch, so the state is left under way, as when the loop has
        // not heard back yet. Other texts than these two words are the reason of a failure and are
        // handed on as `why`.
        if (outcome == "taken") {
            shutdownTaken(state);
        } else if (outcome != "pending") {
            // The failure gets the same second as the decision, and the wait for a retry counts
            // from it: failed at 1 s with the default of 30 s, the next try is due at 31 s.
            shutdownFailed(state, outcome, seconds(step.second));
        }
    }
}

// The seconds in the cases are worked out from these values: confirm 2, one supply needed,
// shutdown on a low battery on, 60 s for contact lost on battery, 15 s for a primary's FSD and 30
// s before a retry. Changing a default in the header moves the expected seconds here.
const DecisionSettings defaults;

// The steps of a link that fails two polls out of three from `from` to `to` seconds, a poll a
// second, the third reading on battery and complete; events as the decision should tell them.
std::vector<Step> twoOfThreeFail(int from, int to) {
    // Two readings on battery, at 0 and 1 s, confirm onbattery before the failures begin. `from`
    // therefore has to be 2 or later to keep the clock going forward.
    std::vector<Step> steps{{0, {ups("1-1", battery)}, ""}, {1, {ups("1-1", battery)}, "onbattery 1-1"}};
    for (int second = from; second <= to; ++second) {
        // From 2 s on, polls 2 and 3 fail, 4 is read, 5 and 6 fail, 7 is read, and so on. Two
        // failures in a row confirm lost contact at `from + 1`, but one reading at a time is too
        // short a run to confirm it back, so no contact event follows. Yet each reading renews the
        // time of the last one, which keeps its age far below 60 s.
        const bool read = (second - from) % 3 == 2;
        steps.push_back({second, {read ? ups("1-1", battery) : incomplete("1-1")},
                         second == from + 1 ? "lostcontact 1-1" : ""});
    }
    return steps;
}

// Histories that look alarming but must not bring the machine down. None has "shutdown" in its
// expected events, so a false decision shows as a wrong text. Several end long after the last
// change, such as at 900 or 3600 s, to show that no timer keeps running towards a shutdown.
TEST(Decide, NoShutdownOnFalseAlarms) {
    // With confirm 2 a state turns on by two of the latest three readings. One low reading at 12 s
    // followed by two without is one of three, so nothing is told. Failed polls are left out of
    // that count: battery at 10 and 12 s confirms onbattery although 11 s failed. In the case of
    // the link that fails every other poll, 1-2 has no two failures in a row, so it keeps its
    // contact and remains the one supply needed.
    const std::vector<Case> cases{
        {"one battery-low reading", defaults,
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {ups("1-1", battery)}, ""},
          {11, {ups("1-1", battery)}, "onbattery 1-1"},
          {12, {ups("1-1", low)}, ""},
          {13, {ups("1-1", battery)}, ""},
          {14, {ups("1-1", battery)}, ""},
          {15, {ups("1-1", battery)}, ""}}},
        {"battery mode during a self test", defaults,
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", selfTest)}, ""},
          {6, {ups("1-1", selfTest)}, ""},
          {7, {ups("1-1", selfTest)}, ""},
          {12, {ups("1-1", line)}, ""}}},
        {"contact lost on line for minutes", defaults,
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {}, ""},
          {15, {}, "lostcontact 1-1"},
          {300, {}, ""},
          {900, {incomplete("1-1")}, ""}}},
        {"unplugged and back on line", defaults,
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {}, ""},
          {15, {}, "lostcontact 1-1"},
          {20, {ups("1-1", line)}, ""},
          {25, {ups("1-1", line)}, "contact 1-1"},
          {30, {ups("1-1", line)}, ""}}},
        {"a USB hiccup as the mains fail neither confirms nor breaks the readings", defaults,
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {ups("1-1", battery)}, ""},
          {11, {incomplete("1-1")}, ""},
          {12, {ups("1-1", battery)}, "onbattery 1-1"},
          {13, {ups("1-1", "0100001")}, ""},  // seven characters: not understood
          {14, {ups("1-1", low)}, ""}}},
        {"on battery, then on line before any limit", with([](auto& s) { s.shutdownAfter = seconds(120); }),
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {ups("1-1", battery)}, ""},
          {11, {ups("1-1", battery)}, "onbattery 1-1"},
          {100, {ups("1-1", line)}, ""},
          {101, {ups("1-1", line)}, "online 1-1"},
          {400, {ups("1-1", line)}, ""}}},
        {"battery low on line is no reason", defaults,
         {{0, {ups("1-1", lineLow)}, ""},
          {5, {ups("1-1", lineLow)}, "lowbattery 1-1"},
          {10, {ups("1-1", lineLow)}, ""}}},
        {"failed and overloaded are told once but are no reason", defaults,
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {ups("1-1", lineFailed)}, ""},
          {15, {ups("1-1", lineFailed)}, "failed 1-1"},
          {20, {ups("1-1", lineFailed)}, ""},
          {25, {ups("1-1", "00111000")}, ""},  // overloaded too
          {30, {ups("1-1", "00111000")}, "overloaded 1-1"}}},
        {"battery low while shutdown_on_battery_low is off", with([](auto& s) { s.shutdownOnBatteryLow = false; }),
         {{0, {ups("1-1", low)}, ""},
          {1, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1"},
          {600, {ups("1-1", low)}, ""}}},
        {"contact lost on battery while lost_contact_on_battery is off",
         with([](auto& s) { s.lostContactOnBattery.reset(); }),
         {{0, {ups("1-1", battery)}, ""},
          {1, {ups("1-1", battery)}, "onbattery 1-1"},
          {2, {}, ""},
          {3, {}, "lostcontact 1-1"},
          {3600, {}, ""}}},
        {"low battery voltage on line is no reason", with([](auto& s) { s.batteryVoltageMin = 22.0; }),
         {{0, {ups("1-1", line, 20.5)}, ""},
          {5, {ups("1-1", line, 20.5)}, ""},
          {10, {ups("1-1", line, 20.5)}, ""}}},
        {"no UPS ever seen", with([](auto& s) { s.minSupplies = 2; }),
         {{0, {}, ""}, {5, {}, ""}, {10, {}, ""}}},
        {"a UPS not watched is not read", with([](auto& s) { s.ups = {"1-1"}; }),
         {{0, {ups("1-1", line), ups("1-2", low)}, ""},
          {1, {ups("1-1", line), ups("1-2", low)}, ""}}},
        {"lack of contact alone, with a listed UPS never seen", with([](auto& s) { s.ups = {"1-1", "1-2"}; }),
         {{0, {incomplete("1-1")}, ""},
          {1, {incomplete("1-1")}, "lostcontact 1-1, lostcontact 1-2"},
          {60, {}, ""}}},
        {"two UPSes, min_supplies 1, one runs down", defaults,
         {{0, {ups("1-1", line), ups("1-2", line)}, ""},
          {5, {ups("1-1", line), ups("1-2", line)}, ""},
          {10, {ups("1-1", battery), ups("1-2", line)}, ""},
          {11, {ups("1-1", battery), ups("1-2", line)}, "onbattery 1-1"},
          {12, {ups("1-1", low), ups("1-2", line)}, ""},
          {13, {ups("1-1", low), ups("1-2", line)}, "lowbattery 1-1"},
          {14, {ups("1-1", low), ups("1-2", line)}, ""}}},
        {"two UPSes, min_supplies 1, one whose link fails every other poll stays a supply", defaults,
         {{0, {ups("1-1", line), ups("1-2", line)}, ""},
          {1, {ups("1-1", battery), ups("1-2", line)}, ""},
          {2, {ups("1-1", battery), incomplete("1-2")}, "onbattery 1-1"},
          {3, {ups("1-1", low), ups("1-2", line)}, ""},
          {4, {ups("1-1", low), incomplete("1-2")}, "lowbattery 1-1"},
          {5, {ups("1-1", low), ups("1-2", line)}, ""},
          {6, {ups("1-1", low), incomplete("1-2")}, ""}}},
        // Never two polls in a row past 60 s without a reading: not a link that is gone.
        {"on battery, a link that fails two polls out of three", defaults, twoOfThreeFail(2, 150)},
        {"mains that flap with the battery fine", defaults,
         {{0, {ups("1-1", line)}, ""},
          {1, {ups("1-1", line)}, ""},
          {2, {ups("1-1", battery)}, ""},
          {3, {ups("1-1", line)}, ""},
          {4, {ups("1-1", battery)}, "onbattery 1-1"},
          {5, {ups("1-1", line)}, ""},
          {6, {ups("1-1", battery)}, ""},
          {7, {ups("1-1", line)}, ""},
          {8, {ups("1-1", line)}, "online 1-1"}}},
    };
    // The cases of a list share nothing but their `const` settings and texts; a new one can be
    // added anywhere in the list.
    for (const Case& c : cases) {
        run(c);
    }
}

// The counterpart of the false alarms: each history ends with the shutdown at the first poll where
// it is due. Where a time limit matters, a poll one second earlier often expects nothing, so being
// too early fails as well as being too late.
TEST(Decide, ShutsDownWhenDue) {
    // Limits count from the first reading that turned the state on, not from its confirmation:
    // battery at 10 s with a limit of 120 s gives 130, not 131. Flapping does not restart it while
    // no two line readings come in a row: 10 s plus 60 is 70. With confirm 3, low at 1, 3 and 5 s
    // is three of five. For the voltage, the missing value at 3 s is skipped and 22.0 is not below
    // 22.0, so 21.9, 22.0, 21.9 gives two of three at 5 s.
    const std::vector<Case> cases{
        {"battery low on battery, once confirmed", defaults,
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {ups("1-1", battery)}, ""},
          {11, {ups("1-1", battery)}, "onbattery 1-1"},
          {12, {ups("1-1", low)}, ""},
          {13, {ups("1-1", low)}, "lowbattery 1-1, shutdown"}}},
        {"battery low with confirm 1", with([](auto& s) { s.confirm = 1; }),
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", battery)}, "onbattery 1-1"},
          {6, {ups("1-1", low)}, "lowbattery 1-1, shutdown"}}},
        {"started on battery with battery low", defaults,
         {{0, {ups("1-1", low)}, ""},
          {1, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1, shutdown"}}},
        {"mains that flap every poll do not hide a low battery", defaults,
         {{0, {ups("1-1", line)}, ""},
          {1, {ups("1-1", line)}, ""},
          {2, {ups("1-1", low)}, ""},
          {3, {ups("1-1", line)}, ""},
          {4, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1, shutdown"}}},
        {"mains that flap, confirm 3", with([](auto& s) { s.confirm = 3; }),
         {{0, {ups("1-1", line)}, ""},
          {1, {ups("1-1", low)}, ""},
          {2, {ups("1-1", line)}, ""},
          {3, {ups("1-1", low)}, ""},
          {4, {ups("1-1", line)}, ""},
          {5, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1, shutdown"}}},
        {"shutdown_after, timed from the first reading on battery",
         with([](auto& s) { s.shutdownAfter = seconds(120); }),
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {ups("1-1", battery)}, ""},
          {11, {ups("1-1", battery)}, "onbattery 1-1"},
          {129, {ups("1-1", battery)}, ""},
          {130, {ups("1-1", battery)}, "shutdown"}}},
        {"shutdown_after through mains that flap", with([](auto& s) { s.shutdownAfter = seconds(60); }),
         {{0, {ups("1-1", line)}, ""},
          {10, {ups("1-1", battery)}, ""},
          {20, {ups("1-1", line)}, ""},
          {30, {ups("1-1", battery)}, "onbattery 1-1"},
          {40, {ups("1-1", line)}, ""},
          {50, {ups("1-1", battery)}, ""},
          {60, {ups("1-1", line)}, ""},
          {70, {ups("1-1", battery)}, "shutdown"}}},
        {"shutdown_after starts again after the mains came back",
         with([](auto& s) { s.shutdownAfter = seconds(120); }),
         {{0, {ups("1-1", battery)}, ""},
          {1, {ups("1-1", battery)}, "onbattery 1-1"},
          {100, {ups("1-1", line)}, ""},
          {101, {ups("1-1", line)}, "online 1-1"},
          {110, {ups("1-1", battery)}, ""},
          {111, {ups("1-1", battery)}, "onbattery 1-1"},
          {229, {ups("1-1", battery)}, ""},
          {230, {ups("1-1", battery)}, "shutdown"}}},
        {"battery voltage below battery_voltage_min on battery", with([](auto& s) { s.batteryVoltageMin = 22.0; }),
         {{0, {ups("1-1", battery, 24.1)}, ""},
          {1, {ups("1-1", battery, 24.0)}, "onbattery 1-1"},
          {2, {ups("1-1", battery, 21.9)}, ""},
          {3, {ups("1-1", battery, std::nullopt)}, ""},  // no reading of the voltage
          {4, {ups("1-1", battery, 22.0)}, ""},
          {5, {ups("1-1", battery, 21.9)}, "shutdown"}}},
        {"contact lost on battery past lost_contact_on_battery, timed from the last reading", defaults,
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {ups("1-1", battery)}, ""},
          {11, {ups("1-1", battery)}, "onbattery 1-1"},
          {12, {}, ""},
          {13, {incomplete("1-1")}, "lostcontact 1-1"},
          {70, {}, ""},
          {71, {}, "shutdown"}}},
        {"a status not understood on battery is no contact", defaults,
         {{0, {ups("1-1", battery)}, ""},
          {1, {ups("1-1", battery)}, "onbattery 1-1"},
          {2, {ups("1-1", "0100000x")}, ""},
          {3, {ups("1-1", "0100A001")}, "lostcontact 1-1"},
          {60, {ups("1-1", "")}, ""},
          {61, {ups("1-1", "0100002")}, "shutdown"}}},
        {"the identity fails, the status answers", defaults,
         {{0, {partly("1-1", low, "Gagal GET_DESCRIPTOR: libusb: pipe error [code -9]")}, ""},
          {1, {partly("1-1", low, "Gagal GET_DESCRIPTOR: libusb: pipe error [code -9]")},
           "onbattery 1-1, lowbattery 1-1, shutdown"}}},
        {"two UPSes, min_supplies 2, one runs down", with([](auto& s) { s.minSupplies = 2; }),
         {{0, {ups("1-1", line), ups("1-2", line)}, ""},
          {5, {ups("1-1", line), ups("1-2", line)}, ""},
          {10, {ups("1-1", battery), ups("1-2", line)}, ""},
          {11, {ups("1-1", battery), ups("1-2", line)}, "onbattery 1-1"},
          {12, {ups("1-1", low), ups("1-2", line)}, ""},
          {13, {ups("1-1", low), ups("1-2", line)}, "lowbattery 1-1, shutdown"}}},
        {"two UPSes, min_supplies 1, both run down", defaults,
         {{0, {ups("1-1", battery), ups("1-2", battery)}, ""},
          {1, {ups("1-1", battery), ups("1-2", battery)}, "onbattery 1-1, onbattery 1-2"},
          {2, {ups("1-1", low), ups("1-2", battery)}, ""},
          {3, {ups("1-1", low), ups("1-2", battery)}, "lowbattery 1-1"},
          {4, {ups("1-1", low), ups("1-2", low)}, ""},
          {5, {ups("1-1", low), ups("1-2", low)}, "lowbattery 1-2, shutdown"}}},
        {"a listed UPS never seen is no supply", with([](auto& s) { s.ups = {"1-1", "1-2"}; }),
         {{0, {ups("1-1", low)}, ""},
          {1, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1, lostcontact 1-2, shutdown"}}},
        {"a second UPS that cannot be opened is no supply", defaults,
         {{0, {ups("1-1", low), incomplete("1-2", "Gagal membuka device: libusb: bad access [code -3]")}, ""},
          {1, {ups("1-1", low), incomplete("1-2", "Gagal membuka device: libusb: bad access [code -3]")},
           "onbattery 1-1, lowbattery 1-1, lostcontact 1-2, shutdown"}}},
        {"the second UPS unplugged on line is no supply", defaults,
         {{0, {ups("1-1", line), ups("1-2", line)}, ""},
          {1, {ups("1-1", line), ups("1-2", line)}, ""},
          {2, {ups("1-1", line)}, ""},
          {3, {ups("1-1", line)}, "lostcontact 1-2"},
          {4, {ups("1-1", low)}, ""},
          {5, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1, shutdown"}}},
        {"a UPS moved to another port is one supply", defaults,
         {{0, {ups("1-1", line)}, ""},
          {1, {ups("1-1", line)}, ""},
          {2, {}, ""},
          {3, {}, "lostcontact 1-1"},
          {4, {ups("1-2", low)}, ""},
          {5, {ups("1-2", low)}, "onbattery 1-2, lowbattery 1-2, shutdown"}}},
        {"a listed UPS never seen, min_supplies 2", with([](auto& s) {
             // Listing 1-2 makes it watched although no poll finds it. Its absence is confirmed by
             // the second poll, at 1 s, and until then the shutdown would have to wait for it to
             // settle. From there it counts as no supply, and 1-1, critical, is the reason needed
             // beside the missing supplies.
             s.ups = {"1-1", "1-2"};
             s.minSupplies = 2;
         }),
         {{0, {ups("1-1", low)}, ""},
          {1, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1, lostcontact 1-2, shutdown"}}},
        {"a UPS just found is waited for", with([](auto& s) { s.minSupplies = 2; }),
         {{0, {ups("1-1", low)}, ""},
          {1, {ups("1-1", low), incomplete("1-2")}, "onbattery 1-1, lowbattery 1-1"},
          {2, {ups("1-1", low), incomplete("1-2")}, "lostcontact 1-2, shutdown"}}},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

// Once carried out, a shutdown that was taken holds while its reason does; one that failed is
// tried again while its reason holds; and the events go on being told all along.
TEST(Decide, AShutdownThatDidNotHappenIsNotTheEnd) {
    // Neither "taken" nor "pending", so `run` reports it as a failure with this text.
    const std::string refused = "logind refused PowerOff";
    // Taken at 1 s, the decision holds until two line readings at 101 and 102 s clear it; the low
    // battery at 103 and 104 s is then a new one with its own event. Left pending, the same return
    // of the mains frees nothing, and even 500 s brings no second shutdown. In the last case
    // contact is lost at 3 s, but on battery and battery low hold as they were, so the retry is
    // due at 31 s, well before the 60 s rule would apply.
    const std::vector<Case> cases{
        {"taken: it holds while due, and the mains coming back end it", defaults,
         {{0, {ups("1-1", low)}, ""},
          {1, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1, shutdown"},
          {2, {ups("1-1", low)}, "", ""},
          {100, {ups("1-1", low)}, "", ""},
          {101, {ups("1-1", line)}, "", ""},
          {102, {ups("1-1", line)}, "online 1-1", "No reason to shut down any more"},
          {103, {ups("1-1", low)}, ""},
          {104, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1, shutdown"}}},
        {"under way: nothing new is decided until the loop says how it went", defaults,
         {{0, {ups("1-1", low)}, ""},
          {1, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1, shutdown"},
          {2, {ups("1-1", line)}, ""},
          {3, {ups("1-1", line)}, "online 1-1"},
          {4, {ups("1-1", low)}, ""},
          {5, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1"},
          {500, {ups("1-1", low)}, ""}},
         {"pending"}},
        {"failed: tried again every 30 s while due, events told meanwhile", defaults,
         {{0, {ups("1-1", low)}, ""},
          {1, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1, shutdown"},
          {2, {ups("1-1", "01010011")}, ""},
          {3, {ups("1-1", "01010011")}, "overloaded 1-1"},
          {30, {ups("1-1", low)}, ""},
          {31, {ups("1-1", low)}, "retry"},
          {60, {ups("1-1", low)}, ""},
          {61, {ups("1-1", low)}, "retry"},
          {62, {ups("1-1", low)}, ""},
          {600, {ups("1-1", low)}, ""}},
         {refused, refused, "taken"}},
        {"failed: not tried again once no longer due", defaults,
         {{0, {ups("1-1", low)}, ""},
          {1, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1, shutdown"},
          {20, {ups("1-1", line)}, ""},
          {21, {ups("1-1", line)}, "online 1-1",
           "No reason to shut down any more; the failed shutdown is not tried again"},
          {100, {ups("1-1", line)}, ""},
          {101, {ups("1-1", low)}, ""},
          {102, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1, shutdown"}},
         {refused}},
        {"failed, the condition holding through lost contact", defaults,
         {{0, {ups("1-1", low)}, ""},
          {1, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1, shutdown"},
          {2, {}, ""},
          {3, {}, "lostcontact 1-1"},
          {31, {}, "retry"}},
         {"the shutdown command exited with status 1"}},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

// Why a UPS cannot be read is told when it is first seen and whenever it changes, not at every
// poll; so is a UPS that gives way to another port, no UPS at all, and mains that come and go.
TEST(Decide, SaysWhyAUpsCannotBeRead) {
    // Two different texts are needed, since a note is repeated when the reason changes: going from
    // this one to `stalls` must be told, while the same one at the next poll must not.
    const std::string refused = "Gagal membuka device: libusb: bad access [code -3]";
    const std::string stalls = "Gagal GET_DESCRIPTOR: libusb: pipe error [code -9]";
    // A single good reading between failures does not forget what was told, so a failure at 3 s
    // with the same text as at 1 s stays silent; "is read again" waits for the good readings at 4
    // and 5 s. Where a lostcontact event went out, the contact event takes the place of that note.
    // Flapping is told at 4 s, after four changes in five readings, and its end at 13 s, when the
    // ten readings from 4 to 13 s are alike.
    const std::vector<Case> cases{
        {"a listed port with no UPS", with([](auto& s) { s.ups = {"1-1", "1-2"}; }),
         {{0, {ups("1-1", line)}, "", "UPS 1-2 cannot be read: not found"},
          {1, {ups("1-1", line)}, "lostcontact 1-2", ""},
          {2, {ups("1-1", line)}, "", ""}}},
        {"a UPS that cannot be opened, then one that refuses a request", defaults,
         {{0, {incomplete("1-1", refused)}, "", "UPS 1-1 cannot be read: " + refused},
          {1, {incomplete("1-1", refused)}, "lostcontact 1-1", ""},
          {2, {incomplete("1-1", stalls)}, "", "UPS 1-1 cannot be read: " + stalls},
          {3, {ups("1-1", line)}, "", ""},
          {4, {ups("1-1", line)}, "contact 1-1", ""}}},
        {"a link that fails every other poll is told of once", defaults,
         {{0, {ups("1-1", line)}, "", ""},
          {1, {incomplete("1-1", stalls)}, "", "UPS 1-1 cannot be read: " + stalls},
          {2, {ups("1-1", line)}, "", ""},
          {3, {incomplete("1-1", stalls)}, "", ""},
          {4, {ups("1-1", line)}, "", ""},
          {5, {ups("1-1", line)}, "", "UPS 1-1 is read again"}}},
        {"an answer not understood", defaults,
         {{0, {ups("1-1", "0010000")}, "", "UPS 1-1 cannot be read: its status answer is not understood"}}},
        {"a failed identity request with the status answering", defaults,
         {{0, {partly("1-1", line, stalls)}, "", "UPS 1-1 answers its status, but: " + stalls},
          {1, {partly("1-1", line, stalls)}, "", ""},
          {2, {ups("1-1", line)}, "", "UPS 1-1 is read again"}}},
        {"no UPS at all, then one", defaults,
         {{0, {}, "", "No UPS found"}, {1, {}, "", ""}, {2, {ups("1-1", line)}, "", ""}}},
        {"a UPS moved to another port", defaults,
         {{0, {ups("1-1", line)}, "", ""},
          {1, {ups("1-1", line)}, "", ""},
          {2, {}, "", "UPS 1-1 cannot be read: not found"},
          {3, {}, "lostcontact 1-1", ""},
          {4, {ups("1-2", line)}, "",
           "UPS 1-1 is gone and one appeared at 1-2: taken to be the same UPS, moved"}}},
        {"mains that come and go, then steady", with([](auto& s) { s.shutdownOnBatteryLow = false; }),
         {{0, {ups("1-1", line)}, "", ""},
          {1, {ups("1-1", battery)}, "", ""},
          {2, {ups("1-1", line)}, "", ""},
          {3, {ups("1-1", battery)}, "onbattery 1-1", ""},
          {4, {ups("1-1", line)}, "",
           "The mains of UPS 1-1 come and go: 4 changes between battery and line in its latest 5 readings"},
          {5, {ups("1-1", line)}, "online 1-1", ""},
          {6, {ups("1-1", line)}, "", ""}, {7, {ups("1-1", line)}, "", ""},
          {8, {ups("1-1", line)}, "", ""}, {9, {ups("1-1", line)}, "", ""},
          {10, {ups("1-1", line)}, "", ""}, {11, {ups("1-1", line)}, "", ""},
          {12, {ups("1-1", line)}, "", ""},
          {13, {ups("1-1", line)}, "", "The mains of UPS 1-1 are steady again: on line"}}},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

// Checks the words people read, with the durations in them. Both the event's reason and the
// summary are compared, as the summary repeats the reason behind "shutting down: ".
TEST(Decide, ShutdownReasonNamesTheUpsesAndTheirRules) {
    GuardState state;
    // Two supplies are needed and 1-2 is healthy, so one critical UPS is enough to decide, and the
    // counts in the reason differ: 1 of 2 healthy, 2 needed. The limit of 60 s lets a second rule
    // hold at the same time.
    const DecisionSettings settings = with([](auto& s) {
        s.shutdownAfter = seconds(60);
        s.minSupplies = 2;
    });
    const std::vector<Observation> seen{ups("1-1", low), ups("1-2", line)};
    decide(state, settings, seen, seconds(0));
    // The second reading confirms the low battery, and time on battery runs from the first one at
    // 0 s: 90 s, written 1min 30s, is past the limit. Both rules become true in this one call and
    // must be named together, in the order of the header.
    Decision decision = decide(state, settings, seen, seconds(90));
    // An `ASSERT_` ends the test here on failure; going on would call `back()` on what may be an
    // empty list of events.
    ASSERT_TRUE(decision.shutdown);
    ASSERT_EQ(decision.events.back().kind, EventKind::shutdown);
    EXPECT_EQ(decision.events.back().reason,
              "1-1: battery low on battery, on battery for 1min 30s (limit 1min) "
              "(1 of 2 UPSes healthy, 2 needed)");
    EXPECT_EQ(decision.summary, "shutting down: " + decision.events.back().reason);

    GuardState lost;
    const DecisionSettings byDefault;
    decide(lost, byDefault, {ups("1-1", battery)}, seconds(0));
    decide(lost, byDefault, {ups("1-1", battery)}, seconds(1));
    decide(lost, byDefault, {}, seconds(2));
    // This poll is the second without a reading, so it confirms the lost contact and decides the
    // shutdown in one call. The age counts from the last reading at 1 s: 62 minus 1 is 61 s, hence
    // 1min 1s, although contact was first missed at 2 s.
    decision = decide(lost, byDefault, {}, seconds(62));
    ASSERT_TRUE(decision.shutdown);
    EXPECT_EQ(decision.events.back().reason,
              "1-1: no contact for 1min 1s since it was seen on battery (0 of 1 UPS healthy, 1 needed)");

    // A failed action says so, and that it is tried again, until it is.
    shutdownFailed(lost, "logind refused PowerOff: Access denied", seconds(62));
    // One second after the failure the text still says 1min 1s: while waiting, the summary shows
    // the reason kept from the decision, not one worked out anew for this poll.
    EXPECT_EQ(decide(lost, byDefault, {}, seconds(63)).summary,
              "NOT shut down (logind refused PowerOff: Access denied), trying again every 30s: 1-1: "
              "no contact for 1min 1s since it was seen on battery (0 of 1 UPS healthy, 1 needed)");
    // 30 s after the failure at 62 s the retry is due, and now the reason is made afresh: 92 minus
    // 1 is 91 s, or 1min 31s. The failure is no longer named because the shutdown is under way
    // again.
    decision = decide(lost, byDefault, {}, seconds(92));
    EXPECT_TRUE(decision.retry);
    EXPECT_EQ(decision.summary, "shutting down: 1-1: no contact for 1min 31s since it was seen on "
                                "battery (0 of 1 UPS healthy, 1 needed)");
}

TEST(Decide, SummaryAndFasterPolling) {
    struct Row {
        const char* name;
        std::vector<Observation> seen;  // given twice, so that the states are confirmed
        std::string summary;
        bool anyOnBattery;
    };
    // UPSes that are alike are told as one, "2 UPSes: on line", while differing ones are listed by
    // port. The self test must read as on line and not ask for faster polls, although its battery
    // mode bit is set. An answer not understood and a failed request both end as "no contact".
    const std::vector<Row> rows{
        {"none", {}, "no UPS found", false},
        {"one on line", {ups("1-1", line)}, "1 UPS: on line", false},
        {"two alike", {ups("1-1", line), ups("1-2", line)}, "2 UPSes: on line", false},
        {"self test", {ups("1-1", selfTest)}, "1 UPS: on line", false},
        {"mixed", {ups("1-1", low), ups("1-2", "00101100")},
         "2 UPSes: 1-1 on battery, battery low; 1-2 on line, failed, bypass", true},
        {"no status", {ups("1-1", "bad")}, "1 UPS: no contact", false},
        {"no contact", {incomplete("1-1")}, "1 UPS: no contact", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GuardState state;
        // With this rule off a low battery makes no UPS critical, so the summary describes the
        // states instead of announcing a shutdown.
        const DecisionSettings settings = with([](auto& s) { s.shutdownOnBatteryLow = false; });
        decide(state, settings, row.seen, seconds(0));
        const Decision decision = decide(state, settings, row.seen, seconds(1));
        EXPECT_EQ(decision.summary, row.summary);
        EXPECT_EQ(decision.anyOnBattery, row.anyOnBattery);
    }

    // The first reading on battery already asks for faster polls, so that it is confirmed soon.
    GuardState state;
    decide(state, defaults, {ups("1-1", line)}, seconds(0));
    EXPECT_FALSE(decide(state, defaults, {ups("1-1", line)}, seconds(5)).anyOnBattery);
    // One reading on battery is one of the latest three, so the state is not confirmed and the
    // summary still says on line. `anyOnBattery` goes by the latest reading as well, which is why
    // the two disagree here on purpose.
    const Decision first = decide(state, defaults, {ups("1-1", battery)}, seconds(10));
    EXPECT_TRUE(first.anyOnBattery);
    EXPECT_EQ(first.summary, "1 UPS: on line");
}

// These names are part of the expected texts in the cases above, through `eventsText`. The loop
// checks just the kinds listed, so a new kind needs its row added by hand.
TEST(Decide, EventNames) {
    const std::vector<std::pair<EventKind, std::string_view>> names{
        {EventKind::onbattery, "onbattery"},     {EventKind::online, "online"},
        {EventKind::lowbattery, "lowbattery"},   {EventKind::failed, "failed"},
        {EventKind::overloaded, "overloaded"},   {EventKind::lostcontact, "lostcontact"},
        {EventKind::contact, "contact"},         {EventKind::shutdown, "shutdown"},
    };
    for (const auto& [kind, name] : names) {
        EXPECT_EQ(eventName(kind), name);
    }
}

}  // namespace

namespace {

// A network UPS's status answer, as the client reads it.
Observation net(std::string_view status) {
    // Going through `statusObservation` instead of setting flags by hand makes these cases cover
    // the turning of words such as OB, LB and FSD into a reading too. The port is fixed so that
    // the steps of a case concern the same watched UPS.
    return statusObservation("rack@primary", status);
}

// Uses the same port as `net`, so a lost server counts against the UPS read before and not as
// another one.
Observation netLost() {
    return incomplete("rack@primary", "no connection to its server");
}

}  // namespace

// Network UPSes follow the same confirmation and contact rules as those on USB, except for FSD,
// which acts on one reading, and for a low battery, which waits for the primary first.
TEST(Decide, NetworkUpsesBesideUsbOnes) {
    // Lists the USB UPS first, which also fixes the order of their events. The inner lambda takes
    // `minSupplies` by value, and the result is a finished set of settings.
    const auto both = [](unsigned minSupplies) {
        return with([minSupplies](auto& s) {
            s.ups = {"1-1", "rack@primary"};
            s.minSupplies = minSupplies;
        });
    };
    // The wait of 15 s starts when on battery and battery low are both confirmed: read at 5 s,
    // confirmed at 6, due at 21 and not yet at 20. If the mains return in between, it starts over:
    // confirmed again at 13 s, due at 28. Battery low stayed set through "OL LB", so there is no
    // second lowbattery event at 13 s. In the last case FSD makes the network UPS critical, but
    // 1-1 is healthy and one supply is enough.
    const std::vector<Case> cases{
        {"FSD shuts down at the first reading that says it, without confirmation", defaults,
         {{0, {net("OL")}, ""}, {5, {net("OL")}, ""}, {10, {net("FSD OL")}, "shutdown"}}},
        {"FSD alone, the primary's readings gone, still shuts down", defaults,
         {{0, {net("OL")}, ""}, {5, {net("FSD")}, "shutdown"}}},
        {"OB LB from the network: primary_wait for FSD once confirmed, then down anyway", defaults,
         {{0, {net("OL")}, ""},
          {5, {net("OB LB")}, ""},
          {6, {net("OB LB")}, "onbattery rack@primary, lowbattery rack@primary"},
          {20, {net("OB LB")}, ""},
          {21, {net("OB LB")}, "shutdown"}}},
        {"FSD during primary_wait: down at once", defaults,
         {{0, {net("OL")}, ""},
          {5, {net("OB LB")}, ""},
          {6, {net("OB LB")}, "onbattery rack@primary, lowbattery rack@primary"},
          {8, {net("FSD OB LB")}, "shutdown"}}},
        {"mains back during primary_wait: no shutdown, and the wait starts afresh", defaults,
         {{0, {net("OL")}, ""},
          {5, {net("OB LB")}, ""},
          {6, {net("OB LB")}, "onbattery rack@primary, lowbattery rack@primary"},
          {10, {net("OL LB")}, ""},
          {11, {net("OL LB")}, "online rack@primary"},
          {12, {net("OB LB")}, ""},
          {13, {net("OB LB")}, "onbattery rack@primary"},
          {27, {net("OB LB")}, ""},
          {28, {net("OB LB")}, "shutdown"}}},
        {"primary_wait 0: down once OB LB is confirmed", with([](auto& s) { s.primaryWait = seconds(0); }),
         {{0, {net("OL")}, ""},
          {5, {net("OB LB")}, ""},
          {6, {net("OB LB")}, "onbattery rack@primary, lowbattery rack@primary, shutdown"}}},
        {"a server lost while on line never shuts down", defaults,
         {{0, {net("OL")}, ""}, {5, {net("OL")}, ""}, {10, {netLost()}, ""},
          {15, {netLost()}, "lostcontact rack@primary"}, {600, {netLost()}, ""},
          {605, {net("OL")}, ""}, {610, {net("OL")}, "contact rack@primary"}}},
        {"a status with neither OL nor OB is no contact", defaults,
         {{0, {net("OL")}, ""}, {5, {net("OFF")}, ""}, {10, {net("LB")}, "lostcontact rack@primary"}}},
        {"min_supplies counts both: one of two lost is not a shutdown", both(2),
         {{0, {ups("1-1", line), net("OL")}, ""},
          {5, {ups("1-1", line), netLost()}, ""},
          {10, {ups("1-1", line), netLost()}, "lostcontact rack@primary"}}},
        {"min_supplies 2: a critical network UPS is a shutdown", both(2),
         {{0, {ups("1-1", line), net("OL")}, ""},
          {5, {ups("1-1", line), net("FSD OB LB")}, "shutdown"}}},
        {"min_supplies 1: a healthy USB UPS carries the machine through FSD", both(1),
         {{0, {ups("1-1", line), net("OL")}, ""},
          {5, {ups("1-1", line), net("FSD OB LB")}, ""},
          {6, {ups("1-1", line), net("FSD OB LB")}, "onbattery rack@primary, lowbattery rack@primary"}}},
    };
    for (const Case& c : cases) {
        run(c);
    }
}
