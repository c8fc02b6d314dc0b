/*
 * Checks the descriptor bytes, node names, text attributes and sysfs record built for small
 * made-up devices. Fixed fields are compared at their offsets in the USB descriptors, and
 * configurations are also walked descriptor by descriptor, so that both their order and their
 * contents count. The record is searched for single lines rather than compared whole, which leaves
 * room for further lines in it.
 */
#include "descriptors.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Of the configuration only the kind is set; a test that depends on the value, interface or
// setting has to assign the whole Config.
Device deviceWith(ConfigKind kind, std::map<std::uint8_t, StringAnswer> strings = {}) {
    Device device;
    device.path = "/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    device.bus = 1;
    device.address = 2;
    device.vendor = 0x046d;
    device.product = 0xc077;
    device.config.kind = kind;
    device.strings = std::move(strings);
    return device;
}

// Each character becomes one UTF-16LE unit behind a two-byte head: "#X" gives 6, 3, '#', 0, 'X',
// 0. The length byte holds up to 126 characters.
StringAnswer ascii(const std::string& text) {
    Bytes bytes = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char ch : text) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(ch), 0});
    return {Reply::bytes, bytes, std::nullopt};
}

/// The descriptors in `bytes` as (type, first bytes) pairs, walking by each bLength.
std::vector<Bytes> split(const Bytes& bytes) {
    std::vector<Bytes> out;
    // A zero bLength would keep the walk in place for ever, so it ends it; a length running past
    // the end is cut to the bytes there are.
    for (std::size_t at = 0; at < bytes.size() && bytes[at] > 0; at += bytes[at]) {
        out.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at + bytes[at], bytes.size())));
    }
    return out;
}

TEST(DescriptorsTest, DeviceDescriptorIsAFullSpeedDeviceWithItsIds) {
    Bytes desc = deviceDescriptor(deviceWith(ConfigKind::ups));
    // An assertion, not an expectation, since the lines below index up to byte 17.
    ASSERT_EQ(desc.size(), 18u);
    EXPECT_EQ(desc[0], 18);
    EXPECT_EQ(desc[1], 1);
    EXPECT_EQ((Bytes{desc[2], desc[3]}), (Bytes{0x10, 0x01}));  // bcdUSB 1.10
    EXPECT_EQ(desc[4], 0);                                       // Class in the interface.
    EXPECT_EQ(desc[7], 8);                                       // bMaxPacketSize0
    // Vendor 0x046d and product 0xc077, low byte first.
    EXPECT_EQ((Bytes{desc[8], desc[9], desc[10], desc[11]}), (Bytes{0x6d, 0x04, 0x77, 0xc0}));
    EXPECT_EQ(desc[16], 0);  // No serial number: index 3 is a query, not a name.
    EXPECT_EQ(desc[17], 1);
}

TEST(DescriptorsTest, NameIndexesOnlyForTheStringsGiven) {
    struct Case {
        const char* name;
        std::map<std::uint8_t, StringAnswer> strings;
        std::uint8_t manufacturer, product;
    };
    // An index tells that the scenario has an entry, not that it can be read, so the stalled
    // product keeps index 2. Strings 12 and 3 must leave both name fields at 0.
    const Case cases[] = {
        {"none", {}, 0, 0},
        {"queries only", {{12, ascii("#X")}, {3, ascii("(X")}}, 0, 0},
        {"manufacturer", {{1, ascii("M")}}, 1, 0},
        {"both", {{1, ascii("M")}, {2, ascii("P")}}, 1, 2},
        {"a stalled product is still named", {{2, {Reply::stall, {}, std::nullopt}}}, 0, 2},
    };
    for (const Case& c : cases) {
        Bytes desc = deviceDescriptor(deviceWith(ConfigKind::ups, c.strings));
        // Bytes 14 and 15 are iManufacturer and iProduct.
        EXPECT_EQ(desc[14], c.manufacturer) << c.name;
        EXPECT_EQ(desc[15], c.product) << c.name;
    }
}

TEST(DescriptorsTest, ConfigurationsAreWhatTheirKindPromises) {
    struct Case {
        const char* name;
        Config config;
        std::vector<std::uint8_t> types;  // Descriptor types in order.
        std::uint8_t value;
    };
    // The numbers in each Config are value, interface and alternate setting: 3, 2, 1 is value 3,
    // interface 2, setting 1. The unreadable kind is told apart by its types, which stop after the
    // interface.
    const Case cases[] = {
        {"ups", {ConfigKind::ups, 1, 0, 0}, {2, 4, 0x21, 5}, 1},
        {"plain", {ConfigKind::plain, 1, 0, 0}, {2, 4, 0x21, 5}, 1},
        {"unreadable", {ConfigKind::unreadable, 1, 0, 0}, {2, 4}, 1},
        {"repeated setting", {ConfigKind::repeatedSetting, 3, 2, 1}, {2, 4, 0x21, 5, 4, 0x21, 5}, 3},
    };
    for (const Case& c : cases) {
        Device device = deviceWith(c.config.kind);
        device.config = c.config;
        Bytes config = configuration(device);
        ASSERT_GE(config.size(), 9u) << c.name;
        // wTotalLength has to cover the whole vector, header included; for the repeated setting
        // that is 9 + 2 * 25 = 59.
        EXPECT_EQ(config[2] | config[3] << 8, static_cast<int>(config.size())) << c.name;
        EXPECT_EQ(config[4], 1) << c.name;  // One interface, however many settings.
        EXPECT_EQ(config[5], c.value) << c.name;
        std::vector<std::uint8_t> types;
        for (const Bytes& desc : split(config)) {
            // Relies on each descriptor having at least two bytes, its length and its type.
            types.push_back(desc[1]);
            if (desc[1] == 4) {
                EXPECT_EQ(desc[2], c.config.interface) << c.name;
                EXPECT_EQ(desc[3], c.config.alternate) << c.name;
                // This holds for the unreadable kind as well: it declares the endpoint and leaves
                // it out.
                EXPECT_EQ(desc[4], 1) << c.name;  // Each promises one endpoint.
                EXPECT_EQ(desc[5], 3) << c.name;  // HID.
            }
            if (desc[1] == 5) {
                // IN endpoint 1, interrupt.
                EXPECT_EQ((Bytes{desc[2], desc[3]}), (Bytes{0x81, 3})) << c.name;
            }
        }
        EXPECT_EQ(types, c.types) << c.name;
    }
}

TEST(DescriptorsTest, OnlyTheConfiguredInterfaceExists) {
    Device ups = deviceWith(ConfigKind::ups);
    EXPECT_TRUE(hasInterface(ups, 0));
    EXPECT_FALSE(hasInterface(ups, 1));
    Device repeated = deviceWith(ConfigKind::repeatedSetting);
    // Interface 4 takes the place of interface 0 instead of joining it, so asking for 0 must fail.
    repeated.config = {ConfigKind::repeatedSetting, 1, 4, 0};
    EXPECT_TRUE(hasInterface(repeated, 4));
    EXPECT_FALSE(hasInterface(repeated, 0));
}

TEST(DescriptorsTest, NodeNamesArePaddedToThreeDigits) {
    struct Case {
        std::uint8_t bus, address;
        const char* name;
    };
    for (const Case& c : {Case{1, 2, "001/002"}, Case{10, 99, "010/099"}, Case{255, 127, "255/127"}}) {
        Device device = deviceWith(ConfigKind::ups);
        device.bus = c.bus;
        device.address = c.address;
        EXPECT_EQ(nodeName(device), c.name);
    }
}

TEST(DescriptorsTest, SysfsRecordCarriesNodeNumbersAndDescriptors) {
    Device device = deviceWith(ConfigKind::repeatedSetting);
    device.config = {ConfigKind::repeatedSetting, 2, 0, 0};
    device.bus = 3;
    device.address = 14;
    // The text is A, backslash, line feed, B. In the record both special characters must appear
    // escaped, followed by the escaped line feed that ends the attribute's value and the real one
    // that ends the record line.
    device.strings[1] = {Reply::bytes, {10, 3, 'A', 0, '\\', 0, '\n', 0, 'B', 0}, std::nullopt};
    std::string record = sysfsRecord(device);
    EXPECT_EQ(record.find("\nN:"), std::string::npos) << "umockdev would put its own node over ours";
    // The descriptor bytes are matched only up to the device release, 14 bytes in, so the string
    // indexes after it are not covered here.
    for (const char* line : {"P: /devices/pci0000:00/0000:00:14.0/usb1/1-1\n", "A: manufacturer=A\\\\\\nB\\n\n",
                             "E: BUSNUM=003\n", "E: DEVNUM=014\n", "E: DEVNAME=/dev/bus/usb/003/014\n",
                             "A: busnum=3\\n\n", "A: devnum=14\\n\n", "A: bConfigurationValue=2\\n\n",
                             "A: speed=12\\n\n", "H: descriptors=12011001000000086d0477c00001"}) {
        EXPECT_NE(record.find(line), std::string::npos) << line;
    }
}

TEST(DescriptorsTest, TextAttributesDecodeTheNameStrings) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* text;
    };
    // The surrogate pair 0xd834, 0xdd1e is U+1D11E, four bytes in UTF-8. After the lone 0xd800 the
    // x must survive, so only the surrogate is replaced. An empty string still yields an
    // attribute, holding just the line feed.
    const Case cases[] = {
        {"ascii", {8, 3, 'U', 0, 'P', 0, 'S', 0}, "UPS\n"},
        {"two and three byte UTF-8", {6, 3, 0xdc, 0x00, 0xac, 0x20}, "\xc3\x9c\xe2\x82\xac\n"},
        {"surrogate pair", {6, 3, 0x34, 0xd8, 0x1e, 0xdd}, "\xf0\x9d\x84\x9e\n"},
        {"lone surrogate", {6, 3, 0x00, 0xd8, 'x', 0}, "\xef\xbf\xbd" "x\n"},
        {"bLength shorter than the bytes", {4, 3, 'A', 0, 'B', 0}, "A\n"},
        {"bLength longer than the bytes", {40, 3, 'A', 0, 'B'}, "A\n"},
        {"empty", {}, "\n"},
    };
    for (const Case& c : cases) {
        // String 2 is the product, hence the one attribute name expected below.
        Device device = deviceWith(ConfigKind::ups, {{2, {Reply::bytes, c.bytes, std::nullopt}}});
        std::vector<Attribute> attributes = textAttributes(device);
        ASSERT_EQ(attributes.size(), 1u) << c.name;
        EXPECT_EQ(attributes[0].name, "product") << c.name;
        EXPECT_EQ(attributes[0].value, c.text) << c.name;
    }
    // Neither string may give an attribute: number 1 is a name but stalls, and number 12 can be
    // read but is not a name.
    Device failing = deviceWith(ConfigKind::ups, {{1, {Reply::stall, {}, std::nullopt}}, {12, ascii("#X")}});
    EXPECT_TRUE(textAttributes(failing).empty());
}

}  // namespace
