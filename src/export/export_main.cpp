// upsinfo-export: reads every USB UPS and writes what they say as Prometheus metrics or JSON,
// for monitoring. Ends with status 0 when every UPS found was read and the output written, 1
// after a dated line on standard error for each failure, 2 on a usage error.

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "export/json.h"
#include "export/options.h"
#include "export/output_file.h"
#include "export/prometheus.h"
#include "reading/readings.h"
#include "log/log.h"

#ifndef UPSINFO_VERSION
#define UPSINFO_VERSION "unknown"
#endif

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto [options, usageErr] = parseOptions(args);
    if (usageErr) {
        writeError("upsinfo-export: " + usageErr->text + "\n" + std::string(usage));
        return 2;
    }
    if (options.help) {
        writeOutput(usage);
        return 0;
    }
    if (options.version) {
        writeOutput("upsinfo-export " UPSINFO_VERSION "\n");
        return 0;
    }

    const Readings readings = readEveryUps(ReadLimits{options.timeoutMs, options.deadlineMs});
    // One line per failure, whatever text a failure carries.
    for (const std::string& failure : readings.failures) {
        logLine(singleLine(failure));
    }
    // What could be read is written even after a failure: a UPS that is down shows as down.
    const std::string text =
        options.format == Format::json ? formatJson(readings) : formatPrometheus(readings);
    bool written = true;
    if (options.output.empty()) {
        if (!writeOutput(text)) {
            logLine("Gagal menulis standard output: " + errorText(errno));
            written = false;
        }
    } else if (std::optional<Error> err = replaceFile(options.output, text)) {
        logLine(singleLine(err->text));
        written = false;
    }
    return readings.failures.empty() && written ? 0 : 1;
}
