#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "query/query.h"

/// One answer as the UPS gave it: the decoded text, and its field values cut by the answer's
/// layout (as many as the text holds, in field order).
struct AnswerReading {
    std::string text;
    std::vector<std::string> values;
};

/// What one UPS said, as far as reading it got.
struct UpsReading {
    std::string port;                                     // "1-1.2"
    std::optional<std::string> error;                     // why reading it failed
    std::array<std::optional<AnswerReading>, queries.size()> answers;  // indexed like `queries`

    /// Whether all three answers were read and decoded.
    bool up() const { return !error; }
};

/// Everything one pass over the attached devices found.
struct Readings {
    std::size_t devices = 0;            // devices with the UPS's IDs, read or not
    std::vector<UpsReading> ups;        // one per such device, in the library's order
    std::vector<std::string> failures;  // what went wrong, one message each, in order
};

/// Opens the USB context, reads every attached UPS with `timeoutMs` per transfer, and closes it
/// again. Failures come back as messages in `failures`: no device found, a device that could not
/// be opened or read, the USB context or the device list that could not be had.
Readings readEveryUps(unsigned timeoutMs);

/// The value of field `field` of `layout` in `ups`: none when its answer was not read or the
/// answer was too short to hold it.
const std::string* fieldValue(const UpsReading& ups, const AnswerLayout& layout, std::size_t field);
