#include "guard/hooks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guard_test_support.h"
#include "report/report.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using guardtest::field;
using guardtest::JournalRecord;
using guardtest::readFile;
using guardtest::Scratch;
using guardtest::StderrCapture;
using guardtest::waitFor;
using guardtest::writeScript;

namespace {

// The tests' own files are trusted as root's are, so that they need not run as root.
const Trust mine{geteuid()};

// A folder of hooks, with a place beside it for what they leave.
struct Hooks {
    Scratch scratch;
    fs::path dir = scratch.path / "events.d";
    fs::path out = scratch.path / "out";
    Hooks() {
        fs::create_directory(dir);
        fs::create_directory(out);
    }
    std::string outFile(const std::string& name) const { return (out / name).string(); }
};

const EventInfo onBattery{EventKind::onbattery, "1-1.2", "01000001",
                          {{"INPUT_VOLTAGE", "0.0"}, {"BATTERY_VOLTAGE", "25.1"}},
                          "UPS 1-1.2 is on battery: the mains failed", false};

std::vector<std::string> names(const std::vector<HookResult>& results) {
    std::vector<std::string> found;
    found.reserve(results.size());
    for (const HookResult& result : results) {
        found.push_back(result.name);
    }
    return found;
}

// Whether process `pid` is gone (or only a zombie its parent has yet to reap).
bool processGone(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

// When it goes away, kills the process whose ID a hook wrote to `pidFile`, and its process group
// (each hook runs in one of its own): what a hook started must not outlive a test that failed
// before the code under test ended it.
struct EndOnExit {
    fs::path pidFile;
    ~EndOnExit() {
        const long pid = std::strtol(readFile(pidFile).c_str(), nullptr, 10);
        // Gone already, its number perhaps taken by another program: not ours to kill.
        if (pid <= 0 || getsid(static_cast<pid_t>(pid)) != getsid(0)) {
            return;
        }
        const pid_t group = getpgid(static_cast<pid_t>(pid));
        kill(static_cast<pid_t>(pid), SIGKILL);
        if (group > 0) {
            kill(-group, SIGKILL);
        }
    }
};

// Why the real trust check refuses `dir`, a folder of mode 0777 in a scratch folder: for its mode
// when root runs the tests, and for the scratch folder's owner, met first on the way down, when
// anyone else does (only root can make a folder root's), as in a package build without root.
std::string refusalOf(const fs::path& dir) {
    if (geteuid() == 0) {
        return dir.string() + ": writable by others than root (mode 0777)";
    }
    return dir.string() + ": its folder " + dir.parent_path().string() + " is owned by uid " +
           std::to_string(geteuid()) + ", not root";
}

// Byte order, not the locale's: digits before capitals before small letters, "10" before "9".
TEST(Hooks, RunInNameOrderWithTheEventInACleanEnvironment) {
    for (const bool dryRun : {false, true}) {
        SCOPED_TRACE(dryRun ? "dry run" : "for real");
        Hooks hooks;
        for (const char* name : {"9-c", "a", "10-a", "Z"}) {
            writeScript(hooks.dir, name, "echo \"$UPSINFO_HOOK\" >> " + hooks.outFile("order") + "\n");
        }
        writeScript(hooks.dir, "50-env",
                    "env | grep -v '^PWD=' | sort > " + hooks.outFile("env") +
                        "\nreadlink /proc/$$/fd/0 > " + hooks.outFile("stdin") + "\n");
        // The tests change the environment only while no other thread runs.
        setenv("UPSINFO_LEAK", "from the guard", 1);  // NOLINT(concurrency-mt-unsafe)
        EventInfo info = onBattery;
        info.dryRun = dryRun;
        const auto [results, err] = runHooks(hooks.dir, info, 10s, mine);
        unsetenv("UPSINFO_LEAK");  // NOLINT(concurrency-mt-unsafe)
        ASSERT_FALSE(err) << err->text;

        EXPECT_EQ(names(results), (std::vector<std::string>{"10-a", "50-env", "9-c", "Z", "a"}));
        for (const HookResult& result : results) {
            EXPECT_EQ(hookOutcome(result, 10s).substr(0, 7), "exit 0 ") << result.name;
        }
        EXPECT_EQ(readFile(hooks.out / "order"), "10-a\n9-c\nZ\na\n");
        const std::string env =
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
            "UPSINFO_BATTERY_VOLTAGE=25.1\n" +
            std::string(dryRun ? "UPSINFO_DRY_RUN=1\n" : "") +
            "UPSINFO_EVENT=onbattery\n"
            "UPSINFO_HOOK=50-env\n"
            "UPSINFO_INPUT_VOLTAGE=0.0\n"
            "UPSINFO_PORT=1-1.2\n"
            "UPSINFO_STATUS=01000001\n";
        EXPECT_EQ(readFile(hooks.out / "env"), env);
        EXPECT_EQ(readFile(hooks.out / "stdin"), "/dev/null\n");
    }
}

// A hook meets the UPS's bytes as data: every line of its environment is one variable, no
// value holds a control character, and a reading is a number or absent.
TEST(Hooks, TheUpsBytesReachAHookAsData) {
    Hooks hooks;
    writeScript(hooks.dir, "10-env", "env | grep -v '^PWD=' | sort > " + hooks.outFile("env") + "\n");
    const EventInfo hostile{EventKind::onbattery, "1-1", "0100\nUPSINFO_EVENT=online",
                            {{"INPUT_VOLTAGE", "0.0"}, {"BATTERY_VOLTAGE", "25.1\nUPSINFO_DRY_RUN=1"}},
                            "UPS 1-1 is on battery: the mains failed", false,
                            {{"MODEL", "UPS\x1b]0;owned\x07"}}};
    const auto [results, err] = runHooks(hooks.dir, hostile, 10s, mine);
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(readFile(hooks.out / "env"), "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
                                           "UPSINFO_EVENT=onbattery\n"
                                           "UPSINFO_HOOK=10-env\n"
                                           "UPSINFO_INPUT_VOLTAGE=0.0\n"
                                           "UPSINFO_MODEL=UPS\xEF\xBF\xBD]0;owned\xEF\xBF\xBD\n"
                                           "UPSINFO_PORT=1-1\n"
                                           "UPSINFO_STATUS=0100\xEF\xBF\xBDUPSINFO_EVENT=online\n");
    JournalRecord::take();
}

TEST(Hooks, OnlyExecutableFilesWithPlainNamesAreHooks) {
    Hooks hooks;
    const std::string ran = "echo \"$UPSINFO_HOOK $0\" >> " + hooks.outFile("ran") + "\n";
    for (const char* name : {".hidden", "a~", "b.dpkg-old", "c.dpkg-new", "d.dpkg-dist", "e.dpkg-tmp",
                             "f.swp", "g.ucf-old", "h.ucf-new", "i.ucf-dist", "20-run"}) {
        writeScript(hooks.dir, name, ran);
    }
    writeScript(hooks.dir, "30-not-executable", ran, 0644);
    fs::create_directory(hooks.dir / "40-folder");
    writeScript(hooks.dir / "40-folder", "50-inside", ran);
    fs::create_symlink(writeScript(hooks.scratch.path, "elsewhere", ran), hooks.dir / "10-link");
    fs::create_symlink(hooks.scratch.path / "missing", hooks.dir / "60-dangling");

    EXPECT_EQ(hookNames(hooks.dir).value, (std::vector<std::string>{"10-link", "20-run"}));
    const auto [results, err] = runHooks(hooks.dir, onBattery, 10s, mine);
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(names(results), (std::vector<std::string>{"10-link", "20-run"}));
    // A script reads itself from the descriptor it was checked through.
    EXPECT_EQ(readFile(hooks.out / "ran"), "10-link /dev/fd/3\n20-run /dev/fd/3\n");
}

TEST(Hooks, AMissingFolderHasNoHooks) {
    const auto [results, err] = runHooks("/nonexistent/upsinfo/events.d", onBattery, 1s);
    EXPECT_FALSE(err);
    EXPECT_TRUE(results.empty());
}

// A hook past its limit gets SIGTERM; one that ignores it, SIGKILL after the grace. Either way
// what it started goes with it, the reason is logged, and the next hook still runs.
TEST(Hooks, AHookPastItsLimitIsKilledWithWhatItStarted) {
    const struct {
        const char* name;
        const char* script;
        bool hard;            // whether SIGTERM was not enough
        const char* outcome;  // a pattern: the time the signal that ended it was sent
    } cases[] = {
        {"10-hangs", "sleep 1000 &\necho $! > PIDFILE\nwait\n", false,
         "killed after [0-9.]+ m?s, past its limit of 300 ms"},
        {"10-ignores-term", "trap '' TERM\nsleep 1000 &\necho $! > PIDFILE\nwait\n", true,
         "killed with SIGKILL after [0-9.]+ s, past its limit of 300 ms"},
    };
    constexpr auto limit = 300ms;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hooks hooks;
        writeScript(hooks.dir, c.name,
                    std::regex_replace(c.script, std::regex("PIDFILE"), hooks.outFile("pid")));
        writeScript(hooks.dir, "20-after", "echo ran > " + hooks.outFile("after") + "\n");
        const EndOnExit leftBehind{hooks.out / "pid"};

        StderrCapture capture(hooks.scratch.path / "stderr");
        JournalRecord::take();
        const auto started = std::chrono::steady_clock::now();
        const auto [results, err] = runHooks(hooks.dir, onBattery, limit, mine);
        const auto took = std::chrono::steady_clock::now() - started;
        const std::string logged = capture.restore();
        ASSERT_FALSE(err) << err->text;
        ASSERT_EQ(results.size(), 2u);

        EXPECT_TRUE(results[0].timedOut);
        EXPECT_GE(results[0].took, limit);
        // Left alone, the hook would end after 1000 s: a minute tells the kill apart from that
        // on a machine however loaded, where a bound near limit + hookGrace would not.
        EXPECT_LT(took, 60s);
        // The report names when the signal that ended it was sent, not the limit alone.
        EXPECT_GE(results[0].killedAfter, c.hard ? limit + hookGrace : limit);
        EXPECT_EQ(results[0].killedHard, c.hard);
        const std::regex line(std::string(c.name) + ": " + c.outcome);
        EXPECT_TRUE(std::regex_match(hookReportLine(results[0], limit), line))
            << hookReportLine(results[0], limit);
        EXPECT_TRUE(std::regex_search(logged, std::regex("hook " + std::string(c.name) + ": " +
                                                         c.outcome + "\n")))
            << logged;
        const auto entries = JournalRecord::take();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_TRUE(std::regex_match(field(entries[0], "MESSAGE"), std::regex("hook " + std::string(c.name) + ": " + c.outcome)))
            << field(entries[0], "MESSAGE");
        EXPECT_EQ(field(entries[0], "MESSAGE_ID"), hookProblemMessageId);
        EXPECT_EQ(field(entries[0], "PRIORITY"), "4");
        EXPECT_EQ(field(entries[0], "UPSINFO_HOOK"), c.name);
        EXPECT_EQ(field(entries[0], "UPSINFO_EVENT"), "onbattery");
        EXPECT_EQ(field(entries[1], "MESSAGE_ID"), "");
        const pid_t background = std::stoi(readFile(hooks.out / "pid"));
        EXPECT_TRUE(waitFor([&] { return processGone(background); })) << background;

        EXPECT_FALSE(results[1].timedOut);
        EXPECT_EQ(results[1].status, 0);
        EXPECT_EQ(readFile(hooks.out / "after"), "ran\n");
    }
}

TEST(Hooks, OutcomesOfHooksThatFail) {
    Hooks hooks;
    writeScript(hooks.dir, "10-fails", "exit 3\n");
    writeScript(hooks.dir, "20-crashes", "kill -SEGV $$\n");
    std::ofstream(hooks.dir / "30-no-interpreter") << "echo this is no program\n";
    chmod((hooks.dir / "30-no-interpreter").c_str(), 0755);
    std::ofstream(hooks.dir / "40-bad-interpreter") << "#!/nonexistent/shell\n";
    chmod((hooks.dir / "40-bad-interpreter").c_str(), 0755);
    writeScript(hooks.dir, "50-refused", "touch " + hooks.outFile("refused-ran") + "\n", 0777);
    writeScript(hooks.dir, "60-fine", "exit 0\n");

    const auto [results, err] = runHooks(hooks.dir, onBattery, 10s, mine);
    ASSERT_FALSE(err) << err->text;
    ASSERT_EQ(results.size(), 6u);
    const std::regex expected[] = {
        std::regex(R"(10-fails: exit 3 in \d+ ms)"),
        std::regex(R"(20-crashes: ended by signal 11 \(Segmentation fault\) after \d+ ms)"),
        std::regex(R"(30-no-interpreter: could not start: Exec format error)"),
        std::regex(R"(40-bad-interpreter: could not start: No such file or directory)"),
        std::regex("50-refused: not run: .*/50-refused: writable by others than root \\(mode 0777\\)"),
        std::regex(R"(60-fine: exit 0 in \d+ ms)"),
    };
    for (std::size_t i = 0; i < results.size(); ++i) {
        const std::string line = hookReportLine(results[i], 10s);
        EXPECT_TRUE(std::regex_match(line, expected[i])) << line;
    }
    EXPECT_EQ(results[0].status, 3);
    EXPECT_EQ(results[1].signal, SIGSEGV);
    EXPECT_FALSE(fs::exists(hooks.out / "refused-ran"));
}

// A hook ended before its limit, because the guard went on without it, is said to be so, not
// to have outlived a limit it had not reached.
TEST(Hooks, AHookCalledOffIsNotSaidToBePastItsLimit) {
    Hooks hooks;
    writeScript(hooks.dir, "10-slow", "echo $$ > " + hooks.outFile("pid") + "\nexec sleep 30\n");
    std::atomic<bool> cancel{false};
    std::thread caller([&] {
        waitFor([&] { return !readFile(hooks.out / "pid").empty(); });
        cancel = true;
    });
    const auto [results, err] = runHooks(hooks.dir, onBattery, 1h, mine, &cancel);
    caller.join();
    ASSERT_FALSE(err);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].timedOut);
    const std::string said = hookOutcome(results[0], 1h);
    EXPECT_TRUE(std::regex_match(said, std::regex(R"(killed after [0-9.]+ m?s, no longer waited for)"))) << said;
}

TEST(Hooks, OutcomeTexts) {
    const struct {
        HookResult result;
        std::chrono::milliseconds limit;
        const char* text;
    } cases[] = {
        {{"a", 0, false, 200ms, 0, ""}, 30s, "exit 0 in 200 ms"},
        {{"a", 1, false, 1500ms, 0, ""}, 30s, "exit 1 in 1.5 s"},
        {{"a", 0, false, 2000ms, 0, ""}, 30s, "exit 0 in 2 s"},
        {{"a", 0, false, 1999ms, 0, ""}, 30s, "exit 0 in 2 s"},
        {{"a", -1, true, 30040ms, 15, "", 30010ms}, 30s, "killed after 30 s, past its limit of 30 s"},
        {{"a", -1, true, 32000ms, 9, "", 32010ms, true}, 30s,
         "killed with SIGKILL after 32 s, past its limit of 30 s"},
        {{"a", -1, true, 33000ms, 0, "did not end after SIGKILL", 32010ms, true}, 30s,
         "killed with SIGKILL after 32 s, past its limit of 30 s; did not end after SIGKILL"},
        {{"a", -1, false, 310ms, 15, "", 300ms, false, true}, 30s, "killed after 300 ms, no longer waited for"},
        {{"a", -1, false, 2320ms, 9, "", 2310ms, true, true}, 30s,
         "killed with SIGKILL after 2.3 s, no longer waited for"},
        {{"a", -1, false, 300ms, 9, ""}, 30s, "ended by signal 9 (Killed) after 300 ms"},
        {{"a", -1, false, 0ms, 0, "could not start: Permission denied"}, 30s,
         "could not start: Permission denied"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hookOutcome(c.result, c.limit), c.text);
    }
}

// Output goes to the log a line at a time, standard error with standard output, long lines cut;
// past the total limit it is read and dropped so that the hook still ends.
TEST(Hooks, OutputIsLoggedLineByLineWithinBounds) {
    Hooks hooks;
    writeScript(hooks.dir, "10-talks",
                "echo one\necho two >&2\nprintf 'x%.0s' $(seq " + std::to_string(hookLineLimit + 10) +
                    ")\necho\nprintf 'last words'\n");
    writeScript(hooks.dir, "20-floods", "head -c 1000000 /dev/zero | tr '\\0' 'y' | fold -w 99\n");

    StderrCapture capture(hooks.scratch.path / "stderr");
    JournalRecord::take();
    const auto [results, err] = runHooks(hooks.dir, onBattery, 30s, mine);
    const std::string logged = capture.restore();
    // Each line is an entry of its own, marked with the hook and the event.
    const auto entries = JournalRecord::take();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0], (std::vector<std::string>{"MESSAGE=hook 10-talks: one", "PRIORITY=6",
                                                    "SYSLOG_IDENTIFIER=upsinfo-guard", "UPSINFO_HOOK=10-talks",
                                                    "UPSINFO_EVENT=onbattery", "UPSINFO_PORT=1-1.2"}));
    ASSERT_FALSE(err) << err->text;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].status, 0);

    std::vector<std::string> talk;
    std::size_t floodLines = 0;
    std::string floodNote;
    std::istringstream in(logged);
    for (std::string dated; std::getline(in, dated);) {
        const std::string line = dated.substr(std::string("YYYY/MM/DD HH:MM:SS ").size());
        if (line.starts_with("hook 10-talks: ")) {
            talk.push_back(line.substr(std::string("hook 10-talks: ").size()));
        } else if (line == "hook 20-floods: " + std::string(99, 'y')) {
            ++floodLines;
        } else if (line.find("more bytes") != std::string::npos) {
            floodNote = line;
        }
    }
    ASSERT_EQ(talk.size(), 6u) << logged.substr(0, 4000);
    EXPECT_EQ(talk[0], "one");
    EXPECT_EQ(talk[1], "two");
    EXPECT_EQ(talk[2], std::string(hookLineLimit, 'x'));
    EXPECT_EQ(talk[3], std::string(10, 'x'));
    EXPECT_EQ(talk[4], "last words");
    EXPECT_TRUE(std::regex_match(talk[5], std::regex(R"(exit 0 in \d+ ms)"))) << talk[5];

    EXPECT_EQ(floodLines, hookOutputLimit / 100);
    EXPECT_TRUE(std::regex_match(floodNote, std::regex(R"(hook 20-floods: \d+ more bytes of output not logged)")))
        << floodNote;
}

TEST(Hooks, AFolderOthersCanWriteIsRefused) {
    Hooks hooks;
    writeScript(hooks.dir, "10-would-run", "touch " + hooks.outFile("ran") + "\n");
    chmod(hooks.dir.c_str(), 0777);
    const auto [results, err] = runHooks(hooks.dir, onBattery, 10s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "refusing to run the hooks in " + hooks.dir.string() + ": " + refusalOf(hooks.dir));
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(fs::exists(hooks.out / "ran"));
}

// A hook that is a link, swapped back and forth between a program only root can change and one
// that another user owns while the hooks run, again and again: whichever the check saw is what
// runs, so the other user's program never does.
TEST(Hooks, ALinkSwappedUnderTheCheckNeverRunsTheOtherProgram) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to give a program to another user";
    }
    Hooks hooks;
    const fs::path good = writeScript(hooks.scratch.path, "good", "echo >> " + hooks.outFile("good") + "\n");
    const fs::path bad = writeScript(hooks.scratch.path, "bad", "echo >> " + hooks.outFile("bad") + "\n");
    ASSERT_EQ(chown(bad.c_str(), 1234, 1234), 0);
    const fs::path hook = hooks.dir / "10-hook";
    fs::create_symlink(good, hook);
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        // A hidden name is never taken for a hook.
        const fs::path next = hooks.dir / ".next";
        // Each link stays for a moment of random length, so that either may be there when a check
        // begins and a swap may fall anywhere between the check and the run.
        std::minstd_rand random(std::random_device{}());
        for (bool toBad = true; !done; toBad = !toBad) {
            if (symlink((toBad ? bad : good).c_str(), next.c_str()) == 0) {
                rename(next.c_str(), hook.c_str());
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
        }
    });
    StderrCapture capture(hooks.scratch.path / "stderr");
    std::size_t refused = 0;
    for (int i = 0; i < 1000 && !fs::exists(hooks.out / "bad"); ++i) {
        const auto [results, err] = runHooks(hooks.dir, onBattery, 10s);
        if (err || results.size() != 1) {
            continue;
        }
        if (results[0].error.starts_with("not run: ")) {
            ++refused;
        }
    }
    done = true;
    swapper.join();
    capture.restore();
    JournalRecord::take();
    EXPECT_FALSE(fs::exists(hooks.out / "bad")) << "the other user's program ran";
    // Both programs were there to be seen: the swapping did take place.
    EXPECT_GT(readFile(hooks.out / "good").size(), 0u);
    EXPECT_GT(refused, 0u);
}

// The shutdown command's program is checked like a hook, and run from what was checked.
TEST(Hooks, AProgramIsRunOnlyWhenTrusted) {
    Hooks hooks;
    const fs::path fine = writeScript(hooks.scratch.path, "fine", "echo \"$*\" > " + hooks.outFile("fine") + "\n");
    const fs::path open = writeScript(hooks.scratch.path, "open", "touch " + hooks.outFile("open") + "\n", 0777);
    const HookResult ran = runProgram({fine.string(), "--now", "a b"}, "command", onBattery, 10s, nullptr, mine);
    EXPECT_EQ(ran.status, 0) << ran.error;
    EXPECT_EQ(readFile(hooks.out / "fine"), "--now a b\n");
    const HookResult refused = runProgram({open.string()}, "command", onBattery, 10s, nullptr, mine);
    EXPECT_EQ(hookReportLine(refused, 10s),
              "command: not run: " + open.string() + ": writable by others than root (mode 0777)");
    EXPECT_FALSE(fs::exists(hooks.out / "open"));
    JournalRecord::take();
}

// Each test event looks like what the UPS says at such a moment, so that hooks meet plausible
// values: the status flags below are decoded by the report's own table.
TEST(Hooks, TestEventsCarryPlausibleReadings) {
    const struct {
        EventKind kind;
        std::vector<std::string> flags;
        const char* inputVoltage;
    } cases[] = {
        {EventKind::onbattery, {"Utility Fail (Immediate)", "Battery Mode"}, "000.0"},
        {EventKind::online, {"Line Mode"}, "228.4"},
        {EventKind::lowbattery, {"Utility Fail (Immediate)", "Battery Low", "Battery Mode"}, "000.0"},
        {EventKind::failed, {"UPS Failed", "Line Mode"}, "228.4"},
        {EventKind::overloaded, {"UPS Overloaded", "Line Mode"}, "228.4"},
        {EventKind::contact, {"Line Mode"}, "228.4"},
        {EventKind::shutdown, {"Utility Fail (Immediate)", "Battery Low", "Battery Mode"}, "000.0"},
    };
    std::vector<std::string> readingNames;
    for (const AnswerField& field : answerQ1.fields) {
        if (field.kind == FieldKind::number) {
            readingNames.push_back(upsinfoName(field.key).substr(8));
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(eventName(c.kind)));
        const EventInfo info = testEventInfo(c.kind, "2-1", false);
        EXPECT_EQ(info.port, "2-1");
        EXPECT_EQ(decodeStatusFlags(info.status), c.flags);
        ASSERT_EQ(info.readings.size(), readingNames.size());
        for (std::size_t i = 0; i < readingNames.size(); ++i) {
            EXPECT_EQ(info.readings[i].first, readingNames[i]);
        }
        EXPECT_EQ(info.readings[0].second, c.inputVoltage);
    }
    const EventInfo lost = testEventInfo(EventKind::lostcontact, "", true);
    EXPECT_EQ(lost.port, "1-1");
    EXPECT_TRUE(lost.dryRun);
    EXPECT_EQ(lost.status, "");
    EXPECT_TRUE(lost.readings.empty());
}

TEST(Hooks, ATestEventRunsThatEventsHooksOnce) {
    Hooks hooks;
    writeScript(hooks.dir, "10-check",
                "echo \"$UPSINFO_EVENT $UPSINFO_PORT $UPSINFO_INPUT_VOLTAGE $UPSINFO_DRY_RUN\" >> " +
                    hooks.outFile("seen") + "\n");
    const auto [results, err] = testEvent(EventKind::onbattery, "3-2", hooks.dir, 10s, true, mine);
    ASSERT_FALSE(err) << err->text;
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(std::regex_match(hookReportLine(results[0], 10s), std::regex(R"(10-check: exit 0 in \d+ ms)")));
    EXPECT_EQ(readFile(hooks.out / "seen"), "onbattery 3-2 000.0 1\n");
}

// post returns at once while hooks wait; events run one after the other in the order posted.
TEST(HookRunner, RunsEventsInOrderWithoutHoldingUpThePoster) {
    Hooks hooks;
    const std::string go = hooks.outFile("go");
    writeScript(hooks.dir, "10-record",
                "i=0\nwhile [ ! -e " + go + " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                "echo \"$UPSINFO_EVENT $UPSINFO_PORT\" >> " + hooks.outFile("log") + "\n");
    HookRunner runner;
    runner.start(hooks.dir, 30s, mine);
    const EventKind kinds[] = {EventKind::onbattery, EventKind::online, EventKind::shutdown};
    for (const EventKind kind : kinds) {
        runner.post(EventInfo{kind, "1-" + std::string(eventName(kind)), "", {}, "", false});
    }
    // No hook can finish before `go` exists.
    EXPECT_FALSE(runner.waitIdle(std::chrono::steady_clock::now()));
    EXPECT_EQ(runner.pending(), 3u);
    std::ofstream(go) << "";
    EXPECT_TRUE(runner.waitIdle(std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(runner.pending(), 0u);
    EXPECT_EQ(readFile(hooks.out / "log"), "onbattery 1-onbattery\nonline 1-online\nshutdown 1-shutdown\n");

    // Idle already: nothing to wait for.
    EXPECT_TRUE(runner.waitIdle(std::chrono::steady_clock::now()));
    runner.stop();
}

// A folder refused is the runner's to report: there is nobody to return the error to.
TEST(HookRunner, ReportsAFolderItRefuses) {
    Hooks hooks;
    writeScript(hooks.dir, "10-would-run", "touch " + hooks.outFile("ran") + "\n");
    chmod(hooks.dir.c_str(), 0777);
    JournalRecord::take();
    HookRunner runner;
    runner.start(hooks.dir, 10s);
    runner.post(onBattery);
    ASSERT_TRUE(runner.waitIdle(std::chrono::steady_clock::now() + 30s));
    const auto entries = JournalRecord::take();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(field(entries[0], "MESSAGE"),
              "refusing to run the hooks in " + hooks.dir.string() + ": " + refusalOf(hooks.dir));
    EXPECT_EQ(field(entries[0], "MESSAGE_ID"), hookProblemMessageId);
    EXPECT_EQ(field(entries[0], "UPSINFO_EVENT"), "onbattery");
    EXPECT_FALSE(fs::exists(hooks.out / "ran"));
}

// stop ends a hook in its run, long limit or not, and drops what has not begun.
TEST(HookRunner, StopEndsTheRunningHookAndDropsTheRest) {
    Hooks hooks;
    writeScript(hooks.dir, "10-stuck",
                "trap '' TERM\necho $$ > " + hooks.outFile("pid") + ".new\nmv " + hooks.outFile("pid") +
                    ".new " + hooks.outFile("pid") + "\necho $UPSINFO_EVENT >> " + hooks.outFile("log") +
                    "\nwhile :; do sleep 1; done\n");
    const EndOnExit stuck{hooks.out / "pid"};
    auto runner = std::make_unique<HookRunner>();
    runner->start(hooks.dir, 1h, mine);
    runner->post(EventInfo{EventKind::onbattery, "1-1", "", {}, "", false});
    runner->post(EventInfo{EventKind::lowbattery, "1-1", "", {}, "", false});
    ASSERT_TRUE(waitFor([&] { return fs::exists(hooks.out / "pid"); }));
    const pid_t hook = std::stoi(readFile(hooks.out / "pid"));

    const auto started = std::chrono::steady_clock::now();
    runner->stop();
    // The hook never ends by itself: a stop that waited for it would not return at all. A minute
    // tells the two apart on a machine however loaded.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_TRUE(processGone(hook));
    EXPECT_FALSE(runner->waitIdle(std::chrono::steady_clock::now()));
    runner->post(EventInfo{EventKind::online, "1-1", "", {}, "", false});
    runner.reset();
    EXPECT_EQ(readFile(hooks.out / "log"), "onbattery\n");
}

// When the shutdown is decided, the events queued are dropped and the running one's hooks ended;
// the runner goes on with the events posted after (from the folder it was last given), telling an
// event loop of each one done.
TEST(HookRunner, DropsStaleEventsEndsTheRunningOneAndGoesOn) {
    Hooks hooks;
    const std::string log = hooks.outFile("log");
    writeScript(hooks.dir, "10-slow",
                "echo \"$UPSINFO_EVENT\" >> " + log + "\n[ \"$UPSINFO_EVENT\" = shutdown ] || sleep 30\n");
    const int done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(done, 0);
    HookRunner runner;
    runner.notifyOn(done);
    runner.start(hooks.dir, 1h, mine);
    const EventKind stale[] = {EventKind::onbattery, EventKind::online, EventKind::onbattery, EventKind::online};
    for (const EventKind kind : stale) {
        runner.post(EventInfo{kind, "1-1", "", {}, "", false});
    }
    ASSERT_TRUE(waitFor([&] { return readFile(log) == "onbattery\n"; }));

    const std::vector<EventInfo> dropped = runner.dropQueued();
    ASSERT_EQ(dropped.size(), 3u);
    EXPECT_EQ(dropped[0].kind, EventKind::online);
    EXPECT_EQ(dropped[2].kind, EventKind::online);
    const std::optional<EventInfo> ended = runner.cancelRunning();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->kind, EventKind::onbattery);
    runner.post(EventInfo{EventKind::shutdown, "", "", {}, "", false});
    EXPECT_TRUE(runner.waitIdle(std::chrono::steady_clock::now() + hookGrace + 10s));
    EXPECT_EQ(readFile(log), "onbattery\nshutdown\n");
    std::uint64_t told = 0;
    EXPECT_TRUE(waitFor([&] {
        std::uint64_t count = 0;
        if (read(done, &count, sizeof count) == sizeof count) {
            told += count;
        }
        return told == 2;
    })) << told << " events told done";

    // New settings, as a reload brings them, are judged as the first were: a folder that others
    // may write to runs nothing.
    Hooks hostile;
    writeScript(hostile.dir, "10-planted", "echo \"planted $UPSINFO_EVENT\" >> " + log + "\n");
    fs::permissions(hostile.dir, fs::perms::others_write, fs::perm_options::add);
    runner.reconfigure(hostile.dir, 1h);
    runner.post(EventInfo{EventKind::onbattery, "1-1", "", {}, "", false});
    EXPECT_TRUE(runner.waitIdle(std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(readFile(log), "onbattery\nshutdown\n");

    // Nothing is left cancelled, and new settings apply to what comes next.
    Hooks other;
    writeScript(other.dir, "10-other", "echo \"other $UPSINFO_EVENT\" >> " + log + "\n");
    runner.reconfigure(other.dir, 1h);
    EXPECT_FALSE(runner.cancelRunning().has_value());
    runner.post(EventInfo{EventKind::online, "1-1", "", {}, "", false});
    EXPECT_TRUE(runner.waitIdle(std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(readFile(log), "onbattery\nshutdown\nother online\n");
    runner.stop();
    close(done);
}

}  // namespace
