#include "guard_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "command_run.h"
#include "step_client.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The guard sends every event to the journal, with the message IDs that an administrator watches
// for: the made-up mains failures of a test must not reach this machine's journal. Run as root,
// as the guard's tests are, the test process takes a mount namespace of its own in which an empty
// folder stands where journald listens; the guard then writes its lines to standard error alone,
// which is where the tests read them.
class WithoutTheJournal : public testing::Environment {
public:
    void SetUp() override {
        const char* const journal = "/run/systemd/journal";
        if (geteuid() != 0 || access(journal, F_OK) != 0) {
            return;
        }
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("upsinfo-test", journal, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=0755") != 0) {
            FAIL() << "cannot hide " << journal << " from the programs under test: " << std::strerror(errno);
        }
    }
};

[[maybe_unused]] testing::Environment* const withoutTheJournal =
    testing::AddGlobalTestEnvironment(new WithoutTheJournal);

// The guard's lines are "YYYY/MM/DD HH:MM:SS message"; the emulator's own are not dated.
constexpr std::size_t stampSize = 20;

bool dated(std::string_view line) {
    return line.size() >= stampSize && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
           line[13] == ':' && line[16] == ':' && line[19] == ' ';
}

}  // namespace

GuardRun::GuardRun(fs::path where, std::string_view scenario, const std::vector<std::string>& args,
                   const std::vector<std::string>& env)
    : dir(std::move(where)), run(dir / "run") {
    std::ofstream(dir / "scenario.ups") << scenario;
    fs::create_directories(run);
    std::vector<std::string> argv{EMULATOR_BIN, "--control", dir / "steps", "--log", dir / "log",
                                  dir / "scenario.ups", "--", GUARD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (std::string& arg : argv) {
        argp.push_back(arg.data());
    }
    argp.push_back(nullptr);
    // The emulator's socket paths must stay short, whatever TMPDIR the tests run with.
    // A test's guard leaves its wake marker in its own folder, never in the machine's
    // /run/upsinfo-guard, and hears of no watchdog or notification socket unless the test gives one.
    // Nor does it take its name on the machine's system bus: it finds no bus unless the test
    // gives one of its own.
    std::vector<std::string> own{"TMPDIR=/tmp", "RUNTIME_DIRECTORY=" + run.string()};
    own.insert(own.end(), env.begin(), env.end());
    if (std::none_of(env.begin(), env.end(),
                     [](const std::string& e) { return e.starts_with("DBUS_SYSTEM_BUS_ADDRESS="); })) {
        own.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string());
    }
    std::vector<char*> envp;
    for (std::string& entry : own) {
        envp.push_back(entry.data());
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view name = std::string_view(*entry).substr(0, std::string_view(*entry).find('='));
        if (name != "TMPDIR" && name != "RUNTIME_DIRECTORY" && name != "NOTIFY_SOCKET" &&
            name != "DBUS_SYSTEM_BUS_ADDRESS" &&
            name != "WATCHDOG_USEC" && name != "WATCHDOG_PID" &&
            std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(std::string(name) + "="); })) {
            envp.push_back(*entry);
        }
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, (dir / "out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, (dir / "err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A session of its own holds the emulator, the guard and the guard's hooks, each hook in a
    // process group of its own: the end of the session ends them all, whatever went wrong.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    if (posix_spawn(&pid, argp[0], &files, &attributes, argp.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&files);
}

GuardRun::~GuardRun() { stop(); }

std::vector<std::string> GuardRun::messages() const {
    std::vector<std::string> found;
    for (std::string& line : lines(readFile(dir / "err"))) {
        found.push_back(dated(line) ? line.substr(stampSize) : line);
    }
    return found;
}

std::vector<std::string> GuardRun::log() const { return lines(readFile(dir / "log")); }

std::string GuardRun::step() const { return takeStep(dir / "steps"); }

std::size_t GuardRun::pollsSinceStep(std::string_view node) const {
    const std::string request = std::string(node) + " control 80 06 0303 ";
    std::size_t polls = 0;
    for (const std::string& line : log()) {
        if (line.starts_with("step ")) {
            polls = 0;
        } else if (line.starts_with(request)) {
            ++polls;
        }
    }
    return polls;
}

bool GuardRun::awaitPolls(std::string_view node, std::size_t count,
                          std::chrono::milliseconds limit) const {
    return awaitCondition([&] { return pollsSinceStep(node) >= count; }, limit);
}

bool GuardRun::awaitMessage(std::string_view start, std::chrono::milliseconds limit) const {
    return awaitCondition([&] { return !startingWith(messages(), start).empty(); }, limit);
}

bool GuardRun::running() {
    if (pid < 0 || status >= 0) {
        return false;
    }
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) == pid) {
        status = WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw);
        return false;
    }
    return true;
}

pid_t GuardRun::guardPid() const {
    if (pid < 0) {
        return -1;
    }
    // The emulator may have other children than the guard, such as a sanitizer's symbolizer.
    std::istringstream children(readFile("/proc/" + std::to_string(pid) + "/task/" +
                                         std::to_string(pid) + "/children"));
    for (pid_t child = 0; children >> child;) {
        if (readFile("/proc/" + std::to_string(child) + "/comm") == "upsinfo-guard\n") {
            return child;
        }
    }
    return -1;
}

std::optional<std::string> GuardRun::wakeMarker() const {
    if (!fs::exists(run / "wake-after")) {
        return std::nullopt;
    }
    return readFile(run / "wake-after");
}

int GuardRun::stop() {
    if (running()) {
        kill(pid, SIGTERM);
        if (!awaitCondition([this] { return !running(); }, std::chrono::seconds(10))) {
            kill(pid, SIGKILL);
            int raw = 0;
            waitpid(pid, &raw, 0);
            status = 128 + SIGKILL;
        }
    }
    if (pid > 0) {
        endSession(pid);
    }
    return status;
}

bool awaitCondition(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> startingWith(const std::vector<std::string>& messages, std::string_view start) {
    std::vector<std::string> found;
    for (const std::string& message : messages) {
        if (message.starts_with(start)) {
            found.push_back(message);
        }
    }
    return found;
}

NotifySocket::NotifySocket(fs::path where) : path(std::move(where)) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    if (fd < 0 || name.size() >= sizeof address.sun_path) {
        return;
    }
    std::copy(name.begin(), name.end(), address.sun_path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        fd = -1;
    }
}

NotifySocket::~NotifySocket() {
    if (fd >= 0) {
        close(fd);
    }
    std::error_code ignored;
    fs::remove(path, ignored);
}

bool NotifySocket::receiveUntil(const std::function<bool(const std::vector<Message>&)>& done,
                                std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (!done(received)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (fd < 0 || left.count() <= 0) {
            return false;
        }
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            received.push_back({Clock::now(), std::string(buffer, static_cast<std::size_t>(n))});
        }
    }
    return true;
}

std::optional<std::string> notifyField(const std::string& message, std::string_view name) {
    std::size_t at = 0;
    while (at < message.size()) {
        const std::size_t end = std::min(message.find('\n', at), message.size());
        const std::string_view line(message.data() + at, end - at);
        if (line.starts_with(std::string(name) + "=")) {
            return std::string(line.substr(name.size() + 1));
        }
        at = end + 1;
    }
    return std::nullopt;
}
