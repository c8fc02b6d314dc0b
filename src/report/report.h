#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

/// One named field of an answer. In a column layout it is `width` bytes from `start` (width 0:
/// up to the end); in a split layout it is piece number `start`.
struct AnswerField {
    std::string_view label;
    std::size_t start;
    std::size_t width;
};

/// How one UPS answer is cut into named fields.
struct AnswerLayout {
    std::string_view name;                // as the user knows the query: "I", "F", "Q1"
    char marker;                          // leading character(s) removed before cutting
    bool columns;                         // fixed byte columns, else pieces between spaces
    std::span<const AnswerField> fields;  // in the order their lines are written
    bool statusFlags;                     // the last field is the status field: add the flags line
};

extern const AnswerLayout answerI;
extern const AnswerLayout answerF;
extern const AnswerLayout answerQ1;

/// A report line: `label` (19 characters, colon included), one space, `value`; no line feed.
std::string fieldLine(std::string_view label, std::string_view value);

/// The field lines of `text` cut by `layout`, followed by the status-flags line where the layout
/// has one. When the text is too short for the layout, `value` holds the lines of the fields that
/// are present and the error names the answer and the first missing field.
Result<std::vector<std::string>> reportAnswer(const AnswerLayout& layout, std::string_view text);

/// The names of the status flags set in the 8-character status field `bits`, in flag table
/// order; the single name "invalid bit format" when `bits` is not 8 bytes long.
std::vector<std::string> decodeStatusFlags(std::string_view bits);
