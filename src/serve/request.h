#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// A request line as clients send it: words split at blanks, a word with blanks in double quotes,
// and in it \" for a quote and \\ for a backslash.

/// The words of `line` (without its line feed; a carriage return at its end is dropped). The
/// error, for a byte that is not printable ASCII or a quote that is not closed, is the error
/// word the client gets (INVALID-ARGUMENT).
Result<std::vector<std::string>> splitRequest(std::string_view line);

/// `text` in double quotes with " and \ escaped, and any byte that is not printable ASCII
/// written as '?', so that a value never breaks the line it is sent in. Cannot fail.
std::string quoteValue(std::string_view text);

/// Whether `a` and `b` are the same word, ignoring the case of ASCII letters.
bool sameWord(std::string_view a, std::string_view b);
