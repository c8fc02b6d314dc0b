#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// --test-event run by root runs the hooks as the service does: this program once more, as the
// unit's user and in its sandbox, in a transient service that systemd-run starts with the
// unit's own settings (its file and drop-ins, as systemd loaded them). Where that cannot be done,
// the caller says so plainly and runs them itself.

/// The guard's unit, whose user and sandbox the hooks get.
inline constexpr std::string_view guardUnit = "upsinfo-guard.service";

/// Set in the environment of the program run by runAsService, so that it runs the hooks itself.
inline constexpr std::string_view asServiceMark = "UPSINFO_GUARD_AS_SERVICE";

/// The settings of the [Service] sections of `unitText` (a unit file and its drop-ins one after
/// the other, as systemd reads them) that make the service's user and sandbox, as "Key=value"
/// for systemd-run's --property, in their order, an empty value (which resets a list) included.
/// Left out is what starts, stops, restarts and watches the service, its runtime folder and where
/// its output goes: none of it belongs to one run of the hooks. Lines ending in a backslash are
/// joined; comments are skipped. Cannot fail.
std::vector<std::string> sandboxProperties(std::string_view unitText);

/// The user that `properties` run as (the last User=); empty when none is named: root.
std::string sandboxUser(const std::vector<std::string>& properties);

/// The command that runs `program` with `args` once through systemd-run, in a transient service
/// with `properties` and asServiceMark set, waiting for it to end, with its output on ours and
/// its exit status as systemd-run's own.
std::vector<std::string> systemdRunCommand(const std::vector<std::string>& properties,
                                           const std::string& program,
                                           const std::vector<std::string>& args);

/// The files of `unit` that the running systemd has loaded, asked over the system bus, read and
/// joined: its unit file, then its drop-ins in systemd's order. The error says why not: systemd
/// is not running, the unit is not there, a file cannot be read.
Result<std::string> loadedUnitText(std::string_view unit);

/// The property that makes each of `paths` visible in the sandbox at the same place, read-only,
/// where it exists: BindReadOnlyPaths= with each path quoted. Cannot fail.
std::string bindReadOnly(const std::vector<std::string>& paths);

/// Runs this very program again with `args` through systemdRunCommand with the properties of
/// guardUnit as loaded and then `more`, after telling on standard output as whom and where (and
/// `where`, when not empty, after "in its sandbox"); does not return when it could. Returns why it
/// could not.
std::string runAsService(const std::vector<std::string>& args,
                         const std::vector<std::string>& more = {}, const std::string& where = "");
