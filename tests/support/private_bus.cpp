/*
 * Starts a private dbus-daemon from a configuration written on the spot, and runs other commands
 * in the background beside a test. Both classes pair a child process with a scratch folder and
 * share endProcess for stopping it. A pid_ of -1 means there is no child left to signal or reap,
 * which lets stop run more than once. PrivateBus returns from its constructor with either address
 * or error set.
 */
#include "private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The default policy of Debian 12's /usr/share/dbus-1/system.conf, which the policy files of
// system services punch holes in.
constexpr const char* systemPolicy = R"(
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Properties"/>
  </policy>
  <policy user="root">
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Monitoring"/>
  </policy>
)";

constexpr const char* openPolicy = R"(
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
)";

// Ends `pid`: SIGTERM, then SIGKILL if it is still there after a second. Returns its status.
int endProcess(pid_t pid) {
    int status = 0;
    kill(pid, SIGTERM);
    // 100 looks 10 ms apart make up the second, and a process that ends sooner is reaped at the
    // next look. `pid` must be a child not yet waited for, or its number could belong to another
    // process.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return status;
        }
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

// Takes the raw value from waitpid: an exit with 3 gives 3, an end by SIGTERM (15) gives 143.
int exitStatus(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace

PrivateBus::PrivateBus(BusPolicy policy, const std::vector<std::filesystem::path>& includes) {
    // Other users' clients must reach the socket.
    chmod(dir_.path.c_str(), 0755);
    const std::filesystem::path config = dir_.path / "bus.conf";
    const std::filesystem::path socket = dir_.path / "bus";
    {
        // The stream lives in a block of its own, so the file is flushed and closed before the
        // daemon is started to read it.
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            << "<busconfig>\n  <type>system</type>\n  <auth>EXTERNAL</auth>\n"
            << "  <listen>unix:path=" << socket.string() << "</listen>\n"
            << (policy == BusPolicy::open ? openPolicy : systemPolicy);
        // The included files come after the base policy because the last matching rule decides on
        // D-Bus: their allow rules can then override its denials.
        for (const std::filesystem::path& file : includes) {
            out << "  <include>" << file.string() << "</include>\n";
        }
        out << "</busconfig>\n";
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0) {
        error = "no pipe";
        return;
    }
    const std::string configArg = "--config-file=" + config.string();
    const std::filesystem::path log = dir_.path / "daemon.log";
    // Collects the daemon's complaints, which go into `error` if it does not start.
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(logFd, STDERR_FILENO);
        // --nofork keeps the daemon in the process that pid_ names, so stop() reaches it.
        // --print-address=1 sends the address to descriptor 1, the pipe set up above.
        execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile",
               "--print-address=1", nullptr);
        _exit(127);
    }
    // With the parent's copy closed, a daemon that dies at startup gives end of file at once
    // instead of using up the ten seconds.
    close(out[1]);
    close(logFd);
    // The daemon prints its address once it accepts connections. The pipe stays open while it
    // runs: a write to a pipe without a reader would kill it.
    out_ = out[0];
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The address may arrive in pieces, so this waits for a finished line. On empty text the first
    // test already holds, and back() is not called.
    while (said.find("unix:") == std::string::npos || said.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[512];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        said.append(buffer, static_cast<std::size_t>(n));
    }
    if (said.find("unix:") == std::string::npos) {
        error = "dbus-daemon did not start: " + said + readFile(log);
        stop();
        return;
    }
    // The printed line serves as the signal that the daemon is ready; the address itself comes
    // from the socket path written in the configuration.
    address = "unix:path=" + socket.string();
}

PrivateBus::~PrivateBus() {
    stop();
}

// The daemon goes first and its pipe second, so it never writes to a pipe without a reader. Both
// fields are reset, which makes the destructor's call harmless after an explicit one.
void PrivateBus::stop() {
    if (pid_ > 0) {
        endProcess(pid_);
        pid_ = -1;
    }
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
}

BackgroundCommand::BackgroundCommand(const std::vector<std::string>& argv) {
    const std::filesystem::path file = dir_.path / "output";
    // Standard output and error share this one open file and its offset, so their texts follow
    // each other instead of overwriting.
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fd);
}

// The process is ended here, before the member dir_ removes the folder holding its output.
BackgroundCommand::~BackgroundCommand() {
    stop();
}

// Never blocks. The call that finds the process ended also reaps it, so pid_ is cleared to keep
// later calls from waiting on or signalling that number again; they return true and leave `status`
// as it was.
bool BackgroundCommand::finished() {
    if (pid_ <= 0) {
        return true;
    }
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) != pid_) {
        return false;
    }
    status = exitStatus(raw);
    pid_ = -1;
    return true;
}

// Can be called while the command runs, giving what has reached the file by then, and also after
// it has ended, as long as this object lives.
std::string BackgroundCommand::output() const {
    return readFile(dir_.path / "output");
}

void BackgroundCommand::stop() {
    if (pid_ > 0) {
        // A command that ended unnoticed keeps its own status: the signal does nothing to it, and
        // endProcess reaps the real result.
        status = exitStatus(endProcess(pid_));
        pid_ = -1;
    }
}
