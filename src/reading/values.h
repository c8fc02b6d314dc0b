#pragma once

// The readings of one UPS as machines read them: numbers, flags and names, worked out once from
// what it answered, so that every machine-readable output shows the same facts.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reading/readings.h"

/// One field of an answer as machines read it. At most the member that matches the field's kind
/// is set, and only when the field holds a usable value.
struct FieldValue {
    std::optional<std::string> text;                    // FieldKind::text, always valid UTF-8
    std::optional<double> number;                       // FieldKind::number
    std::optional<std::array<bool, statusBits>> flags;  // FieldKind::status
};

/// One answer as machines read it.
struct AnswerValues {
    bool read = false;               // the answer was read and decoded
    bool malformed = false;          // read, but not in its layout's shape: no value taken from it
    std::vector<FieldValue> fields;  // one per field of the layout, in field order
};

/// Every answer of one UPS, indexed like `queries`.
using UpsValues = std::array<AnswerValues, queries.size()>;

/// The values of what `ups` answered: text fields made valid UTF-8, numbers and flags only where
/// the text holds them, and nothing from a malformed answer. Cannot fail.
UpsValues upsValues(const UpsReading& ups);

/// The values of the answer with `layout` in `values`. Cannot fail for a layout of `queries`.
const AnswerValues& answerValues(const UpsValues& values, const AnswerLayout& layout);

/// Whether `text` does not split into exactly one non-empty piece per field after its marker, in
/// a layout of pieces between spaces, so that a value could land in the wrong field. A layout of
/// columns is never malformed.
bool answerMalformed(const AnswerLayout& layout, std::string_view text);

/// The flags of a status field of exactly eight "0" and "1" characters, in `statusFlags` order;
/// nothing for any other text.
std::optional<std::array<bool, statusBits>> statusFlagValues(std::string_view bits);

/// `text` with each ill-formed UTF-8 sequence (a character cut in two, a stray byte) replaced by
/// U+FFFD, one for each maximal part of a sequence; valid text comes back as it is.
std::string validUtf8(std::string_view text);
