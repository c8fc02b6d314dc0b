#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one way upsinfo's programs read a settings file: "key = value" lines read by inih, every
// error of the file reported at once, each as "FILE:LINE: what". A program describes its keys
// in a table and gets its own settings struct filled in.

/// What is wrong with a value, without file, line and key; nothing when it is fine.
using Problem = std::optional<std::string>;

/// The errors found so far in one settings file.
struct SettingsParse {
    std::string_view fileName;
    std::vector<std::string> errors;

    /// Records "FILE:LINE: what".
    void fail(int line, std::string_view what);
    /// Records "FILE: what", for what belongs to no line (a key that is missing).
    void failFile(std::string_view what);
};

/// One "key = value" line, blanks around key and value cut.
struct SettingLine {
    std::string_view section;  // the "[name]" above it; empty before any, or without sections
    int sectionLine;           // the line of that "[name]"; 0 when there is none
    std::string_view key;
    std::string_view value;
    int line;
};

/// Hands every "key = value" line of `text` to `onSetting`, in order. Comments (# or ;), blank
/// lines and, with `sections`, "[name]" lines are taken; every other line is an error in
/// `parse`, as is a "[name]" line without `sections`. The lines under a "[name]" line that is
/// wrong are passed over. Cannot fail otherwise.
void readSettings(std::string_view text, bool sections, SettingsParse& parse,
                  const std::function<void(const SettingLine&)>& onSetting);

/// One key of a settings struct: its name and the function that takes its value.
template <typename Config>
struct SettingKey {
    std::string_view name;
    Problem (*set)(Config&, std::string_view);
};

/// Where each key of a table was given (0: not given) and whether its value was refused.
template <std::size_t count>
struct KeysGiven {
    std::array<int, count> line{};
    std::array<bool, count> bad{};
};

/// The index of the key `name` in `keys`; keys.size() when there is none.
template <typename Config, std::size_t count>
std::size_t keyIndex(const std::array<SettingKey<Config>, count>& keys, std::string_view name) {
    for (std::size_t i = 0; i < count; ++i) {
        if (keys[i].name == name) {
            return i;
        }
    }
    return count;
}

/// Sets the key of `setting` in `config` from the table `keys`, noting in `given` where it was
/// given and in `parse` what is wrong: a key given twice, or a value refused as "KEY: problem".
/// Returns false, recording nothing, when the table has no such key.
template <typename Config, std::size_t count>
bool applySetting(const std::array<SettingKey<Config>, count>& keys, const SettingLine& setting,
                  Config& config, KeysGiven<count>& given, SettingsParse& parse) {
    const std::size_t index = keyIndex(keys, setting.key);
    if (index == count) {
        return false;
    }
    const std::string key(setting.key);
    if (given.line[index] != 0) {
        parse.fail(setting.line,
                   key + ": given twice (first on line " + std::to_string(given.line[index]) + ")");
        return true;
    }
    given.line[index] = setting.line;
    if (Problem problem = keys[index].set(config, setting.value)) {
        parse.fail(setting.line, key + ": " + *problem);
        given.bad[index] = true;
    }
    return true;
}

/// `value` in double quotes, as errors show values.
std::string quoted(std::string_view value);

/// `text` with A-Z made lower case; settings' words are read in any case.
std::string lowerCase(std::string_view text);

/// Reads a duration of at least `least` and at most `most` into `out`.
Problem setDuration(std::chrono::milliseconds& out, std::string_view value,
                    std::chrono::milliseconds least, std::chrono::milliseconds most);

/// Reads "off" (nothing) or a duration of at least `least` and at most `most` into `out`.
Problem setDurationOrOff(std::optional<std::chrono::milliseconds>& out, std::string_view value,
                         std::chrono::milliseconds least, std::chrono::milliseconds most);

/// Reads a whole number from `least` to `most` into `out`.
Problem setWhole(unsigned& out, std::string_view value, unsigned least, unsigned most);

/// Reads yes/no (true/false, on/off, 1/0, in any case) into `out`.
Problem setBoolean(bool& out, std::string_view value);
