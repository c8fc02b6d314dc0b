#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// What upsinfo-serve knows of the UPSes: the guard's view as it publishes it on the system bus,
// held as plain data. The bus client keeps it up to date; everything the server answers is
// worked out from it. Times are µs since the epoch (CLOCK_REALTIME), durations µs, as on the bus.

/// One of the guard's confirmed states: its value, and since when it holds (0: not confirmed
/// yet, and then the value means nothing).
struct ConfirmedState {
    bool value = false;
    std::uint64_t since = 0;

    bool operator==(const ConfirmedState&) const = default;
};

/// One UPS as the guard publishes it.
struct UpsSnapshot {
    std::string name;  // the guard's name for it: the USB port path ("1-1.2")
    std::string company;
    std::string model;
    std::string version;
    std::map<std::string, double> rating;    // F answer's numbers by field key
    std::map<std::string, double> readings;  // Q1 answer's numbers by field key
    std::map<std::string, bool> flags;       // the status flags by key
    std::string status;                      // the status field as it came
    ConfirmedState onBattery;
    ConfirmedState batteryLow;
    ConfirmedState failed;
    ConfirmedState overloaded;
    ConfirmedState bypass;
    ConfirmedState inContact;
    bool critical = false;
    std::string criticalBecause;
    std::uint64_t lastReading = 0;  // of the last complete, understood reading; 0: never
    bool malformed = false;

    bool operator==(const UpsSnapshot&) const = default;
};

/// The guard and every UPS it watches.
struct GuardSnapshot {
    bool running = false;  // the guard holds its bus name and its state has been read
    std::string version;
    bool shutdownDecided = false;
    std::uint64_t shutdownTime = 0;
    std::string shutdownReason;
    std::vector<std::pair<std::string, std::string>> criticalUpses;  // (name, rules)
    bool dryRun = false;
    std::uint64_t poll = 0;           // µs
    std::uint64_t pollOnBattery = 0;  // µs
    std::vector<UpsSnapshot> upses;   // in the order of their bus object paths

    bool operator==(const GuardSnapshot&) const = default;
};

/// The UPS named `name` in `guard`; nullptr when the guard has none by that name.
const UpsSnapshot* findUps(const GuardSnapshot& guard, const std::string& name);
