#include "guard/decision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Status fields, characters from the left: battery test, battery mode, line mode, overloaded,
// failed, bypass, battery low, utility fail.
constexpr std::string_view line = "00100000";
constexpr std::string_view battery = "01000001";     // utility fail, battery mode
constexpr std::string_view low = "01000011";         // on battery, battery low
constexpr std::string_view selfTest = "11000000";    // battery mode while the test runs
constexpr std::string_view lineLow = "00100010";     // on line, recharging
constexpr std::string_view lineFailed = "00101000";

// A complete reading of the UPS at `port`.
Observation ups(std::string port, std::string_view status, std::optional<double> volts = 27.2) {
    Observation found;
    found.port = std::move(port);
    found.complete = true;
    found.flags = statusFlagBits(status);
    found.batteryVoltage = volts;
    found.status = status;
    return found;
}

// The UPS at `port` was found, but a transfer failed.
Observation incomplete(std::string port) {
    Observation found;
    found.port = std::move(port);
    return found;
}

// The default settings with `change` made.
template <typename Change>
DecisionSettings with(Change change) {
    DecisionSettings settings;
    change(settings);
    return settings;
}

struct Step {
    int second;                     // the clock, in seconds
    std::vector<Observation> seen;  // what the poll found
    std::string events;             // "kind port" each, joined by ", "
};

struct Case {
    const char* name;
    DecisionSettings settings;
    std::vector<Step> steps;
    int decidesAt;  // the step that decides the shutdown; -1: none
};

std::string eventsText(const std::vector<Event>& events) {
    std::string text;
    for (const Event& event : events) {
        text += (text.empty() ? "" : ", ") + std::string(eventName(event.kind)) +
                (event.port.empty() ? "" : " " + event.port);
    }
    return text;
}

void run(const Case& c) {
    SCOPED_TRACE(c.name);
    GuardState state;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.second) + "s");
        const Decision decision = decide(state, c.settings, step.seen, seconds(step.second));
        EXPECT_EQ(eventsText(decision.events), step.events);
        EXPECT_EQ(decision.shutdown, static_cast<int>(i) == c.decidesAt);
    }
}

const DecisionSettings defaults;

TEST(Decide, NoShutdownOnFalseAlarms) {
    const std::vector<Case> cases{
        {"one battery-low reading", defaults,
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {ups("1-1", battery)}, ""},
          {11, {ups("1-1", battery)}, "onbattery 1-1"},
          {12, {ups("1-1", low)}, ""},
          {13, {ups("1-1", battery)}, ""},
          {14, {ups("1-1", low)}, ""},
          {15, {ups("1-1", battery)}, ""}},
         -1},
        {"battery mode during a self test", defaults,
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", selfTest)}, ""},
          {6, {ups("1-1", selfTest)}, ""},
          {7, {ups("1-1", selfTest)}, ""},
          {12, {ups("1-1", line)}, ""}},
         -1},
        {"contact lost on line for minutes", defaults,
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {}, ""},
          {15, {}, "lostcontact 1-1"},
          {300, {}, ""},
          {900, {incomplete("1-1")}, ""}},
         -1},
        {"unplugged and back on line", defaults,
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {}, ""},
          {15, {}, "lostcontact 1-1"},
          {20, {ups("1-1", line)}, ""},
          {25, {ups("1-1", line)}, "contact 1-1"},
          {30, {ups("1-1", line)}, ""}},
         -1},
        {"a USB hiccup as the mains fail neither confirms nor breaks the readings", defaults,
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {ups("1-1", battery)}, ""},
          {11, {incomplete("1-1")}, ""},
          {12, {ups("1-1", battery)}, "onbattery 1-1"},
          {13, {ups("1-1", "0100001")}, ""},  // seven characters: no flags
          {14, {ups("1-1", low)}, ""}},
         -1},
        {"on battery, then on line before any limit", with([](auto& s) { s.shutdownAfter = seconds(120); }),
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {ups("1-1", battery)}, ""},
          {11, {ups("1-1", battery)}, "onbattery 1-1"},
          {100, {ups("1-1", line)}, ""},
          {101, {ups("1-1", line)}, "online 1-1"},
          {400, {ups("1-1", line)}, ""}},
         -1},
        {"battery low on line is no reason", defaults,
         {{0, {ups("1-1", lineLow)}, ""},
          {5, {ups("1-1", lineLow)}, "lowbattery 1-1"},
          {10, {ups("1-1", lineLow)}, ""}},
         -1},
        {"failed and overloaded are told once but are no reason", defaults,
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {ups("1-1", lineFailed)}, ""},
          {15, {ups("1-1", lineFailed)}, "failed 1-1"},
          {20, {ups("1-1", lineFailed)}, ""},
          {25, {ups("1-1", "00111000")}, ""},  // overloaded too
          {30, {ups("1-1", "00111000")}, "overloaded 1-1"}},
         -1},
        {"battery low while shutdown_on_battery_low is off", with([](auto& s) { s.shutdownOnBatteryLow = false; }),
         {{0, {ups("1-1", low)}, ""},
          {1, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1"},
          {600, {ups("1-1", low)}, ""}},
         -1},
        {"contact lost on battery while lost_contact_on_battery is off",
         with([](auto& s) { s.lostContactOnBattery.reset(); }),
         {{0, {ups("1-1", battery)}, ""},
          {1, {ups("1-1", battery)}, "onbattery 1-1"},
          {2, {}, ""},
          {3, {}, "lostcontact 1-1"},
          {3600, {}, ""}},
         -1},
        {"low battery voltage on line is no reason", with([](auto& s) { s.batteryVoltageMin = 22.0; }),
         {{0, {ups("1-1", line, 20.5)}, ""},
          {5, {ups("1-1", line, 20.5)}, ""},
          {10, {ups("1-1", line, 20.5)}, ""}},
         -1},
        {"no UPS ever seen", with([](auto& s) { s.minSupplies = 2; }),
         {{0, {}, ""}, {5, {}, ""}, {10, {}, ""}},
         -1},
        {"a UPS not watched is not read", with([](auto& s) { s.ups = {"1-1"}; }),
         {{0, {ups("1-1", line), ups("1-2", low)}, ""},
          {1, {ups("1-1", line), ups("1-2", low)}, ""}},
         -1},
        {"a listed UPS never seen counts as healthy", with([](auto& s) { s.ups = {"1-1", "1-2"}; }),
         {{0, {ups("1-1", low)}, ""},
          {1, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1"},
          {2, {ups("1-1", low)}, ""}},
         -1},
        {"two UPSes, min_supplies 1, one runs down", defaults,
         {{0, {ups("1-1", line), ups("1-2", line)}, ""},
          {5, {ups("1-1", line), ups("1-2", line)}, ""},
          {10, {ups("1-1", battery), ups("1-2", line)}, ""},
          {11, {ups("1-1", battery), ups("1-2", line)}, "onbattery 1-1"},
          {12, {ups("1-1", low), ups("1-2", line)}, ""},
          {13, {ups("1-1", low), ups("1-2", line)}, "lowbattery 1-1"},
          {14, {ups("1-1", low), ups("1-2", line)}, ""}},
         -1},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

TEST(Decide, ShutsDownWhenDue) {
    const std::vector<Case> cases{
        {"battery low on battery, once confirmed", defaults,
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {ups("1-1", battery)}, ""},
          {11, {ups("1-1", battery)}, "onbattery 1-1"},
          {12, {ups("1-1", low)}, ""},
          {13, {ups("1-1", low)}, "lowbattery 1-1, shutdown"}},
         5},
        {"battery low with confirm 1", with([](auto& s) { s.confirm = 1; }),
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", battery)}, "onbattery 1-1"},
          {6, {ups("1-1", low)}, "lowbattery 1-1, shutdown"}},
         2},
        {"started on battery with battery low", defaults,
         {{0, {ups("1-1", low)}, ""},
          {1, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1, shutdown"}},
         1},
        {"shutdown_after, timed from the first reading on battery",
         with([](auto& s) { s.shutdownAfter = seconds(120); }),
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {ups("1-1", battery)}, ""},
          {11, {ups("1-1", battery)}, "onbattery 1-1"},
          {129, {ups("1-1", battery)}, ""},
          {130, {ups("1-1", battery)}, "shutdown"}},
         5},
        {"shutdown_after starts again after the mains came back",
         with([](auto& s) { s.shutdownAfter = seconds(120); }),
         {{0, {ups("1-1", battery)}, ""},
          {1, {ups("1-1", battery)}, "onbattery 1-1"},
          {100, {ups("1-1", line)}, ""},
          {101, {ups("1-1", line)}, "online 1-1"},
          {110, {ups("1-1", battery)}, ""},
          {111, {ups("1-1", battery)}, "onbattery 1-1"},
          {229, {ups("1-1", battery)}, ""},
          {230, {ups("1-1", battery)}, "shutdown"}},
         7},
        {"battery voltage below battery_voltage_min on battery", with([](auto& s) { s.batteryVoltageMin = 22.0; }),
         {{0, {ups("1-1", battery, 24.1)}, ""},
          {1, {ups("1-1", battery, 24.0)}, "onbattery 1-1"},
          {2, {ups("1-1", battery, 21.9)}, ""},
          {3, {ups("1-1", battery, 22.0)}, ""},
          {4, {ups("1-1", battery, 21.9)}, ""},
          {5, {ups("1-1", battery, std::nullopt)}, ""},
          {6, {ups("1-1", battery, 21.8)}, "shutdown"}},
         6},
        {"contact lost on battery past lost_contact_on_battery", defaults,
         {{0, {ups("1-1", line)}, ""},
          {5, {ups("1-1", line)}, ""},
          {10, {ups("1-1", battery)}, ""},
          {11, {ups("1-1", battery)}, "onbattery 1-1"},
          {12, {}, ""},
          {13, {incomplete("1-1")}, "lostcontact 1-1"},
          {71, {}, ""},
          {72, {}, "shutdown"}},
         7},
        {"two UPSes, min_supplies 2, one runs down", with([](auto& s) { s.minSupplies = 2; }),
         {{0, {ups("1-1", line), ups("1-2", line)}, ""},
          {5, {ups("1-1", line), ups("1-2", line)}, ""},
          {10, {ups("1-1", battery), ups("1-2", line)}, ""},
          {11, {ups("1-1", battery), ups("1-2", line)}, "onbattery 1-1"},
          {12, {ups("1-1", low), ups("1-2", line)}, ""},
          {13, {ups("1-1", low), ups("1-2", line)}, "lowbattery 1-1, shutdown"}},
         5},
        {"two UPSes, min_supplies 1, both run down", defaults,
         {{0, {ups("1-1", battery), ups("1-2", battery)}, ""},
          {1, {ups("1-1", battery), ups("1-2", battery)}, "onbattery 1-1, onbattery 1-2"},
          {2, {ups("1-1", low), ups("1-2", battery)}, ""},
          {3, {ups("1-1", low), ups("1-2", battery)}, "lowbattery 1-1"},
          {4, {ups("1-1", low), ups("1-2", low)}, ""},
          {5, {ups("1-1", low), ups("1-2", low)}, "lowbattery 1-2, shutdown"}},
         5},
        {"a listed UPS never seen, min_supplies 2", with([](auto& s) {
             s.ups = {"1-1", "1-2"};
             s.minSupplies = 2;
         }),
         {{0, {ups("1-1", low)}, ""},
          {1, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1, shutdown"}},
         1},
        {"a UPS just found is waited for", with([](auto& s) { s.minSupplies = 2; }),
         {{0, {ups("1-1", low)}, ""},
          {1, {ups("1-1", low), incomplete("1-2")}, "onbattery 1-1, lowbattery 1-1"},
          {2, {ups("1-1", low), incomplete("1-2")}, "shutdown"}},
         2},
        {"the decision holds", defaults,
         {{0, {ups("1-1", low)}, ""},
          {1, {ups("1-1", low)}, "onbattery 1-1, lowbattery 1-1, shutdown"},
          {2, {ups("1-1", line)}, ""},
          {3, {ups("1-1", line)}, ""},
          {4, {}, ""},
          {5, {}, ""},
          {6, {ups("1-1", low)}, ""}},
         1},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

TEST(Decide, ShutdownReasonNamesTheUpsesAndTheirRules) {
    GuardState state;
    const DecisionSettings settings = with([](auto& s) {
        s.shutdownAfter = seconds(60);
        s.minSupplies = 2;
    });
    const std::vector<Observation> seen{ups("1-1", low), ups("1-2", line)};
    decide(state, settings, seen, seconds(0));
    Decision decision = decide(state, settings, seen, seconds(90));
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
    decision = decide(lost, byDefault, {}, seconds(62));
    ASSERT_TRUE(decision.shutdown);
    EXPECT_EQ(decision.events.back().reason,
              "1-1: no contact for 1min since it was seen on battery (0 of 1 UPS healthy, 1 needed)");
}

TEST(Decide, SummaryAndFasterPolling) {
    struct Row {
        const char* name;
        std::vector<Observation> seen;  // given twice, so that the states are confirmed
        std::string summary;
        bool anyOnBattery;
    };
    const std::vector<Row> rows{
        {"none", {}, "no UPS found", false},
        {"one on line", {ups("1-1", line)}, "1 UPS: on line", false},
        {"two alike", {ups("1-1", line), ups("1-2", line)}, "2 UPSes: on line", false},
        {"self test", {ups("1-1", selfTest)}, "1 UPS: on line", false},
        {"mixed", {ups("1-1", low), ups("1-2", "00101100")},
         "2 UPSes: 1-1 on battery, battery low; 1-2 on line, failed, bypass", true},
        {"no status", {ups("1-1", "bad")}, "1 UPS: status unknown", false},
        {"no contact", {incomplete("1-1")}, "1 UPS: no contact", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GuardState state;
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
    const Decision first = decide(state, defaults, {ups("1-1", battery)}, seconds(10));
    EXPECT_TRUE(first.anyOnBattery);
    EXPECT_EQ(first.summary, "1 UPS: on line");
}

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
