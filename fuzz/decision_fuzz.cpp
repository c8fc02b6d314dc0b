// Fuzzes upsinfo-guard's decision. The input's first bytes choose the settings; every byte after
// them describes polls of up to three UPSes: how much time passed, and for each UPS whether it
// was found, read, its eight status bits (or a status not understood) and its battery voltage;
// after a poll that carries out a shutdown, one byte says how the action went. Whatever the
// sequence, the decision must carry out a shutdown only as its rules allow (a new one with its
// event only when none stands, a retry only a while after a failure, nothing while one is under
// way), must never shut down while every watched UPS has just been read on line, readings enough
// to confirm it, and must never tell that a UPS is on line again without having told that it went
// on battery.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "guard/decision.h"

namespace {

using std::chrono::milliseconds;

constexpr std::array<const char*, 3> ports{"1-1", "1-2", "2-1.4"};

// Reads the input a byte at a time; past its end every byte is 0.
struct Bytes {
    std::span<const std::uint8_t> rest;

    std::uint8_t next() {
        if (rest.empty()) {
            return 0;
        }
        const std::uint8_t byte = rest.front();
        rest = rest.subspan(1);
        return byte;
    }
};

std::size_t flagIndex(std::string_view key) {
    for (std::size_t i = 0; i < statusFlags.size(); ++i) {
        if (statusFlags[i].key == key) {
            return i;
        }
    }
    check(false, "a status flag the decision reads is gone", key);
    return 0;
}

DecisionSettings settingsFrom(Bytes& bytes) {
    DecisionSettings s;
    const std::uint8_t confirmAndSupplies = bytes.next();
    s.confirm = confirmAndSupplies % 4U + 1;
    s.minSupplies = (confirmAndSupplies >> 2U) % 3U + 1;
    // Bits 0 to 2 list the watched ports (in an order chosen by bit 3); none: every UPS seen.
    const std::uint8_t watched = bytes.next();
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::size_t port = (watched & 8U) != 0 ? ports.size() - 1 - i : i;
        if ((watched >> port & 1U) != 0) {
            s.ups.emplace_back(ports[port]);
        }
    }
    const std::uint8_t rules = bytes.next();
    s.shutdownOnBatteryLow = (rules & 1U) != 0;
    const std::uint8_t after = bytes.next();
    if ((rules & 2U) != 0) {
        s.shutdownAfter = milliseconds(250) * (after % 32U + 1);
    }
    const std::uint8_t lost = bytes.next();
    if ((rules & 4U) == 0) {
        s.lostContactOnBattery.reset();
    } else {
        s.lostContactOnBattery = milliseconds(250) * (lost % 32U + 1);
    }
    const std::uint8_t voltage = bytes.next();
    if ((rules & 8U) != 0) {
        s.batteryVoltageMin = 20.0 + voltage % 8U;
    }
    s.retryAfter = milliseconds(1000);
    return s;
}

// One poll's observation of `port`, or nothing when the poll does not find it. Bits 0 and 1 of
// the first byte: not found, found but not read, read; bit 2: its status is not understood;
// bit 3: no battery voltage; bit 4: another request failed.
std::optional<Observation> observationFrom(Bytes& bytes, const char* port) {
    const std::uint8_t how = bytes.next();
    if ((how & 3U) == 0) {
        return std::nullopt;
    }
    Observation o;
    o.port = port;
    const bool read = (how & 3U) != 1;
    if (!read) {
        o.problem = "timeout";
    }
    if (read && (how & 4U) == 0) {
        const std::uint8_t bits = bytes.next();
        std::array<bool, statusBits> flags{};
        for (std::size_t i = 0; i < statusBits; ++i) {
            flags[i] = (bits >> i & 1U) != 0;
            o.status += flags[i] ? '1' : '0';
        }
        o.flags = flags;
    } else if (read) {
        o.problem = "its status answer is not understood";
    }
    if (read && (how & 8U) == 0) {
        o.batteryVoltage = 18.0 + bytes.next() / 16.0;
    }
    if (read && (how & 16U) != 0) {
        o.problem += (o.problem.empty() ? "" : "; ") + std::string("pipe error");
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Bytes bytes{std::span<const std::uint8_t>(data, size)};
    const DecisionSettings settings = settingsFrom(bytes);
    const std::size_t utilityFail = flagIndex("utility_fail");
    const std::size_t batteryMode = flagIndex("battery_mode");

    GuardState state;
    milliseconds now{0};
    std::set<std::string> everSeen;
    // Per port: how many polls in a row ended with a usable reading on line.
    std::map<std::string, unsigned> onLineRun;
    std::map<std::string, bool> toldOnBattery;
    bool pending = false;                   // a shutdown carried out, its outcome not told yet
    std::optional<milliseconds> failedAt;   // when the latest action failed, while it stands
    while (!bytes.rest.empty()) {
        now += milliseconds(100) * bytes.next();
        std::vector<Observation> seen;
        for (const char* port : ports) {
            std::optional<Observation> o = observationFrom(bytes, port);
            unsigned& run = onLineRun[port];
            const bool onLine = o && o->usable() && !(*o->flags)[utilityFail] && !(*o->flags)[batteryMode];
            run = onLine ? run + 1 : 0;
            if (o) {
                everSeen.insert(port);
                seen.push_back(std::move(*o));
            }
        }
        const ShutdownPhase before = state.shutdown;
        const Decision decision = decide(state, settings, seen, now);

        bool shutdownNow = false;
        for (std::size_t i = 0; i < decision.events.size(); ++i) {
            const Event& event = decision.events[i];
            if (event.kind == EventKind::shutdown) {
                check(i + 1 == decision.events.size(), "the shutdown is not the last event",
                      event.reason);
                shutdownNow = true;
            } else if (event.kind == EventKind::onbattery) {
                toldOnBattery[event.port] = true;
            } else if (event.kind == EventKind::online) {
                check(toldOnBattery[event.port], "online without onbattery before it", event.port);
                toldOnBattery[event.port] = false;
            }
        }
        check(decision.shutdown == (shutdownNow || decision.retry),
              "a shutdown carried out without its event or retry, or the reverse", decision.summary);
        check(!(shutdownNow && decision.retry), "a retry with a shutdown event", decision.summary);
        check(!shutdownNow || before == ShutdownPhase::none,
              "a new shutdown decided while one stands", decision.summary);
        check(!decision.shutdown || !pending, "a shutdown carried out while one is under way",
              decision.summary);
        check(!decision.retry || (failedAt && now - *failedAt >= settings.retryAfter),
              "a retry without a failure long enough before it", decision.summary);
        if (state.shutdown == ShutdownPhase::none) {
            failedAt.reset();
        }
        if (decision.shutdown) {
            // Watched: the ports listed, or every port found so far.
            const std::vector<std::string> watched =
                settings.ups.empty() ? std::vector<std::string>(everSeen.begin(), everSeen.end())
                                     : settings.ups;
            bool allOnLine = true;
            for (const std::string& port : watched) {
                allOnLine = allOnLine && onLineRun[port] >= settings.confirm;
            }
            check(!allOnLine, "a shutdown while every watched UPS is on line with contact",
                  decision.summary);
            pending = true;
        }
        // How the action went, told by the next byte: taken, failed, or not yet.
        if (pending) {
            const std::uint8_t outcome = bytes.next() % 3U;
            if (outcome == 0) {
                shutdownTaken(state);
                pending = false;
                failedAt.reset();
            } else if (outcome == 1) {
                shutdownFailed(state, "refused", now);
                pending = false;
                failedAt = now;
            }
        }
    }
    return 0;
}
