/*
 * Asks the emulator for one step over its Unix socket and returns the first line of the reply.
 * Failures come back through the same string, as text starting with "error:", so callers must look
 * at it. One deadline covers both connecting and waiting for the answer.
 */
#include "step_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

/// A connected socket, or -1 with the reason in `err`; retried until `deadline` while the
/// emulator has not made the socket yet.
int connectBy(const std::string& path, Clock::time_point deadline, std::string& err) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its closing null byte, so one exactly as long as sun_path is refused
    // too instead of being cut short.
    if (path.size() >= sizeof address.sun_path) {
        err = "error: socket path too long: " + path;
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    while (true) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            err = std::string("error: socket: ") + std::strerror(errno);
            return -1;
        }
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
        // Kept before close(), which may change errno.
        int reason = errno;
        close(fd);
        // ENOENT means that the socket file is not there yet, ECONNREFUSED that it exists but
        // nobody listens. Other errors will not pass with time and end the attempt at once.
        bool notYet = reason == ENOENT || reason == ECONNREFUSED;
        if (!notYet || Clock::now() >= deadline) {
            err = "error: cannot connect to " + path + ": " + std::strerror(reason);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

std::string takeStep(const std::string& socketPath, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    std::string err;
    int fd = connectBy(socketPath, deadline, err);
    if (fd < 0) return err;
    const char request[] = "step\n";
    // The size less one leaves out the closing null byte, so five bytes go out. MSG_NOSIGNAL turns
    // a closed peer into an error return, where SIGPIPE would end the test program.
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request - 1)) {
        close(fd);
        return std::string("error: cannot send: ") + std::strerror(errno);
    }
    std::string reply;
    // A stream socket may deliver the line in pieces, so they are gathered until a line feed shows
    // up.
    while (reply.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{fd, POLLIN, 0};
        if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) == 0) {
            close(fd);
            return "error: no answer within " + std::to_string(limit.count()) + " ms";
        }
        char buffer[128];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return "error: the emulator closed the socket";
        }
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    // Drops the line feed and anything received after it: "a\nb" gives "a".
    return reply.substr(0, reply.find('\n'));
}
