#include "serve/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "log/log.h"

namespace {

// Whether standard error is the stream to the journal that systemd names in JOURNAL_STREAM
// ("DEVICE:INODE"); one inherited by a program whose standard error goes elsewhere is not.
bool toJournal() {
    static const bool journal = [] {
        // Read once, before the loop starts; nothing changes the environment.
        const char* value = std::getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe)
        struct stat st {};
        if (value == nullptr || fstat(STDERR_FILENO, &st) != 0) {
            return false;
        }
        const std::string_view stream(value);
        const std::size_t colon = stream.find(':');
        unsigned long long device = 0;
        unsigned long long inode = 0;
        if (colon == std::string_view::npos ||
            std::from_chars(stream.data(), stream.data() + colon, device).ec != std::errc{} ||
            std::from_chars(stream.data() + colon + 1, stream.data() + stream.size(), inode).ec !=
                std::errc{}) {
            return false;
        }
        return device == st.st_dev && inode == st.st_ino;
    }();
    return journal;
}

}  // namespace

void note(Level level, std::string_view message) {
    const std::string line = singleLine(message);
    if (toJournal()) {
        writeAll(STDERR_FILENO, "<" + std::to_string(static_cast<int>(level)) + ">" + line + "\n");
    } else {
        logLine(line);
    }
}
