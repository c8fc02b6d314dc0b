#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

/// The longest text a wall message carries; what is longer is cut, so that one write reaches a
/// terminal without blocking.
inline constexpr std::size_t wallTextLimit = 2048;

/// What wall shows: "Broadcast message from upsinfo-guard (HOST) (DATE):", a blank line and
/// `text` (cut to wallTextLimit bytes), each line ended by "\r\n" as a raw terminal needs, and
/// control characters other than tab shown as "?".
std::string wallBanner(std::string_view host, const std::tm& when, std::string_view text);

/// The terminal "/dev/" + `line` names, as a path to open: nothing unless it is a character
/// device reached without ".." or any symbolic link.
std::optional<std::string> terminalPath(std::string_view line);

/// Writes `banner` to the terminal of every user process listed in the utmp file `utmpPath`,
/// each terminal once. Returns how many terminals took the whole banner. A terminal that cannot
/// be opened, is not one, or would block (its buffer full) is skipped.
std::size_t wallTerminals(const std::string& utmpPath, std::string_view banner);

/// Shows `text` with wall's banner on every logged-in user's terminal (the system's utmp), as
/// wall does, without running it. Terminals it cannot reach are skipped silently.
void wallMessage(std::string_view text);
