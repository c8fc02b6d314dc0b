#pragma once

#include <optional>
#include <string>

/// An error that carries the text the user will read.
struct Error {
    std::string text;
};

/// A value together with the error that may have kept it from being made. Callers test `err`
/// first; `value` is meaningful on success, and on failure only where a function says so.
template <typename T, typename E = Error>
struct Result {
    T value{};
    std::optional<E> err;
};
