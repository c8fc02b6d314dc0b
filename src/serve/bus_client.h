#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serve/snapshot.h"

// Follows upsinfo-guard on the system bus and keeps a plain snapshot of it: its manager's
// properties and one UPS per object, read whole when the guard appears (and after every
// reconnection), then kept up to date from its signals. The server answers from the snapshot.

struct sd_event;

/// The guard's bus name, and the paths and interfaces it publishes.
inline constexpr std::string_view guardBusName = "invalid.noreply.users.upsinfo.Guard1";
inline constexpr std::string_view guardManagerPath = "/invalid/noreply/users/upsinfo/Guard1";
inline constexpr std::string_view guardManagerInterface = "invalid.noreply.users.upsinfo.Guard1.Manager";
inline constexpr std::string_view guardUpsInterface = "invalid.noreply.users.upsinfo.Guard1.Ups";

/// One property value as it comes off the bus, for the types the guard's properties have.
struct BusValue {
    char kind = 0;  // 's', 'b', 't', 'u', 'd' (a{sd}), 'B' (a{sb}), 'S' (a(ss)); 0: another type
    std::string text;
    bool boolean = false;
    std::uint64_t number = 0;
    std::map<std::string, double> numbers;
    std::map<std::string, bool> booleans;
    std::vector<std::pair<std::string, std::string>> pairs;
};

/// Sets the Ups property `name` in `ups` from `value`; a property of another name or type is
/// left alone (a newer guard may publish more). Cannot fail.
void applyUpsProperty(UpsSnapshot& ups, std::string_view name, const BusValue& value);

/// Sets the Manager property `name` in `guard`, as applyUpsProperty does. Cannot fail.
void applyManagerProperty(GuardSnapshot& guard, std::string_view name, const BusValue& value);

/// What the server hears from the bus client.
struct GuardListener {
    std::function<void()> changed;  // the snapshot changed
    std::function<void(const std::string& name, const std::string& ups, const std::string& message)>
        event;                      // the guard's Event signal
    std::function<void(const std::string& line)> note;  // something worth a journal line
};

class BusClient;

/// Lets go of the bus and frees the client.
struct BusClientFree {
    void operator()(BusClient* client) const;
};

using BusClientPtr = std::unique_ptr<BusClient, BusClientFree>;

/// Starts following the guard on the system bus (DBUS_SYSTEM_BUS_ADDRESS, when set, names it)
/// with the loop `event`. A bus that cannot be reached is tried again every few seconds; the
/// snapshot then says the guard is not running. Never fails.
BusClientPtr followGuard(sd_event* event, GuardListener listener);

/// The guard as last heard of.
const GuardSnapshot& guardSnapshot(const BusClient& client);
