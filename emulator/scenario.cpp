#include "scenario.h"

#include <cerrno>
#include <cstring>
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

namespace {

using Error = std::optional<std::string>;

constexpr std::size_t maxDescriptor = 255;
constexpr std::size_t maxHexBytes = 4096;
constexpr unsigned maxCap = 65535;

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
        return "duplicate string " + std::to_string(index) + " in this device (first on line " +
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
    std::map<std::string, int, std::less<>> pathLines;
    std::map<std::pair<unsigned, unsigned>, int> nodeLines;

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
        if (word == "device") return startDevice(c, line);
        const Keyword* keyword = nullptr;
        for (const Keyword& entry : keywords) {
            if (entry.name == word) keyword = &entry;
        }
        if (!keyword) return "unknown keyword '" + shown(word) + "'";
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
        if (word == "device") {
            int errLine = line;
            if (Error err = reader.finishDevice(errLine)) return {{}, located(fileName, errLine, *err)};
        }
        Error err = reader.readStatement(c, word, line);
        if (!err) {
            std::string_view extra = nextWord(c);
            if (!extra.empty()) err = "unexpected '" + shown(extra) + "' at the end of the line";
        }
        if (err) return {{}, located(fileName, line, *err)};
    }
    int errLine = line;
    if (Error err = reader.finishDevice(errLine)) return {{}, located(fileName, errLine, *err)};
    return {std::move(reader.scenario), std::nullopt};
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
