/*
 * Cuts request lines into words and writes values in the quoted form that such a line takes.
 * splitRequest checks the bytes of the whole line first, so its word loop meets printable ASCII
 * alone, and it hands back either the full list of words or just an error. For printable text
 * quoteValue is its inverse: a quoted value read by splitRequest gives the same text again.
 */
#include "serve/request.h"

namespace {

constexpr std::string_view invalidArgument = "INVALID-ARGUMENT";

char upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

Result<std::vector<std::string>> splitRequest(std::string_view line) {
    Result<std::vector<std::string>> result;
    // Has to come before the byte check, which would refuse the carriage return as a control
    // character.
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    for (const char c : line) {
        // Bytes above 127 are refused whether char is signed (they are below ' ') or unsigned
        // (they are above '~').
        if (c < ' ' || c > '~') {
            result.err = Error{std::string(invalidArgument)};
            return result;
        }
    }
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] == '"') {
            bool closed = false;
            for (++i; i < line.size(); ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) {
                    word += line[++i];
                } else if (line[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    word += line[i];
                }
            }
            // A quoted word ends where its quote does: "a"b is no word.
            if (!closed || (i < line.size() && line[i] != ' ')) {
                result.err = Error{std::string(invalidArgument)};
                result.value.clear();
                return result;
            }
        } else {
            for (; i < line.size() && line[i] != ' '; ++i) {
                if (line[i] == '"') {
                    result.err = Error{std::string(invalidArgument)};
                    result.value.clear();
                    return result;
                }
                if (line[i] == '\\' && i + 1 < line.size()) {
                    ++i;
                }
                word += line[i];
            }
        }
        result.value.push_back(std::move(word));
    }
    return result;
}

std::string quoteValue(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c < ' ' || c > '~') {
            out += '?';
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

bool sameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) {
            return false;
        }
    }
    return true;
}
