#include "export/options.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "report/report.h"

namespace {

// Longest time limit taken: a day. Anything longer is surely a mistake for a 15-second timer.
constexpr double longestTimeout = 86400;

struct FormatName {
    std::string_view name;
    Format format;
};

constexpr std::array formatNames{
    FormatName{"prometheus", Format::prometheus},
    FormatName{"json", Format::json},
};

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
    if (!seconds || *seconds <= 0 || *seconds > longestTimeout) {
        return std::string(name) + " takes a number of seconds above 0 and at most 86400, not '" +
               std::string(value) + "'";
    }
    ms = static_cast<unsigned>(std::max(1.0, std::ceil(*seconds * 1000)));
    return std::nullopt;
}

std::optional<std::string> setTimeout(Options& options, std::string_view value) {
    return setSeconds(options.timeoutMs, "--timeout", value);
}

std::optional<std::string> setDeadline(Options& options, std::string_view value) {
    return setSeconds(options.deadlineMs, "--deadline", value);
}

struct ValueOption {
    std::string_view name;
    std::optional<std::string> (*set)(Options&, std::string_view);
};

constexpr std::array valueOptions{
    ValueOption{"--format", setFormat},
    ValueOption{"--output", setOutput},
    ValueOption{"--timeout", setTimeout},
    ValueOption{"--deadline", setDeadline},
};

}  // namespace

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

Result<Options> parseOptions(const std::vector<std::string_view>& args) {
    Result<Options> result;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg == "--help") {
            result.value.help = true;
            continue;
        }
        if (arg == "--version") {
            result.value.version = true;
            continue;
        }
        const ValueOption* option = nullptr;
        std::optional<std::string_view> value;
        for (const ValueOption& candidate : valueOptions) {
            if (arg == candidate.name) {
                option = &candidate;
            } else if (arg.starts_with(candidate.name) && arg.size() > candidate.name.size() &&
                       arg[candidate.name.size()] == '=') {
                option = &candidate;
                value = arg.substr(candidate.name.size() + 1);
            }
        }
        if (option == nullptr) {
            result.err = Error{arg.starts_with("-") ? "unknown option '" + std::string(arg) + "'"
                                                    : "unexpected argument '" + std::string(arg) + "'"};
            return result;
        }
        if (!value) {
            if (i + 1 == args.size()) {
                result.err = Error{std::string(option->name) + " needs a value"};
                return result;
            }
            // A forgotten value would otherwise take the next option as one ("--output
            // --timeout 2" writing a file called --timeout); the joined form still may.
            if (args[i + 1].size() > 1 && args[i + 1].starts_with("-")) {
                result.err = Error{std::string(option->name) + " needs a value, not the option '" +
                                   std::string(args[i + 1]) + "' (write " +
                                   std::string(option->name) + "=VALUE for one that starts with -)"};
                return result;
            }
            value = args[++i];
        }
        if (std::optional<std::string> err = option->set(result.value, *value)) {
            result.err = Error{std::move(*err)};
            return result;
        }
    }
    return result;
}
