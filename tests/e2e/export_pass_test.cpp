// upsinfo-export's pass over the attached devices: every UPS read side by side within one
// deadline, devices that cannot be read counted as down, and a scan that could not be made at all
// told apart from a bus without a UPS.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "emulated_run.h"
#include "typical_answers.h"

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

/// The samples of a Prometheus text, "name{labels}" to value, comments left out.
std::map<std::string, std::string> samplesOf(const std::string& text) {
    std::map<std::string, std::string> found;
    for (const std::string& line : lines(text)) {
        if (!line.empty() && line.front() != '#') {
            const std::size_t space = line.rfind(' ');
            found[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    return found;
}

// Four UPSes that each answer I and F and then never answer Q1. Read one after another, the
// second would get only what the deadline leaves after the first one's 4 s wait and the last two
// nothing at all; read side by side, every one of them gives its I and F answers and times out
// on Q1 alone.
TEST(ExportPass, ReadsEveryUpsSideBySideWithinTheDeadline) {
    std::string scenario;
    for (int port = 1; port <= 4; ++port) {
        scenario += device(std::to_string(port), port + 1, "ffff:0000",
                           typical::strings(3, "string 3 silent"));
    }
    const EmulatedRun run = runExport(scenario, {"--timeout", "4", "--deadline", "6"});
    EXPECT_EQ(run.status, 1);
    const std::map<std::string, std::string> found = samplesOf(run.out);
    for (int port = 1; port <= 4; ++port) {
        SCOPED_TRACE(port);
        const std::string p = "1-" + std::to_string(port);
        EXPECT_EQ(found.at("upsinfo_up{port=\"" + p + "\"}"), "0");
        EXPECT_EQ(found.at("upsinfo_rating_voltage_volts{port=\"" + p + "\"}"), "220");
        EXPECT_NE(run.err.find("UPS " + p + ": Gagal GET_DESCRIPTOR: libusb: timeout [code -7]\n"),
                  std::string::npos)
            << run.err;
    }
}

// A deadline shorter than one request's time limit cuts the request short: the run ends with
// what was read by then instead of waiting a minute for the silent UPS.
TEST(ExportPass, TheDeadlineCutsALongRequestShort) {
    const std::string scenario = device("1", 2, "ffff:0000", typical::strings(13, "string 13 silent")) +
                                 device("2", 3, "ffff:0000", typical::strings());
    const EmulatedRun run = runExport(scenario, {"--timeout", "60", "--deadline", "1"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(isDatedLine(run.err, "UPS 1-1: Gagal GET_DESCRIPTOR: libusb: timeout [code -7]"))
        << run.err;
    const std::map<std::string, std::string> found = samplesOf(run.out);
    EXPECT_EQ(found.at(R"(upsinfo_up{port="1-1"})"), "0");
    EXPECT_EQ(found.at(R"(upsinfo_info{port="1-1",company="ACME POWER",model="UPS-1000VA",version="V1.00"})"),
              "1");
    EXPECT_EQ(found.at(R"(upsinfo_up{port="1-2"})"), "1");
    EXPECT_EQ(found.at(R"(upsinfo_temperature_celsius{port="1-2"})"), "29");
}

// A device with the UPS's IDs whose configuration cannot be read is a UPS that is down, with its
// port and its error, beside one that was read; upsinfo itself still passes it over.
TEST(ExportPass, AnUnreadableUpsCountsAsDown) {
    const std::string scenario = device("1", 2, "ffff:0000", typical::strings()) +
                                 device("2", 3, "ffff:0000", "  config unreadable\n");
    const std::string message = "Gagal membuka device: libusb: i/o error [code -1]";
    const EmulatedRun metrics = runExport(scenario);
    EXPECT_EQ(metrics.status, 1);
    EXPECT_TRUE(isDatedLine(metrics.err, "UPS 1-2: " + message)) << metrics.err;
    const std::map<std::string, std::string> found = samplesOf(metrics.out);
    EXPECT_EQ(found.at("upsinfo_devices"), "2");
    EXPECT_EQ(found.at(R"(upsinfo_up{port="1-1"})"), "1");
    EXPECT_EQ(found.at(R"(upsinfo_up{port="1-2"})"), "0");

    const EmulatedRun json = runExport(scenario, {"--format", "json"});
    EXPECT_EQ(json.status, 1);
    const Json list = Json::parse(json.out);
    ASSERT_EQ(list.size(), 2u) << json.out;
    EXPECT_EQ(list[1]["port"], "1-2");
    EXPECT_EQ(list[1]["up"], false);
    EXPECT_EQ(list[1]["error"], message);

    const EmulatedRun report = runUpsinfo(scenario);
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.out, typical::report);
}

// libusb cannot start when it may not open a socket (a sandbox that forbids netlink): that is a
// scan error, never "no UPS attached".
TEST(ExportPass, AScanThatFailedIsNotAnEmptyBus) {
    ScratchDir dir;
    const fs::path scenario = dir.path / "scenario.ups";
    std::ofstream(scenario) << device("1", 2, "ffff:0000", typical::strings());
    for (const std::string format : {"prometheus", "json"}) {
        SCOPED_TRACE(format);
        const CommandRun run = runCommand(
            {EMULATOR_BIN, scenario, "--", "strace", "-f", "-qq", "-o", "/dev/null", "-e",
             "inject=socket:error=EACCES", EXPORT_BIN, "--format", format},
            {"TMPDIR=/tmp"}, "", false, std::chrono::seconds(30));
        ASSERT_NE(run.status, 127) << "strace is missing (scripts/install-deps.sh test)";
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(isDatedLine(run.err, "Gagal membuka USB context: libusb: unknown error [code -99]"))
            << run.err;
        if (format == "json") {
            EXPECT_EQ(run.out, "null\n");
        } else {
            EXPECT_EQ(samplesOf(run.out), (std::map<std::string, std::string>{{"upsinfo_scan_error", "1"}}));
        }
    }
}

}  // namespace
