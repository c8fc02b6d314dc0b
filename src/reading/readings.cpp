#include "reading/readings.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Asks one UPS the three questions in order; stops at the first failure, keeping what came
// before it, unless `keepAsking`: then a failed question is noted (the first failure is the
// error) and the next is asked all the same. No request outlasts `deadline`: each one's time
// limit is cut to what is left.
void readUps(UsbDevice& device, UpsReading& ups, unsigned transferMs, Clock::time_point deadline,
             bool keepAsking) {
    // As in upsinfo, one buffer serves all three answers.
    std::array<std::uint8_t, responseSize> buf{};
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            ups.error = "Gagal GET_DESCRIPTOR: " + UsbError{usbTimeoutCode}.text();
            return;
        }
        // Never 0, which libusb would take as no limit at all.
        device.timeoutMs = std::max(1u, std::min(transferMs, static_cast<unsigned>(left)));
        auto [count, transferErr] = askQuestion(device, queries[i], buf);
        if (transferErr) {
            if (!ups.error) {
                ups.error = std::move(transferErr->text);
            }
            if (keepAsking) {
                continue;
            }
            return;
        }
        auto [text, parseErr] = decodeAnswer(buf, count);
        if (parseErr) {
            if (!ups.error) {
                ups.error = std::move(parseErr->text);
            }
            if (keepAsking) {
                continue;
            }
            return;
        }
        // A too-short answer still counts as read: its missing fields are simply not there.
        auto [values, shortErr] = cutAnswer(queries[i].layout, text);
        ups.answers[i] = AnswerReading{std::move(text), std::move(values)};
    }
}

}  // namespace

Readings readUpses(UsbContext& context, const ReadLimits& limits, bool warn) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits.passMs);
    Readings readings;
    auto [walk, listErr] = walkUsbDevices(context, upsVendor, upsProduct, SIZE_MAX, warn);
    if (listErr) {
        readings.scanError = notFoundMessage(listErr);
        readings.failures.push_back(*readings.scanError);
        return readings;
    }
    readings.devices = walk.found.size() + walk.unreadable.size();
    if (readings.devices == 0) {
        readings.failures.push_back(notFoundMessage(walk.lastError));
    }
    // One thread per UPS: a silent UPS holds up only its own thread, and the pass ends with the
    // slowest UPS instead of after the sum of them all.
    readings.ups.resize(walk.found.size());
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < walk.found.size(); ++i) {
        FoundDevice& found = walk.found[i];
        UpsReading& ups = readings.ups[i];
        ups.port = found.port;
        if (!found.device) {
            ups.error = openFailedMessage(*found.openErr);
            continue;
        }
        readers.emplace_back([&found, &ups, &limits, deadline] {
            readUps(*found.device, ups, limits.transferMs, deadline, limits.keepAsking);
            closeUsbDevice(*found.device);
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (const FoundDevice& unreadable : walk.unreadable) {
        readings.ups.push_back(UpsReading{unreadable.port, openFailedMessage(*unreadable.openErr), {}});
    }
    for (const UpsReading& ups : readings.ups) {
        if (ups.error) {
            readings.failures.push_back("UPS " + ups.port + ": " + *ups.error);
        }
    }
    return readings;
}

Readings readEveryUps(const ReadLimits& limits) {
    auto [context, contextErr] = openUsbContext();
    if (contextErr) {
        Readings readings;
        readings.scanError = "Gagal membuka USB context: " + contextErr->text();
        readings.failures.push_back(*readings.scanError);
        return readings;
    }
    Readings readings = readUpses(*context, limits);
    closeUsbContext(*context);
    return readings;
}

const std::string* fieldValue(const UpsReading& ups, const AnswerLayout& layout,
                              std::size_t field) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (&queries[i].layout != &layout) {
            continue;
        }
        const std::optional<AnswerReading>& answer = ups.answers[i];
        return answer && field < answer->values.size() ? &answer->values[field] : nullptr;
    }
    return nullptr;
}
