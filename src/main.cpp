// upsinfo: reads the identity (I), rating (F) and live status (Q1) of the USB UPS and prints them
// as a labelled report. Takes no arguments; ends with status 0, or 1 after one dated line on
// standard error.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "descriptor/string_descriptor.h"
#include "log/log.h"
#include "report/report.h"
#include "usb/usb.h"

namespace {

constexpr std::uint16_t upsVendor = 0xFFFF;
constexpr std::uint16_t upsProduct = 0x0000;

// GET_DESCRIPTOR for a string descriptor in US English, device to host.
constexpr std::uint8_t requestType = 0x80;
constexpr std::uint8_t request = 6;
constexpr std::uint16_t stringDescriptor = 0x0300;
constexpr std::uint16_t index = 0x0409;
constexpr std::size_t responseSize = 102;

struct Query {
    std::uint8_t stringIndex;
    std::string_view rawLabel;
    const AnswerLayout& layout;
};

constexpr std::string_view separator = "------------------------------------";

const std::array queries{
    Query{12, "Raw data I        :", answerI},
    Query{13, "Raw data F        :", answerF},
    Query{3, "Raw data Q1       :", answerQ1},
};

}  // namespace

int main() {
    auto [context, contextErr] = openUsbContext();
    if (contextErr) {
        fatal("Gagal membuka USB context: " + contextErr->text());
    }
    auto [device, deviceErr] = openUsbDevice(*context, upsVendor, upsProduct);
    if (deviceErr) {
        fatal("Gagal membuka device: " + deviceErr->text());
    }
    if (!device) {
        fatal("Device tidak ditemukan");
    }

    // One buffer for all three answers; each is decoded only from the bytes it delivered.
    std::array<std::uint8_t, responseSize> buf{};
    for (const Query& query : queries) {
        const std::uint16_t value = stringDescriptor + query.stringIndex;
        auto [count, transferErr] = controlTransfer(*device, requestType, request, value, index, buf);
        if (transferErr) {
            fatal("Gagal GET_DESCRIPTOR: " + transferErr->text());
        }
        // The empty line after each block leads the next one; the first block's waits for its
        // transfer, so that a failed first transfer leaves standard output empty.
        if (&query == &queries.front()) {
            printLine("");
        }
        printLine("Get Descriptor Response (length " + std::to_string(count) + "):");
        printLine(separator);

        // libusb never reports more than it was asked for; the cap only guards the span.
        const auto delivered =
            std::span(buf).first(std::min(static_cast<std::size_t>(count), buf.size()));
        auto [str, parseErr] = ParseStringDescriptor(delivered);
        if (parseErr) {
            fatal("Gagal parse string DESCRIPTOR: " + parseErr->text);
        }
        printLine(fieldLine(query.rawLabel, str));

        auto [lines, reportErr] = reportAnswer(query.layout, str);
        for (const std::string& line : lines) {
            printLine(line);
        }
        if (reportErr) {
            fatal(reportErr->text);
        }
        printLine("");
    }

    closeUsbDevice(*device);
    closeUsbContext(*context);
    return 0;
}
