/*
 * Turns a guard's snapshot into the named variables of one UPS. findUps picks the UPS, and its
 * null result can go straight to freshness and upsStatus, while upsVariables needs a UPS that was
 * found. upsStatus builds the status words, which the caller passes on to upsVariables together
 * with the server's own facts. A value that is absent or empty leaves its variable out; nothing is
 * filled in for it.
 */
#include "serve/variables.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace {

// The answers' number fields and the variables they become.
struct FieldName {
    std::string_view key;
    std::string_view variable;
};

constexpr std::array ratingNames{
    FieldName{"voltage", "input.voltage.nominal"},
    FieldName{"current", "input.current.nominal"},
    FieldName{"battery_voltage", "battery.voltage.nominal"},
    FieldName{"frequency", "input.frequency.nominal"},
};

// The current field is named by the setting (see CurrentAs), not by this table.
constexpr std::string_view currentKey = "output_current";

// battery_voltage is a key here and in ratingNames: there it is looked up in the rating map and
// gives the nominal value, here in the readings and gives the measured one. The tables must
// therefore stay apart.
constexpr std::array readingNames{
    FieldName{"input_voltage", "input.voltage"},
    FieldName{"input_fault_voltage", "input.voltage.fault"},
    FieldName{"output_voltage", "output.voltage"},
    FieldName{"input_frequency", "input.frequency"},
    FieldName{"battery_voltage", "battery.voltage"},
    FieldName{"temperature", "ups.temperature"},
};

// A status word and the confirmed state (or flag) that sets it, in the order they are written.
struct StatusWord {
    std::string_view word;
    bool (*holds)(const UpsSnapshot&);
};

// A since of 0 means the state has not been confirmed yet, and its value then counts for nothing:
// {true, 0} gives false.
bool confirmed(const ConfirmedState& state) {
    return state.since != 0 && state.value;
}

// The order of the rows is the order of the words in ups.status. OB and OL are not among them
// because upsStatus always writes one of the two first.
constexpr std::array statusWords{
    StatusWord{"LB", [](const UpsSnapshot& u) { return confirmed(u.batteryLow); }},
    StatusWord{"OVER", [](const UpsSnapshot& u) { return confirmed(u.overloaded); }},
    StatusWord{"BYPASS", [](const UpsSnapshot& u) { return confirmed(u.bypass); }},
    // A test is not a state the guard confirms: the last reading's flag says it.
    StatusWord{"TEST",
               [](const UpsSnapshot& u) {
                   // A flag that was not reported counts as no test running; find also leaves the
                   // const map as it is.
                   const auto flag = u.flags.find("battery_test_running");
                   return flag != u.flags.end() && flag->second;
               }},
    StatusWord{"ALARM", [](const UpsSnapshot& u) { return confirmed(u.failed); }},
};

struct Description {
    std::string_view name;
    std::string_view text;
};

constexpr std::array descriptions{
    Description{"battery.voltage", "Battery voltage (V)"},
    Description{"battery.voltage.nominal", "Nominal battery voltage (V)"},
    Description{"device.mfr", "Device manufacturer"},
    Description{"device.model", "Device model"},
    Description{"device.type", "Device type"},
    Description{"driver.name", "Program that reads the device"},
    Description{"driver.parameter.pollinterval", "Interval between readings (s)"},
    Description{"driver.parameter.port", "USB port of the device"},
    Description{"driver.version", "Version of the program that reads the device"},
    Description{"input.current.nominal", "Nominal current (A)"},
    Description{"input.frequency", "Input line frequency (Hz)"},
    Description{"input.frequency.nominal", "Nominal input line frequency (Hz)"},
    Description{"input.voltage", "Input voltage (V)"},
    Description{"input.voltage.fault", "Input voltage at the last fault (V)"},
    Description{"input.voltage.nominal", "Nominal input voltage (V)"},
    Description{"output.current", "Output current (A)"},
    Description{"output.voltage", "Output voltage (V)"},
    Description{"server.info", "Server information"},
    Description{"server.version", "Server version"},
    Description{"ups.alarm", "UPS alarms"},
    Description{"ups.firmware", "UPS firmware"},
    Description{"ups.load", "Load on the UPS (percent of full)"},
    Description{"ups.mfr", "UPS manufacturer"},
    Description{"ups.model", "UPS model"},
    Description{"ups.status", "UPS status"},
    Description{"ups.temperature", "UPS temperature (degrees C)"},
};

// A missing key, a NaN or an infinity adds no variable, so a client never sees a made-up zero in
// its place.
void addNumber(std::vector<Variable>& out, std::string_view name,
               const std::map<std::string, double>& values, std::string_view key) {
    const auto found = values.find(std::string(key));
    if (found != values.end() && std::isfinite(found->second)) {
        out.push_back(Variable{std::string(name), decimalText(found->second), true});
    }
}

void addText(std::vector<Variable>& out, std::string_view name, const std::string& value) {
    if (!value.empty()) {
        out.push_back(Variable{std::string(name), value, false});
    }
}

}  // namespace

// The pointer leads into guard.upses, so it holds only while that snapshot lives and its list is
// unchanged.
const UpsSnapshot* findUps(const GuardSnapshot& guard, const std::string& name) {
    for (const UpsSnapshot& ups : guard.upses) {
        if (ups.name == name) {
            return &ups;
        }
    }
    return nullptr;
}

Freshness freshness(const GuardSnapshot& guard, const UpsSnapshot* ups, unsigned maxAgePolls,
                    std::uint64_t now) {
    // Tested first, because the code below reads through ups.
    if (!guard.running || ups == nullptr) {
        return Freshness::noDriver;
    }
    // The guard polls at least this often; on battery it polls faster, so the limit holds then too.
    const std::uint64_t poll = std::max(guard.poll, guard.pollOnBattery);
    // With polls of 5 s and 1 s on battery and maxAgePolls 3, the limit is 3 times the slower one,
    // 15 s. A reading exactly 15 s old is still fresh; one microsecond more makes it stale.
    const std::uint64_t maxAge = poll * maxAgePolls;
    // The times are unsigned, so now is compared before the subtraction: with a reading later than
    // now, after the clock went back, the difference would wrap to a huge age. Such a reading
    // counts as fresh.
    if (ups->lastReading == 0 || ups->onBattery.since == 0 ||
        (now > ups->lastReading && now - ups->lastReading > maxAge)) {
        return Freshness::stale;
    }
    return Freshness::fresh;
}

std::optional<std::string> upsStatus(const UpsSnapshot* ups, bool fsd) {
    std::string words = fsd ? "FSD" : "";
    // Without a confirmed power state neither OL nor OB would be true, so the other words are held
    // back too, even if their own states are confirmed.
    if (ups == nullptr || ups->onBattery.since == 0) {
        return fsd ? std::optional<std::string>(words) : std::nullopt;
    }
    // The space is added only after FSD, so the text never starts with one: "OL", or "FSD OB".
    words += std::string(words.empty() ? "" : " ") + (ups->onBattery.value ? "OB" : "OL");
    for (const StatusWord& status : statusWords) {
        if (status.holds(*ups)) {
            words.append(" ").append(status.word);
        }
    }
    return words;
}

std::vector<Variable> upsVariables(const UpsSnapshot& ups, const GuardSnapshot& guard,
                                   const std::optional<std::string>& status,
                                   const VariableFacts& facts) {
    std::vector<Variable> out;
    if (status) {
        out.push_back(Variable{"ups.status", *status, false});
    }
    // Rests on the same state as the word ALARM, so the two agree when status comes from upsStatus
    // for the same snapshot.
    if (confirmed(ups.failed)) {
        out.push_back(Variable{"ups.alarm", "UPS failed", false});
    }
    addText(out, "ups.mfr", ups.company);
    addText(out, "device.mfr", ups.company);
    addText(out, "ups.model", ups.model);
    addText(out, "device.model", ups.model);
    addText(out, "ups.firmware", ups.version);
    out.push_back(Variable{"device.type", "ups", false});
    for (const FieldName& field : ratingNames) {
        addNumber(out, field.variable, ups.rating, field.key);
    }
    for (const FieldName& field : readingNames) {
        addNumber(out, field.variable, ups.readings, field.key);
    }
    // The one reading is published under one of two names, never both, as the setting says.
    addNumber(out, facts.currentAs == CurrentAs::load ? "ups.load" : "output.current", ups.readings,
              currentKey);
    addText(out, "driver.name", "upsinfo-guard");
    addText(out, "driver.version", guard.version);
    addText(out, "driver.parameter.port", ups.name);
    // The guard's poll is in microseconds and the variable in seconds: 5,000,000 gives "5". A poll
    // of 0 is left out.
    if (guard.poll > 0) {
        out.push_back(Variable{"driver.parameter.pollinterval",
                               decimalText(static_cast<double>(guard.poll) / 1e6), true});
    }
    addText(out, "server.info", "upsinfo-serve " + facts.serverVersion);
    addText(out, "server.version", facts.serverVersion);
    // Sorting at the end leaves the order of the steps above free. No name is added twice, so the
    // result has just one possible order.
    std::sort(out.begin(), out.end(),
              [](const Variable& a, const Variable& b) { return a.name < b.name; });
    return out;
}

std::string_view variableDescription(std::string_view name) {
    for (const Description& d : descriptions) {
        if (d.name == name) {
            return d.text;
        }
    }
    return "Unavailable";
}

std::string decimalText(double value) {
    std::array<char, 64> buffer{};
    // Without a precision to_chars writes the fewest digits that read back as the same double, and
    // the fixed format keeps exponents out: 1e21 comes out as 22 digits.
    const auto [end, ec] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (ec != std::errc{}) {
        return "0";
    }
    std::string text(buffer.data(), end);
    // Negative zero is written as "-0"; clients get a plain "0".
    return text == "-0" ? "0" : text;
}
