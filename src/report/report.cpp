#include "report/report.h"

#include <algorithm>
#include <array>

namespace {

constexpr std::size_t labelWidth = 19;
constexpr std::size_t statusBits = 8;

constexpr std::array iFields{
    AnswerField{"Company Name      :", 0, 15},
    AnswerField{"UPS Model         :", 15, 11},
    AnswerField{"Version           :", 26, 0},
};

constexpr std::array fFields{
    AnswerField{"Rating Voltage    :", 0, 0},
    AnswerField{"Rating Current    :", 1, 0},
    AnswerField{"Battery Voltage   :", 2, 0},
    AnswerField{"Frequency         :", 3, 0},
};

constexpr std::array q1Fields{
    AnswerField{"I/P Voltage       :", 0, 0},
    AnswerField{"I/P Fault Voltage :", 1, 0},
    AnswerField{"O/P Voltage       :", 2, 0},
    AnswerField{"O/P Current       :", 3, 0},
    AnswerField{"I/P Frequency     :", 4, 0},
    AnswerField{"Battery Voltage   :", 5, 0},
    AnswerField{"Temperature       :", 6, 0},
    AnswerField{"UPS Status        :", 7, 0},
};

// Entry i is set when byte 7 - i of the status field is "1".
constexpr std::array<std::string_view, statusBits> statusFlagNames{
    "Utility Fail (Immediate)",
    "Battery Low",
    "Bypass Active",
    "UPS Failed",
    "UPS Overloaded",
    "Line Mode",
    "Battery Mode",
    "Battery Test Running",
};

std::string_view trimSpaces(std::string_view value) {
    const std::size_t first = value.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return {};
    }
    return value.substr(first, value.find_last_not_of(' ') - first + 1);
}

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

const AnswerLayout answerI{"I", '#', true, iFields, false};
const AnswerLayout answerF{"F", '#', false, fFields, false};
const AnswerLayout answerQ1{"Q1", '(', false, q1Fields, true};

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
    text.remove_prefix(std::min(text.find_first_not_of(layout.marker), text.size()));
    const std::vector<std::string_view> pieces =
        layout.columns ? std::vector<std::string_view>{} : splitAtSpaces(text);

    Result<std::vector<std::string>> result;
    std::string_view value;
    for (const AnswerField& field : layout.fields) {
        const bool present = layout.columns ? text.size() >= field.start + field.width
                                            : field.start < pieces.size();
        if (!present) {
            result.err = Error{"Jawaban " + std::string(layout.name) + " terlalu pendek: field \"" +
                               std::string(fieldName(field.label)) + "\" tidak ada"};
            return result;
        }
        value = layout.columns ? text.substr(field.start, field.width ? field.width
                                                                       : std::string_view::npos)
                               : pieces[field.start];
        value = trimSpaces(value);
        result.value.push_back(fieldLine(field.label, value));
    }

    if (layout.statusFlags) {
        std::string list = "[";
        for (const std::string& name : decodeStatusFlags(value)) {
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

std::vector<std::string> decodeStatusFlags(std::string_view bits) {
    if (bits.size() != statusBits) {
        return {"invalid bit format"};
    }
    std::vector<std::string> flags;
    for (std::size_t i = 0; i < statusFlagNames.size(); ++i) {
        if (bits[statusBits - 1 - i] == '1') {
            flags.emplace_back(statusFlagNames[i]);
        }
    }
    return flags;
}
