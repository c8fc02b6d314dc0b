/*
 * Checks how UPS answers are cut into fields, printed as report lines, and read as status flags
 * and decimal numbers. Three of the tests are tables: a row holds an input and its exact expected
 * result, a loop runs the rows in turn, and SCOPED_TRACE puts the row's name or input into a
 * failure message. The largest table goes through reportAnswer and so covers cutting, labels and
 * flags lines together, while the last two tests call the functions that return plain values.
 * Texts are compared byte for byte, so a change of label, padding or error wording needs a change
 * here too.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// One row for reportAnswer. `lines` counts for short answers too, because the function hands back
// the lines it could make along with its error.
struct Case {
    const char* name;
    // Must point at a layout: the loop dereferences it without a check.
    const AnswerLayout* layout;
    std::string text;
    Lines lines;
    std::string error;  // empty: the answer is complete
};

// Twenty spaces stand for the 19-character label and the space after it, so the flags line up
// under the status value. The parentheses matter: with braces the string would hold two characters
// instead.
const std::string flagsPrefix(20, ' ');

TEST(ReportAnswer, CutsAnswersIntoFieldLines) {
    // Columns: after the marker the company takes 15 bytes, the model 11, the version the rest.
    // With 26 bytes the version is present but empty; with 25 the model has only 10 and counts as
    // missing. Split: two spaces in a row enclose an empty piece, so in "220.0  004 24.0 50.0
    // extra" the current is empty, 004 moves to the battery voltage, and the fifth and sixth
    // pieces are ignored. In Q1, "00001001" has a "1" in bytes 7 and 4, which are table entries 0
    // and 3.
    const std::vector<Case> cases{
        {"I answer", &answerI, "#ACME POWER     UPS-1000VA  V1.00",
         {"Company Name      : ACME POWER", "UPS Model         : UPS-1000VA",
          "Version           : V1.00"},
         ""},
        {"I answer after ##", &answerI, "##ABCDEFGHIJKLMNOPQRSTUVWXYZ0123",
         {"Company Name      : ABCDEFGHIJKLMNO", "UPS Model         : PQRSTUVWXYZ",
          "Version           : 0123"},
         ""},
        {"I answer with a blank column", &answerI, "#               MODEL-X    2.1 ",
         {"Company Name      : ", "UPS Model         : MODEL-X", "Version           : 2.1"}, ""},
        {"I answer of exactly 26 bytes", &answerI, "#ACME           MODEL-1000 ",
         {"Company Name      : ACME", "UPS Model         : MODEL-1000", "Version           : "},
         ""},
        {"I answer keeps tabs, trims only spaces", &answerI, "#\tACME          MODEL      \t\t ",
         {"Company Name      : \tACME", "UPS Model         : MODEL", "Version           : \t\t"},
         ""},
        // Columns count bytes: the two-byte e-acute moves the cut by one character.
        {"I answer cut by bytes", &answerI, "#Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale XYZ  ",
         {"Company Name      : Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3", "UPS Model         : \xa9rale XYZ",
          "Version           : "},
         ""},
        {"F answer", &answerF, "#220.0 004 24.0 50.0",
         {"Rating Voltage    : 220.0", "Rating Current    : 004", "Battery Voltage   : 24.0",
          "Frequency         : 50.0"},
         ""},
        {"F answer with a double space and extras", &answerF, "#220.0  004 24.0 50.0 extra",
         {"Rating Voltage    : 220.0", "Rating Current    : ", "Battery Voltage   : 004",
          "Frequency         : 24.0"},
         ""},
        {"F answer without marker", &answerF, "120.0 010 12.0 60.0 ",
         {"Rating Voltage    : 120.0", "Rating Current    : 010", "Battery Voltage   : 12.0",
          "Frequency         : 60.0"},
         ""},
        {"Q1 on line power", &answerQ1, "(228.4 228.4 228.4 015 50.0 27.3 29.0 00001001",
         {"I/P Voltage       : 228.4", "I/P Fault Voltage : 228.4", "O/P Voltage       : 228.4",
          "O/P Current       : 015", "I/P Frequency     : 50.0", "Battery Voltage   : 27.3",
          "Temperature       : 29.0", "UPS Status        : 00001001",
          flagsPrefix + "[Utility Fail (Immediate) UPS Failed]"},
         ""},
        {"Q1 whose flags line joins names with single spaces", &answerQ1, "(1 2 3 4 5 6 7 11000000",
         {"I/P Voltage       : 1", "I/P Fault Voltage : 2", "O/P Voltage       : 3",
          "O/P Current       : 4", "I/P Frequency     : 5", "Battery Voltage   : 6",
          "Temperature       : 7", "UPS Status        : 11000000",
          flagsPrefix + "[Battery Mode Battery Test Running]"},
         ""},
        {"Q1 ending in a space after seven values", &answerQ1, "(1 2 3 4 5 6 7 ",
         {"I/P Voltage       : 1", "I/P Fault Voltage : 2", "O/P Voltage       : 3",
          "O/P Current       : 4", "I/P Frequency     : 5", "Battery Voltage   : 6",
          "Temperature       : 7", "UPS Status        : ", flagsPrefix + "[invalid bit format]"},
         ""},
        {"Q1 with trailing pieces", &answerQ1, "((1 2 3 4 5 6 7 00000000 9 10",
         {"I/P Voltage       : 1", "I/P Fault Voltage : 2", "O/P Voltage       : 3",
          "O/P Current       : 4", "I/P Frequency     : 5", "Battery Voltage   : 6",
          "Temperature       : 7", "UPS Status        : 00000000", flagsPrefix + "[]"},
         ""},

        // Too short: the lines of the fields present, then the first missing field.
        {"I answer under 15 bytes", &answerI, "#ACME", {},
         "Jawaban I terlalu pendek: field \"Company Name\" tidak ada"},
        {"I answer of 25 bytes", &answerI, "#ACME           MODEL-1000",
         {"Company Name      : ACME"}, "Jawaban I terlalu pendek: field \"UPS Model\" tidak ada"},
        {"I answer of only markers", &answerI, "###", {},
         "Jawaban I terlalu pendek: field \"Company Name\" tidak ada"},
        {"F answer of three pieces", &answerF, "#220.0 004 24.0",
         {"Rating Voltage    : 220.0", "Rating Current    : 004", "Battery Voltage   : 24.0"},
         "Jawaban F terlalu pendek: field \"Frequency\" tidak ada"},
        {"empty F answer", &answerF, "", {"Rating Voltage    : "},
         "Jawaban F terlalu pendek: field \"Rating Current\" tidak ada"},
        {"Q1 answer of seven pieces", &answerQ1, "(1 2 3 4 5 6 7",
         {"I/P Voltage       : 1", "I/P Fault Voltage : 2", "O/P Voltage       : 3",
          "O/P Current       : 4", "I/P Frequency     : 5", "Battery Voltage   : 6",
          "Temperature       : 7"},
         "Jawaban Q1 terlalu pendek: field \"UPS Status\" tidak ada"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [lines, err] = reportAnswer(*c.layout, c.text);
        // Compared before the error is looked at, so partial output is checked for short answers
        // as well.
        EXPECT_EQ(lines, c.lines);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, which is when `err`
            // holds an error to read.
            EXPECT_FALSE(err.has_value()) << err->text;
        } else {
            // ASSERT leaves the test here if there is no error, since the next line would
            // dereference an empty optional.
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(err->text, c.error);
        }
    }
}

// The field is read from its last byte to its first. In "2a1 0001" byte 7 gives entry 0 and byte 2
// gives entry 5; the other characters are not "1" and count as unset. A length of 7, 9 or 0 gives
// the single name for a bad format, which differs from the empty list for eight zeros.
TEST(DecodeStatusFlags, NamesTheSetFlagsInTableOrder) {
    const std::vector<std::pair<std::string, Lines>> cases{
        {"00000001", {"Utility Fail (Immediate)"}},
        {"10000000", {"Battery Test Running"}},
        {"11000000", {"Battery Mode", "Battery Test Running"}},
        {"00000000", {}},
        {"11111111",
         {"Utility Fail (Immediate)", "Battery Low", "Bypass Active", "UPS Failed",
          "UPS Overloaded", "Line Mode", "Battery Mode", "Battery Test Running"}},
        {"0000000x", {}},
        {"2a1 0001", {"Utility Fail (Immediate)", "Line Mode"}},
        {"0000000", {"invalid bit format"}},
        {"000000000", {"invalid bit format"}},
        {"", {"invalid bit format"}},
    };
    for (const auto& [bits, flags] : cases) {
        SCOPED_TRACE(bits);
        EXPECT_EQ(decodeStatusFlags(bits), flags);
    }
}

}  // namespace

namespace {

TEST(DecimalValue, TakesPlainDecimalNumbersOnly) {
    // Leading zeros, a sign and a point at either end are accepted, but at least one digit is
    // needed. The last row passes its length so that the zero byte is part of the text: a
    // conversion that stopped at that byte would accept it as 1.
    const std::vector<std::pair<std::string, std::optional<double>>> cases{
        {"228.4", 228.4},
        {"015", 15},
        {"000.0", 0},
        {"-5.5", -5.5},
        {"+12", 12},
        {".5", 0.5},
        {"7.", 7},
        {"", std::nullopt},
        {"---", std::nullopt},
        {"-", std::nullopt},
        {".", std::nullopt},
        {"N/A", std::nullopt},
        {"1e3", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"0x1F", std::nullopt},
        {"1.2.3", std::nullopt},
        {"+-1", std::nullopt},
        {"12\t", std::nullopt},
        {"2,5", std::nullopt},
        {std::string("1\0", 2), std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        // Comparing optionals keeps a reading of zero ("000.0") apart from no number at all ("").
        EXPECT_EQ(decimalValue(text), value);
    }
}

TEST(CutAnswer, GivesTheValuesTheReportPrints) {
    const auto [values, err] = cutAnswer(answerQ1, "(228.4  228.4 015 50.0 27.3 29.0 00100000 x");
    ASSERT_FALSE(err.has_value());
    // The double space makes the second value empty, and the piece after the eighth is dropped
    // without an error. The extra parentheses keep the commas inside the braces from splitting the
    // macro's arguments.
    EXPECT_EQ(values, (Lines{"228.4", "", "228.4", "015", "50.0", "27.3", "29.0", "00100000"}));

    // 18 bytes follow the marker: 15 fill the company column, and the 3 left are too few for the
    // model.
    const auto [some, shortErr] = cutAnswer(answerI, "#ACME POWER     UPS");
    EXPECT_EQ(some, Lines{"ACME POWER"});
    ASSERT_TRUE(shortErr.has_value());
    EXPECT_EQ(shortErr->text, "Jawaban I terlalu pendek: field \"UPS Model\" tidak ada");
}

TEST(StatusFlagBits, MarksEachFlagOfAnEightCharacterField) {
    // Read from the right, "01000011" sets entries 0, 1 and 6, so the array runs opposite to the
    // text.
    EXPECT_EQ(statusFlagBits("01000011"),
              (std::array<bool, statusBits>{true, true, false, false, false, false, true, false}));
    // A wrong length gives no array at all, so callers can tell it from a field with no flag set.
    EXPECT_EQ(statusFlagBits("0100001"), std::nullopt);
    EXPECT_EQ(statusFlagBits(""), std::nullopt);
}

}  // namespace
