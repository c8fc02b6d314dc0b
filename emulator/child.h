#pragma once

#include <optional>
#include <string>
#include <vector>

// The command that runs with the emulated devices attached.

/// Whether a root child has to lose its power to ignore file modes, so that a node whose mode
/// refuses opening refuses it to the child too.
struct DropPlan {
    bool drop = false;
    std::optional<std::string> err;
};

/// Plans how opens are refused when `refuseOpens` is set. Fails, in `err`, when we run as root
/// but cannot take CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH away from the child.
DropPlan planOpenRefusal(bool refuseOpens);

/// The way the command ended, as the status to exit with, or why it could not be started.
struct ChildResult {
    int status = 0;
    std::optional<std::string> err;
};

/// Runs `argv` with environment `env` and standard streams inherited, passing on SIGINT,
/// SIGTERM and SIGHUP, and waits for it. The status is its exit status, or 128+N if signal N
/// killed it. A command that cannot be started comes back in `err`, with status 127 if it does
/// not exist and 126 otherwise.
ChildResult runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const DropPlan& plan);
