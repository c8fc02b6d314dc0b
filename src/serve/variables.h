#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/snapshot.h"

// The variables of a UPS in the protocol's names, worked out from what the guard publishes.
// Only what the UPS's answers give: no charge, no runtime, nothing guessed.

/// What the Q1 answer's current field is published as: on many UPSes of this family it is the
/// load in percent of the rating, on others the output current in amperes.
enum class CurrentAs { load, outputCurrent };

/// Facts of the server itself that the variables carry.
struct VariableFacts {
    CurrentAs currentAs = CurrentAs::load;
    std::string serverVersion;
};

/// One variable: its name, its value as text, and whether it is a number.
struct Variable {
    std::string name;
    std::string value;
    bool number = false;

    bool operator==(const Variable&) const = default;
};

/// Whether a UPS's readings may be served now.
enum class Freshness {
    fresh,
    stale,     // the guard runs but has no recent, confirmed reading of it: DATA-STALE
    noDriver,  // the guard does not run, or does not watch it: DRIVER-NOT-CONNECTED
};

/// How fresh `ups` (nullptr: not watched) of `guard` is at `now` (µs since the epoch): stale when
/// its last reading is older than `maxAgePolls` of the guard's polls, or its power state is not
/// confirmed yet. Cannot fail.
Freshness freshness(const GuardSnapshot& guard, const UpsSnapshot* ups, unsigned maxAgePolls,
                    std::uint64_t now);

/// The ups.status words of `ups`: OL or OB, then LB, OVER, BYPASS, TEST, ALARM as they hold,
/// with FSD in front when `fsd`. Without a confirmed power state (or without `ups`), only "FSD"
/// when `fsd`, else nothing.
std::optional<std::string> upsStatus(const UpsSnapshot* ups, bool fsd);

/// Every variable of `ups`, sorted by name, with `status` as ups.status when it has one.
/// Cannot fail.
std::vector<Variable> upsVariables(const UpsSnapshot& ups, const GuardSnapshot& guard,
                                   const std::optional<std::string>& status,
                                   const VariableFacts& facts);

/// A short description of the variable `name` (in lower case); "Unavailable" for a name this
/// server does not describe.
std::string_view variableDescription(std::string_view name);

/// `value` as the shortest decimal text that reads back as the same number, without exponent
/// ("228.4", "15", "-0.5"). Cannot fail.
std::string decimalText(double value);
