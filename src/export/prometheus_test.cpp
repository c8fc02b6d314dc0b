/*
 * Checks the exporter on hand-built readings, with no USB device involved. The helper answer cuts
 * raw answer text by its layout, as a real pass would, and rack combines such answers into two
 * awkward UPSes whose complete output is compared. Further tests cover an empty bus, a failed
 * scan, the escaping of labels and the form of numbers, the last by planting each text in the
 * temperature field of a Q1 answer.
 */
#include "export/prometheus.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Takes only the values from cutAnswer and drops its error, so that a test can use an answer too
// short for its layout.
AnswerReading answer(const AnswerLayout& layout, const std::string& text) {
    return {text, cutAnswer(layout, text).value};
}

// Two UPSes: the first read whole but with odd values, the second down after its F answer.
Readings rack() {
    Readings readings;
    // Set by hand; nothing derives it from the size of `ups`.
    readings.devices = 2;
    UpsReading& odd = readings.ups.emplace_back();
    odd.port = "1-1.2";
    odd.answers = {answer(answerI, "#Say \"hi\" \\ o\nk  MODEL"),  // too short for a model
                   answer(answerF, "#230.0 --- 24.0 N/A"),        // current, frequency no numbers
                   answer(answerQ1, "(1 2 3 4 5 6 N/A 0000001")};  // 7-character status
    // This may reallocate the vector and leave `odd` dangling, so the first UPS has to be complete
    // by now.
    UpsReading& down = readings.ups.emplace_back();
    down.port = "1-3";
    down.error = "Gagal GET_DESCRIPTOR: libusb: timeout [code -7]";
    down.answers[0] = answer(answerI, "#ACME POWER     UPS-1000VA V1.00");
    down.answers[1] = answer(answerF, "#220.0 004 24.0 50.0");
    return readings;
}

// Compares the whole text, so the order of families, the line ends and what is absent all count.
// "---" and "N/A" give the first UPS no current or frequency sample, while "004" gives the second
// one 4. No UPS has a temperature, and the 7-character status yields no flags, so those families
// are missing together with their headers. The second UPS has no Q1 answer and therefore no Q1
// line under upsinfo_answer_malformed.
TEST(FormatPrometheus, GroupsEachFamilyAndLeavesOutWhatIsNotANumber) {
    EXPECT_EQ(formatPrometheus(rack()),
              R"(# HELP upsinfo_scan_error 1 when the USB devices could not be looked through at all, else 0.
# TYPE upsinfo_scan_error gauge
upsinfo_scan_error 0
# HELP upsinfo_devices USB devices with the UPS's ID ffff:0000 that were found.
# TYPE upsinfo_devices gauge
upsinfo_devices 2
# HELP upsinfo_up 1 when the UPS's three answers were read and decoded, else 0.
# TYPE upsinfo_up gauge
upsinfo_up{port="1-1.2"} 1
upsinfo_up{port="1-3"} 0
# HELP upsinfo_info The UPS's company, model and version (I answer); always 1.
# TYPE upsinfo_info gauge
upsinfo_info{port="1-1.2",company="Say \"hi\" \\ o\nk",model="",version=""} 1
upsinfo_info{port="1-3",company="ACME POWER",model="UPS-1000VA",version="V1.00"} 1
# HELP upsinfo_answer_malformed 1 when the UPS's F or Q1 answer does not split into its fields, so that no value is taken from it, else 0.
# TYPE upsinfo_answer_malformed gauge
upsinfo_answer_malformed{port="1-1.2",answer="F"} 0
upsinfo_answer_malformed{port="1-1.2",answer="Q1"} 0
upsinfo_answer_malformed{port="1-3",answer="F"} 0
# HELP upsinfo_rating_voltage_volts Rated voltage of the UPS (F answer).
# TYPE upsinfo_rating_voltage_volts gauge
upsinfo_rating_voltage_volts{port="1-1.2"} 230
upsinfo_rating_voltage_volts{port="1-3"} 220
# HELP upsinfo_rating_current_amperes Rated current of the UPS (F answer).
# TYPE upsinfo_rating_current_amperes gauge
upsinfo_rating_current_amperes{port="1-3"} 4
# HELP upsinfo_rating_battery_voltage_volts Rated battery voltage of the UPS (F answer).
# TYPE upsinfo_rating_battery_voltage_volts gauge
upsinfo_rating_battery_voltage_volts{port="1-1.2"} 24
upsinfo_rating_battery_voltage_volts{port="1-3"} 24
# HELP upsinfo_rating_frequency_hertz Rated frequency of the UPS (F answer).
# TYPE upsinfo_rating_frequency_hertz gauge
upsinfo_rating_frequency_hertz{port="1-3"} 50
# HELP upsinfo_input_voltage_volts Input (mains) voltage (Q1 answer).
# TYPE upsinfo_input_voltage_volts gauge
upsinfo_input_voltage_volts{port="1-1.2"} 1
# HELP upsinfo_input_fault_voltage_volts Input fault voltage (Q1 answer).
# TYPE upsinfo_input_fault_voltage_volts gauge
upsinfo_input_fault_voltage_volts{port="1-1.2"} 2
# HELP upsinfo_output_voltage_volts Output voltage (Q1 answer).
# TYPE upsinfo_output_voltage_volts gauge
upsinfo_output_voltage_volts{port="1-1.2"} 3
# HELP upsinfo_output_current Output current as the UPS reports it, usually the load in percent (Q1 answer).
# TYPE upsinfo_output_current gauge
upsinfo_output_current{port="1-1.2"} 4
# HELP upsinfo_input_frequency_hertz Input frequency (Q1 answer).
# TYPE upsinfo_input_frequency_hertz gauge
upsinfo_input_frequency_hertz{port="1-1.2"} 5
# HELP upsinfo_battery_voltage_volts Battery voltage (Q1 answer).
# TYPE upsinfo_battery_voltage_volts gauge
upsinfo_battery_voltage_volts{port="1-1.2"} 6
)");
}

// The per-UPS families have no samples here and vanish with their headers; the two scan metrics do
// not depend on any UPS.
TEST(FormatPrometheus, NoDeviceLeavesOnlyTheCount) {
    EXPECT_EQ(formatPrometheus(Readings{}),
              "# HELP upsinfo_scan_error 1 when the USB devices could not be looked through at all, else 0.\n"
              "# TYPE upsinfo_scan_error gauge\n"
              "upsinfo_scan_error 0\n"
              "# HELP upsinfo_devices USB devices with the UPS's ID ffff:0000 that were found.\n"
              "# TYPE upsinfo_devices gauge\n"
              "upsinfo_devices 0\n");
}

// When the scan itself fails nobody knows how many UPSes there are: no count, not 0.
TEST(FormatPrometheus, AFailedScanIsNotAnEmptyBus) {
    Readings failed;
    // Only the presence of the message matters: it turns the metric to 1, and its text does not
    // reach the output.
    failed.scanError = "Gagal membuka USB context: libusb: unknown error [code -99]";
    EXPECT_EQ(formatPrometheus(failed),
              "# HELP upsinfo_scan_error 1 when the USB devices could not be looked through at all, else 0.\n"
              "# TYPE upsinfo_scan_error gauge\n"
              "upsinfo_scan_error 1\n");
}

TEST(LabelValue, EscapesWhatTheFormatRequires) {
    EXPECT_EQ(labelValue(""), R"("")");
    // Tab and carriage return stay as they are; only backslash, double quote and line feed are
    // escaped.
    EXPECT_EQ(labelValue("a\\b\"c\nd\te\r"), "\"a\\\\b\\\"c\\nd\te\r\"");
    // The lengths are given because the text starts with a NUL byte, at which a plain C string
    // would end: three bytes in, five out with the quotes.
    EXPECT_EQ(labelValue(std::string("\0\xc3\xa9", 3)), std::string("\"\0\xc3\xa9\"", 5));
    // Not UTF-8, which node_exporter would reject the whole file for: each broken part replaced.
    EXPECT_EQ(labelValue("X\xc3\"\xa9"), "\"X\xef\xbf\xbd\\\"\xef\xbf\xbd\"");
}

}  // namespace

namespace {

// Readings as the UPS sends them, written back as the shortest number that means the same.
TEST(FormatPrometheus, WritesEachNumberInItsShortestForm) {
    // The last two cannot be written plainly with 17 digits: the first has 18 and is rounded to
    // the 17 that read back to the same double, the second has 50 but needs only one before its
    // exponent.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"228.4", "228.4"}, {"015", "15"},     {"000.0", "0"},        {"230.0", "230"},
        {"-5.50", "-5.5"},  {".05", "0.05"},   {"+12", "12"},         {"0.1", "0.1"},
        {"123456789012345678", "1.2345678901234568e+17"},
        {"1" + std::string(49, '0'), "1e+49"},
    };
    for (const auto& [text, expected] : cases) {
        // Names the case in a failure message, since all cases share the same assertions.
        SCOPED_TRACE(text);
        Readings readings;
        UpsReading& ups = readings.ups.emplace_back();
        ups.port = "1-1";
        // Slot 2 is the Q1 answer, and its seventh field is the temperature. The other fields only
        // need to be there so that the answer splits.
        ups.answers[2] = answer(answerQ1, "(1 2 3 4 5 6 " + text + " 00000000");
        const std::string metrics = formatPrometheus(readings);
        const std::string sample = "upsinfo_temperature_celsius{port=\"1-1\"} ";
        const std::size_t at = metrics.find(sample);
        // Has to end the test here: the position is used in the arithmetic below, which makes no
        // sense for npos.
        ASSERT_NE(at, std::string::npos) << metrics;
        // The value runs from the end of `sample` to the line feed, hence the line feed's position
        // less `at` and the length of `sample`.
        EXPECT_EQ(metrics.substr(at + sample.size(), metrics.find('\n', at) - at - sample.size()),
                  expected);
    }
}

}  // namespace
