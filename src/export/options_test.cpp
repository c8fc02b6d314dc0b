/*
 * Checks parseOptions with a table of command lines, good ones first and then bad ones with their
 * exact messages. Good rows compare format, output and USB timeout. The deadline has no column and
 * is checked after the loop, and the help and version flags have a test of their own.
 */
#include "export/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// In a row with an error the format, output and timeout are mere fillers, since the loop compares
// the message alone.
struct Case {
    const char* name;
    std::vector<std::string_view> args;
    Format format;
    std::string output;
    unsigned timeoutMs;
    std::string error;  // empty: the arguments are good
};

TEST(ParseOptions, ReadsTheCommandLine) {
    const Format prom = Format::prometheus;
    // Both spellings are covered, "--name value" and "--name=value". The joined one is the way to
    // pass a value that starts with a dash, such as --help as a file name; a single "-" is
    // accepted either way. The limits are tested on both sides: 86400 seconds is taken and becomes
    // 86400000 ms, 86401 is refused. "--output -" after a file name must bring back the empty
    // string, which means standard output.
    const std::vector<Case> cases{
        {"nothing", {}, prom, "", 5000, ""},
        {"json", {"--format", "json"}, Format::json, "", 5000, ""},
        {"joined values", {"--format=json", "--output=/tmp/x.prom", "--timeout=2"}, Format::json,
         "/tmp/x.prom", 2000, ""},
        {"the last one counts", {"--format", "json", "--format", "prometheus"}, prom, "", 5000, ""},
        {"fraction of a second", {"--timeout", "0.25"}, prom, "", 250, ""},
        {"under a millisecond", {"--timeout", "0.0001"}, prom, "", 1, ""},
        {"a day", {"--timeout", "86400"}, prom, "", 86400000, ""},
        {"deadline", {"--deadline", "1.5", "--timeout=1"}, prom, "", 1000, ""},
        {"output named like an option, joined", {"--output=--help"}, prom, "--help", 5000, ""},
        {"output -: standard output", {"--output", "/tmp/x.prom", "--output", "-"}, prom, "", 5000,
         ""},
        {"a file called -x, joined", {"--output=-x"}, prom, "-x", 5000, ""},

        {"unknown format", {"--format", "xml"}, prom, "", 5000,
         "--format takes prometheus or json, not 'xml'"},
        {"no value", {"--timeout"}, prom, "", 5000, "--timeout needs a value"},
        {"zero timeout", {"--timeout", "0"}, prom, "", 5000,
         "--timeout takes a number of seconds above 0 and at most 86400, not '0'"},
        {"negative timeout", {"--timeout=-1"}, prom, "", 5000,
         "--timeout takes a number of seconds above 0 and at most 86400, not '-1'"},
        {"timeout with a unit", {"--timeout", "5s"}, prom, "", 5000,
         "--timeout takes a number of seconds above 0 and at most 86400, not '5s'"},
        {"timeout over a day", {"--timeout", "86401"}, prom, "", 5000,
         "--timeout takes a number of seconds above 0 and at most 86400, not '86401'"},
        {"empty output", {"--output="}, prom, "", 5000, "--output takes a file name"},
        {"zero deadline", {"--deadline=0"}, prom, "", 5000,
         "--deadline takes a number of seconds above 0 and at most 86400, not '0'"},
        {"option where a value belongs", {"--output", "--timeout", "2"}, prom, "", 5000,
         "--output needs a value, not the option '--timeout' (write --output=VALUE for one that "
         "starts with -)"},
        {"short option where a value belongs", {"--format", "-h"}, prom, "", 5000,
         "--format needs a value, not the option '-h' (write --format=VALUE for one that starts "
         "with -)"},
        {"unknown option", {"--verbose"}, prom, "", 5000, "unknown option '--verbose'"},
        {"prefix of an option", {"--form", "json"}, prom, "", 5000, "unknown option '--form'"},
        {"argument", {"json"}, prom, "", 5000, "unexpected argument 'json'"},
    };
    for (const Case& c : cases) {
        // Adds the row's name to failure messages, as the checks below are shared by the whole
        // table.
        SCOPED_TRACE(c.name);
        const auto [options, err] = parseOptions(c.args);
        if (!c.error.empty()) {
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(err->text, c.error);
            // The options are not compared after an error.
            continue;
        }
        // Stops the test, because comparing options from a refused command line would say nothing.
        ASSERT_FALSE(err.has_value()) << err->text;
        EXPECT_EQ(options.format, c.format);
        EXPECT_EQ(options.output, c.output);
        EXPECT_EQ(options.timeoutMs, c.timeoutMs);
    }
    // Covers the default as well as the conversion: 1.5 s must arrive as 1500 ms.
    EXPECT_EQ(parseOptions({}).value.deadlineMs, 20000u);
    EXPECT_EQ(parseOptions({"--deadline", "1.5"}).value.deadlineMs, 1500u);
}

TEST(ParseOptions, HelpAndVersion) {
    EXPECT_TRUE(parseOptions({"--help"}).value.help);
    EXPECT_TRUE(parseOptions({"--version"}).value.version);
    // An ordinary option must not switch the help on.
    EXPECT_FALSE(parseOptions({"--format", "json"}).value.help);
}

}  // namespace
