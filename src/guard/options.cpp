/*
 * Turns the arguments of upsinfo-guard into a GuardOptions or an error for the user. Two constant
 * tables tie each option's name to a setter function or to the bool member it stands for, and
 * parseGuardOptions hands both to readCommandLine together with the result to fill. A setter
 * stores its value and returns nothing, or returns the text of the error. The one rule that
 * concerns two options is checked after all arguments have been read.
 */
#include "guard/options.h"

#include <array>

#include "command_line.h"

namespace {

std::optional<std::string> setConfig(GuardOptions& options, std::string_view value) {
    // "--config=" arrives here as an empty value. Stored, it would look the same as no --config at
    // all, since an empty config stands for the default file.
    if (value.empty()) {
        return std::string("--config takes a file name");
    }
    options.config = value;
    return std::nullopt;
}

std::optional<std::string> setTestEvent(GuardOptions& options, std::string_view value) {
    // The assignment is also the test: an unknown name leaves testEvent empty and goes on to the
    // message.
    if ((options.testEvent = eventFromName(value))) {
        return std::nullopt;
    }
    std::string names;
    for (const std::string_view name : eventNames) {
        // names is empty just before the first name, so the separator goes between names and not
        // in front.
        names.append(names.empty() ? "" : ", ").append(name);
    }
    return "--test-event takes one of " + names + ", not '" + std::string(value) + "'";
}

std::optional<std::string> setPort(GuardOptions& options, std::string_view value) {
    if (value.empty()) {
        return std::string("--port takes a USB port path such as 1-1.2");
    }
    options.port = value;
    return std::nullopt;
}

constexpr std::array valueOptions{
    ValueOption<GuardOptions>{"--config", setConfig},
    ValueOption<GuardOptions>{"--test-event", setTestEvent},
    ValueOption<GuardOptions>{"--port", setPort},
};

constexpr std::array flagOptions{
    FlagOption<GuardOptions>{"--check-config", &GuardOptions::checkConfig},
    FlagOption<GuardOptions>{"--dry-run", &GuardOptions::dryRun},
    FlagOption<GuardOptions>{"--help", &GuardOptions::help},
    FlagOption<GuardOptions>{"--version", &GuardOptions::version},
};

}  // namespace

// The extern declaration in the header gives this constant external linkage. The events are
// written out by hand here, while setTestEvent builds its list from eventNames, so a new event has
// to be added in both places.
const std::string_view guardUsage =
    "Usage: upsinfo-guard [--config FILE] [--dry-run]\n"
    "       upsinfo-guard [--config FILE] --check-config\n"
    "       upsinfo-guard [--config FILE] [--dry-run] --test-event EVENT [--port PORT]\n"
    "       upsinfo-guard --help | --version\n"
    "Watches every USB UPS with ID ffff:0000 and shuts the machine down cleanly before the\n"
    "battery runs out. Runs as a service (upsinfo-guard.service); see upsinfo-guard(8).\n"
    "  --config FILE       the settings (default /etc/upsinfo/guard.conf; see guard.conf(5))\n"
    "  --check-config      check the settings and the hooks folder, then exit\n"
    "  --dry-run           do everything but the shutdown itself, which is only logged\n"
    "  --test-event EVENT  run the hooks of EVENT once with plausible readings and report how\n"
    "                      each went: onbattery, online, lowbattery, failed, overloaded,\n"
    "                      lostcontact, contact or shutdown; run by root, as the service's\n"
    "                      user in its sandbox where systemd runs\n"
    "  --port PORT         the UPS port a test event names (default 1-1)\n"
    "Exit status: 0 after a stop signal, a good check or test hooks that all succeeded; 1 when\n"
    "the settings are wrong, a test hook failed or the guard cannot go on; 2 for a usage error.\n";

Result<GuardOptions> parseGuardOptions(const std::vector<std::string_view>& args) {
    Result<GuardOptions> result;
    result.err = readCommandLine(args, flagOptions, valueOptions, result.value);
    // Looked at only when reading succeeded, so an earlier error is not replaced.
    if (!result.err && result.value.checkConfig && result.value.testEvent) {
        result.err = Error{"--check-config and --test-event do not go together"};
    }
    return result;
}
