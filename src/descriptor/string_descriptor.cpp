/*
 * Decodes descriptor bytes in two passes: byte pairs are joined into UTF-16 units, then the units
 * become code points that are encoded as UTF-8. The checks on size, length byte and type run
 * before any text is read, and their order decides which message a doubly bad input gets. The
 * no-ack comparison comes last, on the finished text, so carriage returns inside that answer do
 * not hide it.
 */
#include "descriptor/string_descriptor.h"

#include <cstdio>
#include <string_view>

namespace {

constexpr std::uint8_t stringDescriptorType = 3;
constexpr char32_t replacementChar = 0xFFFD;
// The UPS answers with this text when it did not understand or did not hear the query.
constexpr std::string_view noAck = "UPS No Ack";

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Expects a code point of at most 0x10FFFF that is no surrogate; the caller replaces lone ones
// first. U+20AC takes the third branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

Result<std::string> reject(std::string message) { return {{}, Error{std::move(message)}}; }

}  // namespace

Result<std::string> ParseStringDescriptor(std::span<const std::uint8_t> data) {
    if (data.size() < 2) {
        return reject("data terlalu pendek");
    }
    const std::size_t length = data[0];
    if (data.size() < length) {
        return reject("panjang descriptor tidak valid");
    }
    // Tested before the lower bound of the length, so a zeroed buffer is reported as type 00 and
    // not as a bad length.
    if (data[1] != stringDescriptorType) {
        char message[48];
        std::snprintf(message, sizeof message, "bukan string descriptor (type=%02x)", data[1]);
        return reject(message);
    }
    // A length of 0 or 1 cannot even cover the two header bytes.
    if (length < 2) {
        return reject("panjang descriptor tidak valid");
    }

    std::u16string rawUTF16;
    rawUTF16.reserve((length - 2) / 2);
    // Bounded by the length byte, not the input size, so padding is ignored. Length 5 reads bytes
    // 2 and 3 and drops byte 4.
    for (std::size_t r = 2; r + 1 < length; r += 2) {
        rawUTF16.push_back(static_cast<char16_t>(data[r] | (data[r + 1] << 8)));
    }

    std::string retval;
    // Enough for any text: a single unit needs at most three bytes, a pair four for its two units.
    retval.reserve(rawUTF16.size() * 3);
    for (std::size_t i = 0; i < rawUTF16.size(); ++i) {
        const char16_t unit = rawUTF16[i];
        char32_t cp = unit;
        if (isHighSurrogate(unit) && i + 1 < rawUTF16.size() && isLowSurrogate(rawUTF16[i + 1])) {
            // D83D DD0B gives 0x3D << 10 = 0xF400, joined with 0x10B and raised by 0x10000:
            // U+1F50B.
            cp = 0x10000 + ((static_cast<char32_t>(unit - 0xD800) << 10) |
                            static_cast<char32_t>(rawUTF16[i + 1] - 0xDC00));
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            cp = replacementChar;
        }
        // Carriage returns are dropped wherever they stand; nothing else is.
        if (cp != U'\r') {
            appendUtf8(retval, cp);
        }
    }

    if (retval == noAck) {
        return reject(std::string(noAck));
    }
    return {std::move(retval), std::nullopt};
}
