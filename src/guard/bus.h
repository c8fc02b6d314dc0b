#pragma once

// upsinfo-guard on the system bus: a well-known name, a manager object that also serves
// org.freedesktop.DBus.ObjectManager, and one object per UPS below it, all read-only. The values
// come from the snapshots of bus_state.h; this only serves the latest one, announces what changed
// from the one before, and sends a signal per event. All of it runs on the sd-event loop it is
// given, on that loop's thread: nothing here wakes up on its own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <systemd/sd-event.h>

#include "guard/bus_state.h"
#include "guard/decision.h"
#include "guard/events.h"
#include "result.h"

inline constexpr std::string_view guardBusName = "invalid.noreply.users.upsinfo.Guard1";
inline constexpr std::string_view managerPath = "/invalid/noreply/users/upsinfo/Guard1";
inline constexpr std::string_view upsPathPrefix = "/invalid/noreply/users/upsinfo/Guard1/ups";
inline constexpr std::string_view managerInterface = "invalid.noreply.users.upsinfo.Guard1.Manager";
inline constexpr std::string_view upsInterface = "invalid.noreply.users.upsinfo.Guard1.Ups";

struct GuardBus;

struct GuardBusClose {
    void operator()(GuardBus* bus) const;
};

/// An open connection serving the guard's objects; closing it takes them off the bus.
using GuardBusPtr = std::unique_ptr<GuardBus, GuardBusClose>;

/// Connects to the system bus (to `address` instead when it is not empty: "unix:path=..."),
/// serves the guard's objects with the loop `event`, showing an empty snapshot until the first
/// publish, and takes the well-known name, waiting for the bus at most a few seconds. The error
/// says why not: no system bus, or the name is not ours to have.
Result<GuardBusPtr> openGuardBus(sd_event* event, const std::string& address = "");

/// Serves `snapshot` from now on and announces what changed from the one before: objects removed
/// and added, then each changed property with its new value. Nothing changed, nothing is sent.
/// The error says the connection is gone; the bus is then of no more use.
std::optional<Error> publish(GuardBus& bus, BusSnapshot snapshot);

/// Sends the manager's Event signal for `event`, told to the journal as `info`. The error says
/// the connection is gone.
std::optional<Error> sendEvent(GuardBus& bus, const Event& event, const EventInfo& info);

/// The path of the object of the UPS named `name`: its name escaped as the bus requires, below
/// upsPathPrefix. Cannot fail.
std::string upsPath(std::string_view name);
