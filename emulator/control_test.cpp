/*
 * Checks the endpoint 0 answers, the parsing of setup packets and the log line against one made-up
 * device, whose strings 12 to 17 each show a different behaviour: whole, capped below and above
 * their size, stalled, gone and empty. Most cases are rows of one table that pairs a setup packet
 * with the reply and the exact bytes expected. Tests that need another device change their own
 * copy of it.
 */
#include "control.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Strings 0 and 3 must stay absent: the table test expects the built-in language table for the
// first and a stall for the second.
Device ups() {
    Device device;
    device.path = "/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    device.bus = 1;
    device.address = 2;
    device.vendor = 0xffff;
    device.strings[12] = {Reply::bytes, {10, 3, '#', 0, 'A', 0, 'B', 0, 'C', 0}, std::nullopt};
    // The cap of 3 ends the answer in the middle of the first UTF-16 unit, while the length byte
    // still says 10.
    device.strings[13] = {Reply::bytes, {10, 3, '#', 0, 'A', 0, 'B', 0, 'C', 0}, 3};
    device.strings[14] = {Reply::bytes, {10, 3, '#', 0, 'A', 0, 'B', 0, 'C', 0}, 50};
    device.strings[15] = {Reply::stall, {}, std::nullopt};
    device.strings[16] = {Reply::gone, {}, std::nullopt};
    // No bytes, but still Reply::bytes, so it must not come out as a stall.
    device.strings[17] = {Reply::bytes, {}, std::nullopt};
    return device;
}

// The index shares wValue with descriptor type 3: index 12 gives 0x030c.
SetupPacket stringRequest(std::uint8_t index, std::uint16_t length, std::uint16_t language = 0x0409) {
    return {0x80, 0x06, static_cast<std::uint16_t>(0x0300 | index), language, length};
}

TEST(ControlTest, AnswersFollowTheDeviceAndTheRequestLength) {
    struct Case {
        const char* name;
        SetupPacket setup;
        Reply reply;
        Bytes bytes;
    };
    const Bytes abc = {10, 3, '#', 0, 'A', 0, 'B', 0, 'C', 0};
    // The rows with request types 0x81, 0xa1 and 0x00 are turned away by the request type alone.
    // 0x80 with request 0x0a passes that check and stalls because no handler has its code. Where a
    // cap and wLength both apply, the smaller decides: cap 50 with wLength 6 gives 6 bytes.
    const Case cases[] = {
        {"language table", stringRequest(0, 255), Reply::bytes, {4, 3, 0x09, 0x04}},
        {"language table cut by wLength", stringRequest(0, 2), Reply::bytes, {4, 3}},
        {"string", stringRequest(12, 102), Reply::bytes, abc},
        {"string in another language", stringRequest(12, 102, 0x0407), Reply::bytes, abc},
        {"string cut by wLength", stringRequest(12, 4), Reply::bytes, {10, 3, '#', 0}},
        {"zero wLength", stringRequest(12, 0), Reply::bytes, {}},
        {"string cut by its cap", stringRequest(13, 102), Reply::bytes, {10, 3, '#'}},
        {"cap above the size", stringRequest(14, 102), Reply::bytes, abc},
        {"cap above wLength", stringRequest(14, 6), Reply::bytes, {10, 3, '#', 0, 'A', 0}},
        {"stall", stringRequest(15, 102), Reply::stall, {}},
        {"gone", stringRequest(16, 102), Reply::gone, {}},
        {"empty answer", stringRequest(17, 102), Reply::bytes, {}},
        {"unknown string", stringRequest(3, 102), Reply::stall, {}},
        {"device descriptor head", {0x80, 0x06, 0x0100, 0, 8}, Reply::bytes, {18, 1, 0x10, 0x01, 0, 0, 0, 8}},
        {"device status", {0x80, 0x00, 0, 0, 2}, Reply::bytes, {0, 0}},
        {"configuration value", {0x80, 0x08, 0, 0, 1}, Reply::bytes, {1}},
        {"second configuration", {0x80, 0x06, 0x0201, 0, 9}, Reply::stall, {}},
        {"HID report descriptor", {0x81, 0x06, 0x2200, 0, 255}, Reply::stall, {}},
        {"class request", {0xa1, 0x01, 0x0100, 0, 8}, Reply::stall, {}},
        {"request to the device", {0x00, 0x09, 1, 0, 0}, Reply::stall, {}},
        {"unknown standard request", {0x80, 0x0a, 0, 0, 1}, Reply::stall, {}},
    };
    const Device device = ups();
    for (const Case& c : cases) {
        ControlAnswer got = answer(device, c.setup);
        // The reply needs its own check, since a stall and an empty answer have equal bytes.
        EXPECT_EQ(got.reply, c.reply) << c.name;
        EXPECT_EQ(got.bytes, c.bytes) << c.name;
    }
}

TEST(ControlTest, AScenarioMayReplaceTheLanguageTable) {
    Device device = ups();
    device.strings[0] = {Reply::bytes, {6, 3, 0x09, 0x04, 0x07, 0x04}, std::nullopt};
    EXPECT_EQ(answer(device, stringRequest(0, 255)).bytes, (Bytes{6, 3, 0x09, 0x04, 0x07, 0x04}));
    // An entry that stalls must not fall back to the built-in table.
    device.strings[0] = {Reply::stall, {}, std::nullopt};
    EXPECT_EQ(answer(device, stringRequest(0, 255)).reply, Reply::stall);
}

TEST(ControlTest, SetupPacketsAreLittleEndian) {
    const std::uint8_t bytes[] = {0x80, 0x06, 0x0c, 0x03, 0x09, 0x04, 0x66, 0x00};
    SetupPacket setup = setupFrom(bytes);
    EXPECT_EQ(setup.requestType, 0x80);
    EXPECT_EQ(setup.request, 0x06);
    EXPECT_EQ(setup.value, 0x030c);
    EXPECT_EQ(setup.index, 0x0409);
    EXPECT_EQ(setup.length, 102);
}

TEST(ControlTest, LogLinesGiveTheSetupFields) {
    Device device = ups();
    EXPECT_EQ(controlLine(device, stringRequest(12, 102)), "001/002 control 80 06 030c 0409 102");
    device.bus = 12;
    device.address = 127;
    // wLength is printed in decimal and the other fields in hex.
    EXPECT_EQ(controlLine(device, {0x21, 0x0a, 0xabcd, 0x0001, 65535}),
              "012/127 control 21 0a abcd 0001 65535");
}

}  // namespace
