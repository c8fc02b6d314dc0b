#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "report/report.h"
#include "result.h"
#include "usb/usb.h"

// The questions asked of the UPS, and the messages with which their failures reach the user. Both
// programs ask the same questions of the same device, in this order.

constexpr std::uint16_t upsVendor = 0xFFFF;
constexpr std::uint16_t upsProduct = 0x0000;

/// The response buffer's size, and so every request's wLength.
constexpr std::size_t responseSize = 102;

/// One question: the string descriptor that answers it, the label of its raw line in the report,
/// and the layout of its answer.
struct Query {
    std::uint8_t stringIndex;
    std::string_view rawLabel;
    const AnswerLayout& layout;
};

extern const std::array<Query, 3> queries;

/// The message for a device walk that found no UPS to read: the walk's error when there was one,
/// else "Device tidak ditemukan".
std::string notFoundMessage(const std::optional<UsbError>& walkError);

/// The message for a UPS that was found but could not be opened.
std::string openFailedMessage(const UsbError& error);

/// Asks `query` of `device` with `buffer` as the data stage. Returns the number of bytes the UPS
/// delivered, or the error as the user reads it ("Gagal GET_DESCRIPTOR: ...").
Result<int> askQuestion(UsbDevice& device, const Query& query, std::span<std::uint8_t> buffer);

/// Decodes the first `count` bytes of `buffer` (what the last question delivered) as a string
/// descriptor. Returns the answer's text, or the error as the user reads it ("Gagal parse string
/// DESCRIPTOR: ...").
Result<std::string> decodeAnswer(std::span<const std::uint8_t> buffer, int count);
