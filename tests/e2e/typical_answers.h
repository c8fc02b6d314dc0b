/*
 * Holds a matching set of UPS answers, the report text expected for them, and a helper that turns
 * the answers into scenario lines. Answers and blocks are separate literals, so changing an answer
 * means changing its raw line, fields and length by hand.
 */
#pragma once

#include <string>

// A UPS on line power: what it answers and what upsinfo prints for it.
namespace typical {

inline const std::string answerI = "#ACME POWER     UPS-1000VA  V1.00";
inline const std::string answerF = "#220.0 004 24.0 50.0";
inline const std::string answerQ1 = "(228.4 228.4 228.4 015 50.0 27.3 29.0 00100000";

// The length counts a USB string descriptor: two header bytes plus two per UTF-16 unit, so 33
// characters give 2 + 2 * 33 = 68.
inline const std::string blockI =
    "Get Descriptor Response (length 68):\n"
    "------------------------------------\n"
    "Raw data I        : #ACME POWER     UPS-1000VA  V1.00\n"
    "Company Name      : ACME POWER\n"
    "UPS Model         : UPS-1000VA\n"
    "Version           : V1.00\n";

inline const std::string blockF =
    "Get Descriptor Response (length 42):\n"
    "------------------------------------\n"
    "Raw data F        : #220.0 004 24.0 50.0\n"
    "Rating Voltage    : 220.0\n"
    "Rating Current    : 004\n"
    "Battery Voltage   : 24.0\n"
    "Frequency         : 50.0\n";

inline const std::string blockQ1 =
    "Get Descriptor Response (length 94):\n"
    "------------------------------------\n"
    "Raw data Q1       : (228.4 228.4 228.4 015 50.0 27.3 29.0 00100000\n"
    "I/P Voltage       : 228.4\n"
    "I/P Fault Voltage : 228.4\n"
    "O/P Voltage       : 228.4\n"
    "O/P Current       : 015\n"
    "I/P Frequency     : 50.0\n"
    "Battery Voltage   : 27.3\n"
    "Temperature       : 29.0\n"
    "UPS Status        : 00100000\n"
    "                    [Line Mode]\n";

// Must stay below the three blocks: it copies them during static initialization, which follows the
// order of definition.
inline const std::string report = "\n" + blockI + "\n" + blockF + "\n" + blockQ1 + "\n";

// The scenario lines of the three answers, with `replace` standing in for string `index`.
inline std::string strings(int index = -1, const std::string& replace = "") {
    // The default index -1 matches no line. A replacement brings its own "string N" prefix but
    // neither indent nor line feed, which are added here.
    const auto line = [&](int i, const std::string& text) {
        return "  " + (i == index ? replace : "string " + std::to_string(i) + " \"" + text + "\"") +
               "\n";
    };
    return line(12, answerI) + line(13, answerF) + line(3, answerQ1);
}

}  // namespace typical
