// upsinfo-export against emulated UPSes: its metrics as Prometheus's own checker judges them, its
// JSON beside upsinfo's report of the same device, every UPS of a rack, and failing devices.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "emulated_run.h"
#include "query/query.h"
#include "report/report.h"
#include "typical_answers.h"

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::json;

// The metric of each numeric field, by answer and field key.
const std::map<std::pair<std::string, std::string>, std::string> metricOf{
    {{"F", "voltage"}, "upsinfo_rating_voltage_volts"},
    {{"F", "current"}, "upsinfo_rating_current_amperes"},
    {{"F", "battery_voltage"}, "upsinfo_rating_battery_voltage_volts"},
    {{"F", "frequency"}, "upsinfo_rating_frequency_hertz"},
    {{"Q1", "input_voltage"}, "upsinfo_input_voltage_volts"},
    {{"Q1", "input_fault_voltage"}, "upsinfo_input_fault_voltage_volts"},
    {{"Q1", "output_voltage"}, "upsinfo_output_voltage_volts"},
    {{"Q1", "output_current"}, "upsinfo_output_current"},
    {{"Q1", "input_frequency"}, "upsinfo_input_frequency_hertz"},
    {{"Q1", "battery_voltage"}, "upsinfo_battery_voltage_volts"},
    {{"Q1", "temperature"}, "upsinfo_temperature_celsius"},
};

/// The samples of a Prometheus text, "name{labels}" to value, comments left out.
std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> found;
    for (const std::string& line : lines(text)) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::size_t space = line.rfind(' ');
        found[line.substr(0, space)] = line.substr(space + 1);
    }
    return found;
}

/// What Prometheus's own checker says of a metrics text: empty when it accepts it.
std::string promtoolComplaints(const std::string& metrics) {
    const CommandRun check = runCommand({"promtool", "check", "metrics"}, {}, metrics, true);
    if (check.status == 127) {
        return "promtool is not installed (scripts/install-deps.sh test installs it)";
    }
    return check.status == 0 ? "" : "exit " + std::to_string(check.status) + ": " + check.out;
}

/// The values of upsinfo's report, by answer name and field key, as the report prints them. A
/// value may hold a line feed, so each ends where the next label (or the block's end) begins.
std::map<std::pair<std::string, std::string>, std::string> reportValues(const std::string& report) {
    std::map<std::pair<std::string, std::string>, std::string> values;
    std::size_t at = 0;
    for (const Query& query : queries) {
        const std::string raw = fieldLine(query.rawLabel, "");
        at = report.find(raw, at);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no raw line " << raw;
            return values;
        }
        const auto fields = query.layout.fields;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const std::string start = "\n" + fieldLine(fields[i].label, "");
            const std::string next =
                i + 1 < fields.size() ? "\n" + fieldLine(fields[i + 1].label, "")
                : fields[i].kind == FieldKind::status ? "\n" + std::string(20, ' ') + "["
                                                      : "\n\nGet Descriptor Response";
            at = report.find(start, at);
            const std::size_t end = report.find(next, at + 1);
            if (at == std::string::npos || end == std::string::npos) {
                ADD_FAILURE() << "no line for " << fields[i].label;
                return values;
            }
            at += start.size();
            values[{std::string(query.layout.name), std::string(fields[i].key)}] =
                report.substr(at, end - at);
        }
    }
    return values;
}

/// The flags line of upsinfo's report, between its brackets.
std::string flagsOfReport(const std::string& report) {
    const std::vector<std::string> all = lines(report);
    const auto flags = std::find_if(all.begin(), all.end(), [](const std::string& l) {
        return l.starts_with(std::string(20, ' ') + "[");
    });
    return flags == all.end() ? "" : flags->substr(21, flags->size() - 22);
}

struct Case {
    const char* name;
    std::string scenario;
};

// Runs both programs on each scenario: upsinfo's report, the export's JSON and its metrics must
// tell the same values, field by field, and Prometheus's checker must accept the metrics.
TEST(Export, TellsWhatTheReportTellsInEveryFormat) {
    const std::string odd = device(
        "1", 2, "ffff:0000",
        // Quotes, a backslash, a line feed, a NUL and a non-ASCII letter in the identity; numbers
        // that are not decimal; a status field one character short.
        "  string 12 \"#\\\"Q\\\" \\\\ Co\\n\\0\\u00e9  MODEL 7    v2 \\\"x\\\"\"\n"
        "  string 13 \"#---  12.0 abc\"\n"
        "  string 3 \"(-1.5 .5 1e3 N/A 50. +27.3 0x1 1000000\"\n");
    struct ReportCase {
        const char* name;
        std::string scenario;
        std::set<std::string> malformed;  // answers that do not split into their fields
    };
    const std::vector<ReportCase> cases{
        {"on line", shippedScenario("on-line.ups"), {}},
        {"on battery, battery low", shippedScenario("on-battery-low.ups"), {}},
        {"odd values", odd, {"F"}},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        const EmulatedRun report = runUpsinfo(c.scenario);
        const EmulatedRun metrics = runExport(c.scenario);
        const EmulatedRun json = runExport(c.scenario, {"--format", "json"});
        ASSERT_EQ(report.status, 0) << report.err;
        ASSERT_EQ(metrics.status, 0) << metrics.err;
        ASSERT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(metrics.err + json.err, "");
        EXPECT_EQ(promtoolComplaints(metrics.out), "") << metrics.out;

        const Json list = Json::parse(json.out);
        ASSERT_EQ(list.size(), 1u) << json.out;
        const Json& ups = list[0];
        EXPECT_EQ(ups["port"], "1-1");
        EXPECT_EQ(ups["up"], true);
        EXPECT_FALSE(ups.contains("error"));
        const std::map<std::string, std::string> found = samples(metrics.out);
        EXPECT_EQ(found.at("upsinfo_devices"), "1");
        EXPECT_EQ(found.at(R"(upsinfo_up{port="1-1"})"), "1");

        const auto values = reportValues(report.out);
        std::string infoLabels = R"(port="1-1")";
        for (const Query& query : queries) {
            const std::string answer(query.layout.name);
            const Json& group = ups[std::string(query.layout.group)];
            // A malformed answer gives no value at all: a value might sit in the wrong field.
            const bool malformed = c.malformed.contains(answer);
            if (!query.layout.columns) {
                EXPECT_EQ(ups["malformed"][answer], malformed) << answer;
                EXPECT_EQ(found.at("upsinfo_answer_malformed{port=\"1-1\",answer=\"" + answer + "\"}"),
                          malformed ? "1" : "0");
            }
            for (const AnswerField& field : query.layout.fields) {
                const std::string key(field.key);
                SCOPED_TRACE(answer + " " + key);
                const std::string& value = values.at({answer, key});
                if (field.kind == FieldKind::text) {
                    EXPECT_EQ(group[key], value);
                    // Label values escape backslash, double quote and line feed, nothing else.
                    std::string escaped;
                    for (const char ch : value) {
                        escaped += ch == '\n' ? std::string("\\n")
                                   : ch == '"' || ch == '\\' ? std::string("\\") + ch
                                                             : std::string(1, ch);
                    }
                    infoLabels += "," + key + "=\"" + escaped + "\"";
                } else if (field.kind == FieldKind::number) {
                    const std::optional<double> number =
                        malformed ? std::nullopt : decimalValue(value);
                    const std::string sample = metricOf.at({answer, key}) + R"({port="1-1"})";
                    if (number) {
                        EXPECT_EQ(group[key], *number);
                        ASSERT_TRUE(found.contains(sample));
                        EXPECT_EQ(std::stod(found.at(sample)), *number);
                    } else {
                        EXPECT_TRUE(group[key].is_null());
                        EXPECT_FALSE(found.contains(sample)) << "made-up value for " << value;
                    }
                } else {
                    // The flags the export sets are the names on the report's flags line.
                    std::string names;
                    const bool eight = group[key].is_object();
                    for (const StatusFlag& flag : statusFlags) {
                        const std::string sample = "upsinfo_status_flag{port=\"1-1\",flag=\"" +
                                                   std::string(flag.key) + "\"}";
                        EXPECT_EQ(found.contains(sample), eight) << sample;
                        if (eight && group[key][std::string(flag.key)] == true) {
                            names += (names.empty() ? "" : " ") + std::string(flag.name);
                            EXPECT_EQ(found.at(sample), "1");
                        }
                    }
                    const bool zerosAndOnes =
                        value.size() == statusBits &&
                        value.find_first_not_of("01") == std::string::npos;
                    EXPECT_EQ(eight, zerosAndOnes && !malformed) << value;
                    if (eight) {
                        EXPECT_EQ(names, flagsOfReport(report.out));
                    }
                }
            }
        }
        EXPECT_EQ(found.at("upsinfo_info{" + infoLabels + "}"), "1");

        // The raw texts are the report's raw lines.
        for (const Query& query : queries) {
            const std::string raw = ups["raw"][std::string(query.layout.name)];
            EXPECT_NE(report.out.find(fieldLine(query.rawLabel, raw) + "\n"), std::string::npos)
                << raw;
        }
    }
}

TEST(Export, ShortAnswersLeaveFieldsOutButTheUpsIsUp) {
    const std::string scenario = device("1", 2, "ffff:0000",
                                        "  string 12 \"" + typical::answerI + "\"\n"
                                        "  string 13 \"#220.0 004\"\n"
                                        "  string 3 \"(228.4 228.4 228.4 015 50.0 27.3 29.0\"\n");
    const EmulatedRun metrics = runExport(scenario);
    EXPECT_EQ(metrics.status, 0) << metrics.err;
    EXPECT_EQ(metrics.err, "");
    EXPECT_EQ(promtoolComplaints(metrics.out), "") << metrics.out;
    const std::map<std::string, std::string> found = samples(metrics.out);
    EXPECT_EQ(found.at(R"(upsinfo_up{port="1-1"})"), "1");
    // A piece too few may as well be one missing in the middle: no value is taken from either.
    EXPECT_EQ(found.at(R"(upsinfo_answer_malformed{port="1-1",answer="F"})"), "1");
    EXPECT_EQ(found.at(R"(upsinfo_answer_malformed{port="1-1",answer="Q1"})"), "1");
    EXPECT_FALSE(found.contains(R"(upsinfo_rating_voltage_volts{port="1-1"})"));
    EXPECT_FALSE(found.contains(R"(upsinfo_rating_current_amperes{port="1-1"})"));
    EXPECT_FALSE(found.contains(R"(upsinfo_temperature_celsius{port="1-1"})"));
    EXPECT_EQ(metrics.out.find("upsinfo_status_flag"), std::string::npos);

    const EmulatedRun json = runExport(scenario, {"--format", "json"});
    const Json ups = Json::parse(json.out).at(0);
    EXPECT_EQ(ups["up"], true);
    EXPECT_TRUE(ups["rating"]["voltage"].is_null());
    EXPECT_TRUE(ups["rating"]["frequency"].is_null());
    EXPECT_TRUE(ups["status"]["flags"].is_null());
    EXPECT_EQ(ups["malformed"], Json::parse(R"({"F": true, "Q1": true})"));
    EXPECT_EQ(ups["raw"]["F"], "#220.0 004");
}

struct HostileCase {
    const char* name;
    std::string strings;  // the UPS's answers, as scenario lines
    std::string info;     // the labels of upsinfo_info after the port, "" for none
    std::map<std::string, std::string> some;  // samples that must be there
    std::vector<std::string> none;            // metric families that must have no sample
    std::string malformed;                    // the JSON "malformed" object
};

// What a UPS with odd firmware may answer: machines get valid text and no value from a field
// that could be the wrong one, every format agrees, and node_exporter's rules still hold.
TEST(Export, HostileAnswersGiveValidTextAndNoMadeUpValues) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string goodF = "string 13 \"" + typical::answerF + "\"";
    const std::string goodQ1 = "string 3 \"" + typical::answerQ1 + "\"";
    const std::vector<HostileCase> cases{
        {"a two-byte character across company and model",
         "  string 12 \"#ACME POWER   X\\u00e9UPS-1000VA V1.00\"\n  " + goodF + "\n  " + goodQ1 + "\n",
         "company=\"ACME POWER   X" + fffd + "\",model=\"" + fffd + "UPS-1000VA\",version=\"V1.00\"",
         {{R"(upsinfo_rating_voltage_volts{port="1-1"})", "220"}}, {}, R"({"F": false, "Q1": false})"},
        // U+1F50B takes bytes 14 to 17: one byte left in the company, three in the model.
        {"a four-byte character across company and model",
         "  string 12 \"#ACME POWER   X\\uD83D\\uDD0BUPS-1000 V1.00\"\n  " + goodF + "\n  " + goodQ1 + "\n",
         "company=\"ACME POWER   X" + fffd + "\",model=\"" + fffd + fffd + fffd +
             "UPS-1000\",version=\"V1.00\"",
         {}, {}, R"({"F": false, "Q1": false})"},
        {"an I answer too short for any field",
         "  string 12 \"#ACME\"\n  " + goodF + "\n  " + goodQ1 + "\n",
         R"(company="",model="",version="")", {}, {}, R"({"F": false, "Q1": false})"},
        {"status characters other than 0 and 1",
         typical::strings(3, "string 3 \"(228.4 228.4 228.4 015 50.0 27.3 29.0 0010000x\""), "",
         {{R"(upsinfo_temperature_celsius{port="1-1"})", "29"}}, {"upsinfo_status_flag"},
         R"({"F": false, "Q1": false})"},
        {"a status of hyphens",
         typical::strings(3, "string 3 \"(228.4 228.4 228.4 015 50.0 27.3 29.0 --------\""), "",
         {}, {"upsinfo_status_flag"}, R"({"F": false, "Q1": false})"},
        {"one space too many in Q1",
         typical::strings(3, "string 3 \"(228.4 228.4 228.4  015 50.0 27.3 29.0 00100000\""), "",
         {{R"(upsinfo_rating_battery_voltage_volts{port="1-1"})", "24"},
          {R"(upsinfo_answer_malformed{port="1-1",answer="Q1"})", "1"}},
         {"upsinfo_output_current", "upsinfo_battery_voltage_volts", "upsinfo_status_flag"},
         R"({"F": false, "Q1": true})"},
        {"one space too many in F", typical::strings(13, "string 13 \"#220.0 004  24.0 50.0\""), "",
         {{R"(upsinfo_battery_voltage_volts{port="1-1"})", "27.3"},
          {R"(upsinfo_answer_malformed{port="1-1",answer="F"})", "1"}},
         {"upsinfo_rating_battery_voltage_volts", "upsinfo_rating_frequency_hertz"},
         R"({"F": true, "Q1": false})"},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string scenario = device("1", 2, "ffff:0000", c.strings);
        const EmulatedRun metrics = runExport(scenario);
        const EmulatedRun json = runExport(scenario, {"--format", "json"});
        EXPECT_EQ(metrics.status, 0) << metrics.err;
        EXPECT_EQ(json.status, 0) << json.err;
        EXPECT_EQ(promtoolComplaints(metrics.out), "") << metrics.out;
        const std::map<std::string, std::string> found = samples(metrics.out);
        if (!c.info.empty()) {
            EXPECT_EQ(found.at(R"(upsinfo_info{port="1-1",)" + c.info + "}"), "1") << metrics.out;
        }
        for (const auto& [sample, value] : c.some) {
            EXPECT_EQ(found.at(sample), value) << sample;
        }
        for (const std::string& family : c.none) {
            EXPECT_EQ(metrics.out.find(family + "{"), std::string::npos) << family;
        }
        // JSON's strings are the same valid text (parse() rejects anything else).
        const Json ups = Json::parse(json.out).at(0);
        EXPECT_EQ(ups["malformed"], Json::parse(c.malformed));
        EXPECT_EQ(ups["status"]["flags"].is_null(),
                  !found.contains(R"(upsinfo_status_flag{port="1-1",flag="line_mode"})"));
        for (const AnswerField& field : answerI.fields) {
            const std::string key(field.key);
            const Json& text = ups["identity"][key];
            const std::string label = key + "=\"" + (text.is_null() ? "" : text.get<std::string>()) + "\"";
            EXPECT_TRUE(c.info.empty() || c.info.find(label) != std::string::npos) << label;
        }
    }
}

// A rack with two UPSes: one set of samples each, told apart by port. Port 1-1.2 sits behind a
// hub on port 1-1, which the kernel lists as a device of its own.
TEST(Export, ReadsEveryUpsAndNamesEachByItsPort) {
    const std::string hub = device("1", 2, "1d6b:0002", "  config plain");
    const std::string second = "#SECOND         UPS-3000VA  V2.00";
    const std::string scenario =
        hub + device("1.2", 3, "ffff:0000", typical::strings()) +
        device("2", 4, "ffff:0000", typical::strings(12, "string 12 \"" + second + "\""));
    const EmulatedRun metrics = runExport(scenario);
    EXPECT_EQ(metrics.status, 0) << metrics.err;
    EXPECT_EQ(promtoolComplaints(metrics.out), "") << metrics.out;
    const std::map<std::string, std::string> found = samples(metrics.out);
    EXPECT_EQ(found.at("upsinfo_devices"), "2");
    EXPECT_EQ(found.at(R"(upsinfo_up{port="1-1.2"})"), "1");
    EXPECT_EQ(found.at(R"(upsinfo_up{port="1-2"})"), "1");
    EXPECT_EQ(found.at(R"(upsinfo_info{port="1-1.2",company="ACME POWER",model="UPS-1000VA",version="V1.00"})"),
              "1");
    EXPECT_EQ(found.at(R"(upsinfo_info{port="1-2",company="SECOND",model="UPS-3000VA",version="V2.00"})"),
              "1");
    for (const std::string port : {"1-1.2", "1-2"}) {
        EXPECT_EQ(found.at("upsinfo_battery_voltage_volts{port=\"" + port + "\"}"), "27.3");
        EXPECT_EQ(found.at("upsinfo_status_flag{port=\"" + port + "\",flag=\"line_mode\"}"), "1");
    }
    // Each UPS was opened once and asked the three questions once, in order, and nothing else was
    // done to any device. The UPSes are read side by side, so the log is taken apart by device.
    std::map<std::string, std::vector<std::string>> byNode;
    for (const std::string& line : metrics.log) {
        byNode[line.substr(0, 7)].push_back(line.substr(std::min<std::size_t>(line.size(), 8)));
    }
    const std::vector<std::string> questions{"open", "control 80 06 030c 0409 102", "control 80 06 030d 0409 102",
                                             "control 80 06 0303 0409 102"};
    EXPECT_EQ(byNode, (std::map<std::string, std::vector<std::string>>{{"001/003", questions},
                                                                        {"001/004", questions}}));
}

struct DeviceFault {
    const char* name;
    std::string failing;  // the scenario lines of the failing UPS, after its IDs
    std::vector<std::string> args;
    std::string message;
};

// One UPS fails in each way it can; the other one's data is complete all the same.
TEST(Export, AFailingUpsIsDownBesideTheOthers) {
    const std::vector<DeviceFault> faults{
        {"stalls", typical::strings(3, "string 3 stall"), {},
         "Gagal GET_DESCRIPTOR: libusb: pipe error [code -9]"},
        {"never answers", typical::strings(13, "string 13 silent"), {"--timeout", "0.5"},
         "Gagal GET_DESCRIPTOR: libusb: timeout [code -7]"},
        {"answers no descriptor", typical::strings(3, "string 3 \"UPS No Ack\""), {},
         "Gagal parse string DESCRIPTOR: UPS No Ack"},
        {"cannot be opened", "  open refused\n" + typical::strings(), {},
         "Gagal membuka device: libusb: bad access [code -3]"},
    };
    for (const DeviceFault& fault : faults) {
        SCOPED_TRACE(fault.name);
        const std::string scenario = device("1", 2, "ffff:0000", fault.failing) +
                                     device("2", 3, "ffff:0000", typical::strings());
        for (const std::string format : {"prometheus", "json"}) {
            std::vector<std::string> args = fault.args;
            args.insert(args.end(), {"--format", format});
            const EmulatedRun run = runExport(scenario, args);
            EXPECT_EQ(run.status, 1);
            EXPECT_TRUE(isDatedLine(run.err, "UPS 1-1: " + fault.message)) << run.err;
            if (format == "json") {
                const Json list = Json::parse(run.out);
                ASSERT_EQ(list.size(), 2u);
                const Json& down = list[0]["port"] == "1-1" ? list[0] : list[1];
                const Json& good = list[0]["port"] == "1-1" ? list[1] : list[0];
                EXPECT_EQ(down["up"], false);
                EXPECT_EQ(down["error"], fault.message);
                EXPECT_EQ(good["up"], true);
                EXPECT_EQ(good["status"]["temperature"], 29.0);
                continue;
            }
            EXPECT_EQ(promtoolComplaints(run.out), "") << run.out;
            const std::map<std::string, std::string> found = samples(run.out);
            EXPECT_EQ(found.at("upsinfo_devices"), "2");
            EXPECT_EQ(found.at(R"(upsinfo_up{port="1-1"})"), "0");
            EXPECT_EQ(found.at(R"(upsinfo_up{port="1-2"})"), "1");
            EXPECT_EQ(found.at(R"(upsinfo_temperature_celsius{port="1-2"})"), "29");
            EXPECT_EQ(found.at(R"(upsinfo_status_flag{port="1-2",flag="battery_test_running"})"), "0");
        }
    }
}

TEST(Export, NoUpsAttached) {
    const std::vector<Case> cases{
        {"nothing attached", ""},
        {"another device only", device("1", 2, "046d:c077", "  config plain")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EmulatedRun metrics = runExport(c.scenario);
        EXPECT_EQ(metrics.status, 1);
        EXPECT_TRUE(isDatedLine(metrics.err, "Device tidak ditemukan")) << metrics.err;
        EXPECT_EQ(samples(metrics.out), (std::map<std::string, std::string>{
                                            {"upsinfo_devices", "0"}, {"upsinfo_scan_error", "0"}}));
        EXPECT_EQ(promtoolComplaints(metrics.out), "") << metrics.out;

        const EmulatedRun json = runExport(c.scenario, {"--format=json"});
        EXPECT_EQ(json.status, 1);
        EXPECT_EQ(Json::parse(json.out), Json::array());
    }
    // As with upsinfo, a device that cannot be read stands in for "not found".
    const EmulatedRun unreadable = runExport(device("1", 2, "046d:c077", "  config unreadable"));
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_TRUE(isDatedLine(unreadable.err, "Gagal membuka device: libusb: i/o error [code -1]"))
        << unreadable.err;
}

TEST(Export, OutputFileIsReplacedWhole) {
    ScratchDir dir;
    const fs::path file = dir.path / "upsinfo.prom";
    std::ofstream(file) << "old\n";
    const std::string scenario = shippedScenario("on-line.ups");
    const EmulatedRun toStdout = runExport(scenario);
    const EmulatedRun run = runExport(scenario, {"--output", file});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(readFile(file), toStdout.out);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(dir.path)) {
        left.push_back(entry.path().filename());
    }
    EXPECT_EQ(left, std::vector<fs::path>{"upsinfo.prom"});

    const fs::path missing = dir.path / "missing" / "upsinfo.prom";
    const EmulatedRun failed = runExport(scenario, {"--output", missing});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_TRUE(isDatedLine(failed.err, "Gagal menulis " + missing.string() +
                                            ": No such file or directory"))
        << failed.err;
}

// The caller's mistakes: "-" for standard output, a line feed in the file name, an option where
// the file name belongs.
TEST(Export, OutputOptionMistakesAreCaught) {
    ScratchDir dir;
    const std::string scenario = shippedScenario("on-line.ups");
    const std::string metrics = runExport(scenario).out;
    ASSERT_NE(metrics.find("upsinfo_up{port=\"1-1\"} 1"), std::string::npos) << metrics;

    const EmulatedRun dash = runExport(scenario, {"--output", "-"});
    EXPECT_EQ(dash.status, 0) << dash.err;
    EXPECT_EQ(dash.out, metrics);
    EXPECT_FALSE(fs::exists("-"));

    const std::string broken = (dir.path / "no\nsuch" / "upsinfo.prom").string();
    const EmulatedRun lineFeed = runExport(scenario, {"--output", broken});
    EXPECT_EQ(lineFeed.status, 1);
    EXPECT_TRUE(isDatedLine(lineFeed.err, "Gagal menulis " + dir.path.string() +
                                              "/no\\nsuch/upsinfo.prom: No such file or directory"))
        << lineFeed.err;

    const EmulatedRun forgotten = runExport(scenario, {"--output", "--timeout", "2"});
    EXPECT_EQ(forgotten.status, 2);
    EXPECT_TRUE(forgotten.err.starts_with("upsinfo-export: --output needs a value")) << forgotten.err;
    EXPECT_FALSE(fs::exists("--timeout"));
}

// A run killed with SIGKILL while it writes (strace delivers the signal as the call begins)
// leaves the old file and nothing else: the new content has no name until it is complete, so a
// reader of the file finds the old one or the new one whole, never a part.
TEST(Export, AKilledRunLeavesNothingBehind) {
    for (const std::string call : {"fsync", "linkat"}) {
        SCOPED_TRACE(call);
        ScratchDir dir;
        const fs::path file = dir.path / "upsinfo.prom";
        std::ofstream(file) << "old\n";
        const fs::path scenario = dir.path / "on-line.ups";
        std::ofstream(scenario) << shippedScenario("on-line.ups");
        const CommandRun run = runCommand(
            {EMULATOR_BIN, scenario, "--", "strace", "-qq", "-f", "-o", "/dev/null", "-e",
             "trace=" + call, "-e", "inject=" + call + ":signal=KILL", "-e", "signal=none", EXPORT_BIN, "--output", file},
            {"TMPDIR=/tmp"}, "", false, std::chrono::seconds(30));
        if (run.status == 127 || run.err.find("strace:") != std::string::npos) {
            FAIL() << "strace could not run (scripts/install-deps.sh test installs it): " << run.err;
        }
        EXPECT_NE(run.status, 0) << "the run was not killed";
        fs::remove(scenario);
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(dir.path)) {
            left.push_back(entry.path().filename());
        }
        EXPECT_EQ(left, std::vector<fs::path>{"upsinfo.prom"});
        EXPECT_EQ(readFile(file), "old\n");
    }
}

}  // namespace
