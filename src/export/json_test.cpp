/*
 * Feeds formatJson with readings built by hand, so no USB device is involved. The first test
 * compares the parsed output with an expected document, then searches the raw text for what
 * parsing hides: key order, escapes and the final line feed. The second pins the difference
 * between no UPS found and a scan that failed.
 */
#include "export/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// Pairs the raw text with what cutAnswer makes of it, so the expected numbers depend on the
// cutting rules as well as on the JSON code.
AnswerReading answer(const AnswerLayout& layout, const std::string& text) {
    return {text, cutAnswer(layout, text).value};
}

TEST(FormatJson, OneObjectPerUpsWithNullsForWhatIsNotThere) {
    Readings readings;
    readings.devices = 2;
    UpsReading& good = readings.ups.emplace_back();
    good.port = "1-1";
    // The length 9 keeps the bytes after the embedded NUL; without it the string would end there.
    good.answers = {answer(answerI, std::string("#A\"\\\n\x01\0\xc3\xa9", 9)),  // too short
                    answer(answerF, "#230.0 --- 24.0 50"),
                    answer(answerQ1, "(228.4 0 -1.5 015 .5 27.3 29.0 10000001")};
    UpsReading& down = readings.ups.emplace_back();
    down.port = "1-2";
    down.error = "Gagal parse string DESCRIPTOR: UPS No Ack";
    // The other answers stay unset, which must give null fields, null "malformed" entries and null
    // raw texts, while the identity already read is still shown.
    down.answers[0] = answer(answerI, "#ACME POWER     UPS-1000VA V1.00");

    const std::string text = formatJson(readings);
    // "---" becomes null without making F malformed, "015" becomes 15 and ".5" becomes 0.5. In
    // 10000001 the leftmost digit is the first flag, utility_fail, and the rightmost is
    // battery_test_running.
    const Json expected = Json::parse(R"([
  {"port": "1-1", "up": true,
   "identity": {"company": null, "model": null, "version": null},
   "rating": {"voltage": 230.0, "current": null, "battery_voltage": 24.0, "frequency": 50.0},
   "status": {"input_voltage": 228.4, "input_fault_voltage": 0.0, "output_voltage": -1.5,
              "output_current": 15.0, "input_frequency": 0.5, "battery_voltage": 27.3,
              "temperature": 29.0,
              "flags": {"utility_fail": true, "battery_low": false, "bypass_active": false,
                        "ups_failed": false, "ups_overloaded": false, "line_mode": false,
                        "battery_mode": false, "battery_test_running": true}},
   "malformed": {"F": false, "Q1": false},
   "raw": {"I": "#A\"\\\n\u0001\u0000é", "F": "#230.0 --- 24.0 50",
           "Q1": "(228.4 0 -1.5 015 .5 27.3 29.0 10000001"}},
  {"port": "1-2", "up": false, "error": "Gagal parse string DESCRIPTOR: UPS No Ack",
   "identity": {"company": "ACME POWER", "model": "UPS-1000VA", "version": "V1.00"},
   "rating": {"voltage": null, "current": null, "battery_voltage": null, "frequency": null},
   "status": {"input_voltage": null, "input_fault_voltage": null, "output_voltage": null,
              "output_current": null, "input_frequency": null, "battery_voltage": null,
              "temperature": null, "flags": null},
   "malformed": {"F": null, "Q1": null},
   "raw": {"I": "#ACME POWER     UPS-1000VA V1.00", "F": null, "Q1": null}}
])");
    // This comparison cannot see key order, since nlohmann::json sorts its keys; hence the
    // searches below.
    EXPECT_EQ(Json::parse(text), expected) << text;
    // Keys in the documented order, control characters escaped, one line feed at the end.
    EXPECT_LT(text.find("\"port\""), text.find("\"identity\""));
    EXPECT_LT(text.find("\"identity\""), text.find("\"raw\""));
    EXPECT_NE(text.find(R"("I": "#A\"\\\n\u0001\u0000é")"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST(FormatJson, NoDeviceIsAnEmptyListAndAFailedScanIsNull) {
    EXPECT_EQ(formatJson(Readings{}), "[]\n");
    Readings failed;
    failed.scanError = "Gagal membuka USB context: libusb: unknown error [code -99]";
    EXPECT_EQ(formatJson(failed), "null\n");
}

}  // namespace
