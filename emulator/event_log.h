#pragma once

#include <optional>
#include <string>
#include <string_view>

// The record of what the program under test did to the emulated devices, one line per event in
// the order they happened: "001/002 open", "001/002 control 80 06 030c 0409 102".

/// Where events go; without a file (fd -1) they are dropped.
struct EventLog {
    int fd = -1;
};

/// An opened event log, or the error that kept `path` from being opened.
struct EventLogResult {
    EventLog log;
    std::optional<std::string> err;
};

/// Opens `path` for appending, creating it if needed. Failure comes back in `err`.
EventLogResult openEventLog(const std::string& path);

/// Appends `line` and a line feed in one write, so the file is complete as soon as it returns.
/// Write failures are ignored: the log must never change what the device answers.
void record(const EventLog& log, std::string_view line);

/// Closes the file of `log`, if any. Cannot fail.
void closeEventLog(EventLog& log);
