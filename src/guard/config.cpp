#include "guard/config.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "report/report.h"

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

const std::string_view defaultConfigPath = "/etc/upsinfo/guard.conf";

namespace {

// Each setter returns what is wrong with the value, without the file, line and key.
using Problem = std::optional<std::string>;

struct Unit {
    std::string_view name;
    milliseconds length;
};

// Largest first: parseDuration takes them in this order, formatDuration writes them so.
constexpr std::array units{
    Unit{"h", hours(1)},
    Unit{"min", minutes(1)},
    Unit{"s", seconds(1)},
    Unit{"ms", milliseconds(1)},
};

// Past this a duration is surely a typing mistake; it only has to stay far from overflow.
constexpr long long longestDuration = 1'000'000'000'000LL;  // ms, about 31 years

std::string quoted(std::string_view value) {
    return "\"" + std::string(value) + "\"";
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

Problem setDuration(milliseconds& out, std::string_view value, milliseconds least,
                    milliseconds most) {
    const std::optional<milliseconds> duration = parseDuration(value);
    if (!duration) {
        return quoted(value) + " is not a duration (use ms, s, min or h)";
    }
    if (*duration < least) {
        return quoted(value) + " is shorter than " + formatDuration(least);
    }
    if (*duration > most) {
        return quoted(value) + " is longer than " + formatDuration(most);
    }
    out = *duration;
    return std::nullopt;
}

Problem setDurationOrOff(std::optional<milliseconds>& out, std::string_view value,
                         milliseconds least, milliseconds most) {
    if (lower(value) == "off") {
        out.reset();
        return std::nullopt;
    }
    if (!parseDuration(value)) {
        return quoted(value) + " is neither off nor a duration (use ms, s, min or h)";
    }
    milliseconds duration{};
    if (Problem problem = setDuration(duration, value, least, most)) {
        return problem;
    }
    out = duration;
    return std::nullopt;
}

Problem setWhole(unsigned& out, std::string_view value, unsigned least, unsigned most) {
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size() || number < least ||
        number > most) {
        return quoted(value) + " is not a whole number from " + std::to_string(least) + " to " +
               std::to_string(most);
    }
    out = number;
    return std::nullopt;
}

struct BooleanWord {
    std::string_view word;
    bool value;
};

constexpr std::array booleanWords{
    BooleanWord{"yes", true},  BooleanWord{"no", false}, BooleanWord{"true", true},
    BooleanWord{"false", false}, BooleanWord{"on", true},  BooleanWord{"off", false},
    BooleanWord{"1", true},    BooleanWord{"0", false},
};

Problem setBoolean(bool& out, std::string_view value) {
    const std::string word = lower(value);
    for (const BooleanWord& entry : booleanWords) {
        if (entry.word == word) {
            out = entry.value;
            return std::nullopt;
        }
    }
    return quoted(value) + " is not yes or no";
}

struct ActionName {
    std::string_view name;
    Action action;
};

constexpr std::array actionNames{
    ActionName{"poweroff", Action::poweroff},
    ActionName{"hibernate", Action::hibernate},
    ActionName{"command", Action::command},
};

}  // namespace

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
    const std::string word = lower(value);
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

Problem setUps(std::vector<std::string>& out, std::string_view value) {
    if (lower(value) == "all") {
        out.clear();
        return std::nullopt;
    }
    std::vector<std::string> ports;
    std::size_t at = 0;
    while ((at = value.find_first_not_of(" \t", at)) != std::string_view::npos) {
        const std::size_t end = std::min(value.find_first_of(" \t", at), value.size());
        const std::string port(value.substr(at, end - at));
        const PortPath shape = portPath(port);
        if (shape == PortPath::badShape) {
            return quoted(port) + " is not all or a port path like 1-1 or 1-2.3";
        }
        if (shape == PortPath::notMade) {
            return quoted(port) + " is a port path the kernel never makes (a bus from 1, a hyphen, "
                                  "then at most 6 port numbers from 1 to 31 joined by dots, "
                                  "without leading zeros)";
        }
        if (std::find(ports.begin(), ports.end(), port) != ports.end()) {
            return quoted(port) + " is listed twice";
        }
        ports.push_back(port);
        at = end;
    }
    if (ports.empty()) {
        return std::string("empty (use all, or port paths like 1-1 1-2.3)");
    }
    out = std::move(ports);
    return std::nullopt;
}

Problem setVoltage(std::optional<double>& out, std::string_view value) {
    if (lower(value) == "off") {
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

struct Key {
    std::string_view name;
    Problem (*set)(GuardConfig&, std::string_view);
};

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
    Key{"ups", [](GuardConfig& c, std::string_view v) { return setUps(c.ups, v); }},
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

constexpr std::size_t keyCount = keys.size();

std::size_t keyIndex(std::string_view name) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].name == name) {
            return i;
        }
    }
    return keys.size();
}

// What one pass of inih over the text needs: the text still to hand out line by line, and
// what the lines said so far.
struct Parse {
    std::string_view rest;
    std::string_view fileName;
    int line = 0;
    std::vector<std::string> errors;
    GuardConfig config;
    std::array<int, keyCount> givenOn{};  // line of each key given; 0: not given
    std::array<bool, keyCount> bad{};     // its value was refused

    void fail(int onLine, std::string_view what) {
        errors.push_back(std::string(fileName) + ":" + std::to_string(onLine) + ": " +
                         std::string(what));
    }
};

std::string_view trimmed(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t\r\f\v");
    if (start == std::string_view::npos) {
        return {};
    }
    return text.substr(start, text.find_last_not_of(" \t\r\f\v") - start + 1);
}

// inih's reader. The lines are counted here because Debian's inih does not pass the line
// number to the handler, and every line that is not "key = value" is judged here, so that
// every such line is reported (inih returns only the first bad line). Leading blanks are cut
// so that inih never joins an indented line to the key above it.
char* nextLine(char* buffer, int size, void* stream) {
    Parse& parse = *static_cast<Parse*>(stream);
    if (parse.rest.empty()) {
        return nullptr;
    }
    const std::size_t end = std::min(parse.rest.find('\n'), parse.rest.size());
    std::string_view line = parse.rest.substr(0, end);
    parse.rest.remove_prefix(std::min(end + 1, parse.rest.size()));
    ++parse.line;
    if (parse.line == 1 && line.starts_with("\xEF\xBB\xBF")) {
        line.remove_prefix(3);
    }
    line = trimmed(line);
    std::string_view handed = line;
    if (line.empty() || line.front() == '#' || line.front() == ';') {
        handed = {};
    } else if (line.find('\0') != std::string_view::npos) {
        parse.fail(parse.line, "not text (a NUL byte)");
        handed = {};
    } else if (line.front() == '[') {
        parse.fail(parse.line, "sections are not used: " + quoted(line));
        handed = {};
    } else if (line.find('=') == std::string_view::npos) {
        parse.fail(parse.line, "not a \"key = value\" line: " + quoted(line));
        handed = {};
    } else if (line.size() + 2 > static_cast<std::size_t>(size)) {
        parse.fail(parse.line, "longer than " + std::to_string(size - 2) + " characters");
        handed = {};
    }
    std::copy(handed.begin(), handed.end(), buffer);
    buffer[handed.size()] = '\n';
    buffer[handed.size() + 1] = '\0';
    return buffer;
}

int onKey(void* user, const char* /*section*/, const char* name, const char* value) {
    Parse& parse = *static_cast<Parse*>(user);
    const std::size_t index = keyIndex(name);
    if (index == keys.size()) {
        parse.fail(parse.line, "unknown key " + quoted(name));
        return 1;
    }
    const std::string key(name);
    if (parse.givenOn[index] != 0) {
        parse.fail(parse.line,
                   key + ": given twice (first on line " + std::to_string(parse.givenOn[index]) + ")");
        return 1;
    }
    parse.givenOn[index] = parse.line;
    if (Problem problem = keys[index].set(parse.config, value)) {
        parse.fail(parse.line, key + ": " + *problem);
        parse.bad[index] = true;
    }
    return 1;
}

// Settings that are each fine but cannot hold together. Each is reported on the line of the
// later of its keys, or with the file name alone when the key it needs is not there.
void checkTogether(Parse& parse) {
    const auto line = [&parse](std::string_view name) { return parse.givenOn[keyIndex(name)]; };
    const auto usable = [&parse](std::string_view name) { return !parse.bad[keyIndex(name)]; };
    const GuardConfig& c = parse.config;
    if (usable("poll") && usable("poll_on_battery") && c.pollOnBattery > c.poll) {
        parse.fail(std::max(line("poll"), line("poll_on_battery")),
                   "poll_on_battery (" + formatDuration(c.pollOnBattery) + ") is longer than poll (" +
                       formatDuration(c.poll) + ")");
    }
    if (usable("action") && usable("command") && c.action == Action::command && c.command.empty()) {
        if (line("command") == 0) {
            parse.errors.push_back(std::string(parse.fileName) +
                                   ": action = command needs a command, and none is given");
        } else {
            parse.fail(std::max(line("action"), line("command")),
                       "action = command needs a command, and command is empty");
        }
    }
    if (usable("ups") && usable("min_supplies") && !c.ups.empty() && c.minSupplies > c.ups.size()) {
        parse.fail(std::max(line("ups"), line("min_supplies")),
                   "min_supplies (" + std::to_string(c.minSupplies) + ") is more than the " +
                       std::to_string(c.ups.size()) + " UPS" + (c.ups.size() == 1 ? "" : "es") +
                       " listed in ups");
    }
}

// The hooks run as the guard and may power the machine off: a folder that others can change is
// refused like a configuration file that others can change, on the line that names it.
void checkHooks(Parse& parse, const PathCheck& hooksCheck) {
    const std::size_t index = keyIndex("hooks");
    if (parse.bad[index]) {
        return;
    }
    const std::optional<Error> err = hooksCheck(parse.config.hooks);
    if (!err) {
        return;
    }
    if (parse.givenOn[index] == 0) {
        parse.errors.push_back(std::string(parse.fileName) + ": hooks: " + err->text);
    } else {
        parse.fail(parse.givenOn[index], "hooks: " + err->text);
    }
}

}  // namespace

std::vector<std::string_view> configKeys() {
    std::vector<std::string_view> names;
    names.reserve(keys.size());
    for (const Key& key : keys) {
        names.push_back(key.name);
    }
    return names;
}

Result<GuardConfig, std::vector<std::string>> parseConfig(std::string_view text,
                                                          std::string_view fileName,
                                                          const PathCheck& hooksCheck) {
    Parse parse;
    parse.rest = text;
    parse.fileName = fileName;
    const int status = ini_parse_stream(nextLine, &parse, onKey, &parse);
    if (status > 0 && std::none_of(parse.errors.begin(), parse.errors.end(), [&](const std::string& e) {
            return e.starts_with(std::string(fileName) + ":" + std::to_string(status) + ":");
        })) {
        parse.fail(status, "not a \"key = value\" line");
    } else if (status < 0) {
        parse.errors.push_back(std::string(fileName) + ": could not be parsed (out of memory)");
    }
    checkTogether(parse);
    if (hooksCheck) {
        checkHooks(parse, hooksCheck);
    }
    Result<GuardConfig, std::vector<std::string>> result;
    if (!parse.errors.empty()) {
        result.err = std::move(parse.errors);
        return result;
    }
    result.value = std::move(parse.config);
    return result;
}

std::optional<milliseconds> parseDuration(std::string_view text) {
    long long total = 0;
    std::size_t nextUnit = 0;  // units must come largest first, each at most once
    std::size_t at = 0;
    bool any = false;
    while ((at = text.find_first_not_of(' ', at)) != std::string_view::npos) {
        long long number = 0;
        const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), number);
        if (ec != std::errc{} || number < 0 || *(text.data() + at) == '+' ||
            *(text.data() + at) == '-') {
            return std::nullopt;
        }
        at = static_cast<std::size_t>(end - text.data());
        const std::size_t unitEnd = std::min(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz", at),
                                             text.size());
        const std::string_view unit = text.substr(at, unitEnd - at);
        std::size_t u = nextUnit;
        while (u < units.size() && units[u].name != unit) {
            ++u;
        }
        if (u == units.size() || number > longestDuration / units[u].length.count()) {
            return std::nullopt;
        }
        total += number * units[u].length.count();
        if (total > longestDuration) {
            return std::nullopt;
        }
        nextUnit = u + 1;
        at = unitEnd;
        any = true;
    }
    if (!any) {
        return std::nullopt;
    }
    return milliseconds(total);
}

std::string formatDuration(milliseconds duration) {
    std::string out;
    long long left = duration.count();
    for (const Unit& unit : units) {
        const long long count = left / unit.length.count();
        if (count > 0) {
            out += (out.empty() ? "" : " ") + std::to_string(count) + std::string(unit.name);
            left -= count * unit.length.count();
        }
    }
    return out.empty() ? "0s" : out;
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

std::optional<Error> checkTrusted(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return Error{path + ": " + errorText(errno)};
    }
    const std::string resolved(real);
    std::free(real);
    const std::string name = resolved == path ? path : path + " (" + resolved + ")";
    std::string entry = resolved;
    for (bool itself = true;; itself = false) {
        struct stat st {};
        if (lstat(entry.c_str(), &st) != 0) {
            std::string text = name;
            text.append(": ").append(entry).append(": ").append(errorText(errno));
            return Error{text};
        }
        std::string what = name;
        if (!itself) {
            what.append(": its folder ").append(entry);
        }
        // realpath resolved every link; one found now was put there since.
        if (S_ISLNK(st.st_mode)) {
            return Error{what + " is a symbolic link"};
        }
        if (st.st_uid != 0) {
            return Error{what + (itself ? ":" : " is") + " owned by uid " +
                         std::to_string(st.st_uid) + ", not root"};
        }
        // Nobody else can rename or remove root's entry in a sticky folder such as /tmp.
        const bool sticky = !itself && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return Error{what + (itself ? ":" : " is") + " writable by others than root (mode " +
                         mode + ")"};
        }
        if (entry == "/") {
            return std::nullopt;
        }
        const std::size_t slash = entry.find_last_of('/');
        entry = slash == 0 ? "/" : entry.substr(0, slash);
    }
}

Result<GuardConfig, std::vector<std::string>> loadConfig(const std::string& path,
                                                         IfMissing ifMissing) {
    Result<GuardConfig, std::vector<std::string>> result;
    struct stat st {};
    if (ifMissing == IfMissing::useDefaults && lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        // No file at the default place: the defaults are a complete configuration, safe once
        // their hooks folder is.
        return parseConfig("", path, checkHooksTrusted);
    }
    if (std::optional<Error> err = checkTrusted(path)) {
        result.err = std::vector<std::string>{err->text};
        return result;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.err = std::vector<std::string>{path + ": " + errorText(errno)};
        return result;
    }
    // A configuration is a few lines; a larger file is not one.
    constexpr std::size_t largest = 1 << 20;
    std::string problem;
    std::string text;
    if (fstat(fd, &st) != 0) {
        problem = errorText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = "not a regular file";
    }
    std::array<char, 4096> buffer{};
    while (problem.empty()) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno != EINTR) {
            problem = errorText(errno);
        } else if (n == 0) {
            break;
        } else if (n > 0) {
            text.append(buffer.data(), static_cast<std::size_t>(n));
            if (text.size() > largest) {
                problem = "larger than 1 MiB";
            }
        }
    }
    close(fd);
    if (!problem.empty()) {
        result.err = std::vector<std::string>{path + ": " + problem};
        return result;
    }
    return parseConfig(text, path, checkHooksTrusted);
}

std::optional<Error> checkHooksTrusted(const std::string& path) {
    std::string here = path;
    struct stat st {};
    while (here != "/" && lstat(here.c_str(), &st) != 0 && errno == ENOENT) {
        const std::size_t slash = here.find_last_of('/');
        here = slash == 0 ? "/" : here.substr(0, slash);
    }
    std::optional<Error> err = checkTrusted(here);
    if (err && here != path) {
        err->text = path + " does not exist, and " + err->text;
    }
    return err;
}
