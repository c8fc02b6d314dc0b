#pragma once

#include <ctime>
#include <string>
#include <string_view>

// Every line leaves the program in one write(2) at the moment it is produced, so that standard
// output and standard error merged into one place keep the order in which the run wrote them.

/// Writes `line` and a line feed to standard output. Write failures are not reported.
void printLine(std::string_view line);

/// Writes all of `text` to the file descriptor `fd`, going on after interruptions and partial
/// writes. Returns false, with errno set, when a write fails.
bool writeAll(int fd, std::string_view text);

/// Writes `text` as it is to standard output. Returns false, with errno set, when it could not.
bool writeOutput(std::string_view text);

/// Writes `text` as it is, undated, to standard error: for usage messages, before any run.
void writeError(std::string_view text);

/// Writes a dated line ("YYYY/MM/DD HH:MM:SS message") to standard error. This is the one place
/// that writes to standard error: warnings and the fatal line both go through it.
void logLine(std::string_view message);

/// `message` with each line feed and carriage return written as \n and \r, so that a failure
/// whose text holds one (a file name, say) still takes exactly one line. Cannot fail.
std::string singleLine(std::string_view message);

/// The system's text for the error number `error` ("No such file or directory").
std::string errorText(int error);

/// Logs `message` and ends the process at once with exit status 1, releasing nothing.
[[noreturn]] void fatal(std::string_view message);

/// The dated line for `message` at local time `when`, line feed included.
std::string datedLine(const std::tm& when, std::string_view message);
