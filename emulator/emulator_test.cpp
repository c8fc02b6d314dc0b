// Tests of the emulated-ups program itself: each runs it, with a child, as a test would.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "command_run.h"
#include "scenario.h"

namespace {

// Runs the emulator as a separate process around a child command and checks what comes out: exit
// status, both output streams, the event log and files left behind. A test writes its scenario
// into a scratch folder, emulate builds the command line, and run starts it under a time limit and
// returns the result. The child is a libusb probe, lsusb, upsinfo or a shell script, so devices
// are judged as a client sees them. Tests of changing devices ask for steps over a socket or wait
// for timed changes in the log. Many scenarios start from this text, which places one UPS at port
// 1-1, node 001/002.
constexpr char upsHead[] =
    "device /devices/pci0000:00/0000:00:14.0/usb1/1-1\n"
    "  bus 1\n"
    "  address 2\n"
    "  id ffff:0000\n";

/// Runs `argv` as runCommand does; a run that outlives the time limit fails the test.
CommandRun run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               const std::string& input = "") {
    CommandRun result = runCommand(argv, env, input);
    if (result.timedOut) {
        // ADD_FAILURE marks the test failed but does not return, so the caller still gets the
        // result and its own checks run on whatever the command had produced.
        ADD_FAILURE() << "timed out: " << argv.back();
    }
    return result;
}

// A stat that fails for whatever reason counts as absent, a missing permission included. Any kind
// of file counts as present, so the tests use this for folders and sockets too.
bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

/// Each test works in a scratch folder under /tmp (short, for umockdev's socket paths).
class EmulatorTest : public ::testing::Test {
protected:
    // Replaces an earlier file of the same name, which lets a loop of cases reuse scenario.ups.
    // The stream is a temporary that closes at the end of its statement, so the text is on disk
    // before the path is returned and a process is started on it.
    std::string write(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    /// Runs the emulator on scenario `text` with `command` as its child.
    CommandRun emulate(const std::string& text, const std::vector<std::string>& command,
                const std::vector<std::string>& options = {}, const std::vector<std::string>& env = {}) {
        // The order matters to the emulator: its own options, then the scenario, then "--", then
        // the child's command. With options {"--log", log} and command {"true"} this becomes:
        // emulator --log LOG scenario.ups -- true.
        std::vector<std::string> argv = {EMULATED_UPS};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(write("scenario.ups", text));
        argv.push_back("--");
        argv.insert(argv.end(), command.begin(), command.end());
        // A short TMPDIR is the default for tests that go through here; the test of a long one
        // calls run directly.
        std::vector<std::string> fullEnv = {"TMPDIR=/tmp"};
        fullEnv.insert(fullEnv.end(), env.begin(), env.end());
        return run(argv, fullEnv);
    }

    // Must stay declared before dir: members are initialised in the order of their declaration,
    // and dir takes its value from scratch.path.
    ScratchDir scratch;
    std::string dir = scratch.path;
};

// The scenario gives just the two names, so the interface class 3 (HID) and the endpoint 0x81 come
// from the emulator's default configuration. In 0x81 the top bit means IN and the low bits are
// endpoint number 1, hence "EP 1 IN".
TEST_F(EmulatorTest, LsusbSeesTheDeviceWithItsNames) {
    std::string scenario = std::string(upsHead) +
                           "  string 1 \"Test Maker\"\n"
                           "  string 2 \"Test Product 1000\"\n";
    CommandRun r = emulate(scenario, {"lsusb", "-v", "-d", "ffff:0000"});
    // 127 is the emulator's status for a command it could not start. The test is skipped only if
    // lsusb is really absent from its usual place; a 127 with lsusb installed still fails below.
    if (r.status == 127 && !exists("/usr/bin/lsusb")) GTEST_SKIP() << "lsusb is not installed";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Bus 001 Device 002: ID ffff:0000"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("iManufacturer +1 Test Maker\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("iProduct +2 Test Product 1000\n"))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("bInterfaceClass +3 "))) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("bEndpointAddress +0x81 +EP 1 IN"))) << r.out;
}

// Reads each shipped scenario twice: in this process through loadScenario, to learn which names it
// describes, and in the emulator, to see that lsusb shows those names. The expected text thus
// follows the scenario files and need not be edited along with them.
TEST_F(EmulatorTest, LsusbSeesTheShippedScenariosNames) {
    for (const char* name : {"on-line.ups", "on-battery-low.ups", "mains-failure.ups", "replugged.ups"}) {
        std::string path = std::string(SCENARIOS_DIR) + "/" + name;
        ScenarioResult scenario = loadScenario(path);
        // The ASSERT checks here and below end the test at once, because the following lines
        // dereference devices[0] and look up strings 1 and 2 with at(), which needs them to be
        // there.
        ASSERT_FALSE(scenario.err.has_value()) << *scenario.err;
        ASSERT_EQ(scenario.scenario.devices.size(), 1u);
        const Device& ups = scenario.scenario.devices[0];
        ASSERT_TRUE(ups.strings.contains(1) && ups.strings.contains(2)) << name;
        // Turns a string descriptor back into text by skipping the two header bytes (length and
        // type) and taking the low byte of each UTF-16LE unit. The bytes 08 03 23 00 41 00 42 00
        // give "#AB". This holds for plain ASCII names only; for other characters the dropped high
        // byte would matter.
        auto ascii = [&](std::uint8_t index) {
            std::string text;
            const std::vector<std::uint8_t>& bytes = ups.strings.at(index).bytes;
            for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) text += static_cast<char>(bytes[i]);
            return text;
        };
        CommandRun r = run({EMULATED_UPS, path, "--", "lsusb", "-v", "-d", "ffff:0000"}, {"TMPDIR=/tmp"});
        if (r.status == 127 && !exists("/usr/bin/lsusb")) GTEST_SKIP() << "lsusb is not installed";
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("ID ffff:0000"), std::string::npos) << name << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("iManufacturer +1 " + ascii(1) + "\n"))) << name;
        EXPECT_TRUE(std::regex_search(r.out, std::regex("iProduct +2 " + ascii(2) + "\n"))) << name;
    }
}

// A scenario error must be found before anything is started: status 2, exactly one line on
// standard error with file and line, and no mark file, which the child would have created with
// touch.
TEST_F(EmulatorTest, MalformedScenarioStopsBeforeTheChild) {
    struct Case {
        const char* name;
        std::string text;
        int line;
        const char* message;
    };
    const Case cases[] = {
        {"unknown keyword", std::string(upsHead) + "  colour red\n", 5, "unknown keyword 'colour'"},
        {"bad escape", std::string(upsHead) + "\n  string 12 \"a\\xb\"\n", 6, "unknown escape '\\x'"},
        {"missing id", "device /devices/a\n  bus 1\n  address 2\n", 1, "device has no 'id' line"},
        {"same node twice", std::string(upsHead) + "device /devices/b\nbus 1\naddress 2\nid 1234:5678\n", 5,
         "bus 1 address 2 is already the device on line 1"},
    };
    for (const Case& c : cases) {
        std::string mark = dir + "/mark";
        CommandRun r = emulate(c.text, {"touch", mark});
        std::string path = dir + "/scenario.ups";
        EXPECT_EQ(r.status, 2) << c.name;
        // Compares the whole of standard error, so a second message or a changed wording fails as
        // well.
        EXPECT_EQ(r.err, "emulated-ups: " + path + ":" + std::to_string(c.line) + ": " + c.message + "\n")
            << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_FALSE(exists(mark)) << c.name << ": the child ran";
    }
}

// The scenario itself is valid, so in the cases that pass it the refusal can come from nothing but
// the command line.
TEST_F(EmulatorTest, BadUsageStopsBeforeTheChild) {
    std::string scenario = write("scenario.ups", upsHead);
    std::string mark = dir + "/mark";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* error;  // Where the line starts.
    };
    // The case with an existing file passes the scenario both as the socket path and as the
    // scenario, so that the check after the loop can tell whether the emulator removed or
    // overwrote it. The 110 letters of the last case alone exceed the 108 bytes that Linux has for
    // a Unix socket path.
    const Case cases[] = {
        {"missing scenario file", {dir + "/none.ups", "--", "touch", mark},
         "emulated-ups: cannot read "},
        {"no separator", {scenario, "touch", mark}, "emulated-ups: missing '--' before the command"},
        {"no command", {scenario, "--"}, "emulated-ups: missing command after '--'"},
        {"no scenario", {"--", "touch", mark}, "emulated-ups: missing scenario"},
        {"unknown option", {"--verbose", scenario, "--", "touch", mark}, "emulated-ups: unknown option '--verbose'"},
        {"log without a file", {"--log=", scenario, "--", "touch", mark}, "emulated-ups: --log needs a file name"},
        {"unwritable log", {"--log", dir + "/no/such/dir/log", scenario, "--", "touch", mark},
         "emulated-ups: cannot open log "},
        {"step socket without a path", {"--control=", scenario, "--", "touch", mark},
         "emulated-ups: --control needs a socket path"},
        {"step socket on an existing file", {"--control", scenario, scenario, "--", "touch", mark},
         "emulated-ups: cannot make the step socket "},
        {"step socket path too long", {"--control", dir + "/" + std::string(110, 's'), scenario, "--", "touch", mark},
         "emulated-ups: step socket path "},
    };
    for (const Case& c : cases) {
        // Built by hand because emulate would add the scenario and the "--" that some of these
        // cases leave out on purpose.
        std::vector<std::string> argv = {EMULATED_UPS};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CommandRun r = run(argv);
        EXPECT_EQ(r.status, 2) << c.name;
        // rfind with position 0 can match only at the very start, so this is a test for a prefix.
        // What follows the prefix, such as a path or the system's reason, is left open.
        EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << c.name << ": " << r.err;
        EXPECT_EQ(lines(r.err).size(), 1u) << c.name << ": " << r.err;
        EXPECT_FALSE(exists(mark)) << c.name << ": the child ran";
    }
    EXPECT_EQ(readFile(scenario), upsHead) << "a file in the step socket's place was touched";
}

// A child that exits passes its status through unchanged; one killed by a signal gives 128 plus
// the signal number, as shells report it: 143 for SIGTERM, 137 for SIGKILL. The emulator must add
// no message of its own in either case.
TEST_F(EmulatorTest, ExitStatusIsTheChilds) {
    struct Case {
        const char* script;
        int status;
    };
    for (const Case& c : {Case{"exit 0", 0}, Case{"exit 7", 7}, Case{"exit 255", 255},
                          Case{"kill -TERM $$", 128 + SIGTERM}, Case{"kill -KILL $$", 128 + SIGKILL}}) {
        CommandRun r = emulate(upsHead, {"sh", "-c", c.script});
        EXPECT_EQ(r.status, c.status) << c.script;
        EXPECT_EQ(r.err, "") << c.script;
    }
}

// Uses 127, the status shells give for a command not found. Unlike usage and scenario errors,
// which give 2, this one shows up when the child is to be started.
TEST_F(EmulatorTest, ACommandThatCannotRunIsReported) {
    CommandRun r = emulate(upsHead, {dir + "/no-such-command"});
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.err.rfind("emulated-ups: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("no-such-command"), std::string::npos) << r.err;
}

TEST_F(EmulatorTest, StandardStreamsAreTheChilds) {
    // Goes through run because emulate takes no input for the child. cat ends only at end of file,
    // so "out" appears after the input lines only if the emulator lets the child see its standard
    // input close.
    std::vector<std::string> argv = {EMULATED_UPS, write("scenario.ups", upsHead), "--",
                                     "sh", "-c", "cat; printf 'out\\n'; printf 'err\\n' >&2"};
    CommandRun r = run(argv, {"TMPDIR=/tmp"}, "in 1\nin 2\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "in 1\nin 2\nout\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST_F(EmulatorTest, ChildSeesTheTestBedWhichIsRemovedAfterwards) {
    // A scenario that unplugs runs the emulator itself with umockdev's library preloaded too.
    for (std::string scenario : {std::string(upsHead), std::string(upsHead) + "step unplug 1-1\n"}) {
        // Preloading the C library changes nothing for the shell but gives the emulator an
        // existing LD_PRELOAD value to keep. The child must see that value first and umockdev's
        // library after it, once, also in the second scenario, where the emulator is preloaded
        // itself.
        CommandRun r = emulate(scenario, {"sh", "-c", "echo \"$UMOCKDEV_DIR\"; echo \"$LD_PRELOAD\"; echo \"$TMPDIR\""},
                               {}, {"LD_PRELOAD=libc.so.6"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> out = lines(r.out);
        ASSERT_EQ(out.size(), 3u) << r.out;
        EXPECT_EQ(out[0].rfind("/tmp/", 0), 0u) << out[0];
        // The folder name was printed by the child while it ran; by now the emulator has exited,
        // so the folder must be gone.
        EXPECT_FALSE(exists(out[0])) << "left behind: " << out[0];
        EXPECT_EQ(out[1], "libc.so.6:libumockdev-preload.so.0") << scenario;
        EXPECT_EQ(out[2], "/tmp");
    }
}

TEST_F(EmulatorTest, ALongTmpdirStillWorksAndReachesTheChild) {
    // With 90 letters on top of the scratch folder, a socket below this directory would have
    // little or no room left in the 108 bytes of a Unix socket address on Linux. The device must
    // work all the same.
    std::string longDir = dir + "/" + std::string(90, 'd');
    ASSERT_EQ(mkdir(longDir.c_str(), 0700), 0);
    CommandRun r = run({EMULATED_UPS, write("scenario.ups", std::string(upsHead) + "string 12 \"x\"\n"), "--", "sh",
                 "-c", std::string("echo \"$TMPDIR\"; ") + EMULATOR_PROBE + " strings 12"},
                {"TMPDIR=" + longDir});
    EXPECT_EQ(r.status, 0) << r.err;
    // The first line shows that the child gets TMPDIR as the caller set it, however the emulator
    // places its own files. In the second, 04 is the descriptor's length, 03 its type and 78 00
    // the letter x.
    EXPECT_EQ(r.out, longDir + "\nstring 12: 4 bytes 04 03 78 00\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(EmulatorTest, TerminatingTheEmulatorEndsTheChildAndCleansUp) {
    // The child signals its parent, the emulator, which must pass the signal on.
    CommandRun r = emulate(upsHead, {"sh", "-c", "echo \"$UMOCKDEV_DIR\"; kill -TERM $PPID; exec sleep 30"});
    EXPECT_EQ(r.status, 128 + SIGTERM);
    std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    EXPECT_FALSE(exists(out[0])) << "left behind: " << out[0];
}

TEST_F(EmulatorTest, AStaleStepSocketIsReplacedALiveOneIsNot) {
    // A killed emulator leaves its socket behind; one that still runs keeps it.
    const std::string path = dir + "/steps";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies one byte less than the field holds; the address was zeroed above, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // Close-on-exec keeps this socket out of the emulator started below, so that closing it here
    // really leaves nobody listening.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    // Listening is what makes this a live socket: a connection to a path that is merely bound is
    // refused, just as when its owner has died.
    ASSERT_EQ(listen(fd, 1), 0);
    CommandRun r = emulate(upsHead, {"true"}, {"--control", path});
    EXPECT_EQ(r.status, 2) << "a socket someone listens on was taken over";
    EXPECT_EQ(r.err.rfind("emulated-ups: cannot make the step socket " + path + ": Address already in use", 0), 0u)
        << r.err;
    close(fd);  // The socket file stays, as after a kill.
    ASSERT_TRUE(exists(path));
    // The word "sh" after the script becomes $0, which makes path $1. The child itself tests for
    // the socket, since it exists only while the emulator runs and must be gone again once emulate
    // returns.
    r = emulate(upsHead, {"sh", "-c", "test -S \"$1\" && echo listening", "sh", path}, {"--control", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "listening\n");
    EXPECT_FALSE(exists(path)) << "the replaced socket was not removed at the end";
}

TEST_F(EmulatorTest, UnderSystemdTheChildBecomesTheServicesMainProcess) {
    // A notification socket as systemd gives a Type=notify service: the emulator must name its
    // child the main process, and say nothing when there is no socket.
    const std::string socketPath = dir + "/notify";
    // Non-blocking, so that the loop below ends when the queue is empty instead of waiting for
    // another message. The socket is bound before the emulator starts, so what it sends is queued
    // until the test reads it.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    // Empties the queue and returns one entry per datagram. Call it after the emulator has exited,
    // when everything it sent has arrived; a second call then returns only what a later run sent.
    const auto received = [fd] {
        std::vector<std::string> messages;
        char buffer[256];
        ssize_t n = 0;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            messages.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return messages;
    };
    // The watchdog that systemd set up for the emulator's PID becomes the child's too.
    const std::vector<std::string> command = {"sh", "-c", "echo $$; echo \"${WATCHDOG_PID-none}\""};
    CommandRun r = emulate(upsHead, command, {}, {"NOTIFY_SOCKET=" + socketPath, "WATCHDOG_PID=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lines(r.out).size(), 2u) << r.out;
    // Compares the whole queue, so any additional notification from the emulator would fail here
    // too.
    EXPECT_EQ(received(), std::vector<std::string>{"MAINPID=" + lines(r.out)[0]});
    EXPECT_EQ(lines(r.out)[1], "none");
    // The same command without NOTIFY_SOCKET: now WATCHDOG_PID must reach the child unchanged, and
    // no message may arrive on the socket that is still open here.
    r = emulate(upsHead, command, {}, {"WATCHDOG_PID=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(received(), std::vector<std::string>{});
    EXPECT_EQ(lines(r.out).at(1), "1") << "without systemd's socket the environment is the child's";
    close(fd);
}

struct StringCase {
    const char* name;
    std::string line;  // The scenario line after "string N ".
    std::string answer;  // What the probe prints after "string N: ".
};

std::string longAnswer() {
    // 60 characters make a 122-byte descriptor, of which wLength lets 102 through.
    std::string out = "102 bytes 7a 03";
    // After the two header bytes, 100 of the 102 bytes are left, enough for 50 of the 60
    // characters. The header still says 7a, which is 122, the full length.
    for (int i = 0; i < 50; ++i) out += " 78 00";
    return out;
}

TEST_F(EmulatorTest, StringsAnswerAsDescribed) {
    // The answers show descriptor bytes: total length, type 03, then UTF-16LE text. The UTF-8 case
    // holds three characters, the last beyond 16 bits and so a surrogate pair (34 d8 1e dd): 2 + 2
    // + 2 + 4 = 10 bytes. A cap cuts what is sent but not the length in the header: "#ABC" with
    // cap 3 sends 3 bytes, the first being 0a. The errors are libusb's: -9 for a stall, -4 for no
    // device, -7 for a timeout.
    const StringCase cases[] = {
        {"ascii", "\"#AB\"", "8 bytes 08 03 23 00 41 00 42 00"},
        {"escapes", "\"\\\\\\\"\\r\\n\\t\\0\"", "14 bytes 0e 03 5c 00 22 00 0d 00 0a 00 09 00 00 00"},
        {"UTF-8", "\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\"", "10 bytes 0a 03 e9 00 ac 20 34 d8 1e dd"},
        {"lone surrogate", "\"\\ud800x\"", "6 bytes 06 03 00 d8 78 00"},
        {"empty text", "\"\"", "2 bytes 02 03"},
        {"hex", "hex \"04 03 41\"", "3 bytes 04 03 41"},
        {"empty hex", "hex \"\"", "0 bytes"},
        {"cap", "\"#ABC\" cap 3", "3 bytes 0a 03 23"},
        {"cap above the size", "\"A\" cap 50", "4 bytes 04 03 41 00"},
        {"cap zero", "\"A\" cap 0", "0 bytes"},
        {"longer than wLength", "\"" + std::string(60, 'x') + "\"", longAnswer()},
        {"stall", "stall", "error -9"},
        {"gone", "gone", "error -4"},
        // The probe gives up after its time limit; the emulator takes the request back and goes
        // on answering the next ones.
        {"silent", "silent", "error -7"},
    };
    std::string scenario = upsHead;
    std::vector<std::string> command = {EMULATOR_PROBE, "strings"};
    std::vector<std::string> expected;
    // Gives each case its own string, numbers 20 to 33, clear of 0 and 3, which are asked for
    // without being described. One run of the probe then covers the whole table, which also shows
    // that strings are still answered after "gone" and "silent".
    int index = 20;
    for (const StringCase& c : cases) {
        scenario += "  string " + std::to_string(index) + " " + c.line + "\n";
        command.push_back(std::to_string(index));
        expected.push_back("string " + std::to_string(index) + ": " + c.answer);
        ++index;
    }
    // What the scenario leaves out: the language table is a real device's, anything else stalls.
    command.insert(command.end(), {"0", "3"});
    // The bytes 09 04 are the language code 0x0409, US English, the same code that string requests
    // carry in the log.
    expected.insert(expected.end(), {"string 0: 4 bytes 04 03 09 04", "string 3: error -9"});
    CommandRun r = emulate(scenario, command);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = lines(r.out);
    // Stops the test if a line is missing or extra, since the loops below index both lists in
    // step.
    ASSERT_EQ(got.size(), expected.size()) << r.out;
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], expected[i]) << cases[i].name;
    for (std::size_t i = std::size(cases); i < expected.size(); ++i) EXPECT_EQ(got[i], expected[i]);
}

TEST_F(EmulatorTest, LogRecordsTheOpenAndEachRequestInOrder) {
    struct Case {
        const char* name;
        bool fromEnvironment;
    };
    // The log can be named by option or by environment variable; the same run must give the same
    // log either way.
    for (const Case& c : {Case{"--log", false}, Case{"EMULATED_UPS_LOG", true}}) {
        // The file already has a line, which must still come first afterwards: the emulator
        // appends to a log and does not empty it.
        std::string log = write("events.log", "earlier line\n");
        std::vector<std::string> options, env;
        if (c.fromEnvironment) {
            env = {"EMULATED_UPS_LOG=" + log};
        } else {
            options = {"--log", log};
        }
        CommandRun r = emulate(readFile(std::string(SCENARIOS_DIR) + "/on-line.ups"),
                        {EMULATOR_PROBE, "strings", "12", "13", "3", "4"}, options, env);
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        // A control line gives request type, request, value, index and length. 80 06 is a standard
        // request for a descriptor; in 030c the 03 means a string and 0c is number 12, 0409 is the
        // language, and 102 is the length asked for. Strings 12, 13, 3 and 4 therefore give 030c,
        // 030d, 0303 and 0304.
        EXPECT_EQ(lines(readFile(log)), (std::vector<std::string>{
                                            "earlier line",
                                            "001/002 open",
                                            "001/002 control 80 06 030c 0409 102",
                                            "001/002 control 80 06 030d 0409 102",
                                            "001/002 control 80 06 0303 0409 102",
                                            "001/002 control 80 06 0304 0409 102",
                                        }))
            << c.name;
    }
}

// A program that only reads must be seen to change nothing: whatever a client changes on the
// device is in the log too, each call as libusb makes it.
TEST_F(EmulatorTest, LogRecordsEveryChangeToTheDevice) {
    std::string log = dir + "/events.log";
    CommandRun r = emulate(readFile(std::string(SCENARIOS_DIR) + "/on-line.ups"), {EMULATOR_PROBE, "meddle"},
                           {"--log", log});
    EXPECT_EQ(r.status, 0) << r.err;
    // No driver is bound to an emulated device: detaching or attaching one finds none (-5).
    EXPECT_EQ(r.out,
              "set configuration 1: 0\n"
              "claim interface 0: 0\n"
              "set interface 0 0: 0\n"
              "clear halt 81: 0\n"
              "release interface 0: 0\n"
              "detach kernel driver 0: -5\n"
              "attach kernel driver 0: -5\n"
              "claim interface 0, detaching its driver: 0\n"
              "release interface 0, attaching its driver: 0\n"
              "reset: 0\n");
    // The log does not mirror the probe's calls one to one. Claiming with the driver detached is a
    // single combined request, while releasing with the driver attached again is two. The detach
    // and attach that failed with -5 are recorded as well, so an attempt to change the device
    // shows up even without effect.
    EXPECT_EQ(lines(readFile(log)), (std::vector<std::string>{
                                        "001/002 open",
                                        "001/002 set-configuration 1",
                                        "001/002 claim-interface 0",
                                        "001/002 set-interface 0 0",
                                        "001/002 clear-halt 81",
                                        "001/002 release-interface 0",
                                        "001/002 detach-driver 0",
                                        "001/002 attach-driver 0",
                                        "001/002 detach-driver-and-claim 0",
                                        "001/002 release-interface 0",
                                        "001/002 attach-driver 0",
                                        "001/002 reset",
                                    }));
}

TEST_F(EmulatorTest, WithoutALogNothingIsWritten) {
    CommandRun r = emulate(std::string(upsHead) + "string 12 \"x\"\n", {EMULATOR_PROBE, "strings", "12"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "string 12: 4 bytes 04 03 78 00\n");
    EXPECT_EQ(r.err, "");
    // ls -A also lists names that start with a dot, so a hidden log or leftover file in the folder
    // would be seen. The scenario that emulate wrote is the only entry expected.
    EXPECT_EQ(run({"ls", "-A", dir}).out, "scenario.ups\n");
}

/// Whether the user nobody can run our binaries and read a scratch directory under /tmp.
bool nobodyCanRun() {
    // Runs the check as user and group 65534, with root's extra groups dropped so that they cannot
    // grant access. test -x done as that user also fails if a folder on the way to the binary is
    // closed to it. Any status but 0 counts as no, and the caller then skips its test.
    CommandRun r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c",
                 std::string("test -x ") + EMULATED_UPS + " && test -x " + EMULATOR_PROBE});
    return r.status == 0;
}

TEST_F(EmulatorTest, ARefusedOpenFailsWithAccessDenied) {
    // String 12 is described although it must not be read: if the open went through by mistake,
    // the probe would print the string and not the error.
    std::string scenario = std::string(upsHead) + "  open refused\n  string 12 \"x\"\n";
    std::string log = dir + "/events.log";
    CommandRun r = emulate(scenario, {EMULATOR_PROBE, "strings", "12"}, {"--log", log});
    // -3 is LIBUSB_ERROR_ACCESS, what a client gets for a device node it has no permission to
    // open.
    EXPECT_EQ(r.out, "open error -3\n") << r.err;
    EXPECT_EQ(readFile(log), "") << "a refused open was logged";
}

TEST_F(EmulatorTest, AnUnprivilegedUserGetsTheSameDevices) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    if (!nobodyCanRun()) GTEST_SKIP() << "the user nobody cannot reach the built binaries";
    // Run as nobody, the emulator has to create its log in this folder, which belongs to root. The
    // scenario below is made readable to others for the same reason, whatever the umask is.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    struct Case {
        const char* name;
        const char* lines;
        const char* out;
    };
    const Case cases[] = {
        {"open", "  string 12 \"x\"\n", "string 12: 4 bytes 04 03 78 00\n"},
        {"refused open", "  open refused\n  string 12 \"x\"\n", "open error -3\n"},
    };
    for (const Case& c : cases) {
        std::string scenario = write("scenario.ups", std::string(upsHead) + c.lines);
        chmod(scenario.c_str(), 0644);
        // A log for each case, since the emulator appends: the open recorded in the first case
        // would otherwise be found in the second.
        std::string log = dir + "/events-" + c.name;
        // Goes through run because setpriv has to come before the emulator, so that the emulator
        // and its child both run without root's rights.
        CommandRun r = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", EMULATED_UPS, "--log", log,
                     scenario, "--", EMULATOR_PROBE, "strings", "12"},
                    {"TMPDIR=/tmp"});
        EXPECT_EQ(r.out, c.out) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        bool opened = readFile(log).find("001/002 open") != std::string::npos;
        // Expected output starting with 's' is a string that was read, so the open must be in the
        // log; "open error" starts with 'o', and then it must not be.
        EXPECT_EQ(opened, c.out[0] == 's') << c.name;
    }
}

// Both devices have the same id, and the test does not presume which one the probe picks. It takes
// the node from the first log line and then demands that the request went to that node and that
// the answer is that node's string.
TEST_F(EmulatorTest, TheLogTellsWhichOfTwoMatchingUpsesWasOpened) {
    std::string scenario =
        "device /devices/pci0000:00/0000:00:14.0/usb1/1-1\n bus 1\n address 2\n id ffff:0000\n string 12 \"a\"\n"
        "device /devices/pci0000:00/0000:00:14.0/usb1/1-2\n bus 1\n address 3\n id ffff:0000\n string 12 \"b\"\n";
    std::string log = dir + "/events.log";
    CommandRun r = emulate(scenario, {EMULATOR_PROBE, "strings", "12"}, {"--log", log});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> events = lines(readFile(log));
    ASSERT_EQ(events.size(), 2u) << readFile(log);
    // Bus and address take three digits each with a slash between them, so the node is the first 7
    // characters, for example "001/003".
    std::string node = events[0].substr(0, 7);
    const std::map<std::string, std::string> answers = {{"001/002", "04 03 61 00"}, {"001/003", "04 03 62 00"}};
    ASSERT_TRUE(answers.contains(node)) << events[0];
    EXPECT_EQ(events[0], node + " open");
    EXPECT_EQ(events[1], node + " control 80 06 030c 0409 102");
    EXPECT_EQ(r.out, "string 12: 4 bytes " + answers.at(node) + "\n");
}

TEST_F(EmulatorTest, ConfigurationsLookToLibusbAsDescribed) {
    // Four devices, each with its own kind of configuration. "repeated-setting 3 2 1" comes out as
    // configuration 3 with interface 2, alternate setting 1, listed twice; "plain" looks the same
    // as the default that the first device gets.
    std::string scenario =
        std::string(upsHead) +
        "device /devices/pci0000:00/0000:00:14.0/usb1/1-2\n bus 1\n address 3\n id 1234:0001\n config unreadable\n"
        "device /devices/pci0000:00/0000:00:14.0/usb1/1-3\n bus 1\n address 4\n id 1234:0002\n"
        " config repeated-setting 3 2 1\n"
        "device /devices/pci0000:00/0000:00:14.0/usb1/1-4\n bus 2\n address 5\n id 046d:c077\n config plain\n";
    CommandRun r = emulate(scenario, {EMULATOR_PROBE, "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got = lines(r.out);
    // The order in which devices are listed is not part of the test. With the numbers padded by
    // zeros, sorting as text orders them by bus and address, so each index below belongs to a
    // known device.
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), 4u) << r.out;
    EXPECT_EQ(got[0], "001/002 ffff:0000 config 1 interface 0/0");
    // The device must still be listed although its configuration cannot be read; which libusb
    // error comes back is left open.
    EXPECT_TRUE(std::regex_match(got[1], std::regex("001/003 1234:0001 config error -[0-9]+"))) << got[1];
    EXPECT_EQ(got[2], "001/004 1234:0002 config 3 interface 2/1 2/1");
    EXPECT_EQ(got[3], "002/005 046d:c077 config 1 interface 0/0");
}

TEST_F(EmulatorTest, ManyDevicesAreAllListedAndTheUpsStillAnswers) {
    std::string scenario = std::string(upsHead) + "  string 12 \"x\"\n";
    // The 64 added devices sit on bus 2 at addresses 1 to 64 and cannot collide with the UPS at
    // bus 1, address 2. With the UPS, the list has 65 lines.
    for (int i = 1; i <= 64; ++i) {
        scenario += "device /devices/pci0000:00/0000:00:1d.0/usb2/2-" + std::to_string(i) + "\n bus 2\n address " +
                    std::to_string(i) + "\n id 046d:c077\n config plain\n";
    }
    CommandRun listed = emulate(scenario, {EMULATOR_PROBE, "list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(lines(listed.out).size(), 65u);
    CommandRun asked = emulate(scenario, {EMULATOR_PROBE, "strings", "12"});
    EXPECT_EQ(asked.out, "string 12: 4 bytes 04 03 78 00\n") << asked.err;
}

TEST_F(EmulatorTest, AScenarioWithoutDevicesShowsAnEmptyBus) {
    // A scenario holding nothing but a comment is valid. The status 1 is the probe's own, passed
    // on by the emulator; a rejected scenario would give 2.
    CommandRun r = emulate("# nothing attached\n", {EMULATOR_PROBE, "strings", "12"});
    EXPECT_EQ(r.out, "no device\n") << r.err;
    EXPECT_EQ(r.status, 1);
}

TEST_F(EmulatorTest, AnInterruptTransferWaitsUntilCancelled) {
    // No report is described for the device, so the transfer must stay pending until the probe
    // cancels it. An emulator that answered with data would give status 0, completed, and one that
    // failed it would give status 1.
    CommandRun r = emulate(upsHead, {EMULATOR_PROBE, "idle", "300"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "interrupt transfer status 3\n");  // LIBUSB_TRANSFER_CANCELLED
}

// The shell client of the step socket that the README shows.
constexpr char stepOneLiner[] =
    "python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.settimeout(10); "
    "s.connect(sys.argv[1]); s.sendall(b\"step\\n\"); print(s.makefile().readline(), end=\"\")'";

/// The lines of `text` that start with `prefix`.
std::vector<std::string> linesStarting(const std::string& text, std::string_view prefix) {
    // Keeps the order of the text, so comparing the result with a list also checks the sequence.
    // The tests use it to pick steps or timed changes out of a log that holds opens and requests
    // as well.
    std::vector<std::string> out;
    for (const std::string& line : lines(text)) {
        if (line.starts_with(prefix)) out.push_back(line);
    }
    return out;
}

TEST_F(EmulatorTest, ALongLivedContextSeesEachStep) {
    // The UPS's answer changes, it is unplugged, plugged in on another port, and the first port
    // gets it back: one libusb context, as a daemon keeps it, must follow all of it.
    std::string scenario = std::string(upsHead) + "  string 3 \"a\"\n" +
                           "device /devices/pci0000:00/0000:00:14.0/usb1/1-2\n"
                           "  bus 1\n  address 3\n  id ffff:0000\n  unplugged\n  string 3 \"c\"\n"
                           "step device 1-1\n  string 3 \"b\"\n"
                           "step unplug 1-1\n"
                           "step plug 1-2\n"
                           "step plug 1-1\n";
    std::string socket = dir + "/steps";
    std::string log = dir + "/events.log";
    // The numbers match how many devices are listed after each of five requests: 1 after the
    // string changes, 0 after the unplug, 1 on the other port, then 2. The fifth request finds no
    // step left and leaves the 2 devices as they are.
    CommandRun r = emulate(scenario, {EMULATOR_PROBE, "follow", socket, "1", "0", "1", "2", "2"},
                           {"--log", log, "--control", socket});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string a = "string 3: 4 bytes 04 03 61 00", b = "string 3: 4 bytes 04 03 62 00",
                      c = "string 3: 4 bytes 04 03 63 00", gone = "first handle string 3: error -4";
    // The "first handle" was opened before step 1, so it sees the string change from a to b
    // without a new open. It stays dead after the unplug even when port 1-1 is plugged in again at
    // step 4; a newly opened handle then reads b, so a replugged device keeps the changes made
    // before.
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                "listed 001/002", "001/002 " + a,
                                "step 1", "listed 001/002", "001/002 " + b, "first handle " + b,
                                // A transfer waiting on an unplugged device ends with
                                // LIBUSB_TRANSFER_NO_DEVICE, and the handle stays without one.
                                "step 2", "listed", "interrupt transfer status 5", gone,
                                "step 3", "listed 001/003", "001/003 " + c, gone,
                                "step 4", "listed 001/002 001/003", "001/002 " + b, "001/003 " + c, gone,
                                "error: no step left", "listed 001/002 001/003", "001/002 " + b, "001/003 " + c, gone,
                            }));
    EXPECT_EQ(linesStarting(readFile(log), "step "),
              (std::vector<std::string>{"step 1: 1-1 strings 3", "step 2: 1-1 unplug", "step 3: 1-2 plug",
                                        "step 4: 1-1 plug"}));
    EXPECT_FALSE(exists(socket)) << "the step socket was left behind";
}

TEST_F(EmulatorTest, StepsChangeWhatUpsinfoReadsAndUnplugHidesTheUps) {
    // Starts from the shipped scenario and appends the steps, so the first reading is that of
    // on-line.ups. If its string 3 is edited, the first expected line below must follow.
    std::string onLine = readFile(std::string(SCENARIOS_DIR) + "/on-line.ups");
    std::string scenario = onLine +
                           "step device 1-1\n"
                           "  string 3 \"(000.0 000.0 229.0 016 50.0 26.1 29.5 01000001\"\n"
                           "step unplug 1-1\n"
                           "step plug 1-1\n";
    std::string socket = dir + "/steps";
    // Runs upsinfo four times with one step between runs; the test on $i leaves out a step after
    // the last. sed strips the date and time in front of log lines so that they can be compared.
    // pipefail, set on the bash command line, makes $? the status of upsinfo when it fails, where
    // it would otherwise be that of sed.
    std::string script = std::string("step() { ") + stepOneLiner + " \"" + socket + "\"; }\n" +
                         "for i in 1 2 3 4; do " + UPSINFO_BIN + " 2>&1 | sed 's/^[0-9/]* [0-9:]* //'; "
                         "echo \"exit $?\"; [ $i = 4 ] || step; done\n";
    CommandRun r = emulate(scenario, {"bash", "-o", "pipefail", "-c", script}, {"--control", socket});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> seen;
    // Keeps the raw reading, the message about a missing device, the exit statuses and the step
    // answers, so the rest of upsinfo's output can change without breaking this test.
    for (const std::string& line : lines(r.out)) {
        if (line.starts_with("Raw data Q1") || line.starts_with("Device") || line.starts_with("exit ") ||
            line.starts_with("step ")) {
            seen.push_back(line);
        }
    }
    // The second reading comes back unchanged after the replug in step 3: the string set in step 1
    // outlives the unplug.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "Raw data Q1       : (228.4 228.4 228.4 015 50.0 27.3 29.0 00100000", "exit 0", "step 1",
                        "Raw data Q1       : (000.0 000.0 229.0 016 50.0 26.1 29.5 01000001", "exit 0", "step 2",
                        "Device tidak ditemukan", "exit 1", "step 3",
                        "Raw data Q1       : (000.0 000.0 229.0 016 50.0 26.1 29.5 01000001", "exit 0",
                    }))
        << r.out;
}

TEST_F(EmulatorTest, TimedChangesHappenInOrderAfterTheirTime) {
    // Two changes share 300ms and must happen in the order they are written, plug before strings.
    // String 3 must still be "b" after the unplug and plug that follow its change.
    std::string scenario = std::string(upsHead) + "  string 3 \"a\"\n" +
                           "at 100ms device 1-1\n  string 3 \"b\"\n"
                           "at 200ms unplug 1-1\n"
                           "at 300ms plug 1-1\n"
                           "at 300ms device 1-1\n  string 12 \"c\"\n";
    std::string log = dir + "/events.log";
    // The child waits, within a limit, for the last change, then reads what it left.
    std::string script = "for i in $(seq 200); do grep -q 'at 300ms: 1-1 strings 12' " + log +
                         " && break; sleep 0.05; done; " + EMULATOR_PROBE + " strings 3 12";
    // Taken before the emulator starts, so the measured time includes at least the whole wait for
    // the last change. A steady clock is not moved by adjustments of the system time.
    auto start = std::chrono::steady_clock::now();
    CommandRun r = emulate(scenario, {"sh", "-c", script}, {"--log", log});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "string 3: 4 bytes 04 03 62 00\nstring 12: 4 bytes 04 03 63 00\n");
    EXPECT_EQ(linesStarting(readFile(log), "at "),
              (std::vector<std::string>{"at 100ms: 1-1 strings 3", "at 200ms: 1-1 unplug", "at 300ms: 1-1 plug",
                                        "at 300ms: 1-1 strings 12"}));
    // A lower bound only: a slow machine passes, an emulator that does not wait fails.
    EXPECT_GE(took, std::chrono::milliseconds(300));
}

TEST_F(EmulatorTest, TheStepSocketAnswersEachRequestInOrder) {
    std::string socket = dir + "/steps";
    // One client sends everything at once, then reads every answer.
    std::string client =
        "import socket,sys\n"
        "s = socket.socket(socket.AF_UNIX); s.settimeout(10); s.connect(sys.argv[1])\n"
        "s.sendall(b'jump\\nstep\\r\\nstep\\nstep\\n')\n"
        "f = s.makefile()\n"
        "for _ in range(4): print(f.readline(), end='')\n";
    std::string log = dir + "/events.log";
    CommandRun r = emulate(std::string(upsHead) + "step device 1-1\n string 3 \"b\"\nstep unplug 1-1\n",
                           {"python3", "-c", client, socket}, {"--control", socket, "--log", log});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "error: unknown request 'jump'\nstep 1\nstep 2\nerror: no step left\n");
    EXPECT_EQ(linesStarting(readFile(log), "step "),
              (std::vector<std::string>{"step 1: 1-1 strings 3", "step 2: 1-1 unplug"}));
}

TEST_F(EmulatorTest, AStepThatCannotBeTakenIsAnsweredWithTheReason) {
    // Timed changes and steps are each valid on their own, but together they unplug twice.
    std::string socket = dir + "/steps";
    std::string log = dir + "/events.log";
    // Waits until the log shows the timed unplug before asking for the step. Without that, the
    // step could come first and succeed, and the timed change would be the one to find the device
    // already unplugged.
    std::string script = "for i in $(seq 200); do grep -q 'at 0s: 1-1 unplug' " + log +
                         " && break; sleep 0.05; done; " + stepOneLiner + " " + socket;
    CommandRun r = emulate(std::string(upsHead) + "at 0s unplug 1-1\nstep unplug 1-1\n", {"sh", "-c", script},
                           {"--control", socket, "--log", log});
    // The failed step goes to the client as an answer and to the emulator's standard error, but it
    // does not stop the emulator: the status is still that of the child.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "error: step 1: 1-1 is unplugged already\n");
    EXPECT_EQ(r.err, "emulated-ups: step 1: 1-1 is unplugged already\n");
}

}  // namespace
