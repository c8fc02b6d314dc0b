/*
 * Turns scenario text into a finished run: the text is written to a file, one helper starts the
 * chosen program on it under the emulator, and the streams, exit status and log come back as plain
 * values. Shipped scenarios are used in place, without a copy. Each run has its own scratch
 * directory for its log.
 */
#include "emulated_run.h"

#include <fstream>
#include <regex>

namespace fs = std::filesystem;

namespace {

EmulatedRun runScenarioFile(const fs::path& scenario, const fs::path& dir, bool merge,
                            const std::vector<std::string>& args,
                            const std::string& program = UPSINFO_BIN) {
    const fs::path logPath = dir / "log";
    std::vector<std::string> argv{EMULATOR_BIN, "--log", logPath, scenario, "--", program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The emulator's socket paths must stay short, whatever TMPDIR the tests run with.
    CommandRun child = runCommand(argv, {"TMPDIR=/tmp"}, "", merge, std::chrono::seconds(30));

    EmulatedRun run;
    // One of the two stays empty: a merged run leaves `out` blank, a separate one leaves `merged`
    // blank.
    run.status = child.status;
    (merge ? run.merged : run.out) = std::move(child.out);
    run.err = std::move(child.err);
    run.log = lines(readFile(logPath));
    return run;
}

}  // namespace

EmulatedRun runUpsinfo(std::string_view scenario, bool merge,
                       const std::vector<std::string>& args) {
    ScratchDir dir;
    const fs::path scenarioPath = dir.path / "scenario.ups";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the emulator reads it.
    std::ofstream(scenarioPath) << scenario;
    return runScenarioFile(scenarioPath, dir.path, merge, args);
}

EmulatedRun runShippedScenario(std::string_view name) {
    ScratchDir dir;
    return runScenarioFile(fs::path(SCENARIOS_DIR) / name, dir.path, false, {});
}

EmulatedRun runExport(std::string_view scenario, const std::vector<std::string>& args) {
    ScratchDir dir;
    const fs::path scenarioPath = dir.path / "scenario.ups";
    std::ofstream(scenarioPath) << scenario;
    return runScenarioFile(scenarioPath, dir.path, false, args, EXPORT_BIN);
}

std::string shippedScenario(std::string_view name) {
    return readFile(fs::path(SCENARIOS_DIR) / name);
}

bool isDatedLine(std::string_view text, std::string_view message) {
    static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    constexpr std::size_t stampSize = 20;
    // The size check must come first: it keeps substr() from throwing on a short text and back()
    // from reading an empty one. A 5-character message needs 20 + 5 + 1 = 26 characters.
    return text.size() == stampSize + message.size() + 1 &&
           std::regex_match(std::string(text.substr(0, stampSize)), stamp) &&
           text.substr(stampSize, message.size()) == message && text.back() == '\n';
}

// Port "1.2" gives a path ending in usb1/1-1.2. The bus is always 1, and a body ending in a line
// feed leaves a blank line after it.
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
