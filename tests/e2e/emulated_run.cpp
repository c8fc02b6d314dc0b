#include "emulated_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr auto runLimit = std::chrono::seconds(30);

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A scratch folder with short paths (the emulator's sockets live below TMPDIR), removed at the end.
struct ScratchDir {
    fs::path path;
    ScratchDir() {
        char pattern[] = "/tmp/e2e.XXXXXX";
        path = mkdtemp(pattern);
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

EmulatedRun runScenarioFile(const fs::path& scenario, const fs::path& dir, bool merge,
                            const std::vector<std::string>& args) {
    const fs::path outPath = dir / "out";
    const fs::path errPath = dir / "err";
    const fs::path logPath = dir / "log";

    std::vector<std::string> argv{EMULATOR_BIN, "--log", logPath, scenario, "--", UPSINFO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& arg : argv) {
        cargv.push_back(arg.data());
    }
    cargv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = merge ? out : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        setenv("TMPDIR", "/tmp", 1);
        execv(cargv[0], cargv.data());
        _exit(127);
    }

    EmulatedRun run;
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + runLimit;
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            // The emulator passes SIGTERM on and cleans up its test bed; SIGKILL if it can't.
            kill(pid, SIGTERM);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            if (waitpid(pid, &wstatus, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, &wstatus, 0);
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    (merge ? run.merged : run.out) = readFile(outPath);
    run.err = merge ? "" : readFile(errPath);
    run.log = lines(readFile(logPath));
    return run;
}

}  // namespace

EmulatedRun runUpsinfo(std::string_view scenario, bool merge,
                       const std::vector<std::string>& args) {
    ScratchDir dir;
    const fs::path scenarioPath = dir.path / "scenario.ups";
    std::ofstream(scenarioPath) << scenario;
    return runScenarioFile(scenarioPath, dir.path, merge, args);
}

EmulatedRun runShippedScenario(std::string_view name) {
    ScratchDir dir;
    return runScenarioFile(fs::path(SCENARIOS_DIR) / name, dir.path, false, {});
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> result;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        result.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return result;
}

bool isDatedLine(std::string_view text, std::string_view message) {
    static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    constexpr std::size_t stampSize = 20;
    return text.size() == stampSize + message.size() + 1 &&
           std::regex_match(std::string(text.substr(0, stampSize)), stamp) &&
           text.substr(stampSize, message.size()) == message && text.back() == '\n';
}

std::string device(std::string_view port, int address, std::string_view id,
                   std::string_view body) {
    std::string text = "device /devices/pci0000:00/0000:00:14.0/usb1/1-";
    text.append(port);
    text.append("\n  bus 1\n  address ");
    text.append(std::to_string(address));
    text.append("\n  id ");
    text.append(id);
    text.append("\n");
    text.append(body);
    text.append("\n");
    return text;
}
