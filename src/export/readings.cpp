/*
 * Reads every attached UPS once and collects what it said together with what went wrong.
 * readEveryUps opens the context, lists the matching devices and hands each one that could be
 * opened to readUps, which fills the UPS's answer slots in the order of `queries`. fieldValue
 * later looks a single value up in those slots.
 */
#include "export/readings.h"

#include <cstdint>

namespace {

// Asks one UPS the three questions in order; stops at the first failure, keeping what came
// before it.
void readUps(UsbDevice& device, UpsReading& ups) {
    // As in upsinfo, one buffer serves all three answers.
    std::array<std::uint8_t, responseSize> buf{};
    for (std::size_t i = 0; i < queries.size(); ++i) {
        auto [count, transferErr] = askQuestion(device, queries[i], buf);
        if (transferErr) {
            ups.error = std::move(transferErr->text);
            return;
        }
        auto [text, parseErr] = decodeAnswer(buf, count);
        if (parseErr) {
            ups.error = std::move(parseErr->text);
            return;
        }
        // A too-short answer still counts as read: its missing fields are simply not there.
        auto [values, shortErr] = cutAnswer(queries[i].layout, text);
        // Reached only when both transfer and decoding succeeded, so an empty slot means the
        // answer was not read. The text is moved only after cutAnswer has used it.
        ups.answers[i] = AnswerReading{std::move(text), std::move(values)};
    }
}

}  // namespace

Readings readEveryUps(unsigned timeoutMs) {
    Readings readings;
    auto [context, contextErr] = openUsbContext();
    if (contextErr) {
        readings.failures.push_back("Gagal membuka USB context: " + contextErr->text());
        return readings;
    }
    auto [walk, listErr] = walkUsbDevices(*context, upsVendor, upsProduct, SIZE_MAX);
    if (listErr) {
        readings.failures.push_back(notFoundMessage(listErr));
        return readings;
    }
    readings.devices = walk.found.size();
    if (walk.found.empty()) {
        readings.failures.push_back(notFoundMessage(walk.lastError));
    }
    for (FoundDevice& found : walk.found) {
        // A device that could not be opened gets an entry too, so `ups` ends up with as many
        // entries as `devices` counts.
        UpsReading& ups = readings.ups.emplace_back();
        ups.port = found.port;
        if (!found.device) {
            ups.error = openFailedMessage(*found.openErr);
        } else {
            // Has to be set before readUps starts its transfers.
            found.device->timeoutMs = timeoutMs;
            readUps(*found.device, ups);
            closeUsbDevice(*found.device);
        }
        if (ups.error) {
            readings.failures.push_back(*ups.error);
        }
    }
    closeUsbContext(*context);
    return readings;
}

// Finds the layout by address, not by content: an equal copy gives nullptr. The returned pointer
// points into `ups` and is good only while that answer is left unchanged.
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
