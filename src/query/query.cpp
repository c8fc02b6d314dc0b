/*
 * Asks the UPS its questions as USB string descriptor requests and turns the replies into text.
 * askQuestion fills the caller's buffer and returns a byte count; decodeAnswer needs both before
 * the next question overwrites the buffer. Failures come back in the Result, already worded for
 * the user.
 */
#include "query/query.h"

#include <algorithm>

#include "descriptor/string_descriptor.h"

namespace {

// GET_DESCRIPTOR for a string descriptor in US English, device to host.
constexpr std::uint8_t requestType = 0x80;
constexpr std::uint8_t request = 6;
constexpr std::uint16_t stringDescriptor = 0x0300;
constexpr std::uint16_t index = 0x0409;

}  // namespace

// Callers ask in this order, and main recognises the first block by its place at the front.
const std::array<Query, 3> queries{
    Query{12, "Raw data I        :", answerI},
    Query{13, "Raw data F        :", answerF},
    Query{3, "Raw data Q1       :", answerQ1},
};

std::string notFoundMessage(const std::optional<UsbError>& walkError) {
    return walkError ? openFailedMessage(*walkError) : "Device tidak ditemukan";
}

std::string openFailedMessage(const UsbError& error) {
    return "Gagal membuka device: " + error.text();
}

Result<int> askQuestion(UsbDevice& device, const Query& query, std::span<std::uint8_t> buffer) {
    // The high byte is the descriptor type, the low byte the string's index: index 12 gives
    // 0x030C.
    const std::uint16_t value = stringDescriptor + query.stringIndex;
    auto [count, err] = controlTransfer(device, requestType, request, value, index, buffer);
    if (err) {
        return {0, Error{"Gagal GET_DESCRIPTOR: " + err->text()}};
    }
    return {count, std::nullopt};
}

Result<std::string> decodeAnswer(std::span<const std::uint8_t> buffer, int count) {
    // libusb never reports more than it was asked for; the cap only guards the span.
    const auto delivered = buffer.first(std::min(static_cast<std::size_t>(count), buffer.size()));
    auto [text, err] = ParseStringDescriptor(delivered);
    if (err) {
        return {{}, Error{"Gagal parse string DESCRIPTOR: " + err->text}};
    }
    return {std::move(text), std::nullopt};
}
