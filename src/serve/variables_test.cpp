/*
 * Tests the status words, the freshness limit, the naming of the current field and the number
 * texts. Snapshots are built by hand and the time is a constant passed in, so no guard, device or
 * clock takes part. Most tests run a table of named cases, with SCOPED_TRACE telling which one
 * failed.
 */
#include "serve/variables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Microseconds since the epoch, as freshness takes them. A fixed value makes the edges of the
// limit exact to one microsecond.
constexpr std::uint64_t now = 1'800'000'000'000'000;
constexpr std::uint64_t second = 1'000'000;

TEST(Variables, StatusWordsComeFromConfirmedStatesOnly) {
    const ConfirmedState yes{true, now - second};
    const ConfirmedState no{false, now - second};
    // The value says yes but since is 0, so code that looked at the value alone would fail the
    // cases that use it.
    const ConfirmedState unconfirmedYes{true, 0};
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture; the three states
        // come in as arguments instead.
        void (*change)(UpsSnapshot&, ConfirmedState, ConfirmedState, ConfirmedState);
        bool fsd;
        std::optional<std::string> status;
    };
    const std::vector<Case> cases{
        {"on line", [](UpsSnapshot&, ConfirmedState, ConfirmedState, ConfirmedState) {}, false, "OL"},
        {"on battery, never with OL",
         [](UpsSnapshot& u, ConfirmedState y, ConfirmedState, ConfirmedState) { u.onBattery = y; },
         false, "OB"},
        {"every word at once, in order",
         [](UpsSnapshot& u, ConfirmedState y, ConfirmedState, ConfirmedState) {
             // Sets every state that has a word, so this case also fixes the order of the words.
             u.onBattery = u.batteryLow = u.overloaded = u.bypass = u.failed = y;
             u.flags["battery_test_running"] = true;
         },
         false, "OB LB OVER BYPASS TEST ALARM"},
        {"FSD in front",
         [](UpsSnapshot& u, ConfirmedState y, ConfirmedState, ConfirmedState) {
             u.onBattery = u.batteryLow = y;
         },
         true, "FSD OB LB"},
        {"a low battery not yet confirmed is not LB",
         [](UpsSnapshot& u, ConfirmedState, ConfirmedState, ConfirmedState uy) { u.batteryLow = uy; },
         false, "OL"},
        {"a flag alone is not a state",
         [](UpsSnapshot& u, ConfirmedState, ConfirmedState, ConfirmedState) {
             // These flags say low battery and power failure, yet the status stays OL: the battery
             // test is the only flag that upsStatus reads.
             u.flags["battery_low"] = true;
             u.flags["utility_fail"] = true;
         },
         false, "OL"},
        {"no confirmed power state: nothing",
         [](UpsSnapshot& u, ConfirmedState, ConfirmedState, ConfirmedState uy) { u.onBattery = uy; },
         false, std::nullopt},
        {"no confirmed power state with FSD: FSD alone",
         [](UpsSnapshot& u, ConfirmedState, ConfirmedState, ConfirmedState uy) { u.onBattery = uy; },
         true, "FSD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new snapshot for each case, so one change cannot leak into the next. All states start
        // as confirmed no, which alone gives OL.
        UpsSnapshot ups;
        ups.onBattery = ups.batteryLow = ups.overloaded = ups.bypass = ups.failed = no;
        c.change(ups, yes, no, unconfirmedYes);
        EXPECT_EQ(upsStatus(&ups, c.fsd), c.status);
    }
    // A UPS that is not watched can still be under FSD.
    EXPECT_EQ(upsStatus(nullptr, true), "FSD");
    EXPECT_EQ(upsStatus(nullptr, false), std::nullopt);
}

TEST(Variables, FreshOnlyWithARecentConfirmedReading) {
    GuardSnapshot guard;
    guard.running = true;
    // The two intervals differ so that the limit shows which one is used: three polls of 5 s allow
    // 15 s, while three of 1 s would already make a reading 5 s old stale.
    guard.poll = 5 * second;
    guard.pollOnBattery = 1 * second;
    UpsSnapshot ups;
    ups.onBattery = {false, now - 100 * second};
    struct Case {
        const char* name;
        bool running;
        bool present;
        std::uint64_t lastReading;
        std::uint64_t since;
        Freshness expected;
    };
    // The edge is tested from both sides, at 15 s and at 15 s plus a microsecond. A reading 60 s
    // ahead of now stands for a clock set back and must not wrap to a huge age.
    const std::vector<Case> cases{
        {"read a poll ago", true, true, now - 5 * second, 1, Freshness::fresh},
        {"read three polls ago", true, true, now - 15 * second, 1, Freshness::fresh},
        {"read more than three polls ago", true, true, now - 15 * second - 1, 1, Freshness::stale},
        {"a clock that went back", true, true, now + 60 * second, 1, Freshness::fresh},
        {"never read", true, true, 0, 1, Freshness::stale},
        {"power state not confirmed", true, true, now, 0, Freshness::stale},
        {"not watched", true, false, now, 1, Freshness::noDriver},
        {"no guard", false, true, now, 1, Freshness::noDriver},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // guard and ups are shared by the cases, so each field that a case varies is set anew on
        // every pass.
        guard.running = c.running;
        ups.lastReading = c.lastReading;
        ups.onBattery.since = c.since;
        EXPECT_EQ(freshness(guard, c.present ? &ups : nullptr, 3, now), c.expected);
    }
}

TEST(Variables, TheCurrentFieldIsNamedBySetting) {
    GuardSnapshot guard;
    UpsSnapshot ups;
    // The temperature is there as a control: its name must stay the same under both settings.
    ups.readings = {{"output_current", 15}, {"temperature", 29.5}};
    // Keeps only the numbers, which drops texts such as device.type and server.version. The
    // expected lists hold no poll interval, so they count on a default GuardSnapshot having a poll
    // of 0.
    const auto names = [&](CurrentAs as) {
        std::vector<std::string> out;
        for (const Variable& v : upsVariables(ups, guard, std::nullopt, VariableFacts{as, "1"})) {
            if (v.number) {
                out.push_back(v.name + "=" + v.value);
            }
        }
        return out;
    };
    EXPECT_EQ(names(CurrentAs::load), (std::vector<std::string>{"ups.load=15", "ups.temperature=29.5"}));
    EXPECT_EQ(names(CurrentAs::outputCurrent),
              (std::vector<std::string>{"output.current=15", "ups.temperature=29.5"}));
}

TEST(Variables, NumbersAreShortDecimalsWithoutExponent) {
    // Covers a whole number without ".0", both zeros, a negative value, a large and a small number
    // that would often be written with an exponent, and a sum that needs all 17 digits to read
    // back exactly.
    const std::vector<std::pair<double, std::string>> cases{
        {228.4, "228.4"}, {15, "15"},         {0.0, "0"},           {-0.0, "0"},
        {-5.5, "-5.5"},   {1e21, "1000000000000000000000"},          {0.1 + 0.2, "0.30000000000000004"},
        {1e-7, "0.0000001"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(decimalText(value), text);
    }
}

}  // namespace
