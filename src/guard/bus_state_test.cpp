/*
 * Runs sequences of polls through the decision and busSnapshot, and checks the resulting
 * properties and the changes from each poll to the next. A Case holds settings and a list of
 * Steps; for each step the test turns raw answer texts into readings, lets decide update the
 * state, takes a snapshot and compares it with the one before. State and snapshot carry over, so a
 * step's expectations rest on all earlier steps of its case. Expected and actual values meet as
 * text, which Shown and changesText write.
 */
#include "guard/bus_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "guard/ups_client.h"
#include "guard/watch.h"

namespace {

using std::chrono::seconds;

// The company takes 15 characters with its padding, here 10 and five spaces; oddIdentity, with its
// extra byte, has four spaces to keep the same length.
constexpr std::string_view identity = "#ACME POWER     UPS-1000VA V1.00";
constexpr std::string_view rating = "#230.0 004 24.0 50.0";
constexpr std::string_view line = "(228.4 228.4 228.4 015 50.0 27.3 29.0 00100000";
// Differs from `line` in the temperature alone, 31.5 for 29.0, so a step that moves to it must
// report Readings and nothing else.
constexpr std::string_view lineHotter = "(228.4 228.4 228.4 015 50.0 27.3 31.5 00100000";
constexpr std::string_view battery = "(000.0 000.0 220.0 016 00.0 25.1 30.1 01000001";
// Differs from `battery` in the battery voltage, 21.4 for 25.1, and in the seventh status
// character, which brings battery_low.
constexpr std::string_view low = "(000.0 000.0 220.0 016 00.0 21.4 30.1 01000011";
// A byte that is no UTF-8 in the company's name.
constexpr std::string_view oddIdentity = "#ACME\xff POWER    UPS-1000VA V1.00";
// Two spaces: every value after them would land in the wrong field.
constexpr std::string_view shifted = "(228.4 228.4  228.4 015 50.0 27.3 29.0 00100000";

// The readings of `line`, as the bus has them.
const std::string lineReadings =
    "input_voltage=228.4,input_fault_voltage=228.4,output_voltage=228.4,output_current=15,"
    "input_frequency=50,battery_voltage=27.3,temperature=29";

// The wall clock at the decision's time 0; times are shown relative to it ("@5s").
constexpr std::chrono::microseconds wallAtZero{1'000'000'000'000'000};

// One UPS as a poll finds it. Reading stops at the first answer left empty, as a failed
// transfer stops it.
struct Found {
    // The members stand in the order the cases fill them, Q1 before the identity, while the
    // answers are read identity first. {"1-1"} is a healthy UPS on line; {"1-1", ""} loses Q1
    // after the other two were read; {"1-1", "", ""} stops at the identity, so nothing is read at
    // all.
    std::string port;
    std::string_view q1 = line;
    std::string_view i = identity;
    std::string_view f = rating;
};

Readings readingsOf(const std::vector<Found>& found) {
    Readings readings;
    for (const Found& ups : found) {
        UpsReading& reading = readings.ups.emplace_back();
        reading.port = ups.port;
        // In the order of `queries`, since the same index picks the layout that cuts the text and
        // the slot in reading.answers.
        const std::array<std::string_view, 3> texts{ups.i, ups.f, ups.q1};
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (texts[i].empty()) {
                // Leaving the loop keeps the later slots unfilled even if their texts are given:
                // after an empty identity, the rating's default text is not used.
                reading.error = "Gagal GET_DESCRIPTOR: libusb: timeout [code -7]";
                break;
            }
            const std::string text(texts[i]);
            // The raw text is kept along with what cutAnswer makes of it, so `shifted` counts as
            // an answer that came in the wrong shape, not as one that was never read.
            reading.answers[i] = AnswerReading{text, cutAnswer(queries[i].layout, text).value};
        }
    }
    return readings;
}

std::string number(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// A property's value as the rows below write it: times relative to wallAtZero, numbers and
// flags listed, "" for an empty dictionary.
struct Shown {
    // There is one overload for each type in PropertyMember, so that std::visit finds an exact
    // match; a type added there needs its own here.
    std::string operator()(const std::string& text) const { return text; }
    std::string operator()(bool value) const { return value ? "true" : "false"; }
    std::string operator()(std::uint32_t value) const { return std::to_string(value); }
    // Times and durations share this type and are told apart by size: 1'000'000'005'000'000 is
    // past wallAtZero and becomes "@5s", while a Poll of 5'000'000 is printed as it is. A start at
    // the decision's time 0 shows as "@0s" and so differs from the plain 0 of a state not
    // confirmed.
    std::string operator()(std::uint64_t value) const {
        const auto zero = static_cast<std::uint64_t>(wallAtZero.count());
        return value >= zero ? "@" + number(static_cast<double>(value - zero) / 1e6) + "s"
                             : std::to_string(value);
    }
    std::string operator()(const NamedNumbers& values) const {
        std::string text;
        for (const auto& [key, value] : values) {
            text += (text.empty() ? "" : ",") + key + "=" + number(value);
        }
        return text;
    }
    std::string operator()(const NamedFlags& flags) const {
        if (flags.empty()) {
            return "";
        }
        // Empty flags give "" and eight flags with none set give "[]", so the two stay distinct.
        // Any other count puts words into the text that no row expects, and the comparison fails.
        std::string text = flags.size() == statusBits ? "[" : "[wrong count ";
        for (const auto& [key, set] : flags) {
            text += set ? (text.size() > 1 ? "," : "") + key : "";
        }
        return text + "]";
    }
    std::string operator()(const TextPairs& pairs) const {
        std::string text;
        for (const auto& [first, second] : pairs) {
            text.append(text.empty() ? "" : "; ").append(first).append(": ").append(second);
        }
        return text;
    }
};

template <typename Object>
std::string shown(const std::vector<PropertyRow<Object>>& rows, const Object& object,
                  std::string_view name) {
    // Goes through the same table that busChanges uses, so a row that names the wrong member can
    // show up here. An unknown name becomes a text that matches no expected value.
    for (const PropertyRow<Object>& row : rows) {
        if (row.name == name) {
            return std::visit([&](auto member) { return Shown{}(object.*member); }, row.member);
        }
    }
    return "(no property " + std::string(name) + ")";
}

// "manager Summary" or "1-1 OnBattery" as the snapshot shows it; "(no object)" for a UPS
// without one.
std::string shown(const BusSnapshot& snapshot, std::string_view object, std::string_view name) {
    if (object == "manager") {
        return shown(managerProperties, snapshot.manager, name);
    }
    for (const UpsProperties& ups : snapshot.ups) {
        if (ups.name == object) {
            return shown(upsProperties, ups, name);
        }
    }
    return "(no object)";
}

// "manager: A B; -1-2; +1-3; 1-1: C D", empty for no change.
std::string changesText(const BusChanges& changes) {
    std::vector<std::string> parts;
    const auto names = [](const std::vector<std::string_view>& properties) {
        std::string text;
        for (const std::string_view name : properties) {
            text.append(" ").append(name);
        }
        return text;
    };
    // The order is fixed: manager, gone, come, changed. When CriticalUpses changes while 1-2 comes
    // back, the text is "manager: CriticalUpses; +1-2", and an expected text must keep to that.
    if (!changes.manager.empty()) {
        parts.push_back("manager:" + names(changes.manager));
    }
    for (const std::string& name : changes.removed) {
        parts.push_back("-" + name);
    }
    for (const std::string& name : changes.added) {
        parts.push_back("+" + name);
    }
    for (const ObjectChanges& object : changes.changed) {
        parts.push_back(object.name + ":" + names(object.properties));
    }
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : "; ") + part;
    }
    return text;
}

struct Step {
    int second;
    // The whole of what this poll finds on USB: a UPS left out is unplugged.
    std::vector<Found> found;
    std::string changes;              // as changesText writes them
    // A selection, unlike `changes`, which must match in full; a property not named here is
    // checked only through its being announced or not.
    std::vector<std::string> expect;  // "OBJECT PROPERTY=VALUE"
    // The network UPS rack@primary's ups.status as its server answered; nothing: no answer.
    std::optional<std::string> network = std::nullopt;
};

const std::string rack = "rack@primary";

// Without a status the observation carries a problem and no text, so takeStatus leaves the
// object's values alone, while the decision counts it towards lost contact.
Observation rackAnswer(const std::optional<std::string>& status) {
    if (!status) {
        Observation none;
        none.port = rack;
        none.problem = "no connection to its server";
        return none;
    }
    return statusObservation(rack, *status);
}

struct Case {
    const char* name;
    GuardConfig config;
    std::vector<Step> steps;
    bool dryRun = false;
};

// By default two like readings confirm a state: seen at 0 s and again at 5 s, it is confirmed at 5
// s, but its since says 0 s.
GuardConfig config(unsigned confirm = 2) {
    GuardConfig settings;
    settings.confirm = confirm;
    return settings;
}

// In the first step of a case `changes` lists the manager properties that differ from a default
// snapshot, so DryRun appears in the dry run alone. In the case with the unplugged UPS, 1-2 is
// missed at 2 s, its lost contact is confirmed at 3 s with a start of 2 s, and at 62 s, 60 s after
// that start, the manager lists it as critical. Being back at 63 s ends that, though InContact
// stays false until the second good reading at 64 s.
const std::vector<Case> cases{
    {"one UPS on line: the first poll adds it, confirming fills in its states, then nothing moves "
     "but LastReading, which is not announced",
     config(),
     {
         {0, {{"1-1"}},
          "manager: Version Summary Action Poll PollOnBattery Confirm MinSupplies; +1-1",
          {"1-1 Name=1-1", "1-1 Company=ACME POWER", "1-1 Model=UPS-1000VA", "1-1 Version=V1.00",
           "1-1 Rating=voltage=230,current=4,battery_voltage=24,frequency=50",
           "1-1 Readings=" + lineReadings,
           "1-1 Flags=[line_mode]", "1-1 Status=00100000",
           // Nothing is confirmed after one reading: the booleans say false and since says 0.
           "1-1 OnBattery=false", "1-1 OnBatterySince=0", "1-1 InContact=false",
           "1-1 InContactSince=0", "1-1 Critical=false", "1-1 CriticalBecause=",
           "1-1 LastReading=@0s", "1-1 Malformed=false", "manager Summary=1 UPS: status unknown",
           "manager Version=0.1.0-test", "manager Action=poweroff", "manager Poll=5000000",
           "manager PollOnBattery=1000000", "manager Confirm=2", "manager MinSupplies=1",
           "manager DryRun=false", "manager ShutdownDecided=false", "manager ShutdownTime=0"}},
         {5, {{"1-1"}},
          "manager: Summary; 1-1: InContact OnBatterySince BatteryLowSince FailedSince "
          "OverloadedSince BypassSince InContactSince",
          {"1-1 OnBattery=false", "1-1 OnBatterySince=@0s", "1-1 InContact=true",
           "1-1 InContactSince=@0s", "1-1 LastReading=@5s", "manager Summary=1 UPS: on line"}},
         {10, {{"1-1"}}, "", {"1-1 LastReading=@10s", "1-1 OnBatterySince=@0s"}},
         {15, {{"1-1"}}, "", {"1-1 LastReading=@15s"}},
         {20, {{"1-1", lineHotter}}, "1-1: Readings",
          {"1-1 Readings=input_voltage=228.4,input_fault_voltage=228.4,output_voltage=228.4,"
           "output_current=15,input_frequency=50,battery_voltage=27.3,temperature=31.5"}},
     }},

    {"values the UPS does not give as numbers are left out, never 0; text is made valid UTF-8",
     config(),
     {
         {0,
          {{"1-1", "(228.4 228.4 228.4 015 50.0 27.3 --.- 00100000", oddIdentity,
            "#230.0 --- 24.0 50.0"}},
          "manager: Version Summary Action Poll PollOnBattery Confirm MinSupplies; +1-1",
          {"1-1 Rating=voltage=230,battery_voltage=24,frequency=50",
           "1-1 Readings=input_voltage=228.4,input_fault_voltage=228.4,output_voltage=228.4,"
           "output_current=15,input_frequency=50,battery_voltage=27.3",
           "1-1 Company=ACME\xEF\xBF\xBD POWER", "1-1 Malformed=false"}},
         // A status that is not eight 0 and 1 characters: no flags, the field as it came.
         {5, {{"1-1", "(228.4 228.4 228.4 015 50.0 27.3 29.0 0010000x", oddIdentity}},
          // Not understood, it is no contact, which one reading does not confirm.
          "1-1: Rating Readings Flags Status",
          {"1-1 Flags=", "1-1 Status=0010000x", "1-1 Malformed=false", "1-1 LastReading=@5s",
           "1-1 InContact=false"}},
     }},

    {"a malformed answer keeps the last good values and says so; a UPS that never answered in "
     "shape has none",
     config(),
     {
         {0, {{"1-1"}, {"1-2", shifted}},
          "manager: Version Summary Action Poll PollOnBattery Confirm MinSupplies; +1-1; +1-2",
          {"1-2 Readings=", "1-2 Flags=", "1-2 Status=", "1-2 Malformed=true",
           "1-2 LastReading=0", "1-2 Company=ACME POWER", "1-1 Malformed=false"}},
         {5, {{"1-1", shifted}, {"1-2", shifted}},
          // A malformed status is no contact: confirmed for 1-2 after two, not yet for 1-1.
          "manager: Summary; 1-1: Malformed; 1-2: InContactSince",
          {"1-1 Malformed=true", "1-1 LastReading=@0s", "1-1 Flags=[line_mode]",
           "1-1 Readings=" + lineReadings, "1-1 InContact=false", "1-2 InContact=false",
           "1-2 InContactSince=@0s"}},
         {10, {{"1-1"}, {"1-2"}},
          "manager: Summary; 1-1: OnBatterySince BatteryLowSince FailedSince OverloadedSince "
          "BypassSince Malformed; 1-2: Readings Flags Status Malformed",
          {"1-1 Malformed=false", "1-1 LastReading=@10s", "1-2 Malformed=false",
           "1-2 Flags=[line_mode]", "1-2 LastReading=@10s"}},
     }},

    {"a transfer that fails keeps the values; confirmed, it is lost contact",
     config(),
     {
         {0, {{"1-1"}}, "manager: Version Summary Action Poll PollOnBattery Confirm MinSupplies; +1-1", {}},
         {5, {{"1-1"}}, "manager: Summary; 1-1: InContact OnBatterySince BatteryLowSince FailedSince "
                        "OverloadedSince BypassSince InContactSince", {}},
         {10, {{"1-1", ""}}, "",
          {"1-1 Flags=[line_mode]", "1-1 Status=00100000", "1-1 LastReading=@5s",
           "1-1 Malformed=false", "1-1 InContact=true"}},
         {15, {{"1-1", "", ""}}, "manager: Summary; 1-1: InContact InContactSince",
          {"1-1 InContact=false", "1-1 InContactSince=@10s", "1-1 Company=ACME POWER",
           "1-1 LastReading=@5s", "manager Summary=1 UPS: no contact"}},
     }},

    {"two UPSes; one on battery is unplugged: its object goes, the manager names it critical once "
     "its lost contact has lasted, and a replug brings back a fresh object",
     config(),
     {
         {0, {{"1-1"}, {"1-2", battery}},
          "manager: Version Summary Action Poll PollOnBattery Confirm MinSupplies; +1-1; +1-2",
          {}},
         {1, {{"1-1"}, {"1-2", battery}},
          "manager: Summary; 1-1: InContact OnBatterySince BatteryLowSince FailedSince "
          "OverloadedSince BypassSince InContactSince; 1-2: OnBattery InContact OnBatterySince "
          "BatteryLowSince FailedSince OverloadedSince BypassSince InContactSince",
          {"1-2 OnBattery=true", "1-2 OnBatterySince=@0s", "1-1 OnBattery=false",
           "1-2 Flags=[utility_fail,battery_mode]", "manager Summary=2 UPSes: 1-1 on line; 1-2 on battery"}},
         {2, {{"1-1"}}, "-1-2", {"1-2 Name=(no object)", "manager CriticalUpses="}},
         {3, {{"1-1"}}, "manager: Summary", {"manager Summary=2 UPSes: 1-1 on line; 1-2 no contact, last on battery"}},
         {62, {{"1-1"}}, "manager: CriticalUpses",
          {"manager CriticalUpses=1-2: lost_contact_on_battery", "manager ShutdownDecided=false"}},
         // Read again, its lost contact counts from this reading: critical no more.
         {63, {{"1-1"}, {"1-2", line}}, "manager: CriticalUpses; +1-2",
          {"1-2 Flags=[line_mode]", "1-2 LastReading=@63s", "1-2 InContact=false",
           "1-2 InContactSince=@2s", "1-2 OnBattery=true", "1-2 Critical=false",
           "1-2 CriticalBecause=", "manager CriticalUpses="}},
         {64, {{"1-1"}, {"1-2", line}},
          "manager: Summary; 1-2: OnBattery InContact OnBatterySince InContactSince",
          {"1-2 OnBattery=false", "1-2 OnBatterySince=@63s", "1-2 Critical=false",
           "manager CriticalUpses=", "manager Summary=2 UPSes: on line"}},
     }},

    {"on battery too long decides the shutdown; when and why stay as they were decided while the rules that apply grow",
     [] {
         // On battery from 0 s and confirmed at 1 s, the state has lasted 31 s in the step at 31
         // s, past the limit of 30, and the shutdown is decided. `low` is first read in that same
         // step, so BatteryLow is confirmed at 32 s and adds its rule to CriticalUpses, while time
         // and reason stay those of 31 s.
         GuardConfig settings = config();
         settings.shutdownAfter = seconds(30);
         return settings;
     }(),
     {
         {0, {{"1-1", battery}}, "manager: Version Summary Action Poll PollOnBattery Confirm MinSupplies; +1-1", {}},
         {1, {{"1-1", battery}}, "manager: Summary; 1-1: OnBattery InContact OnBatterySince "
                                 "BatteryLowSince FailedSince OverloadedSince BypassSince InContactSince",
          {"1-1 Critical=false"}},
         {31, {{"1-1", low}},
          "manager: Summary ShutdownDecided ShutdownTime ShutdownReason CriticalUpses; "
          "1-1: Readings Flags Status Critical CriticalBecause",
          {"manager ShutdownDecided=true", "manager ShutdownTime=@31s",
           "manager ShutdownReason=1-1: on battery for 31s (limit 30s) (0 of 1 UPS healthy, 1 needed)",
           "manager CriticalUpses=1-1: shutdown_after", "1-1 Critical=true",
           "1-1 CriticalBecause=shutdown_after", "1-1 BatteryLow=false"}},
         {32, {{"1-1", low}}, "manager: CriticalUpses; 1-1: BatteryLow BatteryLowSince CriticalBecause",
          {"manager ShutdownTime=@31s",
           "manager CriticalUpses=1-1: shutdown_on_battery_low, shutdown_after",
           "1-1 CriticalBecause=shutdown_on_battery_low, shutdown_after",
           "1-1 BatteryLowSince=@31s"}},
         {33, {{"1-1", low}}, "", {"manager ShutdownTime=@31s", "manager ShutdownDecided=true"}},
     }},

    {"a network UPS has an object while watched, with its status and states; FSD makes it "
     "critical at once; its server gone keeps the last values",
     [] {
         // The forced shutdown in the answer at 10 s counts from that one reading, while OnBattery
         // and BatteryLow, which came with it, still wait for a second. None comes: the answer is
         // missing at 15 s and 20 s, which confirms the lost contact as from 15 s, and LastReading
         // stays at 10 s.
         GuardConfig settings = config();
         settings.usb = false;
         settings.network = {parseNetworkUps(rack).value};
         return settings;
     }(),
     {
         {0, {}, "manager: Version Summary Action Poll PollOnBattery Confirm MinSupplies; +rack@primary",
          {"rack@primary Name=rack@primary", "rack@primary Status=OL", "rack@primary Flags=[line_mode]",
           "rack@primary Company=", "rack@primary Readings=", "rack@primary LastReading=@0s",
           "rack@primary Malformed=false"},
          "OL"},
         {5, {}, "manager: Summary; rack@primary: InContact OnBatterySince BatteryLowSince "
                 "FailedSince OverloadedSince BypassSince InContactSince",
          {"rack@primary InContact=true", "rack@primary OnBattery=false"}, "OL"},
         {10, {}, "manager: Summary ShutdownDecided ShutdownTime ShutdownReason CriticalUpses; "
                  "rack@primary: Flags Status Critical CriticalBecause",
          {"rack@primary Status=FSD OB LB", "rack@primary Critical=true",
           "rack@primary CriticalBecause=forced_shutdown", "rack@primary Flags=[utility_fail,battery_low,battery_mode]",
           "manager CriticalUpses=rack@primary: forced_shutdown"},
          "FSD OB LB"},
         {15, {}, "", {"rack@primary Status=FSD OB LB", "rack@primary LastReading=@10s"}, std::nullopt},
         {20, {}, "rack@primary: InContact InContactSince",
          {"rack@primary InContact=false", "rack@primary InContactSince=@15s"}, std::nullopt},
     }},

    {"the settings a reader needs, and a dry run",
     [] {
         // Every value set here differs from what the first case expects, such as a confirm of 3
         // for 2 and a poll of 10 s for 5 s, so a property tied to the wrong setting or left at
         // its default shows. No UPS is found, which also checks that an empty list brings no
         // object.
         GuardConfig settings = config(3);
         settings.poll = seconds(10);
         settings.pollOnBattery = seconds(2);
         settings.minSupplies = 2;
         settings.action = Action::command;
         return settings;
     }(),
     {
         {0, {}, "manager: Version Summary DryRun Action Poll PollOnBattery Confirm MinSupplies",
          {"manager DryRun=true", "manager Action=command", "manager Poll=10000000",
           "manager PollOnBattery=2000000", "manager Confirm=3", "manager MinSupplies=2",
           "manager Summary=no UPS found", "manager CriticalUpses="}},
     },
     true},
};

TEST(BusSnapshot, MapsTheDecisionAndTheReadingsToProperties) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BusSettings settings{"0.1.0-test", c.dryRun, c.config};
        const DecisionSettings decisionSettings_ = decisionSettings(c.config);
        // Both this and `before` start empty for each case and are carried through its steps:
        // decide updates `state` in place, and `before` is the snapshot of the previous step.
        GuardState state;
        BusSnapshot before;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("at " + std::to_string(step.second) + "s");
            const Readings readings = readingsOf(step.found);
            const BusClock clock{seconds(step.second), wallAtZero};
            std::vector<Observation> seen = observationsOf(readings);
            std::vector<Observation> network;
            if (!c.config.network.empty()) {
                network.push_back(rackAnswer(step.network));
                // The network answer goes to both sides: into `seen` for the decision, and in
                // `network` to busSnapshot, which builds the object from it.
                seen.push_back(network.back());
            }
            // Has to come before the snapshot, which reads the state that decide leaves for this
            // same clock.now.
            const Decision decision = decide(state, decisionSettings_, seen, clock.now);
            const BusSnapshot after =
                busSnapshot(before, state, readings, decision.summary, settings, clock, network);
            EXPECT_EQ(changesText(busChanges(before, after)), step.changes);
            for (const std::string& expected : step.expect) {
                // The first space and the first '=' split the row, so a value may hold either, as
                // in "Status=FSD OB LB". "1-1 OnBatterySince=@0s" has them at 3 and 18, which
                // gives the object "1-1" and a property name of 14 characters.
                const std::size_t space = expected.find(' ');
                const std::size_t equals = expected.find('=');
                const std::string object = expected.substr(0, space);
                const std::string name = expected.substr(space + 1, equals - space - 1);
                EXPECT_EQ(expected.substr(0, equals + 1) + shown(after, object, name), expected);
            }
            before = after;
        }
    }
}

}  // namespace
