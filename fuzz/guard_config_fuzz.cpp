// Fuzzes upsinfo-guard's configuration parser with any bytes as guard.conf. Every error must name
// the file and, where it names a line, one within the text. A text that parses must parse again
// to the same settings once they are written back as "key = value" lines, which also holds
// every duration, voltage and command word to being read back as it is written.

#include <ini.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "guard/config.h"

namespace {

constexpr std::string_view fileName = "fuzz.conf";

// As many lines as the reader hands to the parser: a last line needs no line feed.
std::size_t lineCount(std::string_view text) {
    const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

void checkError(const std::string& error, std::string_view text) {
    const std::string prefix = std::string(fileName) + ":";
    check(error.starts_with(prefix), "an error does not name the file", error);
    const std::string_view rest = std::string_view(error).substr(prefix.size());
    if (rest.starts_with(' ')) {
        return;  // about the file as a whole
    }
    std::size_t line = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
    check(ec == std::errc{} && end != rest.data() && *end == ':', "an error without a line", error);
    check(line >= 1 && line <= lineCount(text), "an error names a line outside the text", error);
}

// `word` as splitCommand reads it back: blanks inside single quotes, every other character that
// a shell or the parser could take for something else behind a backslash. A backslash also keeps
// a ';' from reading as the start of a comment.
std::string quotedWord(std::string_view word) {
    if (word.empty()) {
        return "''";
    }
    std::string out;
    for (const char c : word) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            out.append("'").append(1, c).append("'");
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view("/._-+=:,@%").find(c) != std::string_view::npos) {
            out += c;
        } else {
            out.append("\\").append(1, c);
        }
    }
    return out;
}

std::string durationOrOff(const std::optional<std::chrono::milliseconds>& duration) {
    return duration ? formatDuration(*duration) : "off";
}

std::string voltageOrOff(const std::optional<double>& volts) {
    if (!volts) {
        return "off";
    }
    std::array<char, 512> text{};
    const auto [end, ec] =
        std::to_chars(text.data(), text.data() + text.size(), *volts, std::chars_format::fixed);
    check(ec == std::errc{}, "a voltage does not fit the buffer");
    return std::string(text.data(), end);
}

std::string_view actionWord(Action action) {
    constexpr std::array<std::string_view, 3> names{"poweroff", "hibernate", "command"};
    return names.at(static_cast<std::size_t>(action));
}

std::string yesNo(bool value) {
    return value ? "yes" : "no";
}

std::string joined(const std::vector<std::string>& words, std::string_view none,
                   std::string (*quote)(std::string_view)) {
    if (words.empty()) {
        return std::string(none);
    }
    std::string out;
    for (const std::string& word : words) {
        out.append(out.empty() ? "" : " ").append(quote(word));
    }
    return out;
}

// The settings as a guard.conf, every key given.
std::string formatted(const GuardConfig& c) {
    std::vector<std::string> upses = c.ups;
    if (c.usb && c.ups.empty() && !c.network.empty()) {
        upses.emplace_back("all");
    }
    for (const NetworkUps& ups : c.network) {
        upses.push_back(ups.label);
    }
    const std::array<std::pair<std::string_view, std::string>, 22> lines{{
        {"poll", formatDuration(c.poll)},
        {"poll_on_battery", formatDuration(c.pollOnBattery)},
        {"timeout", formatDuration(c.timeout)},
        {"confirm", std::to_string(c.confirm)},
        {"ups", joined(upses, "all", [](std::string_view w) { return std::string(w); })},
        {"credentials", c.credentials},
        {"tls", std::string(tlsModeName(c.tls))},
        {"tls_ca", c.tlsCa},
        {"stop_after", joined(c.stopAfter, "", [](std::string_view w) { return std::string(w); })},
        {"primary_wait", formatDuration(c.primaryWait)},
        {"min_supplies", std::to_string(c.minSupplies)},
        {"shutdown_on_battery_low", yesNo(c.shutdownOnBatteryLow)},
        {"shutdown_after", durationOrOff(c.shutdownAfter)},
        {"battery_voltage_min", voltageOrOff(c.batteryVoltageMin)},
        {"lost_contact_on_battery", durationOrOff(c.lostContactOnBattery)},
        {"action", std::string(actionWord(c.action))},
        {"command", joined(c.command, "", quotedWord)},
        {"command_timeout", durationOrOff(c.commandTimeout)},
        {"hooks", c.hooks},
        {"hook_timeout", formatDuration(c.hookTimeout)},
        {"wall", yesNo(c.wall)},
        {"wake_after", durationOrOff(c.wakeAfter)},
    }};
    // Every key the parser knows, in its order: a new key must be written back here too.
    const std::vector<std::string_view> known = configKeys();
    check(known.size() == lines.size(), "a key is not written back");
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        check(lines[i].first == known[i], "a key written back is not the parser's", known[i]);
        text.append(lines[i].first).append(" = ").append(lines[i].second).append("\n");
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    const auto [config, errors] = parseConfig(text, fileName);
    if (errors) {
        check(!errors->empty(), "a failure without an error", text);
        for (const std::string& error : *errors) {
            checkError(error, text);
        }
        return 0;
    }
    const std::string again = formatted(config);
    // A value written back may be longer than a line can be (a long command with much quoting,
    // a voltage with many decimals): such settings cannot be written back in one line.
    std::size_t start = 0;
    for (std::size_t end = 0; (end = again.find('\n', start)) != std::string::npos; start = end + 1) {
        if (end - start + 2 > INI_MAX_LINE) {
            return 0;
        }
    }
    const auto [reparsed, reErrors] = parseConfig(again, fileName);
    check(!reErrors, "the settings written back do not parse",
          again + (reErrors ? reErrors->front() : std::string()));
    check(reparsed == config, "the settings written back parse to other settings", again);
    return 0;
}
