#include "reading/values.h"

#include <algorithm>

namespace {

/// The well-formed UTF-8 sequences that start with a byte from `first` to `last`: their length,
/// and the range of their second byte (the others are 80..BF). Unicode's table of well-formed
/// byte sequences, which rules out overlong forms, surrogates and code points above U+10FFFF.
struct Utf8Lead {
    unsigned char first;
    unsigned char last;
    unsigned char secondLow;
    unsigned char secondHigh;
    std::size_t length;
};

constexpr std::array utf8Leads{
    Utf8Lead{0x00, 0x7F, 0x00, 0x00, 1}, Utf8Lead{0xC2, 0xDF, 0x80, 0xBF, 2},
    Utf8Lead{0xE0, 0xE0, 0xA0, 0xBF, 3}, Utf8Lead{0xE1, 0xEC, 0x80, 0xBF, 3},
    Utf8Lead{0xED, 0xED, 0x80, 0x9F, 3}, Utf8Lead{0xEE, 0xEF, 0x80, 0xBF, 3},
    Utf8Lead{0xF0, 0xF0, 0x90, 0xBF, 4}, Utf8Lead{0xF1, 0xF3, 0x80, 0xBF, 4},
    Utf8Lead{0xF4, 0xF4, 0x80, 0x8F, 4},
};

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// How many bytes at the start of `text` belong to one sequence that is well formed so far, and
// whether they make a whole character. A byte that starts no sequence counts as one bad byte.
std::pair<std::size_t, bool> utf8Sequence(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    const auto row = std::find_if(utf8Leads.begin(), utf8Leads.end(), [&](const Utf8Lead& l) {
        return lead >= l.first && lead <= l.last;
    });
    if (row == utf8Leads.end()) {
        return {1, false};
    }
    std::size_t good = 1;
    while (good < row->length && good < text.size()) {
        const auto next = static_cast<unsigned char>(text[good]);
        const unsigned char low = good == 1 ? row->secondLow : 0x80;
        const unsigned char high = good == 1 ? row->secondHigh : 0xBF;
        if (next < low || next > high) {
            break;
        }
        ++good;
    }
    return {good, good == row->length};
}

FieldValue fieldValue(const AnswerField& field, const std::string& text) {
    FieldValue value;
    switch (field.kind) {
    case FieldKind::text:
        value.text = validUtf8(text);
        break;
    case FieldKind::number:
        value.number = decimalValue(text);
        break;
    case FieldKind::status:
        value.flags = statusFlagValues(text);
        break;
    }
    return value;
}

}  // namespace

UpsValues upsValues(const UpsReading& ups) {
    UpsValues values;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const AnswerLayout& layout = queries[i].layout;
        AnswerValues& answer = values[i];
        answer.fields.resize(layout.fields.size());
        const std::optional<AnswerReading>& reading = ups.answers[i];
        if (!reading) {
            continue;
        }
        answer.read = true;
        answer.malformed = answerMalformed(layout, reading->text);
        for (std::size_t f = 0; !answer.malformed && f < reading->values.size(); ++f) {
            answer.fields[f] = fieldValue(layout.fields[f], reading->values[f]);
        }
    }
    return values;
}

const AnswerValues& answerValues(const UpsValues& values, const AnswerLayout& layout) {
    std::size_t i = 0;
    while (i + 1 < queries.size() && &queries[i].layout != &layout) {
        ++i;
    }
    return values[i];
}

bool answerMalformed(const AnswerLayout& layout, std::string_view text) {
    if (layout.columns) {
        return false;
    }
    text.remove_prefix(std::min(text.find_first_not_of(layout.marker), text.size()));
    std::size_t pieces = 0;
    for (;;) {
        const std::size_t space = text.find(' ');
        if (space == 0 || text.empty()) {
            return true;  // an empty piece: two spaces, or one at the start or the end
        }
        ++pieces;
        if (space == std::string_view::npos) {
            return pieces != layout.fields.size();
        }
        text.remove_prefix(space + 1);
    }
}

std::optional<std::array<bool, statusBits>> statusFlagValues(std::string_view bits) {
    if (!std::all_of(bits.begin(), bits.end(), [](char c) { return c == '0' || c == '1'; })) {
        return std::nullopt;
    }
    return statusFlagBits(bits);
}

std::string validUtf8(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    while (!text.empty()) {
        const auto [length, whole] = utf8Sequence(text);
        valid.append(whole ? text.substr(0, length) : replacementCharacter);
        text.remove_prefix(length);
    }
    return valid;
}
