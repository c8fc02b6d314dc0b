// Fuzzes the way from a response buffer to report lines, as the run takes it for every answer:
// decode the string descriptor, write the raw line, cut the text by the answer's layout.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "descriptor/string_descriptor.h"
#include "report/report.h"

namespace {

constexpr std::size_t responseSize = 102;  // the run's response buffer
constexpr std::size_t labelWidth = 19;

struct Answer {
    const AnswerLayout& layout;
    std::string_view rawLabel;
};

const std::array answers{
    Answer{answerI, "Raw data I        :"},
    Answer{answerF, "Raw data F        :"},
    Answer{answerQ1, "Raw data Q1       :"},
};

std::string_view trimmed(std::string_view value) {
    while (!value.empty() && value.front() == ' ') {
        value.remove_prefix(1);
    }
    while (!value.empty() && value.back() == ' ') {
        value.remove_suffix(1);
    }
    return value;
}

std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == ' ') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// The value each field must show, for as many fields as the text holds, in field order.
std::vector<std::string_view> expectedValues(const AnswerLayout& layout, std::string_view text) {
    while (!text.empty() && text.front() == layout.marker) {
        text.remove_prefix(1);
    }
    std::vector<std::string_view> values;
    const std::vector<std::string_view> split = pieces(text);
    for (const AnswerField& field : layout.fields) {
        if (layout.columns) {
            if (text.size() < field.start + field.width) {
                break;
            }
            const std::size_t width = field.width == 0 ? text.size() - field.start : field.width;
            values.push_back(trimmed(text.substr(field.start, width)));
        } else {
            if (split.size() <= field.start) {
                break;
            }
            values.push_back(split[field.start]);
        }
    }
    return values;
}

void checkField(std::string_view line, std::string_view label, std::string_view value) {
    check(label.size() == labelWidth, "a label is not 19 characters", label);
    check(line.size() > labelWidth && line.substr(0, labelWidth) == label && line[labelWidth] == ' ',
          "a line does not start with its label and a space", line);
    check(line.substr(labelWidth + 1) == value, "a line shows the wrong value", line);
}

void checkFlagsLine(std::string_view line, std::string_view status) {
    const std::string indent(labelWidth + 1, ' ');
    check(line.size() >= indent.size() + 2 && line.substr(0, indent.size()) == indent,
          "the flags line is not indented by 20 spaces", line);
    const std::string_view list = line.substr(labelWidth + 1);
    check(list.front() == '[' && list.back() == ']', "the flags are not in square brackets", line);
    const std::vector<std::string> flags = decodeStatusFlags(status);
    if (status.size() != 8) {
        check(flags == std::vector<std::string>{"invalid bit format"},
              "a status field not 8 bytes long was decoded", status);
    } else {
        std::size_t set = 0;
        for (const char c : status) {
            set += c == '1' ? 1 : 0;
        }
        check(flags.size() == set, "the flags do not match the 1s of the status field", status);
    }
    std::string joined;
    for (const std::string& flag : flags) {
        joined += (joined.empty() ? "" : " ") + flag;
    }
    check(list.substr(1, list.size() - 2) == joined, "the flags line does not list the flags", line);
}

void checkAnswer(const Answer& answer, const std::string& text) {
    const std::string raw = fieldLine(answer.rawLabel, text);
    checkField(raw, answer.rawLabel, text);

    const AnswerLayout& layout = answer.layout;
    const auto [lines, err] = reportAnswer(layout, text);
    const std::vector<std::string_view> values = expectedValues(layout, text);
    const bool complete = values.size() == layout.fields.size();
    check(complete != err.has_value(), "a short answer was not reported, or a full one was", text);

    const std::size_t fieldLines = std::min(lines.size(), layout.fields.size());
    check(fieldLines == values.size(), "not one line per field present", text);
    for (std::size_t i = 0; i < fieldLines; ++i) {
        // The value is cut out of the text, so a line feed in a line came with the answer.
        checkField(lines[i], layout.fields[i].label, values[i]);
    }

    if (err) {
        const std::string_view label = layout.fields[values.size()].label;
        const std::string expected = "Jawaban " + std::string(layout.name) +
                                     " terlalu pendek: field \"" +
                                     std::string(trimmed(label.substr(0, label.size() - 1))) +
                                     "\" tidak ada";
        check(err->text == expected, "wrong message for a short answer", err->text);
        check(lines.size() == values.size(), "lines after a missing field", text);
        return;
    }
    // Only the Q1 answer has a status field, and it is its last.
    const bool statusField = layout.fields.back().kind == FieldKind::status;
    check(lines.size() == layout.fields.size() + (statusField ? 1 : 0),
          "wrong number of lines for a full answer", text);
    if (statusField) {
        checkFlagsLine(lines.back(), values.back());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    // The run hands the decoder the response buffer, which never holds more than 102 bytes.
    if (size > responseSize) {
        return -1;  // not worth keeping in the corpus
    }
    const auto [text, err] = ParseStringDescriptor(std::span(bytes, size));
    if (err) {
        return 0;  // the run ends with the fatal line; the decoder's own target checks the message
    }
    for (const Answer& answer : answers) {
        checkAnswer(answer, text);
    }
    return 0;
}
