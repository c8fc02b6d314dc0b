/*
 * Builds from a scenario's device the bytes and the text it shows about itself. Small helpers
 * append one descriptor each to a byte vector, a function per configuration kind puts them in
 * order, and the configuration header goes in front last, once the length of the rest is known.
 * The sysfs record then joins the device descriptor, the configuration, the node numbers and the
 * decoded name strings. The code keeps no state, so the record and the control answers agree as
 * long as both are built from the same device.
 */
#include "descriptors.h"

#include <algorithm>
#include <cstdio>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Multi-byte USB fields go low byte first: 0x01b6 is stored as 0xb6, 0x01.
constexpr std::uint8_t lo(unsigned value) {
    return static_cast<std::uint8_t>(value & 0xff);
}

constexpr std::uint8_t hi(unsigned value) {
    return static_cast<std::uint8_t>((value >> 8) & 0xff);
}

/// The interface class of a configuration and what its one interrupt endpoint looks like.
struct Function {
    std::uint8_t subclass, protocol;
    unsigned reportLength;  // Of the HID report descriptor, as the HID class descriptor gives it.
    // The interval is in milliseconds, as for any full-speed interrupt endpoint.
    std::uint8_t maxPacket, interval;
};

// A UPS is a HID device without boot protocol; the "plain" device is a boot mouse.
constexpr Function upsFunction = {0, 0, 0x01b6, 8, 10};
constexpr Function mouseFunction = {1, 2, 0x0034, 4, 10};

constexpr std::uint8_t hidClass = 3;

// `endpoints` is only what the interface declares; the caller has to append that many endpoint
// descriptors for the result to parse.
void addInterface(Bytes& out, std::uint8_t number, std::uint8_t alternate, std::uint8_t endpoints,
                  const Function& f) {
    out.insert(out.end(), {9, 4, number, alternate, endpoints, hidClass, f.subclass, f.protocol, 0});
}

void addHid(Bytes& out, const Function& f) {
    // HID 1.10, no country code, and one further descriptor of type 0x22, the report descriptor.
    // Only its length is given here; a control request for it stalls.
    out.insert(out.end(), {9, 0x21, 0x10, 0x01, 0, 1, 0x22, lo(f.reportLength), hi(f.reportLength)});
}

void addEndpoint(Bytes& out, const Function& f) {
    // 0x81 is IN endpoint 1 and 3 means interrupt. The high byte of the packet size is fixed at 0,
    // as maxPacket is a single byte.
    out.insert(out.end(), {7, 5, 0x81, 3, f.maxPacket, 0, f.interval});
}

/// One interface with its HID descriptor and interrupt IN endpoint.
void addHidInterface(Bytes& out, std::uint8_t number, std::uint8_t alternate, const Function& f) {
    // The 1 has to match the single endpoint appended below. The HID descriptor belongs between
    // the interface and its endpoint.
    addInterface(out, number, alternate, 1, f);
    addHid(out, f);
    addEndpoint(out, f);
}

/// The configuration descriptor itself in front of `body`, with wTotalLength to match.
Bytes withHeader(std::uint8_t interfaces, std::uint8_t value, const Bytes& body) {
    // wTotalLength counts the header's own 9 bytes: the UPS body is 9 + 9 + 7 = 25, so the total
    // is 34.
    auto total = static_cast<unsigned>(9 + body.size());
    Bytes out;
    out.reserve(total);
    // 0xa0 is bus powered with remote wakeup; 0x32 is 100 mA, in units of 2 mA.
    out.insert(out.end(), {9, 2, lo(total), hi(total), interfaces, value, 0, 0xa0, 0x32});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Takes a Config only to fit the layout table: interface 0, setting 0 and value 1 are fixed,
// whatever the scenario holds.
Bytes upsConfiguration(const Config&) {
    Bytes body;
    addHidInterface(body, 0, 0, upsFunction);
    return withHeader(1, 1, body);
}

Bytes plainConfiguration(const Config&) {
    Bytes body;
    addHidInterface(body, 0, 0, mouseFunction);
    return withHeader(1, 1, body);
}

// The interface promises an endpoint that never comes: the kernel would show these bytes as
// they are, and libusb refuses to parse them.
Bytes unreadableConfiguration(const Config&) {
    Bytes body;
    addInterface(body, 0, 0, 1, upsFunction);
    // wTotalLength is right at 18, so the absent endpoint is the only thing wrong with these
    // bytes.
    return withHeader(1, 1, body);
}

// The same interface number and alternate setting twice; both count as one interface.
Bytes repeatedSettingConfiguration(const Config& config) {
    Bytes body;
    addHidInterface(body, config.interface, config.alternate, upsFunction);
    addHidInterface(body, config.interface, config.alternate, upsFunction);
    return withHeader(1, config.value, body);
}

struct Layout {
    ConfigKind kind;
    Bytes (*bytes)(const Config&);
};

// A kind without a row here gets an empty configuration.
constexpr Layout layouts[] = {
    {ConfigKind::ups, upsConfiguration},
    {ConfigKind::plain, plainConfiguration},
    {ConfigKind::unreadable, unreadableConfiguration},
    {ConfigKind::repeatedSetting, repeatedSettingConfiguration},
};

// Must agree with the value the layout functions write into the header, since sysfs shows this one
// and the descriptors show the other.
std::uint8_t activeValue(const Config& config) {
    return config.kind == ConfigKind::repeatedSetting ? config.value : 1;
}

std::string hex4(unsigned value) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04x", value & 0xffff);
    return digits;
}

std::string hex(const Bytes& bytes) {
    std::string out;
    char pair[3];
    for (std::uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        out += pair;
    }
    return out;
}

// Picks the shortest form: 0xdc becomes c3 9c, 0x20ac becomes e2 82 ac, 0x1d11e becomes f0 9d 84
// 9e. Surrogates must be replaced before the call, because the three-byte branch would encode them
// as they are.
void appendUtf8(std::string& out, char32_t cp) {
    auto unit = [](char32_t bits) { return static_cast<char>(static_cast<unsigned char>(bits)); };
    if (cp < 0x80) {
        out += unit(cp);
    } else if (cp < 0x800) {
        out += unit(0xc0 | (cp >> 6));
        out += unit(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += unit(0xe0 | (cp >> 12));
        out += unit(0x80 | ((cp >> 6) & 0x3f));
        out += unit(0x80 | (cp & 0x3f));
    } else {
        out += unit(0xf0 | (cp >> 18));
        out += unit(0x80 | ((cp >> 12) & 0x3f));
        out += unit(0x80 | ((cp >> 6) & 0x3f));
        out += unit(0x80 | (cp & 0x3f));
    }
}

/// The text of a string descriptor as the kernel shows it: UTF-16LE to UTF-8, a lone surrogate
/// becoming U+FFFD.
std::string descriptorText(const Bytes& bytes) {
    // The text ends at bLength or at the last byte held, whichever comes first. With bLength 40
    // and 5 bytes, the end is 5 and the odd last byte is dropped.
    std::size_t end = bytes.empty() ? 0 : std::min<std::size_t>(bytes[0], bytes.size());
    std::string out;
    for (std::size_t i = 2; i + 1 < end; i += 2) {
        char32_t unit = static_cast<char32_t>(bytes[i] | (bytes[i + 1] << 8));
        bool high = unit >= 0xd800 && unit < 0xdc00;
        // 0 stands for "no whole unit left"; it is not a low surrogate, so a high one at the end
        // counts as lone.
        char32_t next = i + 3 < end ? static_cast<char32_t>(bytes[i + 2] | (bytes[i + 3] << 8)) : 0;
        if (high && next >= 0xdc00 && next < 0xe000) {
            // 0xd834, 0xdd1e gives 0x10000 + (0x34 << 10) + 0x11e = 0x1d11e. The low half is then
            // skipped here and the high half by the loop.
            appendUtf8(out, 0x10000 + ((unit - 0xd800) << 10) + (next - 0xdc00));
            i += 2;
        } else {
            // Only the lone surrogate is replaced; the unit after it is read afresh in the next
            // round.
            appendUtf8(out, unit >= 0xd800 && unit < 0xe000 ? 0xfffd : unit);
        }
    }
    return out;
}

struct TextAttribute {
    std::uint8_t index;
    const char* name;
};

constexpr TextAttribute textAttributeNames[] = {{1, "manufacturer"}, {2, "product"}};

}  // namespace

std::vector<Attribute> textAttributes(const Device& device) {
    std::vector<Attribute> out;
    for (const TextAttribute& text : textAttributeNames) {
        auto it = device.strings.find(text.index);
        // A name string that fails gets no attribute, although the device descriptor still carries
        // its index.
        if (it == device.strings.end() || it->second.reply != Reply::bytes) continue;
        out.push_back({text.name, descriptorText(it->second.bytes) + "\n"});
    }
    return out;
}

Bytes deviceDescriptor(const Device& device) {
    // Indexes 1 and 2 name the maker and the product only if the scenario gives those strings.
    auto stringIndex = [&](std::uint8_t index) {
        return device.strings.contains(index) ? index : std::uint8_t{0};
    };
    // USB 1.10, class left to the interface, 8-byte packets on endpoint 0, the two IDs, device
    // release 1.00, the string indexes with 0 for no serial number, and one configuration.
    return {18,
            1,
            0x10,
            0x01,
            0,
            0,
            0,
            8,
            lo(device.vendor),
            hi(device.vendor),
            lo(device.product),
            hi(device.product),
            0x00,
            0x01,
            stringIndex(1),
            stringIndex(2),
            0,
            1};
}

Bytes configuration(const Device& device) {
    for (const Layout& layout : layouts) {
        if (layout.kind == device.config.kind) return layout.bytes(device.config);
    }
    return {};
}

bool hasInterface(const Device& device, unsigned number) {
    // The other kinds have their one interface at number 0, whatever the scenario's field says.
    unsigned only = device.config.kind == ConfigKind::repeatedSetting ? device.config.interface : 0;
    return number == only;
}

std::string nodeName(const Device& device) {
    char name[16];
    std::snprintf(name, sizeof name, "%03u/%03u", unsigned{device.bus}, unsigned{device.address});
    return name;
}

namespace {

/// The text attributes as record lines, with the backslash and the line feed escaped.
std::string textLines(const Device& device) {
    std::string out;
    for (const Attribute& attribute : textAttributes(device)) {
        out += "A: " + attribute.name + "=";
        for (char ch : attribute.value) {
            // A raw line feed would end the record line early, and a single backslash would read
            // as the start of an escape.
            if (ch == '\\') out += "\\\\";
            else if (ch == '\n') out += "\\n";
            else out += ch;
        }
        out += "\n";
    }
    return out;
}

}  // namespace

std::string sysfsRecord(const Device& device) {
    // Both halves are three digits wide, which the substr calls below rely on: "003/014" splits
    // into "003" and "014". The busnum and devnum attributes use the unpadded numbers instead.
    std::string node = nodeName(device);
    std::string bus = std::to_string(device.bus);
    std::string address = std::to_string(device.address);
    Bytes descriptors = deviceDescriptor(device);
    Bytes config = configuration(device);
    // The same order as the kernel's own descriptors file: device descriptor first, then the
    // configuration.
    descriptors.insert(descriptors.end(), config.begin(), config.end());
    return "P: " + device.path + "\n" +
           "E: SUBSYSTEM=usb\n"
           "E: DEVTYPE=usb_device\n"
           "E: DRIVER=usb\n"
           "E: BUSNUM=" + node.substr(0, 3) + "\n" +
           "E: DEVNUM=" + node.substr(4) + "\n" +
           "E: DEVNAME=/dev/bus/usb/" + node + "\n" +
           "A: busnum=" + bus + "\\n\n" +
           "A: devnum=" + address + "\\n\n" +
           "A: idVendor=" + hex4(device.vendor) + "\\n\n" +
           "A: idProduct=" + hex4(device.product) + "\\n\n" +
           "A: bConfigurationValue=" + std::to_string(activeValue(device.config)) + "\\n\n" +
           "A: speed=12\\n\n" +
           "H: descriptors=" + hex(descriptors) + "\n" + textLines(device);
}
