#include "guard/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "guard_test_support.h"

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A file that cannot be opened gives an empty string, not an error. Callers have to notice that
// themselves, as an empty text is also a valid configuration.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// UPSINFO_SOURCE_DIR has to be defined by the build as a string, so that the file is found
// whatever folder the test runs in.
const std::string shippedConfig = std::string(UPSINFO_SOURCE_DIR) + "/packaging/guard.conf";

TEST(ParseConfig, ReadsGoodFiles) {
    struct Case {
        const char* name;
        std::string text;
        std::function<void(GuardConfig&)> change;  // what differs from the defaults
    };
    const std::vector<Case> cases{
        {"empty", "", [](GuardConfig&) {}},
        {"the defaults as documented",
         "poll = 5s\npoll_on_battery = 1s\ntimeout = 5s\nconfirm = 2\nups = all\nmin_supplies = 1\n"
         "shutdown_on_battery_low = yes\nshutdown_after = off\nbattery_voltage_min = off\n"
         "lost_contact_on_battery = 60s\naction = poweroff\ncommand =\ncommand_timeout = 5min\n"
         "hooks = /etc/upsinfo/events.d\nhook_timeout = 30s\nwall = yes\nwake_after = 10min\n",
         [](GuardConfig&) {}},
        {"every key changed",
         "poll = 10s\npoll_on_battery = 500ms\ntimeout = 2s\nconfirm = 3\nups = 1-1 2-1.4.2\n"
         "min_supplies = 2\nshutdown_on_battery_low = no\nshutdown_after = 5min\n"
         "battery_voltage_min = 21.6\nlost_contact_on_battery = off\naction = command\n"
         "command = /usr/local/sbin/halt-all --now\ncommand_timeout = off\nhooks = /srv/hooks\n"
         "hook_timeout = 1min 30s\nwall = off\nwake_after = off\n",
         [](GuardConfig& c) {
             c.poll = seconds(10);
             c.pollOnBattery = milliseconds(500);
             c.timeout = seconds(2);
             c.confirm = 3;
             c.ups = {"1-1", "2-1.4.2"};
             c.minSupplies = 2;
             c.shutdownOnBatteryLow = false;
             c.shutdownAfter = minutes(5);
             c.batteryVoltageMin = 21.6;
             c.lostContactOnBattery.reset();
             c.action = Action::command;
             c.command = {"/usr/local/sbin/halt-all", "--now"};
             c.commandTimeout.reset();
             c.hooks = "/srv/hooks";
             c.hookTimeout = seconds(90);
             c.wall = false;
             c.wakeAfter.reset();
         }},
        {"comments, blanks, indents, CRLF and a byte order mark",
         "\xEF\xBB\xBF# first\r\n\r\n; second\n   confirm = 4   \r\n\t# indented comment\n"
         "  wall=No ; after a blank, a semicolon starts a comment\n",
         [](GuardConfig& c) {
             c.confirm = 4;
             c.wall = false;
         }},
        {"words in any case", "wall = OFF\naction = Hibernate\nups = ALL\nshutdown_after = Off\n",
         [](GuardConfig& c) {
             c.wall = false;
             c.action = Action::hibernate;
         }},
        {"boundaries",
         "poll = 1h\npoll_on_battery = 100ms\nconfirm = 100\nwake_after = 24h\ncommand_timeout = 1s\n"
         "ups = 255-31.1.2.3.4.31\n",
         [](GuardConfig& c) {
             c.poll = hours(1);
             c.pollOnBattery = milliseconds(100);
             c.confirm = 100;
             c.wakeAfter = hours(24);
             c.commandTimeout = seconds(1);
             c.ups = {"255-31.1.2.3.4.31"};
         }},
        {"min_supplies as many as listed", "ups = 1-1 1-2\nmin_supplies = 2\n",
         [](GuardConfig& c) {
             c.ups = {"1-1", "1-2"};
             c.minSupplies = 2;
         }},
        {"a secondary's order and wait", "stop_after = libvirtd.service\tsrv-data.mount\nprimary_wait = 0s\n",
         [](GuardConfig& c) {
             c.stopAfter = {"libvirtd.service", "srv-data.mount"};
             c.primaryWait = seconds(0);
         }},
        {"command quoted", "command = /bin/echo \"mains lost\" 'on $ups' a\\ b\n",
         [](GuardConfig& c) { c.command = {"/bin/echo", "mains lost", "on $ups", "a b"}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [config, err] = parseConfig(c.text, "guard.conf");
        ASSERT_FALSE(err.has_value()) << err->front();
        GuardConfig expected;
        c.change(expected);
        EXPECT_TRUE(config == expected);
    }
}

TEST(ParseConfig, RefusesBadFilesWithEveryError) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases{
        {"unknown key", "poll = 5s\npol = 5s\n", {"guard.conf:2: unknown key \"pol\""}},
        {"not a duration", "\n\npoll = 5x\n",
         {"guard.conf:3: poll: \"5x\" is not a duration (use ms, s, min or h)"}},
        {"bare number", "hook_timeout = 30\n",
         {"guard.conf:1: hook_timeout: \"30\" is not a duration (use ms, s, min or h)"}},
        {"units out of order", "poll = 30s 1min\n",
         {"guard.conf:1: poll: \"30s 1min\" is not a duration (use ms, s, min or h)"}},
        {"out of range",
         "poll = 50ms\ntimeout = 2min\nhook_timeout = 0s\nconfirm = 0\nmin_supplies = 101\n"
         "command_timeout = 500ms\n",
         {"guard.conf:1: poll: \"50ms\" is shorter than 100ms",
          "guard.conf:2: timeout: \"2min\" is longer than 1min",
          "guard.conf:3: hook_timeout: \"0s\" is shorter than 100ms",
          "guard.conf:4: confirm: \"0\" is not a whole number from 1 to 100",
          "guard.conf:5: min_supplies: \"101\" is not a whole number from 1 to 100",
          "guard.conf:6: command_timeout: \"500ms\" is shorter than 1s"}},
        {"bad words",
         "wall = maybe\naction = halt\nshutdown_after = soon\nbattery_voltage_min = -1\n"
         "hooks = events.d\nconfirm = 2.5\n",
         {"guard.conf:1: wall: \"maybe\" is not yes or no",
          "guard.conf:2: action: \"halt\" is not poweroff, hibernate or command",
          "guard.conf:3: shutdown_after: \"soon\" is neither off nor a duration (use ms, s, min or h)",
          "guard.conf:4: battery_voltage_min: \"-1\" is not off or a voltage above 0 and at most 1000",
          "guard.conf:5: hooks: \"events.d\" is not an absolute path",
          "guard.conf:6: confirm: \"2.5\" is not a whole number from 1 to 100"}},
        {"primary_wait out of range", "primary_wait = 11min\n",
         {"guard.conf:1: primary_wait: \"11min\" is longer than 10min"}},
        {"bad port lists", "ups = 1-1 usb2\n", {"guard.conf:1: ups: \"usb2\" is not all, a port path like 1-1 or 1-2.3, or a network UPS like ups@host or ups@host:3493"}},
        {"port listed twice", "ups = 1-1 1-2 1-1\n", {"guard.conf:1: ups: \"1-1\" is listed twice"}},
        {"empty port list", "ups =\n", {"guard.conf:1: ups: empty (use all, port paths like 1-1 1-2.3, or network UPSes like ups@host)"}},
        {"command not closed", "command = /bin/echo \"mains\n",
         {"guard.conf:1: command: a double quote is not closed"}},
        {"command found through PATH", "command = systemctl poweroff\n",
         {"guard.conf:1: command: \"systemctl\" is not an absolute path (name the program by "
          "its whole path, such as /usr/bin/systemctl)"}},
        {"lines that are not key = value", "[guard]\npoll 5s\nwall = yes\n",
         {"guard.conf:1: sections are not used: \"[guard]\"",
          "guard.conf:2: not a \"key = value\" line: \"poll 5s\""}},
        {"a comment before the equals sign", "wall = yes\npoll ;fast = 1s\n",
         {"guard.conf:2: not a \"key = value\" line"}},
        {"a colon for the equals sign", "hooks: /x = y\nwall: no\ncommand = /bin/echo a:b=c\n",
         {"guard.conf:1: not a \"key = value\" line: \"hooks: /x = y\"",
          "guard.conf:2: not a \"key = value\" line: \"wall: no\""}},
        {"key given twice", "poll = 5s\n\npoll = 10s\n",
         {"guard.conf:3: poll: given twice (first on line 1)"}},
        {"line too long", "command = /bin/true " + std::string(200, 'x') + "\nwall = yes\n",
         {"guard.conf:1: longer than 198 characters"}},
        {"poll_on_battery longer than poll", "poll_on_battery = 10s\n# the default poll is 5s\n",
         {"guard.conf:1: poll_on_battery (10s) is longer than poll (5s)"}},
        {"poll_on_battery longer than poll, later key", "poll_on_battery = 2s\npoll = 1s\n",
         {"guard.conf:2: poll_on_battery (2s) is longer than poll (1s)"}},
        {"a bad value is not compared", "poll = fast\npoll_on_battery = 10s\n",
         {"guard.conf:1: poll: \"fast\" is not a duration (use ms, s, min or h)"}},
        {"action = command without command", "action = command\n",
         {"guard.conf: action = command needs a command, and none is given"}},
        {"action = command with an empty command", "command =\naction = command\n",
         {"guard.conf:2: action = command needs a command, and command is empty"}},
        {"min_supplies more than listed", "min_supplies = 3\nups = 1-1 1-2\n",
         {"guard.conf:2: min_supplies (3) is more than the 2 UPSes listed in ups"}},
        {"min_supplies more than the one listed", "ups = 1-1\nmin_supplies = 2\n",
         {"guard.conf:2: min_supplies (2) is more than the 1 UPS listed in ups"}},
        {"every error of the file",
         "pol = 5s\npoll = 5x\npoll = 6s\n[x]\naction = command\nconfirm = 0\n",
         {"guard.conf:1: unknown key \"pol\"",
          "guard.conf:2: poll: \"5x\" is not a duration (use ms, s, min or h)",
          "guard.conf:3: poll: given twice (first on line 2)", "guard.conf:4: sections are not used: \"[x]\"",
          "guard.conf:6: confirm: \"0\" is not a whole number from 1 to 100",
          "guard.conf: action = command needs a command, and none is given"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [config, err] = parseConfig(c.text, "guard.conf");
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(*err, c.errors);
    }
}

// A listed port that the kernel can never make would be watched for ever without a UPS.
TEST(ParseConfig, RefusesPortPathsTheKernelNeverMakes) {
    // Starts with the quote that closes the port's name, since the port is put in front of it
    // below.
    const std::string notMade = "\" is a port path the kernel never makes (a bus from 1, a hyphen, "
                                "then at most 6 port numbers from 1 to 31 joined by dots, without "
                                "leading zeros)";
    // All of these have the right shape, digits, a hyphen, then digits joined by dots, so they get
    // past the shape check and fail on a number: zero, a leading zero, a port above 31, a seventh
    // port number or a bus above 255.
    for (const std::string port : {"1-0", "0-1", "1-01", "01-1", "1-32", "1-1.0", "1-1.2.3.4.5.6.7", "256-1"}) {
        SCOPED_TRACE(port);
        // A good port comes first, to show that the message names the one refused and that one bad
        // port spoils the whole list.
        const auto [config, err] = parseConfig("ups = 1-1 " + port + "\n", "guard.conf");
        ASSERT_TRUE(err.has_value());
        std::string error = "guard.conf:1: ups: \"";
        error.append(port).append(notMade);
        EXPECT_EQ(*err, std::vector<std::string>{error});
    }
}

// The cases pin down where quoting differs. A quote does not end a word, so a" b "c is one word,
// and an empty pair of quotes makes an empty word. A backslash stands for itself between single
// quotes; between double quotes it escapes a double quote or another backslash, so \n there stays
// two characters. Outside quotes it escapes whatever follows. Dollar signs, stars, tildes and
// semicolons are ordinary characters.
TEST(SplitCommand, SplitsLikeAShellWithoutExpanding) {
    struct Case {
        std::string_view text;
        std::vector<std::string> words;
        std::string error;
    };
    const std::vector<Case> cases{
        {"", {}, ""},
        {"  /sbin/halt   -p\t--now ", {"/sbin/halt", "-p", "--now"}, ""},
        {"a\" b \"c", {"a b c"}, ""},
        {"'it''s' \"\" ''", {"its", "", ""}, ""},
        {"\"say \\\"hi\\\" \\\\ \\n\"", {"say \"hi\" \\ \\n"}, ""},
        {"'\\' \\'", {"\\", "'"}, ""},
        {"$HOME * ~ a;b", {"$HOME", "*", "~", "a;b"}, ""},
        {"echo 'open", {}, "a single quote is not closed"},
        {"echo \"open\\\"", {}, "a double quote is not closed"},
        {"echo \\", {}, "a backslash at the end escapes nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto [words, err] = splitCommand(c.text);
        if (!c.error.empty()) {
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(err->text, c.error);
            // The words are not compared after an error, because splitCommand leaves in place
            // those it finished before failing: for echo 'open the value still holds echo.
            continue;
        }
        ASSERT_FALSE(err.has_value()) << err->text;
        EXPECT_EQ(words, c.words);
    }
}

TEST(ShippedConfig, HoldsTheDefaultsCommentedOut) {
    const std::string text = readFile(shippedConfig);
    // Without this an unreadable file would pass the next checks, because an empty text parses to
    // the defaults.
    ASSERT_FALSE(text.empty()) << shippedConfig;
    const auto [asShipped, err] = parseConfig(text, "guard.conf");
    ASSERT_FALSE(err.has_value()) << err->front();
    EXPECT_TRUE(asShipped == GuardConfig{});

    // Uncommenting every setting changes nothing either; each key is there exactly once.
    std::string uncommented;
    // Keys in the order they were uncommented, repeats included, for the comparison at the end.
    std::vector<std::string> keysSet;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Picks out commented settings. In "# poll = 5s" the blank before the equals sign is at
        // index 6, so the key is the 6 - 2 = 4 characters from index 2. The equals sign must be
        // followed by a blank or end the line, as in "# command =", which has no value.
        const std::size_t equals = line.find(" =");
        if (line.starts_with("# ") && equals != std::string::npos &&
            (equals + 2 == line.size() || line[equals + 2] == ' ')) {
            const std::string key = line.substr(2, equals - 2);
            const auto known = configKeys();
            // Explanations in the file may look like settings as well; a line whose first part is
            // not a known key stays a comment.
            if (std::find(known.begin(), known.end(), key) != known.end()) {
                line.erase(0, 2);
                keysSet.push_back(key);
            }
        }
        uncommented += line + "\n";
    }
    // Uncommented values are parsed for real, so one that is malformed, out of range or given
    // twice makes this fail, and one that differs from the default fails the comparison below.
    const auto [uncommentedConfig, uncommentedErr] = parseConfig(uncommented, "guard.conf");
    ASSERT_FALSE(uncommentedErr.has_value()) << uncommentedErr->front();
    EXPECT_TRUE(uncommentedConfig == GuardConfig{});
    const auto known = configKeys();
    // Equality of the lists proves three things at once: no key is left out, none appears twice,
    // and the file keeps the order of configKeys. A new key therefore has to be added to
    // guard.conf at the matching place.
    EXPECT_EQ(keysSet, std::vector<std::string>(known.begin(), known.end()));
}

// The newline in the search text ties the key to the start of a line, in the form the page uses
// for its entries, so a mention in running text does not count. If the page cannot be read, the
// search fails for the keys instead of passing quietly.
TEST(ShippedConfig, ManualPageDescribesEveryKey) {
    const std::string page = readFile(std::string(UPSINFO_SOURCE_DIR) + "/packaging/guard.conf.5");
    for (const std::string_view key : configKeys()) {
        EXPECT_NE(page.find("\n.BI \"" + std::string(key) + " = \""), std::string::npos) << key;
    }
}

// Files given away to other users need root.
class LoadTrusted : public testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running at all.
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the ownership checks need root, to give files away";
        }
    }
    // GoogleTest makes a new fixture object for each test, so the tests do not share files.
    guardtest::Tree tree;
};

TEST_F(LoadTrusted, LoadsOnlyATrustedFile) {
    const std::string good = tree.file("guard.conf", 0644);
    // Owner and mode are fine here, so the loader gets as far as parsing, and the error carries
    // the line number 2.
    const std::string bad = tree.file("bad.conf", 0644, 0, "wall = no\npoll = 5x\n");
    const std::string untrusted = tree.file("untrusted.conf", 0666);
    const std::string missing = tree.root + "/missing.conf";
    // Opening a pipe for reading normally waits for a writer. There is none here, so a loader that
    // opened it that way would hang instead of refusing it.
    const std::string fifo = tree.root + "/fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

    auto loaded = loadConfig(good, IfMissing::fail);
    ASSERT_FALSE(loaded.err.has_value()) << loaded.err->front();
    // wall is true by default, so false shows that the settings came from the file.
    EXPECT_FALSE(loaded.value.wall);

    // The defaults name /etc/upsinfo/events.d as the hooks folder, and that path is checked even
    // without a file. The result thus depends on the state of that path on the machine running the
    // test, not just on the tree.
    loaded = loadConfig(missing, IfMissing::useDefaults);
    ASSERT_FALSE(loaded.err.has_value()) << loaded.err->front();
    EXPECT_TRUE(loaded.value == GuardConfig{});

    // The missing file that gave the defaults above is refused now, since the loop passes
    // IfMissing::fail.
    const std::vector<std::pair<std::string, std::string>> refused{
        {missing, missing + ": No such file or directory"},
        {bad, bad + ":2: poll: \"5x\" is not a duration (use ms, s, min or h)"},
        {untrusted, untrusted + ": writable by others than root (mode 0666)"},
        {tree.root, tree.root + ": not a regular file"},
        {fifo, fifo + ": not a regular file"},
    };
    for (const auto& [path, error] : refused) {
        SCOPED_TRACE(path);
        loaded = loadConfig(path, IfMissing::fail);
        ASSERT_TRUE(loaded.err.has_value());
        EXPECT_EQ(loaded.err->front(), error);
    }
}

// The hooks and the shutdown command run as the guard: a folder or a program that others can
// change, or make where none is yet, is refused on the line that names it. A program missing or
// not executable is left to the check of what can shut the machine down.
TEST_F(LoadTrusted, RefusesPathsOthersCanChange) {
    const std::string safe = tree.folder("safe", 0755);
    // Anyone may create entries in this folder, so even a name that does not exist yet is refused
    // below it, while the same kind of missing name under the first folder is accepted.
    const std::string open = tree.folder("open", 0777);
    const std::string fine = tree.folder("safe/events.d", 0755);
    const std::string writable = tree.folder("safe/writable.d", 0777);
    const std::string theirs = tree.folder("safe/theirs.d", 0755, 1234);
    const std::string program = tree.file("safe/halt", 0755, 0, "#!/bin/sh\n");
    const std::string theirProgram = tree.file("safe/their-halt", 0755, 1234, "#!/bin/sh\n");
    // Has no execute permission, yet is accepted as a command: the loader judges who can change
    // the program, not whether it can run.
    const std::string plain = tree.file("safe/plain", 0644);
    const std::string conf = safe + "/guard.conf";
    // The second part is what follows the configuration's path in the error, or empty where the
    // settings are accepted. The line under test is written after wall = no, hence the 2 in each
    // message.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"hooks = " + fine, ""},
        {"hooks = " + safe + "/none.d", ""},
        {"hooks = " + writable, ":2: hooks: " + writable + ": writable by others than root (mode 0777)"},
        {"hooks = " + theirs, ":2: hooks: " + theirs + ": owned by uid 1234, not root"},
        {"hooks = " + open + "/none.d", ":2: hooks: " + open + "/none.d does not exist, and " + open +
                                            ": writable by others than root (mode 0777)"},
        {"command = " + program + " --now", ""},
        {"command = " + theirProgram, ":2: command: " + theirProgram + ": owned by uid 1234, not root"},
        {"command = " + plain, ""},
        {"command = " + safe + "/missing", ""},
        {"command = " + open + "/missing", ":2: command: " + open + "/missing does not exist, and " + open +
                                               ": writable by others than root (mode 0777)"},
    };
    for (const auto& [line, error] : cases) {
        SCOPED_TRACE(line);
        // The stream is a temporary, closed at the end of this statement, so the text is on file
        // before loadConfig reads it. The first pass creates the file with a mode that depends on
        // the umask; if that let others write, loadConfig would refuse the configuration itself.
        std::ofstream(conf) << "wall = no\n" << line << "\n";
        const auto loaded = loadConfig(conf, IfMissing::fail);
        EXPECT_EQ(loaded.err ? loaded.err->front() : "", error.empty() ? "" : conf + error);
        // The count shows that the refused path is the sole error, which comparing the first entry
        // alone would not.
        EXPECT_EQ(loaded.err ? loaded.err->size() : 0u, error.empty() ? 0u : 1u);
    }
}

}  // namespace
