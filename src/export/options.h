#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

enum class Format { prometheus, json };

/// What the command line asks of upsinfo-export.
struct Options {
    Format format = Format::prometheus;
    std::string output;             // empty: standard output
    unsigned timeoutMs = 5000;      // per USB transfer
    unsigned deadlineMs = 20000;    // for reading every UPS
    bool help = false;
    bool version = false;
};

/// The usage text that --help prints and that follows a usage error.
extern const std::string_view usage;

/// Reads the arguments after the program's name. Returns the options, or the error that names
/// the argument that is wrong.
Result<Options> parseOptions(const std::vector<std::string_view>& args);
