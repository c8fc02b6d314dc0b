/*
 * Decides what an emulated device replies on endpoint 0. answer() lets through only standard
 * device-to-host requests addressed to the device, finds the request code in a table of handlers
 * and cuts the handler's data to wLength; whatever no handler covers comes back as a default
 * ControlAnswer, a stall. String requests are served from the scenario's strings, while device and
 * configuration descriptors are built anew for each request. Nothing is remembered between
 * requests.
 */
#include "control.h"

#include <algorithm>
#include <cstdio>

#include "descriptors.h"

namespace {

constexpr std::uint8_t standardIn = 0x80;  // Device to host, standard, to the device.

// The language table a real device answers for string index 0: US English only.
const std::vector<std::uint8_t> languages = {4, 3, 0x09, 0x04};

ControlAnswer data(std::vector<std::uint8_t> bytes) {
    return {Reply::bytes, std::move(bytes)};
}

ControlAnswer stringDescriptor(const Device& device, std::uint8_t index) {
    // The language in wIndex is ignored on purpose: most devices do the same.
    auto it = device.strings.find(index);
    // The scenario's own entry for index 0 wins; the built-in table is only the fallback.
    if (it == device.strings.end()) return index == 0 ? data(languages) : ControlAnswer{};
    const StringAnswer& string = it->second;
    ControlAnswer out{string.reply, string.bytes};
    // A cap can only shorten: 3 leaves 3 of 10 bytes, 50 leaves all 10. The length byte inside the
    // data keeps its value.
    if (string.cap && out.bytes.size() > *string.cap) out.bytes.resize(*string.cap);
    return out;
}

ControlAnswer getDescriptor(const Device& device, const SetupPacket& setup) {
    auto type = static_cast<std::uint8_t>(setup.value >> 8);
    auto index = static_cast<std::uint8_t>(setup.value & 0xff);
    if (type == 3) return stringDescriptor(device, index);
    // Types 1 and 2 exist at index 0 only, so wValue 0x0201, a second configuration, stalls.
    if (index != 0) return {};
    if (type == 1) return data(deviceDescriptor(device));
    if (type == 2) return data(configuration(device));
    return {};
}

ControlAnswer getStatus(const Device&, const SetupPacket&) {
    return data({0, 0});  // Bus powered, remote wakeup off.
}

ControlAnswer getConfiguration(const Device& device, const SetupPacket&) {
    std::vector<std::uint8_t> config = configuration(device);
    // Byte 5 is bConfigurationValue; the size check covers the empty result for a kind without a
    // layout.
    return data({config.size() > 5 ? config[5] : std::uint8_t{0}});
}

struct Standard {
    std::uint8_t request;
    ControlAnswer (*answer)(const Device&, const SetupPacket&);
};

constexpr Standard standardRequests[] = {
    {0x00, getStatus},
    {0x06, getDescriptor},
    {0x08, getConfiguration},
};

}  // namespace

SetupPacket setupFrom(const std::uint8_t* bytes) {
    auto word = [&](int at) {
        return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    };
    return {bytes[0], bytes[1], word(2), word(4), word(6)};
}

ControlAnswer answer(const Device& device, const SetupPacket& setup) {
    if (setup.requestType != standardIn) return {};
    for (const Standard& standard : standardRequests) {
        if (standard.request != setup.request) continue;
        ControlAnswer out = standard.answer(device, setup);
        if (out.bytes.size() > setup.length) out.bytes.resize(setup.length);
        return out;
    }
    return {};
}

std::string controlLine(const Device& device, const SetupPacket& setup) {
    // The longest text, with wLength 65535, takes 30 characters and a terminator.
    char fields[40];
    std::snprintf(fields, sizeof fields, " control %02x %02x %04x %04x %u", unsigned{setup.requestType},
                  unsigned{setup.request}, unsigned{setup.value}, unsigned{setup.index},
                  unsigned{setup.length});
    return nodeName(device) + fields;
}
