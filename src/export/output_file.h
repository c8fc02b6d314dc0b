#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.h"

/// Replaces the regular file at `path` with `content` atomically, or creates it: the content is
/// written to an unnamed file in the same folder (a named temporary file where the file system
/// cannot make unnamed ones), flushed to disk, named and renamed over it, so that a reader sees
/// the old file or the new one, never a part. The new file's mode is 0666 less the umask, as for
/// any new file. A path that names anything but a regular file (directly or through a symbolic
/// link) is refused. On failure the old file is left as it was, the temporary file is removed,
/// and the error says why.
std::optional<Error> replaceFile(const std::string& path, std::string_view content);
