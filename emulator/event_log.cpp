/*
 * Keeps the log as a bare append-mode descriptor, where a negative value turns recording and
 * closing into no-ops.
 */
#include "event_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

EventLogResult openEventLog(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return {{}, "cannot open log " + path + ": " + std::strerror(errno)};
    return {{fd}, std::nullopt};
}

void record(const EventLog& log, std::string_view line) {
    if (log.fd < 0) return;
    std::string text(line);
    text += '\n';
    // A signal that interrupts the write before any byte is written causes a retry; any other
    // error ends the loop.
    while (write(log.fd, text.data(), text.size()) < 0 && errno == EINTR) {
    }
}

void closeEventLog(EventLog& log) {
    if (log.fd >= 0) close(log.fd);
    // Makes a second close or a later record do nothing, instead of hitting a reused descriptor
    // number.
    log.fd = -1;
}
