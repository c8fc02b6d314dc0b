#include "report/report.h"

#include <algorithm>
#include <cstdlib>
#include <string>

// Apart from the rest of the report, since only upsinfo-export reads fields as numbers. The C
// library's strtod parses them: std::from_chars would link the C++ runtime's own floating-point
// parser and with it libm, which costs every run of the export the loading of one more library.

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> decimalValue(std::string_view text) {
    // Only sign, digits and one point: from_chars alone would also take "inf", "nan" and
    // exponents, which no UPS means as a reading.
    std::string_view number = text;
    if (!number.empty() && (number.front() == '-' || number.front() == '+')) {
        number.remove_prefix(1);
    }
    const std::size_t point = number.find('.');
    const std::string_view whole = number.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : number.substr(point + 1);
    if (whole.size() + fraction.size() == 0 || !std::all_of(whole.begin(), whole.end(), isDigit) ||
        !std::all_of(fraction.begin(), fraction.end(), isDigit)) {
        return std::nullopt;
    }
    // The checks above leave no room for what else strtod takes (hex, "inf", exponents, blanks);
    // nothing here sets a locale, so the point is the decimal point.
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}
