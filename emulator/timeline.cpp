/*
 * Plays a scenario's changes against a running test bed, by two routes: at set times after the
 * start, and one at a time when a client sends "step" over a Unix socket. Both routes end in
 * `apply`, which passes the change and its log line to the test bed and reports failures through
 * `warn`. Everything runs as GLib main loop callbacks that share one `Timeline` without locks, so
 * nothing happens unless that loop runs. `openTimeline` opens the socket, `startTimeline` sets
 * time zero and arms the first timer, and `TimelineStop` undoes both.
 */
#include "timeline.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <glib-unix.h>
#include <glib.h>

namespace {

using Clock = std::chrono::steady_clock;

// Limits what is left in a client's buffer after its complete lines are taken out, not the length
// of a complete line.
constexpr std::size_t longestRequest = 256;

struct Names {
    ChangeKind kind;
    const char* text;
};

constexpr Names changeNames[] = {
    {ChangeKind::answers, "strings"},
    {ChangeKind::unplug, "unplug"},
    {ChangeKind::plug, "plug"},
};

}  // namespace

// GLib callbacks hold this object's address, so it must stay in place until `TimelineStop` has
// removed their sources. The scenario and test bed are borrowed and must outlive it.
struct Timeline {
    const Scenario* scenario = nullptr;
    Testbed* testbed = nullptr;
    std::function<void(std::string_view)> warn;
    Clock::time_point start;
    // Index of the first timed change not yet applied. The list is walked in order, so an entry
    // placed after a later one waits for it.
    std::size_t nextTimed = 0;
    // Zero while no timer is armed, which tells `TimelineStop` whether there is a source to
    // remove.
    guint timer = 0;
    std::size_t nextStep = 0;
    // Stays empty until bind succeeds, so a path held by another process is never unlinked on the
    // way out.
    std::string socketPath;
    int listener = -1;
    guint listening = 0;
    std::map<int, std::pair<guint, std::string>> clients;  // Descriptor: its watch, unread input.
};

namespace {

/// How the log shows `change`: "1-1 unplug", "1-1 plug", "1-1 strings 3 12".
std::string changeText(const Timeline& timeline, const Change& change) {
    std::string out(portName(timeline.scenario->devices[change.device]));
    for (const Names& names : changeNames) {
        if (names.kind == change.kind) out += std::string(" ") + names.text;
    }
    for (const auto& [index, answer] : change.strings) out += " " + std::to_string(index);
    return out;
}

/// Applies `change` and records it after `when` ("at 10s", "step 2"); failure comes back as text.
std::optional<std::string> apply(Timeline& timeline, const Change& change, const std::string& when) {
    if (auto err = applyChange(*timeline.testbed, change, when + ": " + changeText(timeline, change))) {
        std::string message = when + ": " + *err;
        timeline.warn(message);
        return message;
    }
    return std::nullopt;
}

void scheduleNext(Timeline& timeline);

gboolean onTimer(gpointer data) {
    auto& timeline = *static_cast<Timeline*>(data);
    // The source that called us ends when we return, so its id must be forgotten before
    // `scheduleNext` stores a new one.
    timeline.timer = 0;
    const std::vector<TimedChange>& timed = timeline.scenario->timed;
    // Read once: a change that falls due while others are being applied is left to `scheduleNext`,
    // which arms a timer of 0 ms for it.
    auto elapsed = Clock::now() - timeline.start;
    // Changes due at the same moment are applied in the scenario's order.
    while (timeline.nextTimed < timed.size() && timed[timeline.nextTimed].at <= elapsed) {
        // The index moves on before the change is applied, so a failed change is reported once and
        // not tried again.
        const TimedChange& due = timed[timeline.nextTimed++];
        apply(timeline, due.change, "at " + timeText(due.at));
    }
    scheduleNext(timeline);
    return G_SOURCE_REMOVE;
}

void scheduleNext(Timeline& timeline) {
    const std::vector<TimedChange>& timed = timeline.scenario->timed;
    if (timeline.nextTimed == timed.size()) return;
    // Negative when the change is overdue, which the clamp below turns into 0. With 0.4 ms left,
    // the timer gets 1 ms.
    auto left = timeline.start + timed[timeline.nextTimed].at - Clock::now();
    // Rounded up, so that the timer never fires before the change is due.
    auto ms = std::max<std::chrono::milliseconds::rep>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count());
    timeline.timer = g_timeout_add(static_cast<guint>(ms), onTimer, &timeline);
}

void answer(int fd, const std::string& line) {
    std::string text = line + "\n";
    // A client that went away must not end us with SIGPIPE.
    [[maybe_unused]] ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

std::string takeStep(Timeline& timeline) {
    const std::vector<Change>& steps = timeline.scenario->steps;
    if (timeline.nextStep == steps.size()) return "error: no step left";
    // Counts the step before applying it: the first request is "step 1" and uses `steps[0]`. A
    // step that fails is used up too.
    std::string name = "step " + std::to_string(++timeline.nextStep);
    if (auto err = apply(timeline, steps[timeline.nextStep - 1], name)) return "error: " + *err;
    return name;
}

// The watch goes before the descriptor is closed, because the next accepted client may get the
// same number. Erasing the entry also ends the life of the input string that `onRequest` refers
// to.
void dropClient(Timeline& timeline, int fd) {
    auto it = timeline.clients.find(fd);
    g_source_remove(it->second.first);
    close(fd);
    timeline.clients.erase(it);
}

gboolean onRequest(gint fd, GIOCondition, gpointer data) {
    auto& timeline = *static_cast<Timeline*>(data);
    std::string& input = timeline.clients.at(fd).second;
    char buffer[256];
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
    // Zero means the client closed its end; a last line without a newline is discarded.
    if (n <= 0) {
        dropClient(timeline, fd);
        return G_SOURCE_REMOVE;
    }
    input.append(buffer, static_cast<std::size_t>(n));
    // One read may hold several requests or part of one: "step\nst" takes one step and keeps "st"
    // for the next read.
    for (std::size_t end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
        std::string request = input.substr(0, end);
        input.erase(0, end + 1);
        if (!request.empty() && request.back() == '\r') request.pop_back();
        answer(fd, request == "step" ? takeStep(timeline) : "error: unknown request '" + request + "'");
    }
    if (input.size() > longestRequest) {
        answer(fd, "error: request too long");
        dropClient(timeline, fd);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

gboolean onConnect(gint listener, GIOCondition, gpointer data) {
    auto& timeline = *static_cast<Timeline*>(data);
    int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return G_SOURCE_CONTINUE;
    // Hang-ups and errors wake `onRequest` as well, where the failed or empty read drops the
    // client.
    guint watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onRequest, &timeline);
    timeline.clients[fd] = {watch, std::string()};
    return G_SOURCE_CONTINUE;
}

/// Whether `address` names a socket that nobody listens on any more.
bool staleSocket(const sockaddr_un& address) {
    // Uses lstat, so a symbolic link is not followed and does not count as a socket.
    struct stat info {};
    if (lstat(address.sun_path, &info) < 0 || !S_ISSOCK(info.st_mode)) return false;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    bool refused = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 &&
                   errno == ECONNREFUSED;
    close(probe);
    return refused;
}

// On failure the descriptor stays in `timeline`, for `TimelineStop` to close.
std::optional<std::string> listenAt(Timeline& timeline, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, as the terminating null byte needs the last place.
    if (path.size() >= sizeof address.sun_path) {
        return "step socket path " + path + " is longer than " + std::to_string(sizeof address.sun_path - 1) +
               " bytes";
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    timeline.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (timeline.listener < 0) return std::string("cannot make the step socket: ") + std::strerror(errno);
    int bound = bind(timeline.listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (bound < 0 && errno == EADDRINUSE && staleSocket(address)) {
        // An emulator that was killed (a service's watchdog kills the whole service) could not
        // remove its socket, and a service's runtime folder may outlive it.
        unlink(path.c_str());
        bound = bind(timeline.listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (bound < 0) {
        return "cannot make the step socket " + path + ": " + std::strerror(errno);
    }
    timeline.socketPath = path;  // Ours to remove from now on.
    if (listen(timeline.listener, 8) < 0) {
        return "cannot listen on the step socket " + path + ": " + std::strerror(errno);
    }
    timeline.listening = g_unix_fd_add(timeline.listener, G_IO_IN, onConnect, &timeline);
    return std::nullopt;
}

}  // namespace

// Also handles a timeline that was only partly set up: each id, descriptor and path is checked
// before it is released.
void TimelineStop::operator()(Timeline* timeline) const {
    if (timeline->timer) g_source_remove(timeline->timer);
    while (!timeline->clients.empty()) dropClient(*timeline, timeline->clients.begin()->first);
    if (timeline->listening) g_source_remove(timeline->listening);
    if (timeline->listener >= 0) close(timeline->listener);
    if (!timeline->socketPath.empty()) unlink(timeline->socketPath.c_str());
    delete timeline;
}

TimelineResult openTimeline(const Scenario& scenario, Testbed& testbed, const std::string& socketPath,
                            std::function<void(std::string_view)> warn) {
    TimelinePtr timeline(new Timeline);
    timeline->scenario = &scenario;
    timeline->testbed = &testbed;
    timeline->warn = std::move(warn);
    // An empty path means no step socket; timed changes work without it.
    if (!socketPath.empty()) {
        if (auto err = listenAt(*timeline, socketPath)) return {nullptr, err};
    }
    return {std::move(timeline), std::nullopt};
}

// Times count from this call, not from `openTimeline`. Even a change due at once waits for the
// main loop.
void startTimeline(Timeline& timeline) {
    timeline.start = Clock::now();
    scheduleNext(timeline);
}
