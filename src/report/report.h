#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

/// What a field's value is, for the outputs that read it as data rather than as text.
enum class FieldKind {
    text,    // a name, shown as it is (company, model, version)
    number,  // a reading or a rating, a decimal number when the UPS sends one
    status,  // the eight status characters
};

/// One named field of an answer. In a column layout it is `width` bytes from `start` (width 0:
/// up to the end); in a split layout it is piece number `start`.
struct AnswerField {
    std::string_view label;  // the report's label, 19 characters with its colon
    std::string_view key;    // the field's name in machine-readable output, unique in its answer
    FieldKind kind;
    std::size_t start;
    std::size_t width;
};

/// How one UPS answer is cut into named fields.
struct AnswerLayout {
    std::string_view name;                // as the user knows the query: "I", "F", "Q1"
    std::string_view group;               // what the answer tells: "identity", "rating", "status"
    char marker;                          // leading character(s) removed before cutting
    bool columns;                         // fixed byte columns, else pieces between spaces
    std::span<const AnswerField> fields;  // in the order their lines are written
};

extern const AnswerLayout answerI;
extern const AnswerLayout answerF;
extern const AnswerLayout answerQ1;

/// One status flag: its name in the report and its key in machine-readable output.
struct StatusFlag {
    std::string_view name;
    std::string_view key;
};

constexpr std::size_t statusBits = 8;

/// The status flags; entry i is set when byte 7 - i of the status field is "1".
extern const std::array<StatusFlag, statusBits> statusFlags;

/// The values of `text` cut by `layout`, trimmed of spaces, one per field in field order. When
/// the text is too short for the layout, `value` holds the fields that are present and the error
/// names the answer and the first missing field.
Result<std::vector<std::string>> cutAnswer(const AnswerLayout& layout, std::string_view text);

/// A report line: `label` (19 characters, colon included), one space, `value`; no line feed.
std::string fieldLine(std::string_view label, std::string_view value);

/// The field lines of `text` cut by `layout`, each status field followed by its flags line. When
/// the text is too short, `value` holds the lines of the fields that are present and the error
/// is cutAnswer's.
Result<std::vector<std::string>> reportAnswer(const AnswerLayout& layout, std::string_view text);

/// For each entry of `statusFlags`, whether the 8-character status field `bits` sets it; nothing
/// when `bits` is not 8 bytes long.
std::optional<std::array<bool, statusBits>> statusFlagBits(std::string_view bits);

/// The names of the status flags set in the 8-character status field `bits`, in flag table
/// order; the single name "invalid bit format" when `bits` is not 8 bytes long.
std::vector<std::string> decodeStatusFlags(std::string_view bits);

/// The value of a field that holds a plain decimal number ("228.4", "015", "-5", ".5"); nothing
/// for any other text (empty, "---", letters, exponents, spaces, "inf").
std::optional<double> decimalValue(std::string_view text);
