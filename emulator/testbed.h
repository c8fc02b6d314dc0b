#pragma once

#include <memory>
#include <optional>
#include <string>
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

/// Attaches every device of `scenario`, which must outlive the test bed, and records what
/// clients do in `log`. Failure comes back in `err`, with nothing left behind.
TestbedResult startTestbed(const Scenario& scenario, const EventLog& log);

/// The environment a child needs to see the test bed: ours, with umockdev's preload library
/// added to LD_PRELOAD and TMPDIR as we were given it. Cannot fail.
std::vector<std::string> childEnvironment(const Testbed& testbed);
