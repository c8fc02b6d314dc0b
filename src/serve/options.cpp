/*
 * Turns the command line of upsinfo-serve into a ServeOptions. Two tables tie each option's name
 * to a setter function or to a bool member, and readCommandLine goes through the arguments with
 * them. parseServeOptions then adds the one rule that concerns several options at once.
 */
#include "serve/options.h"

#include <array>

#include "command_line.h"

namespace {

// Like addListen, returns the text of the error, or nothing when the value was taken.
std::optional<std::string> setConfig(ServeOptions& options, std::string_view value) {
    // An empty config stands for the default file, so an empty name would quietly select that one.
    if (value.empty()) {
        return std::string("--config takes a file name");
    }
    options.config = value;
    return std::nullopt;
}

// Looks only for a colon: "localhost" is refused here, while the address and port are passed on
// unchecked. Each call adds one more place to listen.
std::optional<std::string> addListen(ServeOptions& options, std::string_view value) {
    if (value.find(':') == std::string_view::npos) {
        return "--listen takes ADDRESS:PORT, not '" + std::string(value) + "'";
    }
    options.listen.emplace_back(value);
    return std::nullopt;
}

// An option that takes a value needs its row here and its lines in serveUsage, which is written by
// hand.
constexpr std::array valueOptions{
    ValueOption<ServeOptions>{"--config", setConfig},
    ValueOption<ServeOptions>{"--listen", addListen},
};

constexpr std::array flagOptions{
    FlagOption<ServeOptions>{"--check-config", &ServeOptions::checkConfig},
    FlagOption<ServeOptions>{"--hash-password", &ServeOptions::hashPassword},
    FlagOption<ServeOptions>{"--help", &ServeOptions::help},
    FlagOption<ServeOptions>{"--version", &ServeOptions::version},
};

}  // namespace

const std::string_view serveUsage =
    "Usage: upsinfo-serve [--config FILE] [--listen ADDRESS:PORT]...\n"
    "       upsinfo-serve [--config FILE] --check-config\n"
    "       upsinfo-serve --hash-password < PASSWORD\n"
    "       upsinfo-serve --help | --version\n"
    "Serves the UPSes that upsinfo-guard watches to the machines they feed, in the network UPS\n"
    "protocol (RFC 9271) on TCP port 3493. Runs as a service (upsinfo-serve.socket); see\n"
    "upsinfo-serve(8).\n"
    "  --config FILE          the settings (default /etc/upsinfo/serve.conf; see serve.conf(5))\n"
    "  --listen ADDRESS:PORT  listen there when systemd passes no sockets (default\n"
    "                         127.0.0.1:3493 and [::1]:3493); may be given more than once\n"
    "  --check-config         check the settings, the users file and the TLS files, then exit\n"
    "  --hash-password        read a password from standard input and print its yescrypt hash\n"
    "                         for the users file\n"
    "Exit status: 0 after a stop signal or a good check; 1 when the settings are wrong or the\n"
    "server cannot go on; 2 for a usage error.\n";

Result<ServeOptions> parseServeOptions(const std::vector<std::string_view>& args) {
    Result<ServeOptions> result;
    result.err = readCommandLine(args, flagOptions, valueOptions, result.value);
    // Looked at only when reading went well, so an earlier error is kept. --help and --version are
    // not counted as other options here.
    if (!result.err && result.value.hashPassword &&
        (result.value.checkConfig || !result.value.listen.empty() || !result.value.config.empty())) {
        result.err = Error{"--hash-password goes with no other option"};
    }
    return result;
}
