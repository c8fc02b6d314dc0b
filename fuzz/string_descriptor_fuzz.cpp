// Fuzzes ParseStringDescriptor with any bytes a device could leave in the response buffer (and
// more: lengths up to 255 are reachable only with inputs longer than the buffer).

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "descriptor/string_descriptor.h"

namespace {

// The rejection a descriptor must get from its two header bytes alone; empty when it passes them
// and its text decides ("UPS No Ack" or accepted).
std::string expectedRejection(std::span<const std::uint8_t> data) {
    if (data.size() < 2) {
        return "data terlalu pendek";
    }
    if (data.size() < data[0]) {
        return "panjang descriptor tidak valid";
    }
    if (data[1] != 3) {
        char message[48];
        std::snprintf(message, sizeof message, "bukan string descriptor (type=%02x)", data[1]);
        return message;
    }
    if (data[0] < 2) {
        return "panjang descriptor tidak valid";
    }
    return {};
}

// The UTF-16 units the text must encode back to: the descriptor's units with carriage returns
// dropped and every unpaired surrogate replaced by U+FFFD.
std::u16string expectedUnits(std::span<const std::uint8_t> data) {
    std::vector<char16_t> units;
    for (std::size_t r = 2; r + 1 < data[0]; r += 2) {
        units.push_back(static_cast<char16_t>(data[r] | (data[r + 1] << 8)));
    }
    std::u16string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            out.push_back(unit);
            out.push_back(units[++i]);
        } else if (high || low) {
            out.push_back(u'\xFFFD');
        } else if (unit != u'\r') {
            out.push_back(unit);
        }
    }
    return out;
}

std::u16string toUtf16(const std::vector<char32_t>& codePoints) {
    std::u16string out;
    for (const char32_t cp : codePoints) {
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::span<const std::uint8_t> data(bytes, size);
    const auto [text, err] = ParseStringDescriptor(data);
    const std::string rejection = expectedRejection(data);

    if (!rejection.empty()) {
        check(err.has_value(), "a malformed header was accepted", text);
        check(err->text == rejection, "wrong rejection message for the header", err->text);
        check(text.empty(), "a rejection came with text", text);
        return 0;
    }

    const std::u16string units = expectedUnits(data);
    if (err) {
        check(err->text == "UPS No Ack", "a well-formed descriptor got a header rejection",
              err->text);
        check(units == u"UPS No Ack", "rejected as UPS No Ack without saying it", err->text);
        check(text.empty(), "a rejection came with text", text);
        return 0;
    }

    std::vector<char32_t> codePoints;
    check(decodeUtf8(text, codePoints), "accepted text is not valid UTF-8", text);
    check(text.find('\r') == std::string::npos, "a carriage return survived", text);
    check(text != "UPS No Ack", "UPS No Ack was returned as text", text);
    check(toUtf16(codePoints) == units, "text does not encode back to the descriptor's units", text);

    // Bytes after the length byte's end never matter: the descriptor alone decodes the same.
    const auto [alone, aloneErr] = ParseStringDescriptor(data.first(data[0]));
    check(!aloneErr && alone == text, "bytes after the descriptor changed its text", text);
    return 0;
}
