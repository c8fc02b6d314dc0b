/*
 * Feeds hand-made answers through the value conversion and compares what comes out. The UpsValues
 * tests build a UpsReading with answer(), which cuts the text with the same cutAnswer that real
 * readings go through, pass it to upsValues and look up each result by layout with answerValues.
 * The ValidUtf8 test calls validUtf8 directly with whole and broken byte sequences.
 */
#include "reading/values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The error of cutAnswer is dropped, so a text too short for its layout still becomes a reading
// that holds its leading values, just as readUps stores it.
AnswerReading answer(const AnswerLayout& layout, const std::string& text) {
    return {text, cutAnswer(layout, text).value};
}

// Index 5 is Line Mode in `statusFlags`. The text runs the other way: in "00100000" the 1 is
// character 2, and 7 - 2 = 5.
const std::array<bool, statusBits> lineMode{false, false, false, false, false, true, false, false};

struct NumbersCase {
    const char* name;
    std::string f;
    std::string q1;
    bool fMalformed;
    bool q1Malformed;
    std::optional<double> batteryRating;  // the F answer's third field
    std::optional<double> temperature;    // the Q1 answer's seventh field
    std::optional<std::array<bool, statusBits>> flags;
};

// Numbers and flags only where the answer splits into exactly its fields and the field holds
// them; one space too many or too few would move every later value into the wrong field.
TEST(UpsValues, TakesNumbersAndFlagsOnlyFromWellFormedAnswers) {
    // With the double space, the F text splits into "230.0", "", "004", "24.0", "50.0", so the
    // third field would be 004 instead of 24.0. With a space after the marker the piece count is
    // right and only the empty first piece gives the answer away. Hyphens in the status have the
    // right length but fail the character check; nine digits pass that check and fail the length.
    const std::vector<NumbersCase> cases{
        {"typical", "#230.0 004 24.0 50.0", "(228.4 228.4 228.4 015 50.0 27.3 29.0 00100000",
         false, false, 24.0, 29.0, lineMode},
        {"not numbers", "#230.0 --- N/A 50", "(1 2 3 4 5 6 abc 00100000", false, false,
         std::nullopt, std::nullopt, lineMode},
        {"a double space", "#230.0  004 24.0 50.0", "(228.4 228.4  228.4 015 50.0 27.3 29.0 00100000",
         true, true, std::nullopt, std::nullopt, std::nullopt},
        {"a space at the end", "#230.0 004 24.0 50.0 ", "(228.4 228.4 228.4 015 50.0 27.3 29.0 00100000 ",
         true, true, std::nullopt, std::nullopt, std::nullopt},
        {"a space after the marker", "# 230.0 004 24.0", "( 228.4 228.4 015 50.0 27.3 29.0 00100000",
         true, true, std::nullopt, std::nullopt, std::nullopt},
        {"a piece too many", "#230.0 004 24.0 50.0 1", "(228.4 228.4 228.4 015 50.0 27.3 29.0 00100000 1",
         true, true, std::nullopt, std::nullopt, std::nullopt},
        {"a piece too few", "#230.0 24.0 50.0", "(228.4 228.4 015 50.0 27.3 29.0 00100000", true,
         true, std::nullopt, std::nullopt, std::nullopt},
        {"only the marker", "#", "(", true, true, std::nullopt, std::nullopt, std::nullopt},
        {"status not of 0 and 1", "#230.0 004 24.0 50.0", "(1 2 3 4 5 6 7 0010000x", false, false,
         24.0, 7.0, std::nullopt},
        {"status of hyphens", "#230.0 004 24.0 50.0", "(1 2 3 4 5 6 7 --------", false, false, 24.0,
         7.0, std::nullopt},
        {"status too long", "#230.0 004 24.0 50.0", "(1 2 3 4 5 6 7 001000000", false, false, 24.0,
         7.0, std::nullopt},
    };
    for (const NumbersCase& c : cases) {
        SCOPED_TRACE(c.name);
        UpsReading ups;
        // Must follow the order of `queries`, since upsValues pairs answers with layouts by index.
        ups.answers = {answer(answerI, "#ACME POWER     UPS-1000VA V1.00"), answer(answerF, c.f),
                       answer(answerQ1, c.q1)};
        const UpsValues values = upsValues(ups);
        const AnswerValues& f = answerValues(values, answerF);
        const AnswerValues& q1 = answerValues(values, answerQ1);
        EXPECT_TRUE(f.read && q1.read);
        EXPECT_EQ(f.malformed, c.fMalformed);
        EXPECT_EQ(q1.malformed, c.q1Malformed);
        EXPECT_FALSE(answerValues(values, answerI).malformed);
        // Stops the test on a mismatch, because the indexing below would run past the end. A
        // malformed answer keeps its full number of fields, all empty.
        ASSERT_EQ(f.fields.size(), answerF.fields.size());
        ASSERT_EQ(q1.fields.size(), answerQ1.fields.size());
        EXPECT_EQ(f.fields[2].number, c.batteryRating);
        EXPECT_EQ(q1.fields[6].number, c.temperature);
        EXPECT_EQ(q1.fields[7].flags, c.flags);
        if (c.fMalformed) {
            for (const FieldValue& field : f.fields) {
                EXPECT_FALSE(field.number.has_value());
            }
        }
        if (c.q1Malformed) {
            for (const FieldValue& field : q1.fields) {
                EXPECT_FALSE(field.number || field.flags);
            }
        }
    }
}

TEST(UpsValues, AnAnswerNotReadHasNoValues) {
    UpsReading ups;
    ups.error = "Gagal GET_DESCRIPTOR: libusb: timeout [code -7]";
    // After the marker 18 characters are left: the company takes the first 15, but the model needs
    // 26 in all, so cutAnswer yields one value.
    ups.answers[0] = answer(answerI, "#ACME POWER     UPS");  // too short for a model
    const UpsValues values = upsValues(ups);
    const AnswerValues& identity = answerValues(values, answerI);
    EXPECT_TRUE(identity.read);
    EXPECT_EQ(identity.fields[0].text, "ACME POWER");
    EXPECT_FALSE(identity.fields[1].text.has_value());
    EXPECT_FALSE(answerValues(values, answerF).read);
    EXPECT_FALSE(answerValues(values, answerF).malformed);
    EXPECT_FALSE(answerValues(values, answerQ1).fields[7].flags.has_value());
}

struct Utf8Case {
    const char* name;
    std::string text;
    std::string valid;
};

TEST(ValidUtf8, ReplacesEachBrokenSequenceAndKeepsTheRest) {
    const std::string fffd = "\xEF\xBF\xBD";
    // A cut character gives one U+FFFD however many of its bytes are there, while a second byte
    // out of range ends the sequence at its lead: after F4 only 80..8F may follow, so F4 90 80 80
    // gives four. The NUL case passes its length, since a plain literal would end at the NUL.
    const std::vector<Utf8Case> cases{
        {"ASCII with a NUL", std::string("ACME\0X", 6), std::string("ACME\0X", 6)},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8B",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8B"},
        {"lead byte at the end", "X\xC3", "X" + fffd},
        {"three-byte character cut after two", "X\xE2\x82", "X" + fffd},
        {"four-byte character cut after three", "\xF0\x9F\x94", fffd},
        {"stray continuation bytes", "\x82\xACUPS", fffd + fffd + "UPS"},
        {"lead byte followed by ASCII", "\xC3UPS", fffd + "UPS"},
        {"overlong form", "\xC0\xAF", fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"bytes that start nothing", "\xFE\xFF", fffd + fffd},
    };
    for (const Utf8Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validUtf8(c.text), c.valid);
    }
}

// A non-ASCII character across a column boundary of the I answer: the report cuts it in two,
// the values keep every whole character and mark each broken part.
TEST(UpsValues, IdentityCutThroughACharacterIsValidText) {
    UpsReading ups;
    // Without the marker, C3 is byte 14, the last of the company column, and A9 is byte 15, the
    // first of the model column.
    ups.answers[0] = answer(answerI, "#ACME POWER   X\xC3\xA9UPS-1000VA V1.00");
    const UpsValues values = upsValues(ups);
    const AnswerValues& identity = answerValues(values, answerI);
    EXPECT_EQ(identity.fields[0].text, "ACME POWER   X\xEF\xBF\xBD");
    EXPECT_EQ(identity.fields[1].text, "\xEF\xBF\xBDUPS-1000VA");
    EXPECT_EQ(identity.fields[2].text, "V1.00");
}

}  // namespace
