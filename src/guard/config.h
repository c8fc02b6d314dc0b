#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/network_ups.h"
#include "result.h"
#include "settings/durations.h"
#include "settings/trust.h"

/// What the guard does once it has decided that the machine must go down.
enum class Action { poweroff, hibernate, command };

/// The word guard.conf sets `action` with ("poweroff"). Cannot fail.
std::string_view actionName(Action action);

/// How the guard speaks TLS with its network UPSes' servers.
enum class TlsMode {
    required,  // STARTTLS with the server's certificate verified, or no contact: no password in clear
    optional,  // STARTTLS when the server offers it, else plain text
    off,       // plain text
};

/// The word guard.conf sets `tls` with ("required"). Cannot fail.
std::string_view tlsModeName(TlsMode mode);

/// upsinfo-guard's settings; a default-made one holds the defaults that guard.conf(5) lists.
struct GuardConfig {
    std::chrono::milliseconds poll{5000};
    std::chrono::milliseconds pollOnBattery{1000};
    std::chrono::milliseconds timeout{5000};                // per USB transfer
    unsigned confirm = 2;                                   // consecutive readings before a state counts
    std::vector<std::string> ups;                           // port paths; empty: every UPS found
    bool usb = true;                                        // watch USB (false: network UPSes only)
    std::vector<NetworkUps> network;                        // network UPSes, as listed
    std::string credentials;                                // file with username and password; empty: none
    Credentials login;                                      // read from it by loadConfig
    TlsMode tls = TlsMode::optional;
    std::string tlsCa;                                      // CA file; empty: the system's
    std::vector<std::string> stopAfter;                     // units stopped before the guard at shutdown
    std::chrono::milliseconds primaryWait{15000};           // for a network UPS's FSD after OB+LB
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

/// The names of every watched UPS the settings list, USB port paths first, then network UPSes'
/// labels; empty when every USB UPS found is watched. Cannot fail.
std::vector<std::string> listedUpses(const GuardConfig& config);

/// Whether `name` is a unit name systemd accepts in Before= ("libvirtd.service",
/// "getty@tty1.service"): a name, a dot and a unit type. Cannot fail.
bool validUnitName(std::string_view name);

/// Where the guard reads its settings unless told otherwise.
extern const std::string_view defaultConfigPath;

/// The keys a configuration may set, in the order guard.conf lists them.
std::vector<std::string_view> configKeys();

/// Whether what a path names may be trusted; the error names the path and says why not.
using PathCheck = std::function<std::optional<Error>(const std::string& path)>;

/// How the paths of a configuration are checked; a check not given is not made.
struct PathChecks {
    PathCheck hooks;    // the hooks folder
    PathCheck program;  // the program of the shutdown command
};

/// The settings in `text`, the contents of the file `fileName`, with the paths it names checked
/// by `checks`. On failure `err` holds every error of the file, each "FILE:LINE: what" (or
/// "FILE: what" for a key that is missing).
Result<GuardConfig, std::vector<std::string>> parseConfig(std::string_view text,
                                                          std::string_view fileName,
                                                          const PathChecks& checks = {});

/// What loadConfig does when the file is not there.
enum class IfMissing { fail, useDefaults };

/// Reads the file `path` through the descriptor that checked that only root can change it
/// (openTrusted), parses it, and checks the hooks folder and the shutdown command's program it
/// names (checkPlaceTrusted), trusting `trust`. A file that does not
/// exist gives the defaults with IfMissing::useDefaults (their paths checked too); every other
/// failure is in `err`. With network UPSes it reads their credentials file too.
Result<GuardConfig, std::vector<std::string>> loadConfig(const std::string& path,
                                                         IfMissing ifMissing,
                                                         const Trust& trust = {});

/// The words of a command line split as a shell would without expanding anything: blanks
/// separate words, '…' and "…" quote, a backslash escapes. The error says what is unclosed.
Result<std::vector<std::string>> splitCommand(std::string_view text);
