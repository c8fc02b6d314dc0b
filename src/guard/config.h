#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

/// What the guard does once it has decided that the machine must go down.
enum class Action { poweroff, hibernate, command };

/// The word guard.conf sets `action` with ("poweroff"). Cannot fail.
std::string_view actionName(Action action);

/// upsinfo-guard's settings; a default-made one holds the defaults that guard.conf(5) lists.
struct GuardConfig {
    std::chrono::milliseconds poll{5000};
    std::chrono::milliseconds pollOnBattery{1000};
    std::chrono::milliseconds timeout{5000};                // per USB transfer
    unsigned confirm = 2;                                   // consecutive readings before a state counts
    std::vector<std::string> ups;                           // port paths; empty: every UPS found
    unsigned minSupplies = 1;
    bool shutdownOnBatteryLow = true;
    std::optional<std::chrono::milliseconds> shutdownAfter;  // nothing: off
    std::optional<std::chrono::milliseconds> lostContactOnBattery{std::chrono::seconds(60)};
    std::optional<std::chrono::milliseconds> wakeAfter{std::chrono::minutes(10)};
    std::optional<double> batteryVoltageMin;                 // volts; nothing: off
    Action action = Action::poweroff;
    std::vector<std::string> command;                        // words; empty: none
    std::optional<std::chrono::milliseconds> commandTimeout{std::chrono::minutes(5)};  // nothing: no limit
    std::string hooks = "/etc/upsinfo/events.d";
    std::chrono::milliseconds hookTimeout{30000};
    bool wall = true;

    bool operator==(const GuardConfig&) const = default;
};

/// Where the guard reads its settings unless told otherwise.
extern const std::string_view defaultConfigPath;

/// The keys a configuration may set, in the order guard.conf lists them.
std::vector<std::string_view> configKeys();

/// Whether what a path names may be trusted; the error names the path and says why not.
using PathCheck = std::function<std::optional<Error>(const std::string& path)>;

/// The settings in `text`, the contents of the file `fileName`, with the hooks folder checked
/// by `hooksCheck` when one is given. On failure `err` holds every error of the file, each
/// "FILE:LINE: what" (or "FILE: what" for a key that is missing).
Result<GuardConfig, std::vector<std::string>> parseConfig(std::string_view text,
                                                          std::string_view fileName,
                                                          const PathCheck& hooksCheck = {});

/// What loadConfig does when the file is not there.
enum class IfMissing { fail, useDefaults };

/// Checks that `path` is trusted (checkTrusted), reads it and parses it, and checks the hooks
/// folder it names (checkHooksTrusted). A file that does not exist gives the defaults with
/// IfMissing::useDefaults (their hooks folder checked too); every other failure is in `err`.
Result<GuardConfig, std::vector<std::string>> loadConfig(const std::string& path,
                                                         IfMissing ifMissing);

/// Nothing when only root can change what `path` names: it and every folder above it, after
/// links are resolved, belong to root and are writable by no one else (a sticky folder such as
/// /tmp excepted above it). Otherwise the error names the path and the reason.
std::optional<Error> checkTrusted(const std::string& path);

/// Nothing when only root can change the hooks folder `path`, as checkTrusted says; a folder
/// that does not exist yet holds no hooks, but whoever could make it could put some there, so
/// then the nearest folder above it that exists is checked. The error says why not.
std::optional<Error> checkHooksTrusted(const std::string& path);

/// The duration in `text`: whole numbers each followed by ms, s, min or h, summed ("1min 30s");
/// nothing for anything else, bare numbers included.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

/// `duration` in the units parseDuration reads, largest first ("1min 30s", "250ms", "0s").
std::string formatDuration(std::chrono::milliseconds duration);

/// The words of a command line split as a shell would without expanding anything: blanks
/// separate words, '…' and "…" quote, a backslash escapes. The error says what is unclosed.
Result<std::vector<std::string>> splitCommand(std::string_view text);
