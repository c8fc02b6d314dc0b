#include "guard_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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

GuardRun::GuardRun(fs::path where, std::string_view scenario, const std::vector<std::string>& args)
    : dir(std::move(where)) {
    std::ofstream(dir / "scenario.ups") << scenario;
    std::vector<std::string> argv{EMULATOR_BIN, "--control", dir / "steps", "--log", dir / "log",
                                  dir / "scenario.ups", "--", GUARD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (std::string& arg : argv) {
        argp.push_back(arg.data());
    }
    argp.push_back(nullptr);
    // The emulator's socket paths must stay short, whatever TMPDIR the tests run with.
    std::string tmpdir = "TMPDIR=/tmp";
    std::vector<char*> envp{tmpdir.data()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string_view(*entry).substr(0, 7) != "TMPDIR=") {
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
