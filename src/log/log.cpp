/*
 * Writes text to file descriptors with write(2), bypassing stdio buffers. The output functions end
 * in writeAll, which loops until the text is gone or a write fails. Those that add a line feed
 * build the whole line in one string first, so that text and feed go out together.
 */
#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                // Nothing was written, so the same text is tried again without loss or repetition.
                continue;
            }
            return false;
        }
        // After a short write only the rest remains: 4 of 10 bytes taken leaves 6 for the next
        // turn.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void printLine(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    writeAll(STDOUT_FILENO, text);
}

bool writeOutput(std::string_view text) { return writeAll(STDOUT_FILENO, text); }

void writeError(std::string_view text) { writeAll(STDERR_FILENO, text); }

std::string datedLine(const std::tm& when, std::string_view message) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", when.tm_year + 1900,
                  when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
    std::string line(stamp);
    line.append(message);
    line.push_back('\n');
    return line;
}

void logLine(std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    writeAll(STDERR_FILENO, datedLine(local, message));
}

std::string singleLine(std::string_view message) {
    std::string line;
    line.reserve(message.size());
    for (const char c : message) {
        line.append(c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string_view(&c, 1));
    }
    return line;
}

std::string errorText(int error) {
    char text[256];
    // The GNU strerror_r: it returns the text, which may or may not be in `text`.
    return strerror_r(error, text, sizeof text);
}

void fatal(std::string_view message) {
    logLine(message);
    // Skips destructors and exit handlers; the message is already out, as logLine leaves nothing
    // buffered.
    std::_Exit(1);
}
