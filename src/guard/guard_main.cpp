// upsinfo-guard: watches every USB UPS and shuts the machine down cleanly before the battery runs
// out. Also checks its settings (--check-config) and tries the hooks (--test-event).

#include <string>
#include <string_view>
#include <vector>

#include "guard/config.h"
#include "guard/hooks.h"
#include "guard/options.h"
#include "guard/watch.h"
#include "log/log.h"

#ifndef UPSINFO_VERSION
#define UPSINFO_VERSION "unknown"
#endif

namespace {

int runTestEvent(const GuardConfig& config, const GuardOptions& options) {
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

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto [options, usageErr] = parseGuardOptions(args);
    if (usageErr) {
        writeError("upsinfo-guard: " + usageErr->text + "\n" + std::string(guardUsage));
        return 2;
    }
    if (options.help) {
        writeOutput(guardUsage);
        return 0;
    }
    if (options.version) {
        writeOutput("upsinfo-guard " UPSINFO_VERSION "\n");
        return 0;
    }
    auto [config, configErrs] = loadConfig(options.config.empty() ? std::string(defaultConfigPath)
                                                                 : options.config,
                                           options.config.empty() ? IfMissing::useDefaults
                                                                  : IfMissing::fail);
    if (configErrs) {
        for (const std::string& line : *configErrs) {
            writeError("upsinfo-guard: " + line + "\n");
        }
        return 1;
    }
    if (options.checkConfig) {
        return 0;
    }
    if (options.testEvent) {
        return runTestEvent(config, options);
    }
    return watchUpses(config, options.dryRun);
}
