/*
 * Describes the layout of each answer and turns an answer's text into field values and labelled
 * report lines. cutAnswer does the cutting, by byte columns or by pieces between spaces as the
 * layout says, and reportAnswer puts a label before each value it returns. A status field gets a
 * second line with the names of its set flags, which decodeStatusFlags finds through
 * statusFlagBits. Values, fields and flags are matched by index throughout, so the order of the
 * tables matters.
 */
#include "report/report.h"

#include <algorithm>

namespace {

// The labels below fill this width exactly; the padding serves the empty label, which puts the
// flag list under the values.
constexpr std::size_t labelWidth = 19;

// The two numbers are the first byte, counted after the marker, and the width: the model is bytes
// 15 to 25. Width 0 means up to the end of the text.
constexpr std::array iFields{
    AnswerField{"Company Name      :", "company", FieldKind::text, 0, 15},
    AnswerField{"UPS Model         :", "model", FieldKind::text, 15, 11},
    AnswerField{"Version           :", "version", FieldKind::text, 26, 0},
};

// In a layout of pieces the first number is the index of the piece, and the width is not used.
constexpr std::array fFields{
    AnswerField{"Rating Voltage    :", "voltage", FieldKind::number, 0, 0},
    AnswerField{"Rating Current    :", "current", FieldKind::number, 1, 0},
    AnswerField{"Battery Voltage   :", "battery_voltage", FieldKind::number, 2, 0},
    AnswerField{"Frequency         :", "frequency", FieldKind::number, 3, 0},
};

constexpr std::array q1Fields{
    AnswerField{"I/P Voltage       :", "input_voltage", FieldKind::number, 0, 0},
    AnswerField{"I/P Fault Voltage :", "input_fault_voltage", FieldKind::number, 1, 0},
    AnswerField{"O/P Voltage       :", "output_voltage", FieldKind::number, 2, 0},
    AnswerField{"O/P Current       :", "output_current", FieldKind::number, 3, 0},
    AnswerField{"I/P Frequency     :", "input_frequency", FieldKind::number, 4, 0},
    AnswerField{"Battery Voltage   :", "battery_voltage", FieldKind::number, 5, 0},
    AnswerField{"Temperature       :", "temperature", FieldKind::number, 6, 0},
    AnswerField{"UPS Status        :", "flags", FieldKind::status, 7, 0},
};

// Strips spaces only, no other blanks; a value of nothing but spaces becomes empty.
std::string_view trimSpaces(std::string_view value) {
    const std::size_t first = value.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    return value.substr(first, value.find_last_not_of(' ') - first + 1);
}

// Keeps empty pieces, so "230.0  004" gives "230.0", "" and "004", and an empty text gives one
// empty piece.
std::vector<std::string_view> splitAtSpaces(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t space = text.find(' ');
        pieces.push_back(text.substr(0, space));
        if (space == std::string_view::npos) {
            return pieces;
        }
        text.remove_prefix(space + 1);
    }
}

// The field's name as the user reads it in its label, without padding and colon.
std::string_view fieldName(std::string_view label) {
    return label.substr(0, label.find_last_not_of(" :") + 1);
}

}  // namespace

// Lookups such as answerValues compare the address of a layout, not its contents, so a copy would
// not be recognised.
const AnswerLayout answerI{"I", "identity", '#', true, iFields};
const AnswerLayout answerF{"F", "rating", '#', false, fFields};
const AnswerLayout answerQ1{"Q1", "status", '(', false, q1Fields};

const std::array<StatusFlag, statusBits> statusFlags{
    StatusFlag{"Utility Fail (Immediate)", "utility_fail"},
    StatusFlag{"Battery Low", "battery_low"},
    StatusFlag{"Bypass Active", "bypass_active"},
    StatusFlag{"UPS Failed", "ups_failed"},
    StatusFlag{"UPS Overloaded", "ups_overloaded"},
    StatusFlag{"Line Mode", "line_mode"},
    StatusFlag{"Battery Mode", "battery_mode"},
    StatusFlag{"Battery Test Running", "battery_test_running"},
};

Result<std::vector<std::string>> cutAnswer(const AnswerLayout& layout, std::string_view text) {
    // A text of markers alone makes the search return npos; the minimum cuts that to the text's
    // size, beyond which remove_prefix is undefined.
    text.remove_prefix(std::min(text.find_first_not_of(layout.marker), text.size()));
    const std::vector<std::string_view> pieces =
        layout.columns ? std::vector<std::string_view>{} : splitAtSpaces(text);

    Result<std::vector<std::string>> result;
    for (const AnswerField& field : layout.fields) {
        const bool present = layout.columns ? text.size() >= field.start + field.width
                                            : field.start < pieces.size();
        if (!present) {
            result.err = Error{"Jawaban " + std::string(layout.name) + " terlalu pendek: field \"" +
                               std::string(fieldName(field.label)) + "\" tidak ada"};
            // The values cut so far go back along with the error, and reportAnswer still prints
            // them.
            return result;
        }
        const std::string_view value =
            layout.columns
                ? text.substr(field.start, field.width ? field.width : std::string_view::npos)
                : pieces[field.start];
        result.value.emplace_back(trimSpaces(value));
    }
    return result;
}

std::string fieldLine(std::string_view label, std::string_view value) {
    std::string line(label);
    if (line.size() < labelWidth) {
        line.resize(labelWidth, ' ');
    }
    line.push_back(' ');
    line.append(value);
    return line;
}

Result<std::vector<std::string>> reportAnswer(const AnswerLayout& layout, std::string_view text) {
    auto [values, err] = cutAnswer(layout, text);
    Result<std::vector<std::string>> result{{}, std::move(err)};
    for (std::size_t i = 0; i < values.size(); ++i) {
        result.value.push_back(fieldLine(layout.fields[i].label, values[i]));
        if (layout.fields[i].kind != FieldKind::status) {
            continue;
        }
        std::string list = "[";
        // No flag set gives "[]", and a field of the wrong length gives "[invalid bit format]".
        for (const std::string& name : decodeStatusFlags(values[i])) {
            if (list.size() > 1) {
                list.push_back(' ');
            }
            list.append(name);
        }
        list.push_back(']');
        result.value.push_back(fieldLine("", list));
    }
    return result;
}

std::optional<std::array<bool, statusBits>> statusFlagBits(std::string_view bits) {
    if (bits.size() != statusBits) {
        return std::nullopt;
    }
    std::array<bool, statusBits> set{};
    for (std::size_t i = 0; i < statusBits; ++i) {
        // The last character is flag 0: "00000010" sets index 1, Battery Low. Any character but
        // "1" counts as not set; statusFlagValues rejects such text beforehand.
        set[i] = bits[statusBits - 1 - i] == '1';
    }
    return set;
}

std::vector<std::string> decodeStatusFlags(std::string_view bits) {
    const std::optional<std::array<bool, statusBits>> set = statusFlagBits(bits);
    if (!set) {
        return {"invalid bit format"};
    }
    std::vector<std::string> flags;
    for (std::size_t i = 0; i < statusBits; ++i) {
        if ((*set)[i]) {
            flags.emplace_back(statusFlags[i].name);
        }
    }
    return flags;
}
