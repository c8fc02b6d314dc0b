#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

// Powering the machine off the way systemd expects of an unprivileged service: by asking logind,
// which asks polkit whether this user may. The package's polkit rule lets the user upsinfo.

/// What to ask logind for.
enum class PowerRequest { powerOff, hibernate };

/// logind's D-Bus method for `request`: "PowerOff" or "Hibernate".
std::string_view logindMethod(PowerRequest request);

/// Asks logind over the system bus to power off or hibernate the machine, without asking anyone
/// interactively, waiting at most `limit` for its answer. Returns the error that logind, polkit
/// or the bus gave, as people read it (logindFailure).
std::optional<Error> askLogind(PowerRequest request, std::chrono::milliseconds limit);

/// What a call of `method` to logind that failed means, for people: no answer within `limit`
/// ("logind did not answer PowerOff within 25 s"), logind not reachable on the bus ("cannot
/// reach logind for PowerOff: ..."), or its refusal ("logind refused PowerOff: NAME: message").
/// `errorName` and `errorMessage` are the D-Bus error's (empty when the call ended without one),
/// `error` the errno the call returned. Cannot fail.
std::string logindFailure(std::string_view method, std::string_view errorName,
                          std::string_view errorMessage, int error, std::chrono::milliseconds limit);

/// Where the guard leaves its marker for the shutdown hook: a folder that systemd makes for the
/// service (RuntimeDirectory=) and keeps while the machine goes down.
inline constexpr std::string_view wakeMarkerDir = "/run/upsinfo-guard";

/// Leaves the marker that tells the shutdown hook to arm the real-time clock's wake alarm
/// `after` from the moment the machine goes off: a file "wake-after" in `dir` holding the whole
/// seconds and a line feed, written through a temporary file and renamed. With no `after`, removes
/// a marker left before. Returns the error when it could not.
std::optional<Error> leaveWakeMarker(const std::string& dir,
                                     std::optional<std::chrono::milliseconds> after);
