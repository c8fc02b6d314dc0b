#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// The command line as upsinfo's programs read it: flags ("--dry-run"), and options with a value,
// given as "--name VALUE" or "--name=VALUE". A separate value that starts with "-" is taken for a
// forgotten value, not as the value; the joined form may start with anything.

/// A flag: its name and the member of the program's options it sets.
template <typename T>
struct FlagOption {
    std::string_view name;
    bool T::*flag;
};

/// An option with a value: its name and the function that reads the value into the program's
/// options, returning the error that says what is wrong with it.
template <typename T>
struct ValueOption {
    std::string_view name;
    std::optional<std::string> (*set)(T&, std::string_view);
};

/// Reads `args` (the arguments after the program's name) into `options` by the two tables.
/// Returns the error that names the argument that is wrong.
template <typename T, std::size_t flagCount, std::size_t valueCount>
std::optional<Error> readCommandLine(const std::vector<std::string_view>& args,
                                     const std::array<FlagOption<T>, flagCount>& flags,
                                     const std::array<ValueOption<T>, valueCount>& values,
                                     T& options) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        bool isFlag = false;
        for (const FlagOption<T>& flag : flags) {
            if (arg == flag.name) {
                options.*flag.flag = true;
                isFlag = true;
            }
        }
        if (isFlag) {
            continue;
        }
        const ValueOption<T>* option = nullptr;
        std::optional<std::string_view> value;
        for (const ValueOption<T>& candidate : values) {
            if (arg == candidate.name) {
                option = &candidate;
            } else if (arg.starts_with(candidate.name) && arg.size() > candidate.name.size() &&
                       arg[candidate.name.size()] == '=') {
                option = &candidate;
                value = arg.substr(candidate.name.size() + 1);
            }
        }
        if (option == nullptr) {
            return Error{arg.starts_with("-") ? "unknown option '" + std::string(arg) + "'"
                                              : "unexpected argument '" + std::string(arg) + "'"};
        }
        if (!value) {
            if (i + 1 == args.size()) {
                return Error{std::string(option->name) + " needs a value"};
            }
            // A forgotten value would otherwise take the next option as one ("--output
            // --timeout 2" writing a file called --timeout); the joined form still may.
            if (args[i + 1].size() > 1 && args[i + 1].starts_with("-")) {
                return Error{std::string(option->name) + " needs a value, not the option '" +
                             std::string(args[i + 1]) + "' (write " + std::string(option->name) +
                             "=VALUE for one that starts with -)"};
            }
            value = args[++i];
        }
        if (std::optional<std::string> err = option->set(options, *value)) {
            return Error{std::move(*err)};
        }
    }
    return std::nullopt;
}
