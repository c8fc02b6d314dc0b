/*
 * Splits a settings text into lines, judges each before inih sees it, and turns single values into
 * typed settings. readSettings fills one Reader and starts ini_parse_stream, which asks nextLine
 * for a line and calls onKey for the key in it; both work on that same Reader, so onKey finds the
 * line number and section nextLine has just stored. A bad line is recorded in SettingsParse and
 * replaced by a blank one, so reading goes on to the end. The set functions return a problem as
 * text and write to `out` only on success.
 */
#include "settings/settings_file.h"

#include <ini.h>

#include <algorithm>
#include <charconv>

#include "settings/durations.h"

namespace {

// What one pass of inih over the text needs: the text still to hand out line by line, the line
// and section reached, and where the settings go.
struct Reader {
    // A view into the caller's text, shortened from the front line by line; that text must stay
    // alive for the whole pass.
    std::string_view rest;
    bool sections = false;
    int line = 0;
    std::string section;
    int sectionLine = 0;
    // Stays set until the next good "[name]" line, so that keys under a wrong one are not taken
    // for keys of the section before it.
    bool sectionBad = false;
    SettingsParse* parse = nullptr;
    const std::function<void(const SettingLine&)>* onSetting = nullptr;
};

// " a = 1\r" gives start 1 and last 5, so 5 characters: "a = 1". Cutting "\r" is what lets files
// with CRLF line ends be read.
std::string_view trimmed(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t\r\f\v");
    if (start == std::string_view::npos) {
        return {};
    }
    return text.substr(start, text.find_last_not_of(" \t\r\f\v") - start + 1);
}

// A section's name: letters, digits and . _ - @, as user and UPS names are written.
bool isSectionName(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-' || c == '@';
    });
}

// inih's reader. The lines are counted here because Debian's inih does not pass the line
// number to the handler, and every line that is not "key = value" is judged here, so that
// every such line is reported (inih returns only the first bad line). Leading blanks are cut
// so that inih never joins an indented line to the key above it. Sections are read here too,
// so that inih never sees one.
char* nextLine(char* buffer, int size, void* stream) {
    Reader& reader = *static_cast<Reader*>(stream);
    SettingsParse& parse = *reader.parse;
    if (reader.rest.empty()) {
        return nullptr;
    }
    // find gives npos on a last line without "\n"; the two min calls turn that into "up to the
    // end" and keep remove_prefix within the text.
    const std::size_t end = std::min(reader.rest.find('\n'), reader.rest.size());
    std::string_view line = reader.rest.substr(0, end);
    reader.rest.remove_prefix(std::min(end + 1, reader.rest.size()));
    ++reader.line;
    // A UTF-8 byte order mark would otherwise become part of the first key's name.
    if (reader.line == 1 && line.starts_with("\xEF\xBB\xBF")) {
        line.remove_prefix(3);
    }
    line = trimmed(line);
    // What inih gets in place of the line. An emptied one still goes out as "\n", which keeps
    // inih's own line count equal to reader.line; readSettings relies on that when it reads the
    // status.
    std::string_view handed = line;
    if (line.empty() || line.front() == '#' || line.front() == ';') {
        handed = {};
    } else if (line.find('\0') != std::string_view::npos) {
        // inih works on C strings and would take the line to end at the NUL.
        parse.fail(reader.line, "not text (a NUL byte)");
        handed = {};
    } else if (line.front() == '[') {
        if (!reader.sections) {
            parse.fail(reader.line, "sections are not used: " + quoted(line));
        } else if (line.back() != ']' || !isSectionName(line.substr(1, line.size() - 2))) {
            // A lone "[" fails the test of the last character, before size() - 2 could wrap below
            // zero; "[]" fails as an empty name.
            parse.fail(reader.line, "not a \"[name]\" line: " + quoted(line));
            reader.sectionBad = true;
        } else {
            reader.section = line.substr(1, line.size() - 2);
            reader.sectionLine = reader.line;
            reader.sectionBad = false;
        }
        handed = {};
    } else if (line.find('=') == std::string_view::npos || line.find(':') < line.find('=')) {
        // inih also takes ":" for "=": "hooks: /x = y" would set hooks to "/x = y".
        parse.fail(reader.line, "not a \"key = value\" line: " + quoted(line));
        // An absent ":" gives npos, which is larger than the place of any "=", so "a = b" passes,
        // as does "a = b:c" with its colon further on.
        handed = {};
    } else if (line.size() + 2 > static_cast<std::size_t>(size)) {
        // The 2 is for the "\n" and the closing NUL: a buffer of 200 takes lines of up to 198
        // characters.
        parse.fail(reader.line, "longer than " + std::to_string(size - 2) + " characters");
        handed = {};
    }
    std::copy(handed.begin(), handed.end(), buffer);
    buffer[handed.size()] = '\n';
    buffer[handed.size() + 1] = '\0';
    return buffer;
}

// Called while nextLine's latest line is being parsed, so reader.line is the line of this key. The
// name and value are inih's own buffers: onSetting must copy what it wants to keep.
int onKey(void* user, const char* /*section*/, const char* name, const char* value) {
    const Reader& reader = *static_cast<Reader*>(user);
    if (!reader.sectionBad) {
        (*reader.onSetting)(SettingLine{reader.section, reader.sectionLine, name, value, reader.line});
    }
    // To inih, 0 would mean that the handler failed, and the line would count as an error.
    return 1;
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

}  // namespace

void SettingsParse::fail(int line, std::string_view what) {
    errors.push_back(std::string(fileName) + ":" + std::to_string(line) + ": " + std::string(what));
}

void SettingsParse::failFile(std::string_view what) {
    errors.push_back(std::string(fileName) + ": " + std::string(what));
}

void readSettings(std::string_view text, bool sections, SettingsParse& parse,
                  const std::function<void(const SettingLine&)>& onSetting) {
    Reader reader;
    reader.rest = text;
    reader.sections = sections;
    reader.parse = &parse;
    reader.onSetting = &onSetting;
    // The status is 0 when all went well, the number of the first line inih refused, or negative.
    // No file is opened here, which leaves memory as the negative case.
    const int status = ini_parse_stream(nextLine, &reader, onKey, &reader);
    const std::string prefix = std::string(parse.fileName) + ":" + std::to_string(status) + ":";
    if (status > 0 && std::none_of(parse.errors.begin(), parse.errors.end(),
                                   [&](const std::string& e) { return e.starts_with(prefix); })) {
        parse.fail(status, "not a \"key = value\" line");
    } else if (status < 0) {
        parse.failFile("could not be parsed (out of memory)");
    }
}

std::string quoted(std::string_view value) {
    return "\"" + std::string(value) + "\"";
}

// Changes ASCII letters alone, whatever the locale; other bytes, UTF-8 ones included, stay as they
// are.
std::string lowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

// Both limits are allowed values themselves. `out` keeps its old value, such as a default, when
// the text is refused.
Problem setDuration(std::chrono::milliseconds& out, std::string_view value,
                    std::chrono::milliseconds least, std::chrono::milliseconds most) {
    const std::optional<std::chrono::milliseconds> duration = parseDuration(value);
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

Problem setDurationOrOff(std::optional<std::chrono::milliseconds>& out, std::string_view value,
                         std::chrono::milliseconds least, std::chrono::milliseconds most) {
    if (lowerCase(value) == "off") {
        out.reset();
        return std::nullopt;
    }
    // Parsed here first only so that the error can mention "off"; setDuration then parses again
    // and checks the limits.
    if (!parseDuration(value)) {
        return quoted(value) + " is neither off nor a duration (use ms, s, min or h)";
    }
    std::chrono::milliseconds duration{};
    if (Problem problem = setDuration(duration, value, least, most)) {
        return problem;
    }
    out = duration;
    return std::nullopt;
}

// from_chars takes no sign and no leading blank for an unsigned, so "+5" and "-5" are refused.
// "12x" stops at the "x" short of the end, and a number too large for unsigned comes back as an
// error in ec.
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

// The whole word must match: "YES" is lowered and found, while "y" or an empty value reaches the
// error below.
Problem setBoolean(bool& out, std::string_view value) {
    const std::string word = lowerCase(value);
    for (const BooleanWord& entry : booleanWords) {
        if (entry.word == word) {
            out = entry.value;
            return std::nullopt;
        }
    }
    return quoted(value) + " is not yes or no";
}
