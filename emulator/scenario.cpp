#include "scenario.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <unistd.h>

// The scenario language, one statement per line ('#' first on a line starts a comment):
//   device SYSFS_PATH                     starts a device; the lines after it describe it
//   bus N                                 1..255
//   address N                             1..127
//   id VVVV:PPPP                          vendor and product, four hex digits each
//   config ups | plain | unreadable | repeated-setting VALUE IFACE ALT
//   open refused                          opening the node fails with EACCES
//   string N "TEXT" [cap K]               UTF-8 text with \\ \" \r \n \t \0 \uXXXX escapes
//   string N hex "04 03 41 00" [cap K]    raw bytes
//   string N stall | gone | silent        the request stalls, the device has gone away, or the
//                                         request is never answered
//   unplugged                             the device is not attached when the command starts
//
// After the devices come the changes. Each names a device by the last part of its sysfs path
// ("1-1", or the whole path):
//   at TIME device NAME                   at TIME after the command started, the device answers
//     string ...                          the strings that follow instead (the others stay)
//   at TIME unplug NAME | plug NAME       the device is detached, or attached again
//   step device NAME | unplug NAME | plug NAME
//                                         the same, when a client of the step socket asks for
//                                         the next step
// TIME is a whole number of ms, s or min ("500ms", "10s", "2min"), at most a day, and never
// earlier than the time before it. Timed changes and steps are two sequences that each start
// from the devices as described, so neither may unplug a device that it has already unplugged,
// nor plug in one that is attached.

namespace {

using Error = std::optional<std::string>;

constexpr std::size_t maxDescriptor = 255;
constexpr std::size_t maxHexBytes = 4096;
constexpr unsigned maxCap = 65535;
constexpr std::chrono::milliseconds longestTime = std::chrono::hours(24);

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

/// The unread rest of one line.
struct Cursor {
    std::string_view rest;
};

void skipBlanks(Cursor& c) {
    std::size_t n = 0;
    while (n < c.rest.size() && isBlank(c.rest[n])) ++n;
    c.rest.remove_prefix(n);
}

/// Takes the next blank-separated word; empty at the end of the line.
std::string_view nextWord(Cursor& c) {
    skipBlanks(c);
    std::size_t n = 0;
    while (n < c.rest.size() && !isBlank(c.rest[n])) ++n;
    std::string_view word = c.rest.substr(0, n);
    c.rest.remove_prefix(n);
    return word;
}

/// A word from the file as a message shows it: printable ASCII as is, other bytes as \xNN.
std::string shown(std::string_view word) {
    constexpr std::size_t longest = 40;
    std::string out;
    for (char ch : word.substr(0, longest)) {
        auto byte = static_cast<unsigned char>(ch);
        if (byte >= 0x20 && byte < 0x7f) {
            out += ch;
        } else {
            constexpr char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xf];
        }
    }
    if (word.size() > longest) out += "...";
    return out;
}

std::optional<unsigned> decimal(std::string_view word) {
    if (word.empty() || word.size() > 9) return std::nullopt;
    unsigned value = 0;
    for (char ch : word) {
        if (ch < '0' || ch > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(ch - '0');
    }
    return value;
}

int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

/// The value of `word` as exactly `digits` hex digits, or nothing.
std::optional<unsigned> hexNumber(std::string_view word, std::size_t digits) {
    if (word.size() != digits) return std::nullopt;
    unsigned value = 0;
    for (char ch : word) {
        int d = hexDigit(ch);
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(d);
    }
    return value;
}

/// Reads the next word as a decimal number from `lo` to `hi` into `out`.
Error numberField(Cursor& c, std::string_view what, unsigned lo, unsigned hi, unsigned& out) {
    std::string_view word = nextWord(c);
    std::optional<unsigned> value = decimal(word);
    if (value && *value >= lo && *value <= hi) {
        out = *value;
        return std::nullopt;
    }
    std::string msg = std::string(what) + " must be a number from " + std::to_string(lo) + " to " +
                      std::to_string(hi);
    if (!word.empty()) msg += ", not '" + shown(word) + "'";
    return msg;
}

Error byteField(Cursor& c, std::string_view what, unsigned lo, unsigned hi, std::uint8_t& out) {
    unsigned value = 0;
    if (Error err = numberField(c, what, lo, hi, value)) return err;
    out = static_cast<std::uint8_t>(value);
    return std::nullopt;
}

/// A device being read, with the line of each keyword seen so far.
struct Draft {
    Device device;
    int line = 0;     // Of the 'device' line.
    int current = 0;  // Of the line being read.
    std::string_view block = "device";  // What the lines describe, as messages call it.
    std::map<std::string, int, std::less<>> seen;
    std::map<std::uint8_t, int> stringLines;
};

Error parseBus(Cursor& c, Draft& d) {
    return byteField(c, "bus", 1, 255, d.device.bus);
}

Error parseAddress(Cursor& c, Draft& d) {
    return byteField(c, "address", 1, 127, d.device.address);
}

Error parseId(Cursor& c, Draft& d) {
    std::string_view word = nextWord(c);
    std::size_t colon = word.find(':');
    std::optional<unsigned> vendor, product;
    if (colon != std::string_view::npos) {
        vendor = hexNumber(word.substr(0, colon), 4);
        product = hexNumber(word.substr(colon + 1), 4);
    }
    if (!vendor || !product) {
        return "id must be VVVV:PPPP with four hex digits each" +
               (word.empty() ? std::string() : ", not '" + shown(word) + "'");
    }
    d.device.vendor = static_cast<std::uint16_t>(*vendor);
    d.device.product = static_cast<std::uint16_t>(*product);
    return std::nullopt;
}

Error parseRepeatedSetting(Cursor& c, Config& config) {
    if (Error err = byteField(c, "configuration value", 0, 255, config.value)) return err;
    if (Error err = byteField(c, "interface number", 0, 255, config.interface)) return err;
    return byteField(c, "alternate setting", 0, 255, config.alternate);
}

struct ConfigName {
    std::string_view name;
    ConfigKind kind;
};

constexpr ConfigName configNames[] = {
    {"ups", ConfigKind::ups},
    {"plain", ConfigKind::plain},
    {"unreadable", ConfigKind::unreadable},
    {"repeated-setting", ConfigKind::repeatedSetting},
};

Error parseConfig(Cursor& c, Draft& d) {
    std::string_view word = nextWord(c);
    for (const ConfigName& entry : configNames) {
        if (word != entry.name) continue;
        d.device.config.kind = entry.kind;
        if (entry.kind == ConfigKind::repeatedSetting) return parseRepeatedSetting(c, d.device.config);
        return std::nullopt;
    }
    std::string msg = "config must be ups, plain, unreadable or repeated-setting";
    if (!word.empty()) msg += ", not '" + shown(word) + "'";
    return msg;
}

Error parseUnplugged(Cursor&, Draft& d) {
    d.device.unplugged = true;
    return std::nullopt;
}

Error parseOpen(Cursor& c, Draft& d) {
    std::string_view word = nextWord(c);
    if (word != "refused") {
        return "open must be followed by 'refused'" +
               (word.empty() ? std::string() : ", not '" + shown(word) + "'");
    }
    d.device.openRefused = true;
    return std::nullopt;
}

struct Escape {
    char letter;
    char16_t unit;
};

constexpr Escape escapes[] = {
    {'\\', u'\\'}, {'"', u'"'}, {'r', u'\r'}, {'n', u'\n'}, {'t', u'\t'}, {'0', u'\0'},
};

/// A UTF-8 lead byte range, how many continuation bytes follow it, and which values the first of
/// them may take (this excludes overlong forms, surrogates and code points above 0x10ffff).
struct Utf8Lead {
    unsigned char first, last;
    std::size_t extra;
    unsigned char nextLo, nextHi;
};

constexpr Utf8Lead utf8Leads[] = {
    {0xc2, 0xdf, 1, 0x80, 0xbf}, {0xe0, 0xe0, 2, 0xa0, 0xbf}, {0xe1, 0xec, 2, 0x80, 0xbf},
    {0xed, 0xed, 2, 0x80, 0x9f}, {0xee, 0xef, 2, 0x80, 0xbf}, {0xf0, 0xf0, 3, 0x90, 0xbf},
    {0xf1, 0xf3, 3, 0x80, 0xbf}, {0xf4, 0xf4, 3, 0x80, 0x8f},
};

/// Decodes the UTF-8 sequence at the start of `text` into `units`, returning its length (0 if
/// it is not valid UTF-8).
std::size_t decodeUtf8(std::string_view text, std::u16string& units) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (const Utf8Lead& lead : utf8Leads) {
        if (byte(0) < lead.first || byte(0) > lead.last) continue;
        if (text.size() <= lead.extra || byte(1) < lead.nextLo || byte(1) > lead.nextHi) return 0;
        char32_t cp = byte(0) & (0x3fu >> lead.extra);
        for (std::size_t i = 1; i <= lead.extra; ++i) {
            if ((byte(i) & 0xc0) != 0x80) return 0;
            cp = (cp << 6) | (byte(i) & 0x3fu);
        }
        if (cp < 0x10000) {
            units += static_cast<char16_t>(cp);
        } else {
            cp -= 0x10000;
            units += static_cast<char16_t>(0xd800 + (cp >> 10));
            units += static_cast<char16_t>(0xdc00 + (cp & 0x3ff));
        }
        return lead.extra + 1;
    }
    return 0;
}

/// Reads one escape (the backslash already taken) from the front of `text` into `units`.
Error takeEscape(std::string_view& text, std::u16string& units) {
    if (text.empty()) return "unterminated string";
    char letter = text.front();
    text.remove_prefix(1);
    if (letter == 'u') {
        std::optional<unsigned> unit = hexNumber(text.substr(0, 4), 4);
        if (!unit) return std::string("\\u must be followed by four hex digits");
        units += static_cast<char16_t>(*unit);
        text.remove_prefix(4);
        return std::nullopt;
    }
    for (const Escape& escape : escapes) {
        if (escape.letter == letter) {
            units += escape.unit;
            return std::nullopt;
        }
    }
    return "unknown escape '\\" + shown(std::string_view(&letter, 1)) + "'";
}

/// Reads a quoted string from the cursor, which stands on the opening quote. With `escaped`,
/// the text is decoded into UTF-16 `units`; otherwise `raw` receives it as it is.
Error takeQuoted(Cursor& c, bool escaped, std::u16string& units, std::string_view& raw) {
    std::string_view text = c.rest.substr(1);
    std::string_view start = text;
    while (true) {
        if (text.empty()) return "unterminated string";
        char ch = text.front();
        if (ch == '"') break;
        if (!escaped) {
            text.remove_prefix(1);
        } else if (ch == '\\') {
            text.remove_prefix(1);
            if (Error err = takeEscape(text, units)) return err;
        } else if (static_cast<unsigned char>(ch) < 0x80) {
            units += static_cast<char16_t>(ch);
            text.remove_prefix(1);
        } else {
            std::size_t used = decodeUtf8(text, units);
            if (used == 0) return std::string("invalid UTF-8 in string");
            text.remove_prefix(used);
        }
    }
    raw = start.substr(0, start.size() - text.size());
    c.rest = text.substr(1);
    if (!c.rest.empty() && !isBlank(c.rest.front())) {
        return std::string("a closing quote must be followed by a blank");
    }
    return std::nullopt;
}

Error takeText(Cursor& c, std::uint8_t index, StringAnswer& answer) {
    std::u16string units;
    std::string_view raw;
    if (Error err = takeQuoted(c, true, units, raw)) return err;
    std::size_t length = 2 + 2 * units.size();
    if (length > maxDescriptor) {
        return "string " + std::to_string(index) + " is " + std::to_string(length) +
               " bytes as a descriptor, more than 255";
    }
    answer.bytes = {static_cast<std::uint8_t>(length), 3};
    for (char16_t unit : units) {
        answer.bytes.push_back(static_cast<std::uint8_t>(unit & 0xff));
        answer.bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return std::nullopt;
}

Error takeHex(Cursor& c, StringAnswer& answer) {
    skipBlanks(c);
    if (c.rest.empty() || c.rest.front() != '"') {
        return std::string("hex must be followed by quoted bytes, as in hex \"04 03 41 00\"");
    }
    std::u16string unused;
    std::string_view raw;
    if (Error err = takeQuoted(c, false, unused, raw)) return err;
    Cursor bytes{raw};
    for (std::string_view word = nextWord(bytes); !word.empty(); word = nextWord(bytes)) {
        std::optional<unsigned> value = hexNumber(word, 2);
        if (!value) return "bad hex byte '" + shown(word) + "'";
        if (answer.bytes.size() == maxHexBytes) {
            return "hex answer is longer than " + std::to_string(maxHexBytes) + " bytes";
        }
        answer.bytes.push_back(static_cast<std::uint8_t>(*value));
    }
    return std::nullopt;
}

struct ReplyName {
    std::string_view name;
    Reply reply;
};

constexpr ReplyName replyNames[] = {
    {"stall", Reply::stall},
    {"gone", Reply::gone},
    {"silent", Reply::silent},
};

/// The reply a scenario names with `word`, or null.
const Reply* replyNamed(std::string_view word) {
    for (const ReplyName& entry : replyNames) {
        if (entry.name == word) return &entry.reply;
    }
    return nullptr;
}

Error parseString(Cursor& c, Draft& d) {
    std::uint8_t index = 0;
    if (Error err = byteField(c, "string index", 0, 255, index)) return err;
    if (auto it = d.stringLines.find(index); it != d.stringLines.end()) {
        return "duplicate string " + std::to_string(index) + " in this " + std::string(d.block) + " (first on line " +
               std::to_string(it->second) + ")";
    }
    StringAnswer answer;
    skipBlanks(c);
    Error err;
    if (!c.rest.empty() && c.rest.front() == '"') {
        err = takeText(c, index, answer);
    } else if (std::string_view word = nextWord(c); word == "hex") {
        err = takeHex(c, answer);
    } else if (const Reply* reply = replyNamed(word)) {
        answer.reply = *reply;
    } else {
        err = "string " + std::to_string(index) + " must be followed by \"TEXT\", hex \"BYTES\", " +
              "stall, gone or silent" +
              (word.empty() ? std::string() : ", not '" + shown(word) + "'");
    }
    if (err) return err;
    if (answer.reply == Reply::bytes) {
        Cursor peek = c;
        if (nextWord(peek) == "cap") {
            c = peek;
            unsigned cap = 0;
            if (Error capErr = numberField(c, "cap", 0, maxCap, cap)) return capErr;
            answer.cap = cap;
        }
    }
    d.device.strings[index] = std::move(answer);
    d.stringLines[index] = d.current;
    return std::nullopt;
}

struct Keyword {
    std::string_view name;
    Error (*parse)(Cursor&, Draft&);
    bool once;  // At most one such line per device.
};

constexpr Keyword keywords[] = {
    {"bus", parseBus, true},         {"address", parseAddress, true}, {"id", parseId, true},
    {"config", parseConfig, true},   {"open", parseOpen, true},       {"string", parseString, false},
    {"unplugged", parseUnplugged, true},
};

struct Unit {
    std::string_view name;
    std::chrono::milliseconds size;
};

constexpr Unit units[] = {
    {"ms", std::chrono::milliseconds(1)},
    {"s", std::chrono::seconds(1)},
    {"min", std::chrono::minutes(1)},
};

/// Reads the next word as a time such as "500ms", "10s" or "2min" into `out`.
Error timeField(Cursor& c, std::chrono::milliseconds& out) {
    std::string_view word = nextWord(c);
    std::size_t digits = 0;
    while (digits < word.size() && word[digits] >= '0' && word[digits] <= '9') ++digits;
    std::optional<unsigned> count = decimal(word.substr(0, digits));
    for (const Unit& unit : units) {
        if (!count || word.substr(digits) != unit.name) continue;
        auto many = static_cast<std::chrono::milliseconds::rep>(*count);
        if (many > longestTime / unit.size) return "a time must be at most a day, not '" + shown(word) + "'";
        out = many * unit.size;
        return std::nullopt;
    }
    return "at must be followed by a time, as in 500ms, 10s or 2min" +
           (word.empty() ? std::string() : ", not '" + shown(word) + "'");
}

struct ChangeName {
    std::string_view name;
    ChangeKind kind;
};

constexpr ChangeName changeNames[] = {
    {"device", ChangeKind::answers},
    {"unplug", ChangeKind::unplug},
    {"plug", ChangeKind::plug},
};

/// A change being read, from its first line on.
struct ChangeDraft {
    bool timed = false;
    std::chrono::milliseconds at{0};
    Change change;
    int line = 0;
    Draft strings;  // The change's string lines, read as a device's would be.
};

constexpr std::string_view requiredKeywords[] = {"bus", "address", "id"};

Error checkPath(std::string_view path) {
    constexpr std::string_view prefix = "/devices/";
    if (path.empty()) return std::string("device must be followed by its sysfs path");
    if (path.substr(0, prefix.size()) != prefix) {
        return "device path must start with /devices/, not '" + shown(path) + "'";
    }
    std::string_view rest = path.substr(prefix.size());
    while (true) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") {
            return "device path '" + shown(path) + "' has an empty, '.' or '..' part";
        }
        if (slash == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(slash + 1);
    }
}

/// Reads a whole scenario, remembering what was seen where so errors can name both lines.
struct Reader {
    Scenario scenario;
    std::optional<Draft> draft;
    std::optional<ChangeDraft> change;
    std::map<std::string, int, std::less<>> pathLines;
    std::map<std::pair<unsigned, unsigned>, int> nodeLines;
    int firstChangeLine = 0;
    int lastTimeLine = 0;
    std::chrono::milliseconds lastTime{0};
    // Whether each device is attached after the timed changes, and after the steps, read so far.
    std::vector<bool> attachedInTime, attachedInSteps;

    /// Completes the device or the change being read; failure comes back with its line.
    Error finishBlock(int& errLine) {
        if (change) return finishChange(errLine);
        return finishDevice(errLine);
    }

    Error finishChange(int& errLine) {
        errLine = change->line;
        Change& done = change->change;
        std::string name(portName(scenario.devices[done.device]));
        std::vector<bool>& attached = change->timed ? attachedInTime : attachedInSteps;
        if (done.kind == ChangeKind::answers && change->strings.device.strings.empty()) {
            return "the change of " + name + " has no 'string' line";
        }
        if (done.kind == ChangeKind::unplug && !attached[done.device]) return name + " is unplugged already";
        if (done.kind == ChangeKind::plug && attached[done.device]) return name + " is plugged in already";
        if (done.kind != ChangeKind::answers) attached[done.device] = done.kind == ChangeKind::plug;
        done.strings = std::move(change->strings.device.strings);
        if (change->timed) {
            scenario.timed.push_back({change->at, std::move(done)});
        } else {
            scenario.steps.push_back(std::move(done));
        }
        change.reset();
        return std::nullopt;
    }

    /// The index of the device that `name` names, its last path part or its whole path.
    Error findDevice(std::string_view name, std::size_t& out) {
        if (name.empty()) return std::string("the change must name a device, as in 1-1");
        std::vector<std::size_t> found;
        for (std::size_t i = 0; i < scenario.devices.size(); ++i) {
            const Device& device = scenario.devices[i];
            if (portName(device) == name || device.path == name) found.push_back(i);
        }
        if (found.empty()) {
            return "no device is named '" + shown(name) + "' (a device goes by the last part of its path)";
        }
        if (found.size() > 1) {
            return "'" + shown(name) + "' names the devices on lines " +
                   std::to_string(pathLines.find(scenario.devices[found[0]].path)->second) + " and " +
                   std::to_string(pathLines.find(scenario.devices[found[1]].path)->second) +
                   "; name one by its whole path";
        }
        out = found[0];
        return std::nullopt;
    }

    Error startChange(Cursor& c, bool timed, int line) {
        if (firstChangeLine == 0) {
            firstChangeLine = line;
            for (const Device& device : scenario.devices) attachedInTime.push_back(!device.unplugged);
            attachedInSteps = attachedInTime;
        }
        ChangeDraft next;
        next.timed = timed;
        next.line = line;
        next.strings.block = "change";
        if (timed) {
            if (Error err = timeField(c, next.at)) return err;
            if (next.at < lastTime) {
                return "times must not go back: " + timeText(next.at) + " is before the " + timeText(lastTime) +
                       " on line " + std::to_string(lastTimeLine);
            }
            lastTime = next.at;
            lastTimeLine = line;
        }
        std::string_view word = nextWord(c);
        const ChangeName* kind = nullptr;
        for (const ChangeName& entry : changeNames) {
            if (entry.name == word) kind = &entry;
        }
        if (!kind) {
            return "a change must be 'device NAME', 'unplug NAME' or 'plug NAME'" +
                   (word.empty() ? std::string() : ", not '" + shown(word) + "'");
        }
        next.change.kind = kind->kind;
        if (Error err = findDevice(nextWord(c), next.change.device)) return err;
        change = std::move(next);
        return std::nullopt;
    }

    Error readChangeLine(Cursor& c, std::string_view word, int line) {
        if (word != "string") return "a change holds only 'string' lines, not '" + shown(word) + "'";
        if (change->change.kind != ChangeKind::answers) {
            return std::string("'string' lines belong to a 'device' change, not to an unplug or plug");
        }
        change->strings.current = line;
        return parseString(c, change->strings);
    }

    /// Completes the device being read; failure comes back with the line it belongs to.
    Error finishDevice(int& errLine) {
        if (!draft) return std::nullopt;
        errLine = draft->line;
        for (std::string_view keyword : requiredKeywords) {
            if (!draft->seen.contains(keyword)) return "device has no '" + std::string(keyword) + "' line";
        }
        const Device& device = draft->device;
        auto [it, added] = nodeLines.try_emplace({device.bus, device.address}, draft->line);
        if (!added) {
            return "bus " + std::to_string(device.bus) + " address " + std::to_string(device.address) +
                   " is already the device on line " + std::to_string(it->second);
        }
        scenario.devices.push_back(std::move(draft->device));
        draft.reset();
        return std::nullopt;
    }

    Error startDevice(Cursor& c, int line) {
        std::string_view path = nextWord(c);
        if (Error err = checkPath(path)) return err;
        auto [it, added] = pathLines.try_emplace(std::string(path), line);
        if (!added) return "device path is already used on line " + std::to_string(it->second);
        draft.emplace();
        draft->line = line;
        draft->device.path = path;
        return std::nullopt;
    }

    Error readStatement(Cursor& c, std::string_view word, int line) {
        if (word == "device") {
            if (firstChangeLine != 0) {
                return "devices must come before the first change, on line " + std::to_string(firstChangeLine);
            }
            return startDevice(c, line);
        }
        if (word == "at" || word == "step") return startChange(c, word == "at", line);
        const Keyword* keyword = nullptr;
        for (const Keyword& entry : keywords) {
            if (entry.name == word) keyword = &entry;
        }
        if (!keyword) return "unknown keyword '" + shown(word) + "'";
        if (change) return readChangeLine(c, word, line);
        if (!draft) return "'" + std::string(word) + "' must come after a 'device' line";
        if (keyword->once) {
            auto [it, added] = draft->seen.try_emplace(std::string(word), line);
            if (!added) {
                return "duplicate '" + std::string(word) + "' in this device (first on line " +
                       std::to_string(it->second) + ")";
            }
        }
        draft->current = line;
        return keyword->parse(c, *draft);
    }
};

std::string located(std::string_view fileName, int line, const std::string& message) {
    return std::string(fileName) + ":" + std::to_string(line) + ": " + message;
}

}  // namespace

ScenarioResult parseScenario(std::string_view text, std::string_view fileName) {
    Reader reader;
    int line = 0;
    while (!text.empty()) {
        ++line;
        std::size_t end = text.find('\n');
        Cursor c{text.substr(0, end)};
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        skipBlanks(c);
        if (c.rest.empty() || c.rest.front() == '#') continue;
        std::string_view word = nextWord(c);
        if (word == "device" || word == "at" || word == "step") {
            int errLine = line;
            if (Error err = reader.finishBlock(errLine)) return {{}, located(fileName, errLine, *err)};
        }
        Error err = reader.readStatement(c, word, line);
        if (!err) {
            std::string_view extra = nextWord(c);
            if (!extra.empty()) err = "unexpected '" + shown(extra) + "' at the end of the line";
        }
        if (err) return {{}, located(fileName, line, *err)};
    }
    int errLine = line;
    if (Error err = reader.finishBlock(errLine)) return {{}, located(fileName, errLine, *err)};
    return {std::move(reader.scenario), std::nullopt};
}

std::string_view portName(const Device& device) {
    std::string_view path = device.path;
    return path.substr(path.rfind('/') + 1);
}

std::string timeText(std::chrono::milliseconds time) {
    for (auto unit = std::rbegin(units); unit != std::rend(units); ++unit) {
        if (time.count() % unit->size.count() == 0 && (time.count() != 0 || unit->name == "s")) {
            return std::to_string(time / unit->size) + std::string(unit->name);
        }
    }
    return std::to_string(time.count()) + "ms";
}

ScenarioResult loadScenario(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {{}, "cannot read " + path + ": " + std::strerror(errno)};
    std::string text;
    char buffer[65536];
    while (true) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            close(fd);
            return {{}, "cannot read " + path + ": " + std::strerror(saved)};
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return parseScenario(text, path);
}
