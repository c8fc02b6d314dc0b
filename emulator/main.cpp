// emulated-ups: runs a command with emulated USB devices attached, so that the command, through
// the real libusb, finds, opens and talks to devices that are not there.
//
//   emulated-ups [--log FILE] [--control PATH] SCENARIO -- COMMAND [ARGS...]
//
// SCENARIO describes the devices (see scenario.cpp for the keywords and scenarios/*.ups for
// examples). COMMAND runs with the test bed's environment (UMOCKDEV_DIR, and umockdev's preload
// library added to LD_PRELOAD) and with our standard streams; we exit with its status, or with
// 128+N if signal N killed it. With --log FILE, or EMULATED_UPS_LOG=FILE in the environment, every
// open of a device node ("001/002 open") and every control request a device receives
// ("001/002 control 80 06 030c 0409 102": bmRequestType, bRequest, wValue, wIndex in hex, wLength
// in decimal) is appended to FILE as it happens, and so is every change the scenario makes
// ("at 5s: 1-1 strings 3", "step 2: 1-1 unplug"). Timed changes count from the moment COMMAND
// starts. With --control PATH, a Unix stream socket at PATH takes the scenario's steps one at a
// time (see timeline.h). We write nothing to standard output; our own
// errors go to standard error as "emulated-ups: ...", and a bad scenario or bad usage exits with
// status 2 without starting COMMAND.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <glib.h>

#include "child.h"
#include "event_log.h"
#include "scenario.h"
#include "testbed.h"
#include "timeline.h"

namespace {

constexpr int usageStatus = 2;
constexpr char usage[] = "usage: emulated-ups [--log FILE] [--control PATH] SCENARIO -- COMMAND [ARGS...]";

/// The one place that writes to standard error.
void complain(std::string_view message) {
    std::string line = "emulated-ups: " + std::string(message) + "\n";
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

// GLib and umockdev warnings go out as our own lines; their debug chatter does not.
GLogWriterOutput writeGLibLog(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    if (level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) return G_LOG_WRITER_HANDLED;
    std::string message;
    for (gsize i = 0; i < count; ++i) {
        if (std::string_view(fields[i].key) == "MESSAGE" && fields[i].length < 0) {
            message = static_cast<const char*>(fields[i].value);
        }
    }
    complain(message);
    return G_LOG_WRITER_HANDLED;
}

struct Arguments {
    std::string logPath;
    std::string controlPath;
    std::string scenarioPath;
    std::vector<std::string> command;
    std::optional<std::string> err;
};

Arguments parseArguments(int argc, char** argv) {
    Arguments out;
    std::vector<std::string_view> args(argv + 1, argv + argc);
    std::size_t i = 0;
    auto fail = [&](const std::string& what) {
        out.err = what + " (" + usage + ")";
        return out;
    };
    struct Option {
        std::string_view name;
        std::string* value;
        const char* missing;
    };
    const Option options[] = {
        {"--log", &out.logPath, "--log needs a file name"},
        {"--control", &out.controlPath, "--control needs a socket path"},
    };
    for (; i < args.size() && args[i].starts_with("-") && args[i] != "--"; ++i) {
        const Option* found = nullptr;
        for (const Option& option : options) {
            if (args[i] == option.name && i + 1 < args.size()) {
                *option.value = args[++i];
            } else if (args[i].starts_with(std::string(option.name) + "=")) {
                *option.value = args[i].substr(option.name.size() + 1);
            } else {
                continue;
            }
            found = &option;
            break;
        }
        if (!found) return fail("unknown option '" + std::string(args[i]) + "'");
        if (found->value->empty()) return fail(found->missing);
    }
    if (i == args.size() || args[i] == "--") return fail("missing scenario");
    out.scenarioPath = args[i++];
    if (i == args.size() || args[i] != "--") return fail("missing '--' before the command");
    out.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (out.command.empty()) return fail("missing command after '--'");
    if (out.logPath.empty()) {
        if (const char* fromEnv = std::getenv("EMULATED_UPS_LOG")) out.logPath = fromEnv;
    }
    return out;
}

bool anyOpenRefused(const Scenario& scenario) {
    for (const Device& device : scenario.devices) {
        if (device.openRefused) return true;
    }
    return false;
}

bool plugsOrUnplugs(const Scenario& scenario) {
    for (const TimedChange& timed : scenario.timed) {
        if (timed.change.kind != ChangeKind::answers) return true;
    }
    for (const Change& step : scenario.steps) {
        if (step.kind != ChangeKind::answers) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    g_log_set_writer_func(writeGLibLog, nullptr, nullptr);
    Arguments args = parseArguments(argc, argv);
    if (args.err) {
        complain(*args.err);
        return usageStatus;
    }
    ScenarioResult scenario = loadScenario(args.scenarioPath);
    if (scenario.err) {
        complain(*scenario.err);
        return usageStatus;
    }
    if (plugsOrUnplugs(scenario.scenario) && !preloaded()) {
        const char* before = std::getenv("LD_PRELOAD");
        setenv("LD_PRELOAD", withPreload(before ? before : "").c_str(), 1);
        execv("/proc/self/exe", argv);
        complain(std::string("cannot run again with umockdev's preload library: ") + std::strerror(errno));
        return usageStatus;
    }
    DropPlan drop = planOpenRefusal(anyOpenRefused(scenario.scenario));
    if (drop.err) {
        complain(*drop.err);
        return usageStatus;
    }
    EventLogResult log;
    if (!args.logPath.empty()) log = openEventLog(args.logPath);
    if (log.err) {
        complain(*log.err);
        return usageStatus;
    }
    TestbedResult testbed = startTestbed(scenario.scenario, log.log);
    if (testbed.err) {
        complain(*testbed.err);
        closeEventLog(log.log);
        return usageStatus;
    }
    TimelineResult timeline = openTimeline(scenario.scenario, *testbed.testbed, args.controlPath, complain);
    if (timeline.err) {
        complain(*timeline.err);
        testbed.testbed.reset();
        closeEventLog(log.log);
        return usageStatus;
    }
    startTimeline(*timeline.timeline);
    ChildResult child = runChild(args.command, childEnvironment(*testbed.testbed), drop);
    timeline.timeline.reset();
    testbed.testbed.reset();
    closeEventLog(log.log);
    if (child.err) complain(*child.err);
    return child.status;
}
