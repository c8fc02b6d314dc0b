/*
 * Checks the exact text of datedLine for two fixed times, so that neither the clock nor the time
 * zone matters.
 */
#include "log/log.h"

#include <gtest/gtest.h>

namespace {

TEST(DatedLine, PrefixesZeroPaddedLocalDateAndTime) {
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 0;
    when.tm_mday = 5;
    when.tm_hour = 7;
    when.tm_min = 3;
    when.tm_sec = 9;
    EXPECT_EQ(datedLine(when, "Device tidak ditemukan"), "2026/01/05 07:03:09 Device tidak ditemukan\n");
    // Months count from 0, so 11 must print as 12.
    when.tm_mon = 11;
    when.tm_mday = 31;
    when.tm_hour = 23;
    when.tm_min = 59;
    when.tm_sec = 58;
    EXPECT_EQ(datedLine(when, ""), "2026/12/31 23:59:58 \n");
}

}  // namespace
