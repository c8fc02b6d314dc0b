#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Durations as every upsinfo settings file writes them: "5s", "1min 30s", "250ms".

/// The duration in `text`: whole numbers each followed by ms, s, min or h, summed ("1min 30s");
/// nothing for anything else, bare numbers included.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

/// `duration` in the units parseDuration reads, largest first ("1min 30s", "250ms", "0s").
std::string formatDuration(std::chrono::milliseconds duration);
