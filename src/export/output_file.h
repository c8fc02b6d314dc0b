#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.h"

/// Replaces the file at `path` with `content` atomically: a temporary file in the same folder is
/// written, flushed to disk and renamed over it, so that a reader sees the old file or the new
/// one, never a part. The new file's mode is 0666 less the umask, as for any new file. On failure
/// the old file is left as it was, the temporary file is removed, and the error says why.
std::optional<Error> replaceFile(const std::string& path, std::string_view content);
