/*
 * Runs one table of texts through parseDuration and, where a duration comes back, through
 * formatDuration too, so that both are held to the same rows.
 */
#include "settings/durations.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(Durations, ReadAndWritten) {
    struct Case {
        std::string_view text;
        std::optional<milliseconds> duration;
        std::string_view written;  // how formatDuration writes it back
    };
    // Two texts may share a duration: "90s" and "1min 30s" are both 90000 ms and written "1min
    // 30s". 2h 0min 1s 5ms is 7200000 + 0 + 1000 + 5 = 7201005, and its zero unit is not written
    // back.
    const std::vector<Case> cases{
        {"250ms", milliseconds(250), "250ms"},
        {"5s", seconds(5), "5s"},
        {"90s", seconds(90), "1min 30s"},
        {"1min 30s", seconds(90), "1min 30s"},
        {"1h30min", minutes(90), "1h 30min"},
        {"2h 0min 1s 5ms", milliseconds(7201005), "2h 1s 5ms"},
        {"0s", milliseconds(0), "0s"},
        {"", std::nullopt, ""},
        {"5", std::nullopt, ""},
        {"5 s", std::nullopt, ""},
        {"5m", std::nullopt, ""},
        {"5S", std::nullopt, ""},
        {"1.5s", std::nullopt, ""},
        {"-5s", std::nullopt, ""},
        {"1s 1s", std::nullopt, ""},
        {"s", std::nullopt, ""},
        {"99999999999999999999h", std::nullopt, ""},
        {"999999999h", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(parseDuration(c.text), c.duration);
        // A refused text leaves nothing to write.
        if (c.duration) {
            EXPECT_EQ(formatDuration(*c.duration), c.written);
        }
    }
}

}  // namespace
