/*
 * Runs ParseStringDescriptor over one table of inputs, each with either the expected text or the
 * expected rejection message. Well-formed inputs come from a helper that builds the header and the
 * little-endian units, while broken ones are spelled out byte by byte. A second helper pads an
 * input to a fixed buffer size, to show that the length byte and not the buffer decides where the
 * text ends.
 */
#include "descriptor/string_descriptor.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A proper string descriptor for the given UTF-16 units.
Bytes descriptor(std::u16string_view units) {
    // The length counts the two header bytes too, and the cast to one byte limits the input to 126
    // units (2 + 252 = 254).
    Bytes bytes{static_cast<std::uint8_t>(2 + 2 * units.size()), 3};
    for (char16_t unit : units) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return bytes;
}

// Pads the bytes with `fill` up to the size of the program's response buffer.
Bytes inBuffer(Bytes bytes, std::uint8_t fill = 0) {
    // 102 bytes hold exactly the longest answer in the table: 2 + 2 * 50. A longer input would be
    // cut here.
    bytes.resize(102, fill);
    return bytes;
}

// A row with both strings empty expects a successful decode to the empty text, not a rejection.
struct Case {
    const char* name;
    Bytes input;
    std::string text;   // expected text when `error` is empty
    std::string error;  // expected rejection message
};

TEST(ParseStringDescriptor, DecodesOrRejects) {
    // Some literals are split, as in "\xef\xbf\xbd" "A", because a hex escape would otherwise take
    // the following letter as another digit. Texts with a NUL carry an explicit length, since
    // construction from a plain literal would stop at the NUL.
    const std::vector<Case> cases{
        // Rejections, in the order they are tested.
        {"empty input", {}, "", "data terlalu pendek"},
        {"one byte", {4}, "", "data terlalu pendek"},
        {"length beyond the input", {6, 3, 'A', 0}, "", "panjang descriptor tidak valid"},
        {"length 120 in the buffer, bad type too", inBuffer({120, 0x22}), "",
         "panjang descriptor tidak valid"},
        {"type 0x22", inBuffer({4, 0x22, 'A', 0}), "", "bukan string descriptor (type=22)"},
        {"type 0xab in lower case", {2, 0xAB}, "", "bukan string descriptor (type=ab)"},
        {"all zero bytes", inBuffer({}), "", "bukan string descriptor (type=00)"},
        {"length 0 with type 3", inBuffer({0, 3}), "", "panjang descriptor tidak valid"},
        {"length 1 with type 3", {1, 3}, "", "panjang descriptor tidak valid"},
        {"UPS No Ack", descriptor(u"UPS No Ack"), "", "UPS No Ack"},
        {"UPS No Ack with carriage returns", descriptor(u"\rUPS No\r Ack\r\r"), "", "UPS No Ack"},

        // Texts.
        {"length 2 is the empty text", {2, 3}, "", ""},
        {"length 3 drops the odd byte", {3, 3, 'A'}, "", ""},
        {"odd length drops the last byte", {5, 3, 'O', 0, 'K'}, "O", ""},
        {"ASCII", descriptor(u"#220.0 004 24.0 50.0"), "#220.0 004 24.0 50.0", ""},
        {"two- and three-byte UTF-8", descriptor(u"\u00e9\u20ac"), "\xc3\xa9\xe2\x82\xac", ""},
        {"surrogate pair", descriptor(u"\xd83d\xdd0b"), "\xf0\x9f\x94\x8b", ""},
        {"high surrogate then a letter", descriptor(u"\xd83d" u"A"), "\xef\xbf\xbd" "A", ""},
        {"high surrogate last", descriptor(u"A\xd83d"), "A\xef\xbf\xbd", ""},
        {"lone low surrogate", descriptor(u"\xdd0b" u"B"), "\xef\xbf\xbd" "B", ""},
        {"two high surrogates then a low", descriptor(u"\xd83d\xd83d\xdd0b"),
         "\xef\xbf\xbd\xf0\x9f\x94\x8b", ""},
        {"NUL unit stays", descriptor(std::u16string_view(u"A\0B", 3)), std::string("A\0B", 3), ""},
        {"UPS No Ack then NUL is text", descriptor(std::u16string_view(u"UPS No Ack\0", 11)),
         std::string("UPS No Ack\0", 11), ""},
        {"UPS No Ack in other case is text", descriptor(u"UPS NO ACK"), "UPS NO ACK", ""},
        {"UPS No Ack with a line feed is text", descriptor(u"UPS No Ack\n"), "UPS No Ack\n", ""},
        {"carriage returns removed, not replaced", descriptor(u"(22\r8.0\r"), "(228.0", ""},
        {"tab, line feed and U+FFFD stay", descriptor(u"a\tb\nc\xfffd"), "a\tb\nc\xef\xbf\xbd", ""},
        {"bytes after the length are ignored", inBuffer(descriptor(u"OK"), 'X'), "OK", ""},
        {"longest answer in the buffer", descriptor(std::u16string(50, u'9')), std::string(50, '9'),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [text, err] = ParseStringDescriptor(c.input);
        if (c.error.empty()) {
            // The streamed message is evaluated on failure alone, and err then holds a value, so
            // the dereference is valid.
            EXPECT_FALSE(err.has_value()) << err->text;
            EXPECT_EQ(text, c.text);
        } else {
            // ASSERT leaves the test here, because the next line dereferences err.
            ASSERT_TRUE(err.has_value()) << "decoded as: " << text;
            EXPECT_EQ(err->text, c.error);
            EXPECT_EQ(text, "");
        }
    }
}

}  // namespace
