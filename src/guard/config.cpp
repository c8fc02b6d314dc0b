#include "guard/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "report/report.h"
#include "settings/settings_file.h"

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

const std::string_view defaultConfigPath = "/etc/upsinfo/guard.conf";

namespace {

struct ActionName {
    std::string_view name;
    Action action;
};

constexpr std::array actionNames{
    ActionName{"poweroff", Action::poweroff},
    ActionName{"hibernate", Action::hibernate},
    ActionName{"command", Action::command},
};

struct TlsModeName {
    std::string_view name;
    TlsMode mode;
};

constexpr std::array tlsModeNames{
    TlsModeName{"required", TlsMode::required},
    TlsModeName{"optional", TlsMode::optional},
    TlsModeName{"off", TlsMode::off},
};

}  // namespace

std::string_view tlsModeName(TlsMode mode) {
    for (const TlsModeName& entry : tlsModeNames) {
        if (entry.mode == mode) {
            return entry.name;
        }
    }
    return "";
}

std::string_view actionName(Action action) {
    for (const ActionName& entry : actionNames) {
        if (entry.action == action) {
            return entry.name;
        }
    }
    return "";
}

namespace {

Problem setAction(Action& out, std::string_view value) {
    const std::string word = lowerCase(value);
    for (const ActionName& entry : actionNames) {
        if (entry.name == word) {
            out = entry.action;
            return std::nullopt;
        }
    }
    return quoted(value) + " is not poweroff, hibernate or command";
}

// Whether `text` is a decimal number without a leading zero from `least` to `most`.
bool numberIn(std::string_view text, unsigned least, unsigned most) {
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    return !text.empty() && text.front() != '0' && ec == std::errc{} &&
           end == text.data() + text.size() && number >= least && number <= most;
}

// The kernel numbers buses from 1, and ports of a hub from 1 to 31, and allows six tiers of
// ports below the root hub.
constexpr unsigned mostBus = 255;
constexpr unsigned mostPort = 31;
constexpr std::size_t mostTiers = 6;

enum class PortPath { good, badShape, notMade };

// A port path as the kernel writes it: bus, hyphen, port numbers joined by dots ("1-2.3").
PortPath portPath(std::string_view text) {
    const std::size_t hyphen = text.find('-');
    if (hyphen == 0 || hyphen == std::string_view::npos ||
        !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(hyphen),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return PortPath::badShape;
    }
    bool digitBefore = false;
    for (const char c : text.substr(hyphen + 1)) {
        if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else if (c == '.' && digitBefore) {
            digitBefore = false;
        } else {
            return PortPath::badShape;
        }
    }
    if (!digitBefore) {
        return PortPath::badShape;
    }
    if (!numberIn(text.substr(0, hyphen), 1, mostBus)) {
        return PortPath::notMade;
    }
    std::size_t tiers = 0;
    std::string_view ports = text.substr(hyphen + 1);
    while (!ports.empty()) {
        const std::size_t dot = std::min(ports.find('.'), ports.size());
        if (!numberIn(ports.substr(0, dot), 1, mostPort) || ++tiers > mostTiers) {
            return PortPath::notMade;
        }
        ports.remove_prefix(std::min(dot + 1, ports.size()));
    }
    return PortPath::good;
}

// Sets the watched UPSes: "all" (every USB UPS found), port paths, network UPSes
// (NAME@HOST[:PORT]), or "all" and network UPSes together.
Problem setUps(GuardConfig& out, std::string_view value) {
    std::vector<std::string> ports;
    std::vector<NetworkUps> network;
    bool all = false;
    std::size_t at = 0;
    while ((at = value.find_first_not_of(" \t", at)) != std::string_view::npos) {
        const std::size_t end = std::min(value.find_first_of(" \t", at), value.size());
        const std::string word(value.substr(at, end - at));
        at = end;
        if (lowerCase(word) == "all") {
            if (all) {
                return std::string("all is listed twice");
            }
            all = true;
            continue;
        }
        if (looksLikeNetworkUps(word)) {
            Result<NetworkUps> parsed = parseNetworkUps(word);
            if (parsed.err) {
                return parsed.err->text;
            }
            const NetworkUps& ups = parsed.value;
            if (std::any_of(network.begin(), network.end(),
                            [&](const NetworkUps& n) { return n.label == ups.label; })) {
                return quoted(word) + " is listed twice";
            }
            network.push_back(ups);
            continue;
        }
        const PortPath shape = portPath(word);
        if (shape == PortPath::badShape) {
            return quoted(word) + " is not all, a port path like 1-1 or 1-2.3, or a network UPS "
                                  "like ups@host or ups@host:3493";
        }
        if (shape == PortPath::notMade) {
            return quoted(word) + " is a port path the kernel never makes (a bus from 1, a hyphen, "
                                  "then at most 6 port numbers from 1 to 31 joined by dots, "
                                  "without leading zeros)";
        }
        if (std::find(ports.begin(), ports.end(), word) != ports.end()) {
            return quoted(word) + " is listed twice";
        }
        ports.push_back(word);
    }
    if (all && !ports.empty()) {
        return std::string("all and port paths together (all watches every USB UPS found)");
    }
    if (!all && ports.empty() && network.empty()) {
        return std::string("empty (use all, port paths like 1-1 1-2.3, or network UPSes like ups@host)");
    }
    out.ups = std::move(ports);
    out.usb = all || !out.ups.empty();
    out.network = std::move(network);
    return std::nullopt;
}

Problem setTls(TlsMode& out, std::string_view value) {
    const std::string word = lowerCase(value);
    for (const TlsModeName& entry : tlsModeNames) {
        if (entry.name == word) {
            out = entry.mode;
            return std::nullopt;
        }
    }
    return quoted(value) + " is not required, optional or off";
}

// An absolute path, or nothing.
Problem setFilePath(std::string& out, std::string_view value) {
    if (!value.empty() && !value.starts_with('/')) {
        return quoted(value) + " is not an absolute path";
    }
    out = value;
    return std::nullopt;
}

// The unit types that can be running while the machine goes down.
constexpr std::array<std::string_view, 6> unitTypes{"service", "socket", "mount", "swap", "scope",
                                                    "target"};

// The longest unit name systemd takes.
constexpr std::size_t longestUnitName = 255;

// Sets the units stopped before the guard; each name is written into a unit file by the
// generator, so nothing but a plain unit name gets through.
Problem setStopAfter(std::vector<std::string>& out, std::string_view value) {
    std::vector<std::string> units;
    std::size_t at = 0;
    while ((at = value.find_first_not_of(" \t", at)) != std::string_view::npos) {
        const std::size_t end = std::min(value.find_first_of(" \t", at), value.size());
        const std::string word(value.substr(at, end - at));
        at = end;
        if (!validUnitName(word)) {
            return quoted(word) + " is not a unit name such as libvirtd.service or srv-data.mount";
        }
        if (word == "upsinfo-guard.service") {
            return quoted(word) + " is the guard itself";
        }
        if (std::find(units.begin(), units.end(), word) != units.end()) {
            return quoted(word) + " is listed twice";
        }
        units.push_back(word);
    }
    out = std::move(units);
    return std::nullopt;
}

Problem setVoltage(std::optional<double>& out, std::string_view value) {
    if (lowerCase(value) == "off") {
        out.reset();
        return std::nullopt;
    }
    const std::optional<double> volts = decimalValue(value);
    if (!volts || *volts <= 0 || *volts > 1000) {
        return quoted(value) + " is not off or a voltage above 0 and at most 1000";
    }
    out = volts;
    return std::nullopt;
}

Problem setCommand(std::vector<std::string>& out, std::string_view value) {
    Result<std::vector<std::string>> words = splitCommand(value);
    if (words.err) {
        return words.err->text;
    }
    // The program is named by its whole path: no search through a PATH decides what runs.
    if (!words.value.empty() && !words.value.front().starts_with('/')) {
        return quoted(words.value.front()) + " is not an absolute path (name the program by its "
                                             "whole path, such as /usr/bin/systemctl)";
    }
    out = std::move(words.value);
    return std::nullopt;
}

Problem setHooks(std::string& out, std::string_view value) {
    if (!value.starts_with('/')) {
        return quoted(value) + " is not an absolute path";
    }
    out = value;
    return std::nullopt;
}

using Key = SettingKey<GuardConfig>;

// The bounds keep values in the range where the guard works as its manual says: polls fast
// enough to see a battery run down, limits long enough to be more than a typing slip. The wake
// alarm stays within a day because many PC clocks can only wake at a time of day.
constexpr std::array keys{
    Key{"poll", [](GuardConfig& c, std::string_view v) {
            return setDuration(c.poll, v, milliseconds(100), hours(1));
        }},
    Key{"poll_on_battery", [](GuardConfig& c, std::string_view v) {
            return setDuration(c.pollOnBattery, v, milliseconds(100), hours(1));
        }},
    Key{"timeout", [](GuardConfig& c, std::string_view v) {
            return setDuration(c.timeout, v, milliseconds(10), minutes(1));
        }},
    Key{"confirm", [](GuardConfig& c, std::string_view v) { return setWhole(c.confirm, v, 1, 100); }},
    Key{"ups", [](GuardConfig& c, std::string_view v) { return setUps(c, v); }},
    Key{"credentials", [](GuardConfig& c, std::string_view v) { return setFilePath(c.credentials, v); }},
    Key{"tls", [](GuardConfig& c, std::string_view v) { return setTls(c.tls, v); }},
    Key{"tls_ca", [](GuardConfig& c, std::string_view v) { return setFilePath(c.tlsCa, v); }},
    Key{"stop_after", [](GuardConfig& c, std::string_view v) { return setStopAfter(c.stopAfter, v); }},
    Key{"primary_wait", [](GuardConfig& c, std::string_view v) {
            return setDuration(c.primaryWait, v, milliseconds(0), minutes(10));
        }},
    Key{"min_supplies",
        [](GuardConfig& c, std::string_view v) { return setWhole(c.minSupplies, v, 1, 100); }},
    Key{"shutdown_on_battery_low",
        [](GuardConfig& c, std::string_view v) { return setBoolean(c.shutdownOnBatteryLow, v); }},
    Key{"shutdown_after", [](GuardConfig& c, std::string_view v) {
            return setDurationOrOff(c.shutdownAfter, v, seconds(1), hours(24));
        }},
    Key{"battery_voltage_min",
        [](GuardConfig& c, std::string_view v) { return setVoltage(c.batteryVoltageMin, v); }},
    Key{"lost_contact_on_battery", [](GuardConfig& c, std::string_view v) {
            return setDurationOrOff(c.lostContactOnBattery, v, seconds(1), hours(24));
        }},
    Key{"action", [](GuardConfig& c, std::string_view v) { return setAction(c.action, v); }},
    Key{"command", [](GuardConfig& c, std::string_view v) { return setCommand(c.command, v); }},
    Key{"command_timeout", [](GuardConfig& c, std::string_view v) {
            return setDurationOrOff(c.commandTimeout, v, seconds(1), hours(1));
        }},
    Key{"hooks", [](GuardConfig& c, std::string_view v) { return setHooks(c.hooks, v); }},
    Key{"hook_timeout", [](GuardConfig& c, std::string_view v) {
            return setDuration(c.hookTimeout, v, milliseconds(100), minutes(10));
        }},
    Key{"wall", [](GuardConfig& c, std::string_view v) { return setBoolean(c.wall, v); }},
    Key{"wake_after", [](GuardConfig& c, std::string_view v) {
            return setDurationOrOff(c.wakeAfter, v, minutes(1), hours(24));
        }},
};

// What the lines said so far.
struct Parse : SettingsParse {
    GuardConfig config;
    KeysGiven<keys.size()> given;
};

// Settings that are each fine but cannot hold together. Each is reported on the line of the
// later of its keys, or with the file name alone when the key it needs is not there.
void checkTogether(Parse& parse) {
    const auto line = [&parse](std::string_view name) { return parse.given.line[keyIndex(keys, name)]; };
    const auto usable = [&parse](std::string_view name) { return !parse.given.bad[keyIndex(keys, name)]; };
    const GuardConfig& c = parse.config;
    if (usable("poll") && usable("poll_on_battery") && c.pollOnBattery > c.poll) {
        parse.fail(std::max(line("poll"), line("poll_on_battery")),
                   "poll_on_battery (" + formatDuration(c.pollOnBattery) + ") is longer than poll (" +
                       formatDuration(c.poll) + ")");
    }
    if (usable("action") && usable("command") && c.action == Action::command && c.command.empty()) {
        if (line("command") == 0) {
            parse.failFile("action = command needs a command, and none is given");
        } else {
            parse.fail(std::max(line("action"), line("command")),
                       "action = command needs a command, and command is empty");
        }
    }
    const std::size_t listed = listedUpses(c).size();
    if (usable("ups") && usable("min_supplies") && listed != 0 && c.minSupplies > listed &&
        !(c.usb && c.ups.empty())) {
        parse.fail(std::max(line("ups"), line("min_supplies")),
                   "min_supplies (" + std::to_string(c.minSupplies) + ") is more than the " +
                       std::to_string(listed) + " UPS" + (listed == 1 ? "" : "es") +
                       " listed in ups");
    }
    if (usable("tls_ca") && !c.tlsCa.empty() && usable("tls") && c.tls == TlsMode::off) {
        parse.fail(std::max(line("tls"), line("tls_ca")), "tls_ca is set, and tls is off");
    }
}

// The hooks and the shutdown command run as the guard, and may power the machine off: a folder or
// program that others can change is refused like a configuration file that others can change, on
// the line that names it.
void checkPath(Parse& parse, std::string_view key, const std::string& path, const PathCheck& check) {
    const std::size_t index = keyIndex(keys, key);
    if (!check || parse.given.bad[index]) {
        return;
    }
    const std::optional<Error> err = check(path);
    if (!err) {
        return;
    }
    if (parse.given.line[index] == 0) {
        parse.failFile(std::string(key) + ": " + err->text);
    } else {
        parse.fail(parse.given.line[index], std::string(key) + ": " + err->text);
    }
}

}  // namespace

bool validUnitName(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() > longestUnitName ||
        std::find(unitTypes.begin(), unitTypes.end(), name.substr(dot + 1)) == unitTypes.end()) {
        return false;
    }
    // systemd's own set of characters for unit names (a backslash for its escapes, as in
    // srv-my\x2ddata.mount); no blank, quote or % that a unit file would read otherwise.
    return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == ':' || c == '-' || c == '_' || c == '.' || c == '@' || c == '\\';
    });
}

std::vector<std::string_view> configKeys() {
    std::vector<std::string_view> names;
    names.reserve(keys.size());
    for (const Key& key : keys) {
        names.push_back(key.name);
    }
    return names;
}

std::vector<std::string> listedUpses(const GuardConfig& config) {
    std::vector<std::string> names;
    if (config.usb && config.ups.empty()) {
        return names;
    }
    names = config.ups;
    for (const NetworkUps& ups : config.network) {
        names.push_back(ups.label);
    }
    return names;
}

Result<GuardConfig, std::vector<std::string>> parseConfig(std::string_view text,
                                                          std::string_view fileName,
                                                          const PathChecks& checks) {
    Parse parse;
    parse.fileName = fileName;
    readSettings(text, false, parse, [&parse](const SettingLine& setting) {
        if (!applySetting(keys, setting, parse.config, parse.given, parse)) {
            parse.fail(setting.line, "unknown key " + quoted(setting.key));
        }
    });
    checkTogether(parse);
    checkPath(parse, "hooks", parse.config.hooks, checks.hooks);
    if (!parse.config.command.empty()) {
        checkPath(parse, "command", parse.config.command.front(), checks.program);
    }
    Result<GuardConfig, std::vector<std::string>> result;
    if (!parse.errors.empty()) {
        result.err = std::move(parse.errors);
        return result;
    }
    result.value = std::move(parse.config);
    return result;
}

Result<std::vector<std::string>> splitCommand(std::string_view text) {
    Result<std::vector<std::string>> result;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                word += c;
            }
        } else if (quote == '"') {
            // As in a shell: inside double quotes a backslash escapes only " and itself.
            if (c == '"') {
                quote = 0;
            } else if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                word += text[++i];
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (inWord) {
                result.value.push_back(std::move(word));
                word.clear();
                inWord = false;
            }
        } else if (c == '\\') {
            if (i + 1 == text.size()) {
                result.err = Error{"a backslash at the end escapes nothing"};
                return result;
            }
            word += text[++i];
            inWord = true;
        } else if (c == '\'' || c == '"') {
            quote = c;
            inWord = true;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote != 0) {
        result.err = Error{std::string("a ") + (quote == '"' ? "double" : "single") +
                           " quote is not closed"};
        return result;
    }
    if (inWord) {
        result.value.push_back(std::move(word));
    }
    return result;
}

Result<GuardConfig, std::vector<std::string>> loadConfig(const std::string& path,
                                                         IfMissing ifMissing, const Trust& trust) {
    Result<GuardConfig, std::vector<std::string>> result;
    const PathChecks checks{
        [&trust](const std::string& hooks) { return checkPlaceTrusted(hooks, trust); },
        // A program that is missing or may not be run leaves the settings right and the machine
        // without that way to shut down, which checkAction tells; one that others could put there
        // or change is refused with the settings.
        [&trust](const std::string& program) { return checkPlaceTrusted(program, trust); },
    };
    struct stat st {};
    if (ifMissing == IfMissing::useDefaults && lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        // No file at the default place: the defaults are a complete configuration, safe once
        // their hooks folder is.
        return parseConfig("", path, checks);
    }
    auto [text, err] = readTrustedFile(path, trust);
    if (err) {
        result.err = std::vector<std::string>{err->text};
        return result;
    }
    result = parseConfig(text, path, checks);
    if (!result.err && !result.value.network.empty() && !result.value.credentials.empty()) {
        auto [login, loginErrs] = loadCredentials(result.value.credentials, trust);
        if (loginErrs) {
            result.err = std::move(loginErrs);
        } else {
            result.value.login = std::move(login);
        }
    }
    return result;
}
