#include "guard/watch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

AnswerReading answer(const AnswerLayout& layout, const std::string& text) {
    return {text, cutAnswer(layout, text).value};
}

UpsReading ups(const std::string& port, const std::string& q1) {
    UpsReading reading;
    reading.port = port;
    reading.answers = {answer(answerI, "#ACME POWER     UPS-1000VA V1.00"),
                       answer(answerF, "#230.0 004 24.0 50.0"), answer(answerQ1, q1)};
    return reading;
}

// The decision sees flags and the battery voltage only where the Q1 answer is in its shape: a
// shifted field or an odd status character must not read as "on line, battery fine", and is no
// contact, said why. A failed identity request does not cost the status its contact.
TEST(ObservationsOf, TakesFlagsOnlyFromWellFormedAnswers) {
    Readings readings;
    readings.ups.push_back(ups("1-1", "(000.0 000.0 220.0 016 50.0 21.4 30.1 01000011"));
    readings.ups.push_back(ups("1-2", "(228.4 228.4  228.4 015 50.0 27.3 29.0 00100000"));
    readings.ups.push_back(ups("1-3", "(228.4 228.4 228.4 015 50.0 27.3 29.0 0010000x"));
    UpsReading& down = readings.ups.emplace_back(ups("1-4", "(228.4 228.4 228.4 015 50.0 27.3 29.0 00100000"));
    down.answers[2].reset();
    down.error = "Gagal GET_DESCRIPTOR: libusb: timeout [code -7]";
    UpsReading& noIdentity = readings.ups.emplace_back(ups("1-5", "(000.0 000.0 220.0 016 50.0 25.6 29.2 01000001"));
    noIdentity.answers[0].reset();
    noIdentity.error = "Gagal GET_DESCRIPTOR: libusb: pipe error [code -9]";

    const std::vector<Observation> seen = observationsOf(readings);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].port, "1-1");
    ASSERT_TRUE(seen[0].usable());
    // Entry 0 is utility fail (the last character), 1 battery low, 6 battery mode.
    EXPECT_TRUE((*seen[0].flags)[0] && (*seen[0].flags)[1] && (*seen[0].flags)[6]);
    EXPECT_FALSE((*seen[0].flags)[5]);
    EXPECT_EQ(seen[0].batteryVoltage, 21.4);
    EXPECT_EQ(seen[0].status, "01000011");
    EXPECT_EQ(seen[0].problem, "");

    EXPECT_FALSE(seen[1].usable()) << "a double space shifts every later field";
    EXPECT_FALSE(seen[1].batteryVoltage.has_value());
    EXPECT_EQ(seen[1].problem, "its status answer is not understood: "
                               "\"(228.4 228.4  228.4 015 50.0 27.3 29.0 00100000\"");

    EXPECT_FALSE(seen[2].usable()) << "only 0 and 1 make flags";
    EXPECT_EQ(seen[2].status, "0010000x");
    EXPECT_EQ(seen[2].problem, "its status answer is not understood: "
                               "\"(228.4 228.4 228.4 015 50.0 27.3 29.0 0010000x\"");

    EXPECT_FALSE(seen[3].usable());
    EXPECT_EQ(seen[3].problem, "Gagal GET_DESCRIPTOR: libusb: timeout [code -7]");

    EXPECT_TRUE(seen[4].usable());
    EXPECT_EQ(seen[4].problem, "Gagal GET_DESCRIPTOR: libusb: pipe error [code -9]");
}

TEST(ObservationsOf, AFailedScanSeesNothing) {
    Readings failed;
    failed.scanError = "Gagal membuka USB context: libusb: unknown error [code -99]";
    EXPECT_TRUE(observationsOf(failed).empty());
}

// Hooks get the readings by name, the rating's with a prefix so that its battery voltage does not
// stand in for the one measured now; the shutdown carries the decision's reason.
TEST(EventInfoOf, NamesTheReadingsAndTellsWhy) {
    Readings readings;
    readings.ups.push_back(ups("1-1", "(000.0 000.0 220.0 016 50.0 21.4 30.1 01000011"));
    const EventInfo low = eventInfoOf({EventKind::lowbattery, "1-1", "Battery Low, on battery"},
                                      readings, true);
    const std::map<std::string, std::string> values(low.readings.begin(), low.readings.end());
    EXPECT_EQ(values.at("INPUT_VOLTAGE"), "000.0");
    EXPECT_EQ(values.at("BATTERY_VOLTAGE"), "21.4");
    EXPECT_EQ(values.at("RATING_BATTERY_VOLTAGE"), "24.0");
    EXPECT_EQ(values.count("COMPANY"), 0u) << "a name is no reading";
    const std::map<std::string, std::string> texts(low.texts.begin(), low.texts.end());
    EXPECT_EQ(texts, (std::map<std::string, std::string>{
                         {"COMPANY", "ACME POWER"}, {"MODEL", "UPS-1000VA"}, {"VERSION", "V1.00"}}));
    EXPECT_EQ(low.status, "01000011");
    EXPECT_TRUE(low.dryRun);
    EXPECT_EQ(low.message, "UPS 1-1 reports its battery low (Battery Low, on battery)");

    const EventInfo shutdown = eventInfoOf(
        {EventKind::shutdown, "", "1-1: battery low on battery (0 of 1 UPS healthy, 1 needed)"},
        readings, false);
    EXPECT_EQ(shutdown.port, "");
    EXPECT_TRUE(shutdown.readings.empty());
    EXPECT_EQ(shutdown.message, "The machine is shutting down to protect it: 1-1: battery low on "
                                "battery (0 of 1 UPS healthy, 1 needed)");

    const EventInfo gone = eventInfoOf({EventKind::lostcontact, "1-9", ""}, readings, false);
    EXPECT_TRUE(gone.readings.empty());
    EXPECT_EQ(gone.message, "Lost contact with UPS 1-9: no usable reading");
}

}  // namespace
