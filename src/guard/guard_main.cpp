// upsinfo-guard: watches every USB UPS and shuts the machine down cleanly before the battery runs
// out. Also checks its settings (--check-config) and tries the hooks (--test-event).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "guard/as_service.h"
#include "guard/bus_publisher.h"
#include "guard/config.h"
#include "guard/generator.h"
#include "guard/hooks.h"
#include "guard/network_client.h"
#include "guard/options.h"
#include "guard/power.h"
#include "guard/watch.h"
#include "log/log.h"

#ifndef UPSINFO_VERSION
#define UPSINFO_VERSION "unknown"
#endif

namespace {

// The command line that runs the same test event as the service would, with the settings named
// by a path that is the same from anywhere.
std::vector<std::string> testEventArgs(const GuardOptions& options) {
    std::vector<std::string> args;
    if (!options.config.empty()) {
        std::error_code ignored;
        args = {"--config", std::filesystem::absolute(options.config, ignored).string()};
    }
    args.insert(args.end(), {"--test-event", std::string(eventName(*options.testEvent))});
    if (!options.port.empty()) {
        args.insert(args.end(), {"--port", options.port});
    }
    if (options.dryRun) {
        args.emplace_back("--dry-run");
    }
    return args;
}

int runTestEvent(const GuardConfig& config, const GuardOptions& options) {
    // Root's hooks would run with every right, where the service runs them as its user and in its
    // sandbox: a test that passes as root proves little. So root runs them as the service does,
    // or is told plainly that they did not run so.
    if (geteuid() == 0) {
        // The environment is read before any thread starts.
        if (std::getenv(std::string(asServiceMark).c_str()) == nullptr) {  // NOLINT(concurrency-mt-unsafe)
            // Settings other than the service's are not the service's to see: they and their
            // hooks folder are shown to the sandbox, read-only, and nothing else is.
            std::vector<std::string> more;
            std::string where;
            if (!options.config.empty()) {
                const std::vector<std::string> shown{testEventArgs(options)[1], config.hooks};
                more.push_back(bindReadOnly(shown));
                where = "with " + shown[0] + " and " + shown[1] + " shown to it, read-only";
            }
            const std::string why = runAsService(testEventArgs(options), more, where);
            writeOutput("Note: the hooks run as root and outside the sandbox of " +
                        std::string(guardUnit) + ", not as the service runs them: " + why + ".\n");
        } else {
            writeOutput("Note: " + std::string(guardUnit) +
                        " names no user: the hooks run as root, in its sandbox.\n");
        }
    }
    auto [results, err] = testEvent(*options.testEvent, options.port, config.hooks,
                                    config.hookTimeout, options.dryRun);
    if (err) {
        writeError("upsinfo-guard: " + err->text + "\n");
        return 1;
    }
    if (results.empty()) {
        writeOutput("No hooks in " + config.hooks + "\n");
    }
    bool allGood = true;
    for (const HookResult& result : results) {
        writeOutput(hookReportLine(result, config.hookTimeout) + "\n");
        allGood = allGood && result.status == 0;
    }
    return allGood ? 0 : 1;
}

// What the settings of network UPSes cannot show by themselves: a CA file OpenSSL cannot load
// (an error: no server could be verified), no credentials (the guard would read without
// attaching, and the primary would not wait for this machine), a server the sandbox cannot let
// the guard reach. Says whether the guard can follow them.
bool checkNetwork(const GuardConfig& config) {
    if (config.network.empty()) {
        return true;
    }
    bool good = true;
    struct stat ca {};
    if (!config.tlsCa.empty() && stat(config.tlsCa.c_str(), &ca) != 0) {
        writeError("upsinfo-guard: tls_ca: " + config.tlsCa + ": " +
                   std::strerror(errno) + "\n");  // NOLINT(concurrency-mt-unsafe)
        good = false;
    } else if (!config.tlsCa.empty() && (ca.st_mode & S_IROTH) == 0) {
        // The guard reads it as its own user, not as root, who may be checking.
        writeError("upsinfo-guard: warning: tls_ca: " + config.tlsCa +
                   ": not readable by everyone, and the service reads it as its own user\n");
    }
    if (good && config.tls != TlsMode::off) {
        if (const auto [tls, err] = makeClientTls(config); err) {
            writeError("upsinfo-guard: " + std::string(config.tlsCa.empty() ? "tls" : "tls_ca") + ": " +
                       err->text + "\n");
            good = false;
        }
    }
    if (config.credentials.empty()) {
        writeError("upsinfo-guard: warning: credentials: none given, so the guard reads the network "
                   "UPSes without logging in and does not attach to them: their primaries do not "
                   "wait for this machine when they shut down\n");
    }
    std::ifstream in("/etc/hosts");
    const std::string hosts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& note : settingsDropIn(config, hosts).notes) {
        writeError("upsinfo-guard: warning: " + note + "\n");
    }
    return good;
}

// What settings that are right cannot show: listed ports without a UPS (said, as the UPS may be
// switched off), network UPSes that cannot be followed (exit status 1), and no way to shut down
// (exit status 3).
int checkMachine(const GuardConfig& config) {
    const bool networkGood = checkNetwork(config);
    if (!config.ups.empty()) {
        const ReadLimits limits{static_cast<unsigned>(config.timeout.count()),
                                static_cast<unsigned>(3 * config.timeout.count() + 1000), true};
        const Readings readings = readEveryUps(limits);
        if (readings.scanError) {
            writeError("upsinfo-guard: warning: cannot look for the UPSes: " + *readings.scanError + "\n");
        } else {
            for (const std::string& port : config.ups) {
                if (std::none_of(readings.ups.begin(), readings.ups.end(),
                                 [&](const UpsReading& ups) { return ups.port == port; })) {
                    writeError("upsinfo-guard: warning: ups: no UPS at port " + port + " now\n");
                }
            }
        }
    }
    const ActionCheck check = checkAction(config);
    if (!check.canAct) {
        writeError("upsinfo-guard: no configured action can shut this machine down: " + check.text + "\n");
        return 3;
    }
    if (!check.text.empty()) {
        writeError("upsinfo-guard: warning: " + check.text + "\n");
    }
    return networkGood ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // argc may be 0; argv + 1 would then lie past the end of the range, so nothing is skipped and
    // the list is empty.
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto [options, usageErr] = parseGuardOptions(args);
    if (usageErr) {
        writeError("upsinfo-guard: " + usageErr->text + "\n" + std::string(guardUsage));
        return 2;
    }
    // Help and version come before the settings are loaded, so they work with a broken
    // configuration file too.
    if (options.help) {
        writeOutput(guardUsage);
        return 0;
    }
    if (options.version) {
        writeOutput("upsinfo-guard " UPSINFO_VERSION "\n");
        return 0;
    }
    WatchOptions watch;
    watch.configPath = options.config.empty() ? std::string(defaultConfigPath) : options.config;
    // Only the default path may be missing: a file named on the command line that does not exist
    // is an error, not a reason to go on with defaults.
    watch.ifMissing = options.config.empty() ? IfMissing::useDefaults : IfMissing::fail;
    watch.dryRun = options.dryRun;
    auto [config, configErrs] = loadConfig(watch.configPath, watch.ifMissing);
    if (configErrs) {
        for (const std::string& line : *configErrs) {
            writeError("upsinfo-guard: " + line + "\n");
        }
        return 1;
    }
    // The check and the test both return here, so neither reaches the watching loop.
    if (options.checkConfig) {
        return checkMachine(config);
    }
    if (options.testEvent) {
        return runTestEvent(config, options);
    }
    // Kept for the loop's whole life: the loop's observer refers to it.
    BusPublisher publisher;
    publisher.version = UPSINFO_VERSION;
    return watchUpses(config, watch, busObserver(publisher));
}
