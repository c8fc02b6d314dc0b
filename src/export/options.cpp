/*
 * Turns the command line into Options through two tables, one of plain flags and one of options
 * that take a value. parseOptions hands both to readCommandLine together with the Options to fill.
 * A setter from the second table checks its value, stores it and returns nothing, or leaves its
 * field alone and returns the error text.
 */
#include "export/options.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "command_line.h"
#include "report/report.h"

namespace {

// Longest time limit taken: a day. Anything longer is surely a mistake for a 15-second timer.
constexpr double longestTimeout = 86400;

struct FormatName {
    std::string_view name;
    Format format;
};

// A new format needs a row here, and its name in the error text of setFormat and in the usage
// text.
constexpr std::array formatNames{
    FormatName{"prometheus", Format::prometheus},
    FormatName{"json", Format::json},
};

// The match is exact, so "JSON" or "prom" is an error.
std::optional<std::string> setFormat(Options& options, std::string_view value) {
    for (const FormatName& entry : formatNames) {
        if (entry.name == value) {
            options.format = entry.format;
            return std::nullopt;
        }
    }
    return "--format takes prometheus or json, not '" + std::string(value) + "'";
}

std::optional<std::string> setOutput(Options& options, std::string_view value) {
    // Refused because an empty name in Options stands for standard output, so "--output=" would
    // otherwise silently select it.
    if (value.empty()) {
        return std::string("--output takes a file name");
    }
    // "-" is standard output, as for other tools.
    options.output = value == "-" ? std::string_view{} : value;
    return std::nullopt;
}

// A time limit in seconds, fractions allowed, as milliseconds: at least one, since a limit of 0
// would mean no limit at all to libusb.
std::optional<std::string> setSeconds(unsigned& ms, std::string_view name, std::string_view value) {
    const std::optional<double> seconds = decimalValue(value);
    // The test for a missing value must stay first, as the other two dereference it.
    if (!seconds || *seconds <= 0 || *seconds > longestTimeout) {
        return std::string(name) + " takes a number of seconds above 0 and at most 86400, not '" +
               std::string(value) + "'";
    }
    // Rounds up, so 0.0001 s (0.1 ms) becomes 1 ms and not 0. The largest limit, 86400 s, gives
    // 86400000, which fits a 32-bit unsigned.
    ms = static_cast<unsigned>(std::max(1.0, std::ceil(*seconds * 1000)));
    return std::nullopt;
}

std::optional<std::string> setTimeout(Options& options, std::string_view value) {
    return setSeconds(options.timeoutMs, "--timeout", value);
}

std::optional<std::string> setDeadline(Options& options, std::string_view value) {
    return setSeconds(options.deadlineMs, "--deadline", value);
}

constexpr std::array flagOptions{
    FlagOption<Options>{"--help", &Options::help},
    FlagOption<Options>{"--version", &Options::version},
};

constexpr std::array valueOptions{
    ValueOption<Options>{"--format", setFormat},
    ValueOption<Options>{"--output", setOutput},
    ValueOption<Options>{"--timeout", setTimeout},
    ValueOption<Options>{"--deadline", setDeadline},
};

}  // namespace

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to this file. The defaults quoted in the text, 5 and 20
// seconds, repeat timeoutMs and deadlineMs in Options and must change with them.
const std::string_view usage =
    "Usage: upsinfo-export [--format prometheus|json] [--output FILE] [--timeout SECONDS]\n"
    "                      [--deadline SECONDS]\n"
    "       upsinfo-export --help | --version\n"
    "Reads every USB UPS with ID ffff:0000 and writes its identity, rating and status as\n"
    "Prometheus metrics (the default) or JSON, to standard output or atomically to FILE.\n"
    "  --format FORMAT     prometheus (text format for node_exporter's textfile collector) or json\n"
    "  --output FILE       replace the regular file FILE (through a temporary file in its\n"
    "                      folder) instead of writing to standard output; - is standard output\n"
    "  --timeout SECONDS   time limit of each USB request (default 5)\n"
    "  --deadline SECONDS  time limit for reading every UPS, which are read side by side; what\n"
    "                      was read by then is written (default 20)\n"
    "Exit status: 0 when every UPS found was read, 1 when none was found, one failed or the\n"
    "output could not be written, 2 for a usage error.\n";

// Options are written straight into the result, so look at err before trusting value: after an
// error it may be partly filled.
Result<Options> parseOptions(const std::vector<std::string_view>& args) {
    Result<Options> result;
    result.err = readCommandLine(args, flagOptions, valueOptions, result.value);
    return result;
}
