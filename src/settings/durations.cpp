/*
 * Converts between durations and texts such as "1h 30min". Both directions walk the same table of
 * units, largest first: the parser uses that order to refuse repeated or misplaced units, the
 * formatter to split a length into the fewest parts.
 */
#include "settings/durations.h"

#include <array>
#include <algorithm>
#include <charconv>

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

struct Unit {
    std::string_view name;
    milliseconds length;
};

// Largest first: parseDuration takes them in this order, formatDuration writes them so.
constexpr std::array units{
    Unit{"h", hours(1)},
    Unit{"min", minutes(1)},
    Unit{"s", seconds(1)},
    Unit{"ms", milliseconds(1)},
};

// Past this a duration is surely a typing mistake; it only has to stay far from overflow.
constexpr long long longestDuration = 1'000'000'000'000LL;  // ms, about 31 years

}  // namespace

std::optional<milliseconds> parseDuration(std::string_view text) {
    long long total = 0;
    std::size_t nextUnit = 0;  // units must come largest first, each at most once
    std::size_t at = 0;
    bool any = false;
    while ((at = text.find_first_not_of(' ', at)) != std::string_view::npos) {
        long long number = 0;
        // from_chars refuses a leading plus but takes a minus, so "-0s" would pass as zero without
        // the sign test below.
        const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), number);
        if (ec != std::errc{} || number < 0 || *(text.data() + at) == '+' ||
            *(text.data() + at) == '-') {
            return std::nullopt;
        }
        at = static_cast<std::size_t>(end - text.data());
        // The unit is the whole run of letters, so "min" is never cut short. A number with no unit
        // right after it matches no row and is refused.
        const std::size_t unitEnd = std::min(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz", at),
                                             text.size());
        const std::string_view unit = text.substr(at, unitEnd - at);
        // The search starts after the last unit used: in "30min 1h" it starts at s, finds no h and
        // fails.
        std::size_t u = nextUnit;
        while (u < units.size() && units[u].name != unit) {
            ++u;
        }
        // Dividing the limit keeps the product below from overflowing.
        if (u == units.size() || number > longestDuration / units[u].length.count()) {
            return std::nullopt;
        }
        total += number * units[u].length.count();
        if (total > longestDuration) {
            return std::nullopt;
        }
        nextUnit = u + 1;
        at = unitEnd;
        any = true;
    }
    if (!any) {
        return std::nullopt;
    }
    return milliseconds(total);
}

// Takes out each unit in turn: 90,000 ms gives "1min 30s". Units with a count of 0 are left out,
// and a zero length gives "0s".
std::string formatDuration(milliseconds duration) {
    std::string out;
    long long left = duration.count();
    for (const Unit& unit : units) {
        const long long count = left / unit.length.count();
        if (count > 0) {
            out += (out.empty() ? "" : " ") + std::to_string(count) + std::string(unit.name);
            left -= count * unit.length.count();
        }
    }
    return out.empty() ? "0s" : out;
}
