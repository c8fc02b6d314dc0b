#pragma once

#include <string_view>

// upsinfo-serve's lines for the journal: under systemd its standard error goes there already
// (with the priority as a "<N>" prefix, which journald reads); elsewhere they are dated lines.

/// How much a line matters, as syslog(3) counts.
enum class Level { err = 3, warning = 4, notice = 5, info = 6 };

/// Writes `message` as one line at `level`. Write failures are not reported.
void note(Level level, std::string_view message);
