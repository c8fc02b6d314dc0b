/*
 * Checks the scenario parser from the outside: text goes in through parseScenario or loadScenario,
 * and what comes back is compared with an exact error line or with structures built by hand. Two
 * tables drive most of it, one pairing faulty text with its error line and one pairing string
 * lines with the answers they give. Both add their lines to a short shared device text, so the
 * line numbers expected in errors depend on how many lines that text has. Further tests parse
 * whole scenarios with several devices and with timed and stepped changes, and check timeText. The
 * comparisons use the defaulted operator== of the structures, so a difference in a single field
 * fails a test.
 */
#include "scenario.h"

#include <ostream>

#include <gtest/gtest.h>

// GoogleTest calls this to print a Device when a comparison fails. It finds the function by
// argument-dependent lookup, so it has to stand in the global namespace beside Device; inside the
// unnamed namespace below it would not be found and the output would fall back to a generic form.
// It prints every field that operator== compares. A field added to Device should be added here
// too, or two unequal devices could print alike. `unsigned{...}` keeps 8-bit numbers from being
// written as characters, and `std::dec` ends the hex mode that would otherwise carry over to the
// numbers after the id.
void PrintTo(const Device& device, std::ostream* os) {
    *os << "{" << device.path << " bus " << unsigned{device.bus} << " address "
        << unsigned{device.address} << " id " << std::hex << device.vendor << ":" << device.product
        << std::dec << " config " << static_cast<int>(device.config.kind) << "/"
        << unsigned{device.config.value} << "/" << unsigned{device.config.interface} << "/"
        << unsigned{device.config.alternate} << (device.openRefused ? " refused" : "")
        << (device.unplugged ? " unplugged" : "");
    // The map is sorted by index, so equal devices print their strings in the same order however
    // the scenario listed them.
    for (const auto& [index, answer] : device.strings) {
        *os << " string " << unsigned{index} << " reply " << static_cast<int>(answer.reply) << " [";
        // Bytes print in decimal: the descriptor 04 03 4a 00 shows as [ 4 3 74 0 ].
        for (std::uint8_t byte : answer.bytes) *os << " " << unsigned{byte};
        *os << " ]";
        // This tests whether a cap is present, not its value, so a cap of 0 is printed and can be
        // told from no cap.
        if (answer.cap) *os << " cap " << *answer.cap;
    }
    *os << "}";
}

namespace {

constexpr char head[] = "device /devices/pci0000:00/0000:00:14.0/usb1/1-1\n";
constexpr char ups[] =
    "device /devices/pci0000:00/0000:00:14.0/usb1/1-1\n"
    "  bus 1\n"
    "  address 2\n"
    "  id ffff:0000\n";

// One faulty scenario and the error it must give.
struct BadCase {
    const char* name;
    // A std::string rather than a pointer, because many texts are joined at run time from `ups` or
    // `head` and need an owner while the table is in use.
    std::string text;
    // The whole error line, with file name and line number, compared character for character.
    // Rewording a message in the parser means changing it here as well.
    const char* error;
};

// Each text is parsed on its own under the file name "t.ups", so no case depends on another.
TEST(ScenarioTest, MalformedScenariosNameTheLineAndTheFault) {
    const std::string s = ups;
    const BadCase cases[] = {
        {"unknown keyword", s + "  colour red\n", "t.ups:5: unknown keyword 'colour'"},
        {"keyword before any device", "# hello\n\nbus 1\n", "t.ups:3: 'bus' must come after a 'device' line"},
        {"device without path", "device\n", "t.ups:1: device must be followed by its sysfs path"},
        {"path outside /devices", "device /sys/devices/x\n",
         "t.ups:1: device path must start with /devices/, not '/sys/devices/x'"},
        {"path with empty part", "device /devices/a//b\n",
         "t.ups:1: device path '/devices/a//b' has an empty, '.' or '..' part"},
        {"path with dot dot", "device /devices/a/..\n",
         "t.ups:1: device path '/devices/a/..' has an empty, '.' or '..' part"},
        {"bus missing", std::string(head) + "bus\n", "t.ups:2: bus must be a number from 1 to 255"},
        {"bus zero", std::string(head) + "bus 0\n", "t.ups:2: bus must be a number from 1 to 255, not '0'"},
        {"bus too big", std::string(head) + "bus 256\n",
         "t.ups:2: bus must be a number from 1 to 255, not '256'"},
        {"bus negative", std::string(head) + "bus -1\n",
         "t.ups:2: bus must be a number from 1 to 255, not '-1'"},
        {"bus in hex", std::string(head) + "bus 0x1\n",
         "t.ups:2: bus must be a number from 1 to 255, not '0x1'"},
        {"address too big", std::string(head) + "bus 1\naddress 128\n",
         "t.ups:3: address must be a number from 1 to 127, not '128'"},
        {"id without colon", std::string(head) + "id ffff0000\n",
         "t.ups:2: id must be VVVV:PPPP with four hex digits each, not 'ffff0000'"},
        {"id too short", std::string(head) + "id fff:0000\n",
         "t.ups:2: id must be VVVV:PPPP with four hex digits each, not 'fff:0000'"},
        {"id bad digit", std::string(head) + "id ffff:00g0\n",
         "t.ups:2: id must be VVVV:PPPP with four hex digits each, not 'ffff:00g0'"},
        {"extra value", std::string(head) + "bus 1 2\n", "t.ups:2: unexpected '2' at the end of the line"},
        {"comment after a value", std::string(head) + "bus 1 # first bus\n",
         "t.ups:2: unexpected '#' at the end of the line"},
        {"duplicate key", s + "  bus 3\n", "t.ups:5: duplicate 'bus' in this device (first on line 2)"},
        {"unknown config", s + "config ups2\n",
         "t.ups:5: config must be ups, plain, unreadable or repeated-setting, not 'ups2'"},
        {"repeated setting without alternate", s + "config repeated-setting 1 0\n",
         "t.ups:5: alternate setting must be a number from 0 to 255"},
        {"repeated setting value too big", s + "config repeated-setting 256 0 0\n",
         "t.ups:5: configuration value must be a number from 0 to 255, not '256'"},
        {"open not refused", s + "open always\n", "t.ups:5: open must be followed by 'refused', not 'always'"},
        {"missing bus", std::string(head) + "address 2\nid ffff:0000\n", "t.ups:1: device has no 'bus' line"},
        {"missing address before the next device", std::string(head) + "bus 1\nid ffff:0000\n" + ups,
         "t.ups:1: device has no 'address' line"},
        {"missing id in the last device", s + "device /devices/b\nbus 1\naddress 3\n",
         "t.ups:5: device has no 'id' line"},
        {"same bus and address twice", s + "device /devices/b\nbus 1\naddress 2\nid ffff:0000\n",
         "t.ups:5: bus 1 address 2 is already the device on line 1"},
        {"same path twice", s + head, "t.ups:5: device path is already used on line 1"},
        {"string index too big", s + "string 256 \"x\"\n",
         "t.ups:5: string index must be a number from 0 to 255, not '256'"},
        {"string without answer", s + "string 12\n",
         "t.ups:5: string 12 must be followed by \"TEXT\", hex \"BYTES\", stall, gone or silent"},
        {"string with unknown answer", s + "string 12 maybe\n",
         "t.ups:5: string 12 must be followed by \"TEXT\", hex \"BYTES\", stall, gone or silent, not 'maybe'"},
        {"duplicate string", s + "string 12 \"a\"\n\nstring 12 stall\n",
         "t.ups:7: duplicate string 12 in this device (first on line 5)"},
        {"unterminated string", s + "string 12 \"abc\n", "t.ups:5: unterminated string"},
        {"backslash at the end", s + "string 12 \"abc\\\n", "t.ups:5: unterminated string"},
        {"unknown escape", s + "string 12 \"a\\qb\"\n", "t.ups:5: unknown escape '\\q'"},
        {"short unicode escape", s + "string 12 \"\\u12\"\n", "t.ups:5: \\u must be followed by four hex digits"},
        {"bad unicode escape", s + "string 12 \"\\u12g4\"\n",
         "t.ups:5: \\u must be followed by four hex digits"},
        {"invalid UTF-8 byte", s + "string 12 \"a\xff\"\n", "t.ups:5: invalid UTF-8 in string"},
        {"overlong UTF-8", s + "string 12 \"\xc0\x80\"\n", "t.ups:5: invalid UTF-8 in string"},
        {"UTF-8 surrogate", s + "string 12 \"\xed\xa0\x80\"\n", "t.ups:5: invalid UTF-8 in string"},
        {"truncated UTF-8", s + "string 12 \"\xe2\x82\"\n", "t.ups:5: invalid UTF-8 in string"},
        {"UTF-8 beyond U+10FFFF", s + "string 12 \"\xf4\x90\x80\x80\"\n", "t.ups:5: invalid UTF-8 in string"},
        {"text right after the quote", s + "string 12 \"abc\"def\n",
         "t.ups:5: a closing quote must be followed by a blank"},
        {"descriptor longer than 255 bytes", s + "string 12 \"" + std::string(127, 'x') + "\"\n",
         "t.ups:5: string 12 is 256 bytes as a descriptor, more than 255"},
        {"hex without quotes", s + "string 12 hex 04 03\n",
         "t.ups:5: hex must be followed by quoted bytes, as in hex \"04 03 41 00\""},
        {"hex with a single digit", s + "string 12 hex \"04 3\"\n", "t.ups:5: bad hex byte '3'"},
        {"hex with a bad digit", s + "string 12 hex \"04 0z\"\n", "t.ups:5: bad hex byte '0z'"},
        {"hex bytes run together", s + "string 12 hex \"0403\"\n", "t.ups:5: bad hex byte '0403'"},
        {"unterminated hex", s + "string 12 hex \"04 03\n", "t.ups:5: unterminated string"},
        {"cap without number", s + "string 12 \"a\" cap\n", "t.ups:5: cap must be a number from 0 to 65535"},
        {"cap too big", s + "string 12 \"a\" cap 65536\n",
         "t.ups:5: cap must be a number from 0 to 65535, not '65536'"},
        {"cap on a stall", s + "string 12 stall cap 3\n", "t.ups:5: unexpected 'cap' at the end of the line"},
        {"unprintable keyword", s + "bu\x01s 1\n", "t.ups:5: unknown keyword 'bu\\x01s'"},
        {"line counted across CRLF", s + "\r\n  \r\n  bus 1\r\n",
         "t.ups:7: duplicate 'bus' in this device (first on line 2)"},
        {"unplugged twice", s + "unplugged\nunplugged\n", "t.ups:6: duplicate 'unplugged' in this device (first on line 5)"},
        {"unplugged with a value", s + "unplugged yes\n", "t.ups:5: unexpected 'yes' at the end of the line"},
        {"at without a time", s + "at\n", "t.ups:5: at must be followed by a time, as in 500ms, 10s or 2min"},
        {"time without a unit", s + "at 10 unplug 1-1\n",
         "t.ups:5: at must be followed by a time, as in 500ms, 10s or 2min, not '10'"},
        {"time in hours", s + "at 1h unplug 1-1\n",
         "t.ups:5: at must be followed by a time, as in 500ms, 10s or 2min, not '1h'"},
        {"negative time", s + "at -1s unplug 1-1\n",
         "t.ups:5: at must be followed by a time, as in 500ms, 10s or 2min, not '-1s'"},
        {"unit alone", s + "at s unplug 1-1\n",
         "t.ups:5: at must be followed by a time, as in 500ms, 10s or 2min, not 's'"},
        {"time over a day", s + "at 1441min unplug 1-1\n", "t.ups:5: a time must be at most a day, not '1441min'"},
        {"time that overflows", s + "at 999999999min unplug 1-1\n",
         "t.ups:5: a time must be at most a day, not '999999999min'"},
        {"time going back", s + "at 10s unplug 1-1\nat 9999ms plug 1-1\n",
         "t.ups:6: times must not go back: 9999ms is before the 10s on line 5"},
        {"unknown change", s + "step reset 1-1\n",
         "t.ups:5: a change must be 'device NAME', 'unplug NAME' or 'plug NAME', not 'reset'"},
        {"change without a device", s + "step unplug\n", "t.ups:5: the change must name a device, as in 1-1"},
        {"change of an unknown device", s + "step unplug 1-2\n",
         "t.ups:5: no device is named '1-2' (a device goes by the last part of its path)"},
        {"change of a path part that is not the last", s + "step unplug usb1\n",
         "t.ups:5: no device is named 'usb1' (a device goes by the last part of its path)"},
        {"name of two devices", s + "device /devices/b/1-1\nbus 2\naddress 2\nid ffff:0000\nstep unplug 1-1\n",
         "t.ups:9: '1-1' names the devices on lines 1 and 5; name one by its whole path"},
        {"words after the device", s + "step unplug 1-1 now\n", "t.ups:5: unexpected 'now' at the end of the line"},
        {"device change without strings", s + "step device 1-1\nstep unplug 1-1\n",
         "t.ups:5: the change of 1-1 has no 'string' line"},
        {"device change without strings at the end", s + "at 1s device 1-1\n# nothing\n",
         "t.ups:5: the change of 1-1 has no 'string' line"},
        {"string after an unplug", s + "step unplug 1-1\n  string 3 \"x\"\n",
         "t.ups:6: 'string' lines belong to a 'device' change, not to an unplug or plug"},
        {"other keyword in a change", s + "step device 1-1\n  bus 2\n",
         "t.ups:6: a change holds only 'string' lines, not 'bus'"},
        {"bad string in a change", s + "at 1s device 1-1\n  string 3 maybe\n",
         "t.ups:6: string 3 must be followed by \"TEXT\", hex \"BYTES\", stall, gone or silent, not 'maybe'"},
        {"duplicate string in a change", s + "step device 1-1\n string 3 \"a\"\n string 3 \"b\"\n",
         "t.ups:7: duplicate string 3 in this change (first on line 6)"},
        {"device after a change", s + "step unplug 1-1\ndevice /devices/b\n",
         "t.ups:6: devices must come before the first change, on line 5"},
        {"unplug twice in steps", s + "step unplug 1-1\nstep device 1-1\n string 3 \"a\"\nstep unplug 1-1\n",
         "t.ups:8: 1-1 is unplugged already"},
        {"plug of an attached device", s + "at 1s plug 1-1\n", "t.ups:5: 1-1 is plugged in already"},
        {"unplug of a device that starts unplugged", s + "unplugged\nat 1s unplug 1-1\n",
         "t.ups:6: 1-1 is unplugged already"},
        // Steps and timed changes each start from the devices as described.
        {"plug in time after an unplug in steps", s + "step unplug 1-1\nat 1s plug 1-1\n",
         "t.ups:6: 1-1 is plugged in already"},
    };
    // The name of the case is added to each check, since the failing line in the source is the
    // same for the whole table.
    for (const BadCase& c : cases) {
        ScenarioResult result = parseScenario(c.text, "t.ups");
        // ASSERT leaves the test here when a text is wrongly accepted, because the next line would
        // otherwise read an empty optional. The remaining cases are then not run.
        ASSERT_TRUE(result.err.has_value()) << c.name;
        // EXPECT, unlike ASSERT, goes on after a mismatch, so one run shows every wrong message up
        // to the first text that gives no error.
        EXPECT_EQ(*result.err, c.error) << c.name;
        EXPECT_TRUE(result.scenario.devices.empty()) << c.name;
    }
}

/// The descriptor a device answers for UTF-16 `units`.
std::vector<std::uint8_t> descriptor(std::u16string_view units) {
    // A USB string descriptor starts with its total length in bytes and the descriptor type, 3.
    // The text u"z" gives length 2 + 2 * 1 = 4 and so the bytes 04 03 7a 00. The length must fit
    // one byte: 126 units give 254, while 127 would give 256 and wrap to 0, so callers have to
    // stay at 126 units or fewer.
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(2 + 2 * units.size()), 3};
    for (char16_t unit : units) {
        // The low byte goes first, as USB text is UTF-16LE: U+20AC becomes ac 20.
        out.push_back(static_cast<std::uint8_t>(unit & 0xff));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return out;
}

// Builds the Device that `ups` describes, with the given strings. The values here must be kept in
// step with that text; the fields left alone, such as config and openRefused, keep the defaults
// the parser is expected to leave as well.
Device upsWith(std::map<std::uint8_t, StringAnswer> strings) {
    Device device;
    device.path = "/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    device.bus = 1;
    device.address = 2;
    device.vendor = 0xffff;
    device.product = 0x0000;
    device.strings = std::move(strings);
    return device;
}

// The answer expected for a quoted text. A cap does not shorten the bytes: text(u"#ABC", 3) holds
// the full descriptor of 2 + 2 * 4 = 10 bytes and notes the cap of 3 beside it.
StringAnswer text(std::u16string_view units, std::optional<std::size_t> cap = std::nullopt) {
    return {Reply::bytes, descriptor(units), cap};
}

// Lines added to the device in `ups`, and the strings it must then hold, keyed by string index.
struct GoodCase {
    const char* name;
    std::string lines;  // Follow the device's bus, address and id.
    std::map<std::uint8_t, StringAnswer> strings;
};

TEST(ScenarioTest, StringLinesGiveTheAnswersTheyDescribe) {
    const GoodCase cases[] = {
        {"no strings", "", {}},
        {"plain text", "string 12 \"#ACME POWER\"\n", {{12, text(u"#ACME POWER")}}},
        {"empty text", "string 3 \"\"\n", {{3, text(u"")}}},
        {"escapes", "string 3 \"\\\\\\\"\\r\\n\\t\\0.\"\n", {{3, text(std::u16string(u"\\\"\r\n\t") + u'\0' + u".")}}},
        {"unicode escapes pass lone surrogates", "string 3 \"\\ud800\\u00E9\\uDC00\"\n",
         {{3, text(u"\xd800\x00e9\xdc00")}}},
        {"UTF-8 of every length", "string 3 \"A\xc3\x9c\xe2\x82\xac\xf0\x9d\x84\x9e\"\n",
         {{3, text(u"A\u00dc\u20ac\U0001d11e")}}},
        {"hash and blanks inside quotes", "string 12 \"#A  B\t# C\"\n", {{12, text(u"#A  B\t# C")}}},
        {"longest text", "string 1 \"" + std::string(126, 'x') + "\"\n", {{1, text(std::u16string(126, u'x'))}}},
        {"hex", "string 13 hex \"04 03 4a 00\"\n", {{13, {Reply::bytes, {4, 3, 0x4a, 0}, std::nullopt}}}},
        {"hex in capitals with tabs", "string 13 hex \" 0A\t03  FF \"\n",
         {{13, {Reply::bytes, {0x0a, 3, 0xff}, std::nullopt}}}},
        {"empty hex", "string 13 hex \"\"\n", {{13, {Reply::bytes, {}, std::nullopt}}}},
        {"cap on text", "string 12 \"#ABC\" cap 3\n", {{12, text(u"#ABC", 3)}}},
        {"cap zero on hex", "string 12 hex \"04 03\" cap 0\n", {{12, {Reply::bytes, {4, 3}, 0}}}},
        {"stall, gone and silent", "string 12 stall\nstring 13 gone\nstring 3 silent\n",
         {{12, {Reply::stall, {}, std::nullopt}},
          {13, {Reply::gone, {}, std::nullopt}},
          {3, {Reply::silent, {}, std::nullopt}}}},
        {"index 0 and 255", "string 0 hex \"04 03 07 04\"\nstring 255 \"z\"\n",
         {{0, {Reply::bytes, {4, 3, 7, 4}, std::nullopt}}, {255, text(u"z")}}},
    };
    for (const GoodCase& c : cases) {
        ScenarioResult result = parseScenario(std::string(ups) + c.lines, "t.ups");
        // The message after << is evaluated only when the assertion fails, which is exactly when
        // err holds a value, so reading *result.err here is valid.
        ASSERT_FALSE(result.err.has_value()) << c.name << ": " << *result.err;
        // Has to be an ASSERT, as the next line indexes the first device.
        ASSERT_EQ(result.scenario.devices.size(), 1u) << c.name;
        // Comparing the whole device also shows that the string lines left its path, numbers and
        // configuration untouched.
        EXPECT_EQ(result.scenario.devices[0], upsWith(c.strings)) << c.name;
    }
}

TEST(ScenarioTest, DevicesKeepTheirOrderAndSettings) {
    // The three devices vary what should not matter: the second gives id, address and bus in
    // another order, CRLF and LF endings are mixed, and hex digits appear in both cases. Bus 255
    // and address 127 are the highest numbers accepted.
    const char* text =
        "# Two devices; indentation, tabs, comments and CRLF do not matter.\r\n"
        "device /devices/a/1-1\n"
        "\tbus 3\n"
        "address 127\r\n"
        "    # a comment inside a device\n"
        "  id 0463:FFFF\n"
        "  config repeated-setting 2 1 0\n"
        "  open refused\n"
        "\n"
        "device /devices/a/1-2\n"
        "  id 046d:c077\n"
        "  address 1\n"
        "  bus 255\n"
        "  config plain\n"
        "device /devices/a/1-3\n"
        "  bus 1\n"
        "  address 9\n"
        "  id 1234:5678\n"
        "  config unreadable\n";
    ScenarioResult result = parseScenario(text, "t.ups");
    ASSERT_FALSE(result.err.has_value()) << *result.err;
    Device first;
    first.path = "/devices/a/1-1";
    first.bus = 3;
    first.address = 127;
    first.vendor = 0x0463;
    first.product = 0xffff;
    // The three numbers after repeated-setting are the configuration value, the interface and the
    // alternate setting, in that order.
    first.config = {ConfigKind::repeatedSetting, 2, 1, 0};
    first.openRefused = true;
    Device second;
    second.path = "/devices/a/1-2";
    second.bus = 255;
    second.address = 1;
    second.vendor = 0x046d;
    second.product = 0xc077;
    // Only the kind is set; value, interface and alternate must stay at their defaults of 1, 0 and
    // 0.
    second.config.kind = ConfigKind::plain;
    Device third;
    third.path = "/devices/a/1-3";
    third.bus = 1;
    third.address = 9;
    third.vendor = 0x1234;
    third.product = 0x5678;
    third.config.kind = ConfigKind::unreadable;
    // Comparing vectors checks the number of devices and their order along with their contents.
    // The extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_EQ(result.scenario.devices, (std::vector<Device>{first, second, third}));
}

// Timed changes and steps are interleaved in the text on purpose: each kind must land in its own
// list, in the order it was written.
TEST(ScenarioTest, ChangesFollowTheDevicesInTheirOwnOrder) {
    // A local named `text` would hide the helper text() that the checks below call.
    const char* scenario =
        "device /devices/pci0000:00/0000:00:14.0/usb1/1-1\n"
        "  bus 1\n  address 2\n  id ffff:0000\n"
        "  string 3 \"(228.0\"\n"
        "device /devices/pci0000:00/0000:00:14.0/usb1/1-2\n"
        "  bus 1\n  address 3\n  id ffff:0000\n"
        "  unplugged\n"
        "# The mains fail, then the UPS moves to the other port.\n"
        "at 500ms device 1-1\n"
        "  string 3 \"(000.0\"\n"
        "  string 12 stall\n"
        "at 500ms unplug /devices/pci0000:00/0000:00:14.0/usb1/1-1\n"
        "step unplug 1-1\n"
        "at 2min plug 1-2\n"
        "step plug 1-2\n"
        "step device 1-2\n"
        "  string 3 hex \"04 03\" cap 1\n"
        "at 86400s plug 1-1\n";
    ScenarioResult result = parseScenario(scenario, "t.ups");
    ASSERT_FALSE(result.err.has_value()) << *result.err;
    // Both devices must be there before the checks below index them.
    ASSERT_EQ(result.scenario.devices.size(), 2u);
    // The flag tells how a device starts, so it stays false for 1-1, which is unplugged later, and
    // true for 1-2, which is plugged in later.
    EXPECT_FALSE(result.scenario.devices[0].unplugged);
    EXPECT_TRUE(result.scenario.devices[1].unplugged);
    // The changes leave the devices as described; they are applied only when the time comes.
    EXPECT_EQ(result.scenario.devices[0].strings, (std::map<std::uint8_t, StringAnswer>{{3, text(u"(228.0")}}));
    using std::chrono::milliseconds;
    // Changes refer to devices by index, so 1-1 and its whole path both become 0, and 1-2 becomes
    // 1. Two changes at the same time are allowed and keep their order in the text. 86400s is 24
    // hours, the latest time accepted.
    const std::vector<TimedChange> timed = {
        {milliseconds(500),
         {ChangeKind::answers, 0, {{3, text(u"(000.0")}, {12, {Reply::stall, {}, std::nullopt}}}}},
        {milliseconds(500), {ChangeKind::unplug, 0, {}}},
        {std::chrono::minutes(2), {ChangeKind::plug, 1, {}}},
        {std::chrono::hours(24), {ChangeKind::plug, 0, {}}},
    };
    // The last step holds both bytes of the hex string next to its cap of 1; the cap does not cut
    // them.
    const std::vector<Change> steps = {
        {ChangeKind::unplug, 0, {}},
        {ChangeKind::plug, 1, {}},
        {ChangeKind::answers, 1, {{3, {Reply::bytes, {4, 3}, 1}}}},
    };
    EXPECT_EQ(result.scenario.timed, timed);
    EXPECT_EQ(result.scenario.steps, steps);
}

TEST(ScenarioTest, TimesAreWrittenInTheLargestExactUnit) {
    using namespace std::chrono_literals;
    // A unit is used only if it divides the time exactly: 60s becomes "1min", but 90s stays "90s"
    // and 1500ms stays "1500ms". There is no unit above minutes, so 24h is "1440min". Zero would
    // be exact in every unit and is written "0s".
    const std::pair<std::chrono::milliseconds, const char*> cases[] = {
        {0ms, "0s"}, {1ms, "1ms"}, {999ms, "999ms"}, {1000ms, "1s"}, {1500ms, "1500ms"},
        {59s, "59s"}, {60s, "1min"}, {90s, "90s"}, {24h, "1440min"},
    };
    for (const auto& [time, written] : cases) EXPECT_EQ(timeText(time), written) << written;
}

TEST(ScenarioTest, ADeviceWithoutConfigIsAUps) {
    // `ups` has no 'config' line and no 'open' line, so this shows what the parser leaves when
    // they are absent.
    ScenarioResult result = parseScenario(ups, "t.ups");
    ASSERT_FALSE(result.err.has_value());
    ASSERT_EQ(result.scenario.devices.size(), 1u);
    EXPECT_EQ(result.scenario.devices[0].config.kind, ConfigKind::ups);
    EXPECT_FALSE(result.scenario.devices[0].openRefused);
}

TEST(ScenarioTest, AScenarioOfCommentsAttachesNothing) {
    // An empty text, blank lines alone and comments alone are valid scenarios: no devices is a
    // result, not an error.
    for (const char* text : {"", "\n\n", "# nothing attached\n   # at all\n"}) {
        ScenarioResult result = parseScenario(text, "t.ups");
        EXPECT_FALSE(result.err.has_value()) << text;
        EXPECT_TRUE(result.scenario.devices.empty()) << text;
    }
}

TEST(ScenarioTest, AMissingFileIsAnError) {
    // The directory does not exist either, so opening the file must fail.
    ScenarioResult result = loadScenario("/nonexistent/t.ups");
    ASSERT_TRUE(result.err.has_value());
    // This error carries no line number, since no line was read. Its ending is the operating
    // system's own wording for a missing file, so the expected text depends on the platform.
    EXPECT_EQ(*result.err, "cannot read /nonexistent/t.ups: No such file or directory");
}

}  // namespace
