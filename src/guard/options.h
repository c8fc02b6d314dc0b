#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/event_kind.h"
#include "result.h"

/// What the command line asks of upsinfo-guard.
struct GuardOptions {
    std::string config;                 // the configuration file; empty: the default one
    bool checkConfig = false;           // only check the configuration
    bool dryRun = false;                // log the shutdown action instead of taking it
    std::optional<EventKind> testEvent;  // only run this event's hooks once
    std::string port = "1-1";           // the port a test event names
    bool help = false;
    bool version = false;
};

/// The usage text that --help prints and that follows a usage error.
extern const std::string_view guardUsage;

/// Reads the arguments after the program's name. Returns the options, or the error that names
/// the argument that is wrong.
Result<GuardOptions> parseGuardOptions(const std::vector<std::string_view>& args);
