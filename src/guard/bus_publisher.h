#pragma once

// Keeps upsinfo-guard on the system bus while its loop runs: the connection is made on the loop
// before the first poll, every poll's state is published and every event signalled as the loop
// tells them, and the connection goes when the loop ends. The bus is a service to other
// programs, never a condition of protecting the machine: without one the guard says so once and
// goes on, and it tries again now and then, quietly, at the end of a poll (a bus started or
// restarted later is found; nothing wakes the guard for it).

#include <chrono>
#include <string>

#include "guard/bus.h"
#include "guard/watch.h"

/// How often a guard without a bus tries again to get on it.
inline constexpr std::chrono::seconds busRetryInterval{30};

/// What the publisher keeps between the loop's calls.
struct BusPublisher {
    std::string version;
    sd_event* loop = nullptr;
    GuardBusPtr bus;                // none while off the bus
    BusSnapshot snapshot;           // the latest, also kept off the bus for the next connection
    bool toldOff = false;           // said that the guard is not on the bus
    std::chrono::steady_clock::time_point nextTry{};
    std::chrono::steady_clock::duration retryAfter = busRetryInterval;
};

/// The loop's observer that keeps `publisher` on the system bus (the one DBUS_SYSTEM_BUS_ADDRESS
/// names, when set) and publishes there; what goes wrong is said in the journal, never fatal.
/// `publisher` must outlive the loop.
WatchObserver busObserver(BusPublisher& publisher);
