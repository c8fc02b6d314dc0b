#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "command_run.h"

/// What one run of upsinfo under the emulator left behind.
struct EmulatedRun {
    std::string out;                  // standard output
    std::string err;                  // standard error
    std::string merged;               // both streams through one descriptor, when asked for
    int status = -1;                  // exit status; 128 + signal when killed
    std::vector<std::string> log;     // the emulator's log, a line each
};

/// Runs upsinfo with `args` under the emulator with `scenario` (the text of a scenario file).
/// With `merge`, standard output and standard error share one descriptor and land in `merged`.
/// The run is killed after a time limit, so a hang fails the test instead of blocking it.
EmulatedRun runUpsinfo(std::string_view scenario, bool merge = false,
                       const std::vector<std::string>& args = {});

/// Like runUpsinfo, for a scenario file shipped with the project (`name` under scenarios/).
EmulatedRun runShippedScenario(std::string_view name);

/// Runs upsinfo-export with `args` under the emulator with `scenario`, like runUpsinfo.
EmulatedRun runExport(std::string_view scenario, const std::vector<std::string>& args = {});

/// The text of a scenario file shipped with the project (`name` under scenarios/).
std::string shippedScenario(std::string_view name);

/// True when `text` is exactly one dated line ("YYYY/MM/DD HH:MM:SS " + message + line feed).
bool isDatedLine(std::string_view text, std::string_view message);

/// A scenario device block: sysfs path 1-PORT, the given bus/address and ID, and `body`
/// (further scenario lines, e.g. the strings it answers).
std::string device(std::string_view port, int address, std::string_view id,
                   std::string_view body);
