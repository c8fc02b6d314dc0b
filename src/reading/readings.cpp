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

// Walks the bus afresh: the devices of the latest walk that it finds again stay open, the others
// are closed, and the walk's devices are those of `kept` from then on. Returns the scan error
// when the device list could not be had.
std::optional<std::string> walkAgain(UsbContext& context, KeptUpses& kept, bool warn) {
    // The devices still open are taken over by the walk where it finds them again.
    std::vector<FoundDevice> open = std::move(kept.walk.found);
    kept.walk = DeviceWalk{};
    // Counted before the walk: a UPS that comes or goes while it runs makes the next pass walk too.
    kept.busChanges = context.busChanges.load();
    auto [walk, listErr] = walkUsbDevices(context, upsVendor, upsProduct, SIZE_MAX, warn, &open);
    for (FoundDevice& left : open) {
        if (left.device) {
            closeUsbDevice(*left.device);
        }
    }
    if (listErr) {
        return notFoundMessage(listErr);
    }
    kept.walk = std::move(walk);
    return std::nullopt;
}

// Closes every kept device that failed in `readings` or said it is gone: the next walk opens it
// afresh.
void dropFailed(KeptUpses& kept, const Readings& readings) {
    for (std::size_t i = 0; i < kept.walk.found.size(); ++i) {
        const std::unique_ptr<UsbDevice>& device = kept.walk.found[i].device;
        if (device && (device->gone || (i < readings.ups.size() && readings.ups[i].error))) {
            closeUsbDevice(*device);
        }
    }
}

// Reads every UPS the latest walk found. One UPS is read on the caller's own thread; several get
// a thread each, so that a silent UPS holds up only its own thread and the pass ends with the
// slowest UPS instead of after the sum of them all.
Readings readWalked(KeptUpses& kept, const ReadLimits& limits, Clock::time_point deadline) {
    Readings readings;
    DeviceWalk& walk = kept.walk;
    readings.devices = walk.found.size() + walk.unreadable.size();
    if (readings.devices == 0) {
        readings.failures.push_back(notFoundMessage(walk.lastError));
    }
    readings.ups.resize(walk.found.size());
    const auto opened = static_cast<std::size_t>(
        std::count_if(walk.found.begin(), walk.found.end(),
                      [](const FoundDevice& found) { return found.device != nullptr; }));
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < walk.found.size(); ++i) {
        FoundDevice& found = walk.found[i];
        UpsReading& ups = readings.ups[i];
        ups.port = found.port;
        if (!found.device) {
            ups.error = openFailedMessage(*found.openErr);
            continue;
        }
        if (opened == 1) {
            readUps(*found.device, ups, limits.transferMs, deadline, limits.keepAsking);
            continue;
        }
        readers.emplace_back([&found, &ups, &limits, deadline] {
            readUps(*found.device, ups, limits.transferMs, deadline, limits.keepAsking);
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

Readings scanFailed(std::string message) {
    Readings readings;
    readings.scanError = std::move(message);
    readings.failures.push_back(*readings.scanError);
    return readings;
}

}  // namespace

Readings readKeptUpses(UsbContext& context, KeptUpses& kept, const ReadLimits& limits, bool warn) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limits.passMs);
    // Hotplug's news since the last pass, where no event task has taken them already. A failure
    // here is no reason to skip the pass: the walk below is the check.
    const bool eventsTaken = !takeUsbEvents(context).has_value();
    const bool walk = !eventsTaken || !kept.trusted || !context.hotplug ||
                      context.busChanges.load() != kept.busChanges;
    kept.trusted = false;
    if (walk) {
        if (auto scanErr = walkAgain(context, kept, warn)) {
            return scanFailed(std::move(*scanErr));
        }
    }
    Readings readings = readWalked(kept, limits, deadline);
    const bool gone = std::any_of(kept.walk.found.begin(), kept.walk.found.end(),
                                  [](const FoundDevice& f) { return f.device && f.device->gone; });
    if (gone && !walk) {
        // Unplugged, or moved to another port, before hotplug told of it: look again at once.
        dropFailed(kept, readings);
        if (auto scanErr = walkAgain(context, kept, warn)) {
            return scanFailed(std::move(*scanErr));
        }
        readings = readWalked(kept, limits, deadline);
    }
    dropFailed(kept, readings);
    kept.trusted = readings.failures.empty();
    return readings;
}

void closeKeptUpses(KeptUpses& kept) {
    for (FoundDevice& found : kept.walk.found) {
        if (found.device) {
            closeUsbDevice(*found.device);
        }
    }
    kept.walk = DeviceWalk{};
    kept.trusted = false;
}

Readings readUpses(UsbContext& context, const ReadLimits& limits, bool warn) {
    KeptUpses once;
    Readings readings = readKeptUpses(context, once, limits, warn);
    closeKeptUpses(once);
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
