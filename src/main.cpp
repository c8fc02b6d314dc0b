// upsinfo: reads the identity (I), rating (F) and live status (Q1) of the USB UPS and prints them
// as a labelled report. Takes no arguments; ends with status 0, or 1 after one dated line on
// standard error.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/log.h"
#include "query/query.h"
#include "report/report.h"
#include "usb/usb.h"

namespace {

constexpr std::string_view separator = "------------------------------------";

}  // namespace

int main() {
    auto [context, contextErr] = openUsbContext();
    if (contextErr) {
        fatal("Gagal membuka USB context: " + contextErr->text());
    }
    auto [device, deviceErr] = openUsbDevice(*context, upsVendor, upsProduct);
    if (!device) {
        fatal(notFoundMessage(deviceErr));
    }

    // One buffer for all three answers; each is decoded only from the bytes it delivered.
    std::array<std::uint8_t, responseSize> buf{};
    for (const Query& query : queries) {
        auto [count, transferErr] = askQuestion(*device, query, buf);
        if (transferErr) {
            fatal(transferErr->text);
        }
        // The empty line after each block leads the next one; the first block's waits for its
        // transfer, so that a failed first transfer leaves standard output empty.
        if (&query == &queries.front()) {
            printLine("");
        }
        printLine("Get Descriptor Response (length " + std::to_string(count) + "):");
        printLine(separator);

        auto [str, parseErr] = decodeAnswer(buf, count);
        if (parseErr) {
            fatal(parseErr->text);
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
