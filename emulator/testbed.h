#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event_log.h"
#include "scenario.h"

// The umockdev test bed: a private sysfs and /dev with every device of a scenario attached.

struct Testbed;

/// Detaches every device and removes the test bed's directory.
struct TestbedStop {
    void operator()(Testbed* testbed) const;
};

using TestbedPtr = std::unique_ptr<Testbed, TestbedStop>;

/// A running test bed, or the error that kept it from being built.
struct TestbedResult {
    TestbedPtr testbed;
    std::optional<std::string> err;
};

/// Attaches every device of `scenario` that does not start unplugged, and records what clients
/// do in `log`, which must outlive the test bed. Failure comes back in `err`, with nothing left
/// behind.
TestbedResult startTestbed(const Scenario& scenario, const EventLog& log);

/// Applies `change` (one of the scenario's) and returns once it has taken effect: the answers
/// replaced, or the device detached or attached with its uevent sent; then `line` is in the log.
/// New answers and their line come in one step, so that the log tells exactly which requests got
/// them. Failure comes back as the error's text, and nothing is logged.
std::optional<std::string> applyChange(Testbed& testbed, const Change& change, std::string_view line);

/// Whether umockdev's preload library is loaded in this process. Plugging and unplugging need it
/// here too: umockdev sends their uevents through libudev, which must see the test bed's sysfs as
/// the clients do. Cannot fail.
bool preloaded();

/// The LD_PRELOAD list `before` with umockdev's preload library added last, unless it is in
/// it already. Cannot fail.
std::string withPreload(std::string_view before);

/// The environment a child needs to see the test bed: ours, with umockdev's preload library
/// added to LD_PRELOAD and TMPDIR as we were given it. Cannot fail.
std::vector<std::string> childEnvironment(const Testbed& testbed);
