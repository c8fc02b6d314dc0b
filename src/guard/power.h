#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/config.h"
#include "settings/trust.h"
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

/// logind's answer to Can`Method` (CanPowerOff, CanHibernate) for the user this process runs as,
/// outside any session: "yes", "no", "challenge" (only with a password) or "na" (not here);
/// waiting at most `limit`. Returns the error of the bus or of logind.
Result<std::string> askLogindCan(PowerRequest request, std::chrono::milliseconds limit);

/// Nothing when the command `args` can be started: its program is one that only root can change
/// (checkProgramTrusted, trusting `trust`) and this process may execute it. Otherwise the error
/// says why not.
std::optional<Error> checkRunnable(const std::vector<std::string>& args, const Trust& trust = {});

/// Whether a configured way of shutting down can work here, and what was found.
struct ActionCheck {
    bool canAct = false;
    std::string text;  // for people: what logind said, what is wrong with the command
};

/// Looks whether the action of `config` can shut this machine down: for poweroff and hibernate,
/// logind's Can* answer for this process's user, and the command as the fallback; for command,
/// the command. `text` is empty when the action itself works. Cannot fail.
ActionCheck checkAction(const GuardConfig& config, const Trust& trust = {});

/// Where the guard leaves its marker for the shutdown hook: the folder that systemd makes for the
/// service (RuntimeDirectory=upsinfo-guard, /run/upsinfo-guard) and keeps while the machine goes
/// down, which it names in $RUNTIME_DIRECTORY (the first, when it names several). Nothing when
/// that is not set: a guard started by hand, or by a test, leaves no marker for the real hook.
std::optional<std::string> wakeMarkerDir();

/// Leaves the marker that tells the shutdown hook to arm the real-time clock's wake alarm
/// `after` from the moment the machine goes off: a file "wake-after" in `dir` holding the whole
/// seconds and a line feed, written through a temporary file and renamed. With no `after`, removes
/// a marker left before. Returns the error when it could not.
std::optional<Error> leaveWakeMarker(const std::string& dir,
                                     std::optional<std::chrono::milliseconds> after);
