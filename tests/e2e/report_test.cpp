// Whole reports, byte for byte, from emulated UPS devices.

#include <gtest/gtest.h>

#include "emulated_run.h"
#include "typical_answers.h"

namespace {

// Runs upsinfo against scenarios describing an emulated UPS and compares its output, error text
// and exit status with what is expected. The scenario built here gives the typical answers; other
// tests swap one answer through typical::strings or take a shipped scenario. Most expected text is
// pieced together from the blocks in typical_answers.h, so a change of report layout must be made
// there too.
const std::string ups = device("1", 2, "ffff:0000", typical::strings());

TEST(Report, TypicalRunPrintsThreeBlocksAndExitsZero) {
    const EmulatedRun run = runUpsinfo(ups);
    EXPECT_EQ(run.out, typical::report);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // One open, then the three queries in order with their exact setup fields.
    const std::vector<std::string> expectedLog{
        "001/002 open",
        "001/002 control 80 06 030c 0409 102",
        "001/002 control 80 06 030d 0409 102",
        "001/002 control 80 06 0303 0409 102",
    };
    // The third field is 0300 plus the string index: 12 gives 030c, 13 gives 030d and 3 gives
    // 0303. The whole log is compared, so a retry or an extra query fails the test.
    EXPECT_EQ(run.log, expectedLog);
}

TEST(Report, ArgumentsAreIgnored) {
    const EmulatedRun run = runUpsinfo(ups, false, {"--help", "-v", "extra"});
    EXPECT_EQ(run.out, typical::report);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
}

TEST(Report, ShippedScenariosGiveWholeReports) {
    struct Case {
        const char* scenario;
        const char* flagsLine;
    };
    const Case cases[]{
        {"on-line.ups", "                    [Line Mode]"},
        {"on-battery-low.ups", "                    [Utility Fail (Immediate) Battery Low Battery Mode]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const EmulatedRun run = runShippedScenario(c.scenario);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        const std::vector<std::string> out = lines(run.out);
        // Blank lines surround blocks of 6, 7 and 12 lines: 1 + 6 + 1 + 7 + 1 + 12 + 1 = 29, which
        // puts the flags at index 27. ASSERT leaves the test here, as the lookups below would run
        // past a shorter vector.
        ASSERT_EQ(out.size(), 29U) << run.out;
        EXPECT_EQ(out[27], c.flagsLine);
        EXPECT_EQ(out[28], "");
        EXPECT_EQ(run.out.back(), '\n');
    }
}

// Answers decoded from odd but valid descriptors go to the raw line exactly as decoded.
TEST(Report, RawLineShowsTheDecodedText) {
    const std::string scenario = device("1", 2, "ffff:0000",
        typical::strings(12, R"(string 12 "##\u00c9NERGIE\r       UPS-1000VA  V1\rA" )"));
    const EmulatedRun run = runUpsinfo(scenario);
    const std::string expectedI =
        "Get Descriptor Response (length 68):\n"
        "------------------------------------\n"
        "Raw data I        : ##\xc3\x89NERGIE       UPS-1000VA  V1A\n"
        "Company Name      : \xc3\x89NERGIE\n"
        "UPS Model         : UPS-1000VA\n"
        "Version           : V1A\n";
    EXPECT_EQ(run.out, "\n" + expectedI + "\n" + typical::blockF + "\n" + typical::blockQ1 + "\n");
    EXPECT_EQ(run.status, 0);
}

// An answer too short for its layout: the lines of the fields it has, then one fatal line.
TEST(Report, TooShortAnswersEndTheRunAfterTheFieldsPresent) {
    struct Case {
        const char* name;
        int index;
        std::string line;
        std::string out;
        std::string message;
    };
    // The lengths follow the shortened texts: 21 characters give 44, 15 give 32 and 37 give 76.
    // The fragment "UPS-1" shows in the raw line but not as a model, and no closing blank line
    // follows.
    const std::vector<Case> cases{
        {"I of 20 bytes", 12, R"(string 12 "#ACME POWER     UPS-1")",
         "\nGet Descriptor Response (length 44):\n------------------------------------\n"
         "Raw data I        : #ACME POWER     UPS-1\n"
         "Company Name      : ACME POWER\n",
         "Jawaban I terlalu pendek: field \"UPS Model\" tidak ada"},
        {"F of three values", 13, R"(string 13 "#220.0 004 24.0")",
         "\n" + typical::blockI + "\nGet Descriptor Response (length 32):\n"
         "------------------------------------\n"
         "Raw data F        : #220.0 004 24.0\n"
         "Rating Voltage    : 220.0\n"
         "Rating Current    : 004\n"
         "Battery Voltage   : 24.0\n",
         "Jawaban F terlalu pendek: field \"Frequency\" tidak ada"},
        {"Q1 of seven values", 3, R"(string 3 "(228.4 228.4 228.4 015 50.0 27.3 29.0")",
         "\n" + typical::blockI + "\n" + typical::blockF +
         "\nGet Descriptor Response (length 76):\n"
         "------------------------------------\n"
         "Raw data Q1       : (228.4 228.4 228.4 015 50.0 27.3 29.0\n"
         "I/P Voltage       : 228.4\n"
         "I/P Fault Voltage : 228.4\n"
         "O/P Voltage       : 228.4\n"
         "O/P Current       : 015\n"
         "I/P Frequency     : 50.0\n"
         "Battery Voltage   : 27.3\n"
         "Temperature       : 29.0\n",
         "Jawaban Q1 terlalu pendek: field \"UPS Status\" tidak ada"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EmulatedRun run =
            runUpsinfo(device("1", 2, "ffff:0000", typical::strings(c.index, c.line)));
        EXPECT_EQ(run.out, c.out);
        EXPECT_TRUE(isDatedLine(run.err, c.message)) << run.err;
        EXPECT_EQ(run.status, 1);
    }
}

}  // namespace
