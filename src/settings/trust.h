#pragma once

#include <optional>
#include <string>

#include "result.h"

// Files that decide what a service run by root's packages does (its settings, its hooks, its
// passwords) are trusted only when only root can change them.

/// Nothing when only root can change what `path` names: it and every folder above it, after
/// links are resolved, belong to root and are writable by no one else (a sticky folder such as
/// /tmp excepted above it). Otherwise the error names the path and the reason.
std::optional<Error> checkTrusted(const std::string& path);

/// The contents of the regular file `path`, at most 1 MiB, once checkTrusted has found
/// it trusted. The error names the path and says what is wrong.
Result<std::string> readTrustedFile(const std::string& path);

/// Nothing when no one but root may read `path` (no read right for its group or others), else the
/// error names the path and its mode. For files that hold secrets.
std::optional<Error> checkPrivate(const std::string& path);
