/*
 * Runs a command as a child process, collects what it writes within a time limit and clears away
 * what it started. The child leads a session of its own, and its pid, which is also the session's
 * id, is what the timeout handling and the final sweep through /proc go by. File reading, line
 * splitting and a self-removing folder complete the helpers.
 */
#include "command_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

CommandRun runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& input, bool merge, std::chrono::seconds limit) {
    CommandRun result;
    int in[2];
    int out[2];
    int err[2];
    // Close-on-exec keeps the spare pipe ends out of the command. Otherwise it would hold the
    // write end of its own standard input and never see end of file there. On failure the status
    // stays -1.
    if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) {
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Makes the child leader of a new session and process group, both numbered by its pid, so
        // that kill(-pid) and endSession(pid) reach its descendants but not the test.
        setsid();
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        // When merged, nothing keeps the write end of the err pipe after exec, so the parent reads
        // end of file there and result.err stays empty.
        dup2(merge ? out[1] : err[1], STDERR_FILENO);
        // putenv keeps the pointer, which stays valid in the child's copy of env until exec. This
        // comes before execvp, so a PATH given in env also decides where the command is found.
        for (const std::string& entry : env) {
            putenv(const_cast<char*>(entry.c_str()));
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached when exec fails; 127 is the shell's status for a command not found. _exit skips
        // the exit handlers and buffered output copied from the test.
        _exit(127);
    }
    // While the parent held these write ends, its reads would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    [[maybe_unused]] const ssize_t written = write(in[1], input.data(), input.size());
    close(in[1]);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[] = {&result.out, &result.err};
    // Goes on until both pipes reach end of file. A finished pipe gets fd -1, an entry that poll
    // passes over.
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        // Worked out anew each round, so the limit covers the whole run and not a single wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (pollfd& fd : fds) {
        if (fd.fd >= 0) {
            close(fd.fd);
        }
    }

    int status = 0;
    if (result.timedOut) {
        kill(-pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // Zero means the child is still running. If it has ended, this call has already reaped it
        // and filled in status.
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    } else {
        waitpid(pid, &status, 0);
    }
    // Processes left behind keep the session id after their leader has been reaped, so they can
    // still be found.
    endSession(pid);
    result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return result;
}

int endSession(pid_t session, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Stays -1 until the first scan sets it. Later scans see mostly the same processes on their
    // way out, so they do not add to the count.
    int killed = -1;
    for (;;) {
        int found = 0;
        std::error_code err;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", err)) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const pid_t pid = std::stoi(name);
            // After the command's name, which may hold anything: state, parent, group, session.
            const std::string stat = readFile(entry.path() / "stat");
            // The name stands in parentheses and may hold some itself, so the last one counts: "42
            // (a) b) S 1 40 40" gives state S, parent 1, group 40, session 40. A process that
            // ended meanwhile reads as empty and is skipped.
            const std::size_t close = stat.rfind(')');
            if (pid == getpid() || close == std::string::npos) {
                continue;
            }
            std::istringstream fields(stat.substr(close + 1));
            char state = 0;
            pid_t parent = 0;
            pid_t group = 0;
            pid_t itsSession = 0;
            // A zombie is already gone; only its parent's wait is missing.
            if (fields >> state >> parent >> group >> itsSession && itsSession == session && state != 'Z' &&
                state != 'X') {
                kill(pid, SIGKILL);
                ++found;
            }
        }
        // Killed once, a process may still show for a moment while it ends.
        if (killed < 0) {
            killed = found;
        }
        // A scan that finds nothing is what ends the loop, so children forked during an earlier
        // scan are caught as well.
        if (found == 0) {
            return killed;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Reads to end of file without asking for the size, which matters for /proc files, as they report
// a size of zero.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "a\n\nb\n" gives "a", "" and "b": an empty line inside is kept, a final line feed adds no line,
// and empty text gives an empty vector.
std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        result.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return result;
}

ScratchDir::ScratchDir() {
    char pattern[] = "/tmp/test.XXXXXX";
    // If no folder can be made, path stays empty, and the destructor then removes nothing.
    if (mkdtemp(pattern) != nullptr) {
        path = pattern;
    }
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    if (!path.empty()) {
        std::filesystem::remove_all(path, ignored);
    }
}
