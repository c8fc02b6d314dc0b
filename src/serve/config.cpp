/*
 * Turns the text of a settings file into a ServeConfig, or into a list of what is wrong with it.
 * Each setting is tried first against a table of fixed keys, whose small setters check and store
 * one value, and then as a key with a name after a dot. Both routes write into one Parse, which
 * collects the configuration, the line numbers and the errors, so one bad line does not hide the
 * next. Rules that tie several settings together run after the last line has been read, because
 * keys may come in any order. The configuration is handed out only when the error list is empty.
 */
#include "serve/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "settings/durations.h"
#include "settings/settings_file.h"
#include "settings/trust.h"

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The header declares this extern, and that gives it external linkage; a namespace-scope const
// without such a declaration would be private to this file.
const std::string_view defaultServeConfigPath = "/etc/upsinfo/serve.conf";

namespace {

// Returns nothing when the value is accepted, otherwise the text of the problem. The word is
// matched in lower case, so "LOAD" works too, and `out` keeps its earlier value on failure.
Problem setCurrent(CurrentAs& out, std::string_view value) {
    const std::string word = lowerCase(value);
    if (word == "load") {
        out = CurrentAs::load;
    } else if (word == "output_current") {
        out = CurrentAs::outputCurrent;
    } else {
        return quoted(value) + " is not load or output_current";
    }
    return std::nullopt;
}

Problem setTls(TlsMode& out, std::string_view value) {
    const std::string word = lowerCase(value);
    if (word == "no") {
        out = TlsMode::no;
    } else if (word == "optional") {
        out = TlsMode::optional;
    } else if (word == "required") {
        out = TlsMode::required;
    } else {
        return quoted(value) + " is not no, optional or required";
    }
    return std::nullopt;
}

// Checks the form alone: an empty or relative value is refused, but whether the file exists is not
// looked at here.
Problem setPath(std::string& out, std::string_view value) {
    if (!value.starts_with('/')) {
        return quoted(value) + " is not an absolute path";
    }
    out = value;
    return std::nullopt;
}

// Reads addresses separated by any run of spaces and tabs. An empty value gives an empty list and
// is no error. On a bad word `out` keeps the addresses before it, which does no harm because a
// configuration with errors is never returned.
Problem setMacs(std::vector<Mac>& out, std::string_view value) {
    out.clear();
    std::size_t at = 0;
    while (at < value.size()) {
        const std::size_t start = value.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) {
            break;
        }
        // For the last word find_first_of gives npos, the largest size_t, so min turns it into the
        // end of the value.
        const std::size_t end = std::min(value.find_first_of(" \t", start), value.size());
        const std::string_view word = value.substr(start, end - start);
        const std::optional<Mac> mac = parseMac(word);
        if (!mac) {
            return quoted(word) + " is not the hardware address of one machine (aa:bb:cc:dd:ee:ff)";
        }
        // An address written twice is kept once, at its first place, without an error.
        if (std::find(out.begin(), out.end(), *mac) == out.end()) {
            out.push_back(*mac);
        }
        at = end;
    }
    return std::nullopt;
}

using Key = SettingKey<ServeConfig>;

// The limits keep a careless or hostile client from holding more than a share of the server;
// their bounds keep them from being set where the server could no longer serve its clients.
constexpr std::array keys{
    Key{"current", [](ServeConfig& c, std::string_view v) { return setCurrent(c.current, v); }},
    Key{"max_age", [](ServeConfig& c, std::string_view v) { return setWhole(c.maxAge, v, 1, 100); }},
    Key{"anonymous_read",
        [](ServeConfig& c, std::string_view v) { return setBoolean(c.anonymousRead, v); }},
    Key{"users", [](ServeConfig& c, std::string_view v) { return setPath(c.users, v); }},
    Key{"tls", [](ServeConfig& c, std::string_view v) { return setTls(c.tls, v); }},
    Key{"certificate",
        [](ServeConfig& c, std::string_view v) {
            // Set before the path is checked, so a refused path still counts as given and the pair
            // check in parseServeConfig does not take the key for one left out.
            c.certificateGiven = true;
            return setPath(c.certificate, v);
        }},
    Key{"key",
        [](ServeConfig& c, std::string_view v) {
            c.keyGiven = true;
            return setPath(c.key, v);
        }},
    Key{"hostsync", [](ServeConfig& c, std::string_view v) {
            // The lower bound is zero here and for final_delay, while the two timeouts below start
            // at 100 milliseconds.
            return setDuration(c.hostsync, v, seconds(0), minutes(10));
        }},
    Key{"final_delay", [](ServeConfig& c, std::string_view v) {
            return setDuration(c.finalDelay, v, seconds(0), minutes(1));
        }},
    Key{"max_connections",
        [](ServeConfig& c, std::string_view v) { return setWhole(c.maxConnections, v, 1, 100000); }},
    Key{"max_connections_per_address", [](ServeConfig& c, std::string_view v) {
            // Only the range is checked here. The comparison with max_connections has to wait for
            // the end of the file, since either key may come first.
            return setWhole(c.maxConnectionsPerAddress, v, 1, 100000);
        }},
    Key{"max_line_length",
        [](ServeConfig& c, std::string_view v) { return setWhole(c.maxLineLength, v, 256, 65536); }},
    Key{"partial_line_timeout", [](ServeConfig& c, std::string_view v) {
            return setDuration(c.partialLineTimeout, v, milliseconds(100), hours(1));
        }},
    Key{"send_timeout", [](ServeConfig& c, std::string_view v) {
            return setDuration(c.sendTimeout, v, milliseconds(100), hours(1));
        }},
    Key{"wake_on_lan", [](ServeConfig& c, std::string_view v) { return setBoolean(c.wakeOnLan, v); }},
    Key{"wake_extra", [](ServeConfig& c, std::string_view v) { return setMacs(c.wakeExtra, v); }},
};

// The keys that name: ups.NAME, alias.NAME, description.NAME.
struct NamedKey {
    std::string_view prefix;
    std::string_view what;
};

// What one parse gathers. `nameLines` runs parallel to `config.names`, so entry i of one belongs
// to entry i of the other and both must grow together.
struct Parse : SettingsParse {
    ServeConfig config;
    KeysGiven<keys.size()> given;
    std::vector<int> nameLines;  // the line of each entry of config.names
    std::vector<std::pair<std::string, int>> descriptions;  // (UPS name, line) of each given
};

// Finds a UPS or an alias without regard to case, or gives null. The pointer goes into the vector,
// so it must not be kept across a push_back.
UpsName* findName(std::vector<UpsName>& names, std::string_view name) {
    for (UpsName& entry : names) {
        if (lowerCase(entry.name) == lowerCase(name)) {
            return &entry;
        }
    }
    return nullptr;
}

void onNamedKey(Parse& parse, const SettingLine& setting) {
    // The first dot splits the key, so "ups.rack.2" has the prefix "ups" and the name "rack.2". A
    // key without a dot is all prefix and has an empty name: plain "ups" passes the prefix test
    // and then fails the name test.
    const std::size_t dot = setting.key.find('.');
    const std::string_view prefix = setting.key.substr(0, dot);
    const std::string_view name =
        dot == std::string_view::npos ? std::string_view() : setting.key.substr(dot + 1);
    if (prefix != "ups" && prefix != "alias" && prefix != "description") {
        parse.fail(setting.line, "unknown key " + quoted(setting.key));
        return;
    }
    const std::string key(setting.key);
    if (!isProtocolName(name)) {
        parse.fail(setting.line, key + ": " + quoted(name) +
                                     " is not a name of 1 to 63 letters, digits, '.', '_' or '-'");
        return;
    }
    if (prefix == "description") {
        for (const auto& [given, line] : parse.descriptions) {
            if (lowerCase(given) == lowerCase(name)) {
                parse.fail(setting.line, key + ": given twice (first on line " +
                                             std::to_string(line) + ")");
                return;
            }
        }
        // Recorded before the value is checked, so a second description of the same name is
        // reported as a repeat even when the first had a bad value.
        parse.descriptions.emplace_back(name, setting.line);
        if (setting.value.empty() ||
            !std::all_of(setting.value.begin(), setting.value.end(),
                         [](char c) { return c >= ' ' && c <= '~'; })) {
            parse.fail(setting.line, key + ": " + quoted(setting.value) +
                                         " is not a text of printable ASCII characters");
        }
        return;
    }
    // UPSes and aliases share one list and so one set of names: alias.Rack after ups.rack is a
    // repeat.
    if (const UpsName* earlier = findName(parse.config.names, name)) {
        const auto index = static_cast<std::size_t>(earlier - parse.config.names.data());
        parse.fail(setting.line, key + ": the name " + quoted(name) + " is given twice (first on line " +
                                     std::to_string(parse.nameLines[index]) + ")");
        return;
    }
    UpsName entry;
    entry.name = name;
    if (prefix == "ups") {
        if (setting.value.empty() || setting.value.find(' ') != std::string_view::npos) {
            parse.fail(setting.line, key + ": " + quoted(setting.value) +
                                         " is not the UPS's port path (such as 1-1 or 1-2.3)");
            return;
        }
        entry.port = setting.value;
    } else {
        // Only the form of the target is checked here; the UPS it names may stand further down, so
        // checkNames looks it up later.
        if (!isProtocolName(setting.value)) {
            parse.fail(setting.line, key + ": " + quoted(setting.value) + " is not a UPS name");
            return;
        }
        entry.aliasOf = setting.value;
    }
    // Reached only when every check has passed, and both lists grow here, which keeps their
    // indexes in step.
    parse.config.names.push_back(std::move(entry));
    parse.nameLines.push_back(setting.line);
}

// Names that are each fine but do not hold together.
void checkNames(Parse& parse) {
    std::vector<UpsName>& names = parse.config.names;
    // An entry with an empty `aliasOf` is a UPS; that is how the two sorts are told apart
    // throughout.
    const bool anyUps = std::any_of(names.begin(), names.end(),
                                    [](const UpsName& n) { return n.aliasOf.empty(); });
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i].aliasOf.empty()) {
            continue;
        }
        const UpsName* target = findName(names, names[i].aliasOf);
        // Without any ups.NAME the one UPS is "ups", and an alias may name it.
        const bool defaultUps = !anyUps && lowerCase(names[i].aliasOf) == "ups";
        // The target must be a UPS, not another alias. With only alias.a = b and alias.b = ups, b
        // passes through the default UPS, but a fails because b is itself an alias.
        if ((target == nullptr || !target->aliasOf.empty()) && !defaultUps) {
            parse.fail(parse.nameLines[i], "alias." + names[i].name + ": " +
                                               quoted(names[i].aliasOf) +
                                               " is not a UPS named by a ups.NAME key" +
                                               (anyUps ? "" : " (nor the default ups)"));
        }
        // Without a ups.NAME key the name "ups" is already taken by the default UPS. With ups.main
        // in the file, alias.ups = main is fine.
        if (!anyUps && lowerCase(names[i].name) == "ups") {
            parse.fail(parse.nameLines[i], "alias.ups: \"ups\" is the default UPS's name");
        }
    }
}

}  // namespace

// Compares ASCII ranges directly, so the result does not depend on a locale and bytes of non-ASCII
// characters are refused.
bool isProtocolName(std::string_view name) {
    return !name.empty() && name.size() <= 63 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

// Built from the table itself, so a key added there shows up here without a second list to update.
std::vector<std::string_view> serveConfigKeys() {
    std::vector<std::string_view> names;
    names.reserve(keys.size());
    for (const Key& key : keys) {
        names.push_back(key.name);
    }
    return names;
}

Result<ServeConfig, std::vector<std::string>> parseServeConfig(std::string_view text,
                                                               std::string_view fileName) {
    Parse parse;
    parse.fileName = fileName;
    std::vector<std::pair<std::string, std::string>> descriptionValues;
    readSettings(text, false, parse, [&](const SettingLine& setting) {
        if (applySetting(keys, setting, parse.config, parse.given, parse)) {
            return;
        }
        if (setting.key.starts_with("description.")) {
            // Quotes around a description are allowed, and not part of it.
            std::string_view value = setting.value;
            // The length test keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
                value = value.substr(1, value.size() - 2);
            }
            // 12 is the length of "description.", so "description.main" leaves "main". The value
            // waits in this list because its UPS may be named on a later line.
            descriptionValues.emplace_back(setting.key.substr(12), value);
        }
        onNamedKey(parse, setting);
    });
    checkNames(parse);
    for (const auto& description : descriptionValues) {
        const std::string& name = description.first;
        const std::string& value = description.second;
        UpsName* target = findName(parse.config.names, name);
        // A description needs a ups.NAME entry to be stored in. An alias is refused, and so is the
        // default UPS, which has no entry in the list.
        if (target == nullptr || !target->aliasOf.empty()) {
            const auto given = std::find_if(parse.descriptions.begin(), parse.descriptions.end(),
                                            [&](const auto& d) { return d.first == name; });
            parse.fail(given->second, "description." + name + ": " + quoted(name) +
                                          " is not a UPS named by a ups.NAME key");
        } else if (target->description.empty()) {
            target->description = value;
        }
    }
    const ServeConfig& c = parse.config;
    const auto line = [&parse](std::string_view name) {
        return parse.given.line[keyIndex(keys, name)];
    };
    // Exactly one of the pair was given. Nothing is added when either is marked bad, as that key
    // has its own error already.
    if (c.certificateGiven != c.keyGiven && !parse.given.bad[keyIndex(keys, "certificate")] &&
        !parse.given.bad[keyIndex(keys, "key")]) {
        parse.fail(std::max(line("certificate"), line("key")),
                   c.certificateGiven ? "certificate is given without its key"
                                      : "key is given without its certificate");
    }
    // Defaults take part in this comparison: max_connections = 16 alone fails, because the limit
    // per address is still 32. The error goes to the larger of the two line numbers.
    if (c.maxConnectionsPerAddress > c.maxConnections &&
        !parse.given.bad[keyIndex(keys, "max_connections")] &&
        !parse.given.bad[keyIndex(keys, "max_connections_per_address")]) {
        parse.fail(std::max(line("max_connections"), line("max_connections_per_address")),
                   "max_connections_per_address (" + std::to_string(c.maxConnectionsPerAddress) +
                       ") is more than max_connections (" + std::to_string(c.maxConnections) + ")");
    }
    Result<ServeConfig, std::vector<std::string>> result;
    if (!parse.errors.empty()) {
        // On failure `value` stays a default-made configuration; nothing of the half-read one gets
        // out.
        result.err = std::move(parse.errors);
        return result;
    }
    result.value = std::move(parse.config);
    return result;
}

Result<ServeConfig, std::vector<std::string>> loadServeConfig(const std::string& path,
                                                              bool missingIsDefault) {
    Result<ServeConfig, std::vector<std::string>> result;
    struct stat st {};
    // lstat does not follow links, so a symbolic link to nowhere does not count as a missing file.
    // That case, and any error other than ENOENT, goes on to readTrustedFile instead of quietly
    // giving the defaults.
    if (missingIsDefault && lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return result;
    }
    auto [text, err] = readTrustedFile(path);
    if (err) {
        result.err = std::vector<std::string>{err->text};
        return result;
    }
    return parseServeConfig(text, path);
}
