#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A scenario describes the USB devices the emulator attaches and what each one answers. See
// scenarios/on-line.ups for an example; the keywords are listed in scenario.cpp.

/// How a device answers a request: with bytes, with a stall, by having gone away, or not at all
/// (the request waits until the host gives up on it).
enum class Reply { bytes, stall, gone, silent };

/// The answer to a GET_DESCRIPTOR request for one string index.
struct StringAnswer {
    Reply reply = Reply::bytes;
    std::vector<std::uint8_t> bytes;  // The whole descriptor as the device holds it.
    std::optional<std::size_t> cap;   // Deliver at most this many bytes of it.

    friend bool operator==(const StringAnswer&, const StringAnswer&) = default;
};

/// The kinds of configuration a device can carry.
enum class ConfigKind { ups, plain, unreadable, repeatedSetting };

/// The configuration of a device; value, interface and alternate matter for repeatedSetting.
struct Config {
    ConfigKind kind = ConfigKind::ups;
    std::uint8_t value = 1;
    std::uint8_t interface = 0;
    std::uint8_t alternate = 0;

    friend bool operator==(const Config&, const Config&) = default;
};

/// One emulated USB device.
struct Device {
    std::string path;  // The sysfs path, "/devices/...".
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    Config config;
    bool openRefused = false;
    bool unplugged = false;  // Not attached when the command starts; a later change plugs it in.
    std::map<std::uint8_t, StringAnswer> strings;

    friend bool operator==(const Device&, const Device&) = default;
};

/// What a change does to a device.
enum class ChangeKind { answers, unplug, plug };

/// One change to one device: new answers to some strings (the others stay), or its unplugging
/// or plugging in again.
struct Change {
    ChangeKind kind = ChangeKind::answers;
    std::size_t device = 0;  // Its index in Scenario::devices.
    std::map<std::uint8_t, StringAnswer> strings;

    friend bool operator==(const Change&, const Change&) = default;
};

/// A change that happens by itself, `at` after the command started.
struct TimedChange {
    std::chrono::milliseconds at{0};
    Change change;

    friend bool operator==(const TimedChange&, const TimedChange&) = default;
};

/// Everything attached to the emulated bus, and how it changes: on its own as time passes, and
/// one step at a time when a test asks for the next step.
struct Scenario {
    std::vector<Device> devices;
    std::vector<TimedChange> timed;  // In time order.
    std::vector<Change> steps;       // In the order they are taken.
};

/// A scenario, or the one error line ("FILE:LINE: message") that kept it from being read.
struct ScenarioResult {
    Scenario scenario;
    std::optional<std::string> err;
};

/// The name a scenario gives `device` in a change: the last part of its sysfs path ("1-1").
/// Cannot fail.
std::string_view portName(const Device& device);

/// `time` as a scenario writes it: "500ms", "10s" or "2min", in the largest unit that is exact.
/// Cannot fail.
std::string timeText(std::chrono::milliseconds time);

/// Parses the scenario `text` that was read from `fileName`. Failure comes back in `err`.
ScenarioResult parseScenario(std::string_view text, std::string_view fileName);

/// Reads and parses the scenario file at `path`. Failure comes back in `err` as one line.
ScenarioResult loadScenario(const std::string& path);
