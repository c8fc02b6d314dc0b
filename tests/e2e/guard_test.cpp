// upsinfo-guard against emulated UPSes: the events it tells, the hooks it runs, when it shuts
// the machine down and when it must not. The shutdown is always a harmless command that writes
// a line (or a dry run), and wall is always off: this machine is shared.
//
// Every case steps the emulated UPSes one change at a time and waits for the guard to poll a
// given number of times afterwards, counted from the emulator's log, so nothing hangs on timing.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>
#include <utility>

#include "emulated_run.h"
#include "guard_run.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Q1 answers. The status flags, from the left: battery test running, battery mode, line mode,
// overloaded, UPS failed, bypass, battery low, utility fail.
const std::string onLine = "(228.4 228.4 228.4 015 50.0 27.3 29.0 00100000";
const std::string mainsFailed = "(000.0 000.0 220.0 016 50.0 25.6 29.2 01000001";
const std::string batteryLow = "(000.0 000.0 220.0 016 50.0 21.4 30.1 01000011";
// The UPS tries its battery: battery mode while its test runs, with the mains still there.
const std::string selfTest = "(228.4 228.4 220.0 015 50.0 26.8 29.0 11000000";

const std::string identity = "\"#ACME POWER     UPS-1000VA V1.00\"";

/// A scenario device: the UPS at port 1-PORT (address PORT + 1) answering `q1`, and `i` (a
/// quoted answer, or stall, silent...) to the identity request; `more` adds scenario lines.
std::string ups(int port, const std::string& q1, const std::string& i = identity,
                const std::string& more = "") {
    return device(std::to_string(port), port + 1, "ffff:0000",
                  more + "  string 12 " + i + "\n"
                  "  string 13 \"#230.0 004 24.0 50.0\"\n"
                  "  string 3 \"" + q1 + "\"");
}

/// A scenario step: the UPS at port 1-PORT answers `q1` from then on.
std::string stepTo(int port, const std::string& q1) {
    return "step device 1-" + std::to_string(port) + "\n  string 3 \"" + q1 + "\"\n";
}

/// The device node of the UPS at port 1-PORT, as the emulator's log names it.
std::string node(int port) { return "001/00" + std::to_string(port + 1); }

/// guard.conf lines, "key = value".
using Settings = std::vector<std::pair<std::string, std::string>>;

void writeExecutable(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms(0755));
}

/// The files of one guard in a root-only scratch folder: guard.conf with quick polls, a shutdown
/// command and a hook 10-trace that each append a line to `trace`. `settings` replace or add
/// lines of guard.conf ("key = value").
struct GuardFiles {
    ScratchDir scratch;
    fs::path config = scratch.path / "guard.conf";
    fs::path hooks = scratch.path / "events.d";
    fs::path trace = scratch.path / "trace";

    explicit GuardFiles(const Settings& settings = {}) {
        fs::permissions(scratch.path, fs::perms(0700));
        fs::create_directory(hooks);
        fs::permissions(hooks, fs::perms(0755));
        addHook("10-trace", "echo \"hook $UPSINFO_EVENT port=$UPSINFO_PORT status=$UPSINFO_STATUS "
                            "battery=$UPSINFO_BATTERY_VOLTAGE dry=${UPSINFO_DRY_RUN:-no}\" >> " +
                                trace.string());
        setCommand("");
        write(settings);
    }

    /// The shutdown command: it appends "command EVENT" to the trace, then runs the shell text `then`.
    void setCommand(const std::string& then) const {
        writeExecutable(scratch.path / "shutdown", "#!/bin/sh\necho \"command $UPSINFO_EVENT\" >> " +
                                                        trace.string() + "\n" + then + "\n");
    }

    /// Writes guard.conf: the test's quick settings, with `settings` replacing or adding lines.
    void write(const Settings& settings) const {
        Settings lines{
            {"poll", "200ms"},
            {"poll_on_battery", "200ms"},
            {"confirm", "2"},
            {"hooks", hooks.string()},
            {"wall", "no"},
            {"action", "command"},
            {"command", (scratch.path / "shutdown").string()},
        };
        for (const auto& setting : settings) {
            auto same = std::find_if(lines.begin(), lines.end(),
                                     [&](const auto& line) { return line.first == setting.first; });
            if (same == lines.end()) {
                lines.push_back(setting);
            } else {
                same->second = setting.second;
            }
        }
        std::ofstream out(config);
        for (const auto& [key, value] : lines) {
            out << key << " = " << value << "\n";
        }
    }

    /// Adds an executable hook `name` running the shell text `body`.
    void addHook(const std::string& name, const std::string& body) const {
        writeExecutable(hooks / name, "#!/bin/sh\n" + body + "\n");
    }

    /// The lines the hooks and the shutdown command appended so far.
    std::vector<std::string> traced() const { return lines(readFile(trace)); }
};

/// Whether `events` are, one for one, lines that start as `expected` says.
testing::AssertionResult startAs(const std::vector<std::string>& events,
                                 const std::vector<std::string>& expected) {
    bool same = events.size() == expected.size();
    for (std::size_t i = 0; same && i < events.size(); ++i) {
        same = events[i].starts_with(expected[i]);
    }
    if (same) {
        return testing::AssertionSuccess();
    }
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << "the events were:\n";
    for (const std::string& event : events) {
        failure << "  " << event << "\n";
    }
    return failure << "expected lines starting with:\n  " << testing::PrintToString(expected);
}

/// The events among the guard's lines, each cut before the reason in brackets.
std::vector<std::string> eventsOf(const std::vector<std::string>& messages) {
    static const std::regex event(
        "(UPS \\S+ (is|reports)|Lost contact with UPS|Contact with UPS|The machine is shutting down).*");
    std::vector<std::string> found;
    for (const std::string& message : messages) {
        if (std::regex_match(message, event)) {
            found.push_back(message.substr(0, message.find(" (")));
        }
    }
    return found;
}

class Guard : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "upsinfo-guard trusts only settings and hooks that root owns: run as root";
        }
    }
};

// On line; the mains fail and come back before any limit; they fail again and the battery runs
// low: the shutdown's hooks run (the battery-low event's, told in the same poll, make way for
// them), then the command, once; the command was taken, so the wake marker stays, and the guard
// stays up and quiet until the mains come back, which it tells, removing the marker.
TEST_F(Guard, AMainsFailureEndsInOneShutdown) {
    GuardFiles files;
    GuardRun guard(files.scratch.path,
                   ups(1, onLine) + stepTo(1, mainsFailed) + stepTo(1, onLine) +
                       stepTo(1, mainsFailed) + stepTo(1, batteryLow) + stepTo(1, onLine),
                   {"--config", files.config});
    ASSERT_TRUE(guard.awaitPolls(node(1), 3)) << readFile(guard.dir / "err");
    const std::vector<std::pair<std::string, std::string>> turns{
        {"step 1", "UPS 1-1 is on battery"},
        {"step 2", "UPS 1-1 is on line again"},
        {"step 3", "UPS 1-1 is on battery"},
    };
    for (const auto& turn : turns) {
        const std::size_t before = startingWith(guard.messages(), turn.second).size();
        ASSERT_EQ(guard.step(), turn.first);
        ASSERT_TRUE(awaitCondition(
            [&] { return startingWith(guard.messages(), turn.second).size() > before; }, 10s))
            << turn.first << "\n" << readFile(guard.dir / "err");
    }
    const auto lowAt = std::chrono::steady_clock::now();
    ASSERT_EQ(guard.step(), "step 4");
    const auto commandRan = [&] { return !startingWith(files.traced(), "command").empty(); };
    ASSERT_TRUE(awaitCondition(commandRan, 10s)) << readFile(guard.dir / "err");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - lowAt);
    RecordProperty("battery_low_to_command_ms", static_cast<int>(took.count()));
    std::printf("battery low to the shutdown command: %lld ms (confirm 2, polls of 200 ms)\n",
                static_cast<long long>(took.count()));

    // The guard goes on polling, and neither tells nor runs anything more.
    ASSERT_TRUE(guard.awaitPolls(node(1), 8));
    EXPECT_TRUE(guard.running());
    EXPECT_EQ(files.traced(), (std::vector<std::string>{
                                  "hook onbattery port=1-1 status=01000001 battery=25.6 dry=no",
                                  "hook online port=1-1 status=00100000 battery=27.3 dry=no",
                                  "hook onbattery port=1-1 status=01000001 battery=25.6 dry=no",
                                  "hook shutdown port= status= battery= dry=no",
                                  "command shutdown",
                              }));
    EXPECT_EQ(startingWith(guard.messages(), "The shutdown's hooks run now"),
              std::vector<std::string>{
                  "The shutdown's hooks run now, without those of 1 earlier event (1 lowbattery)."});
    EXPECT_EQ(guard.wakeMarker(), "600\n") << "the marker of a shutdown that was taken";

    ASSERT_EQ(guard.step(), "step 5");
    ASSERT_TRUE(guard.awaitMessage("Removed the wake-up marker: the mains are back."))
        << readFile(guard.dir / "err");
    EXPECT_EQ(guard.wakeMarker(), std::nullopt);
    EXPECT_EQ(eventsOf(guard.messages()),
              (std::vector<std::string>{
                  "UPS 1-1 is on battery: the mains failed",
                  "UPS 1-1 is on line again: the mains are back",
                  "UPS 1-1 is on battery: the mains failed",
                  "UPS 1-1 reports its battery low",
                  "The machine is shutting down to protect it: 1-1: battery low on battery",
                  "UPS 1-1 is on line again: the mains are back",
              }));
    EXPECT_EQ(guard.stop(), 0);
    // It only reads: the three questions over one open device, and nothing that changes it.
    const std::regex reading("001/002 (open|control 80 06 030[c3d] 0409 102)|step [1-5]: 1-1 strings 3");
    for (const std::string& line : guard.log()) {
        EXPECT_TRUE(std::regex_match(line, reading)) << line;
    }
}

// On battery the guard polls every poll_on_battery, so that a low battery is seen in time. With
// polls 2 s apart on line, a window of 2.5 s holds two polls at most, whatever the machine's
// load; on battery, with polls of 200 ms, it holds more, unless the guard did not speed up. A
// reload of the settings (SIGHUP) on battery keeps the faster polls.
TEST_F(Guard, PollsFasterOnBattery) {
    GuardFiles files(Settings{{"poll", "2s"}, {"poll_on_battery", "200ms"}});
    GuardRun guard(files.scratch.path, ups(1, onLine) + stepTo(1, mainsFailed), {"--config", files.config});
    constexpr auto window = 2500ms;
    constexpr std::size_t mostOnLine = 2;
    ASSERT_TRUE(guard.awaitPolls(node(1), 1)) << readFile(guard.dir / "err");
    const std::size_t lineStart = guard.pollsSinceStep(node(1));
    std::this_thread::sleep_for(window);
    const std::size_t online = guard.pollsSinceStep(node(1)) - lineStart;

    ASSERT_EQ(guard.step(), "step 1");
    ASSERT_TRUE(guard.awaitMessage("UPS 1-1 is on battery")) << readFile(guard.dir / "err");
    const std::size_t batteryStart = guard.pollsSinceStep(node(1));
    std::this_thread::sleep_for(window);
    const std::size_t onBattery = guard.pollsSinceStep(node(1)) - batteryStart;

    // A reload on battery keeps to the faster polls: the next one is not put off to `poll`.
    const pid_t pid = guard.guardPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_TRUE(guard.awaitMessage("Reloaded the settings from " + files.config.string() + "."))
        << readFile(guard.dir / "err");
    constexpr auto afterReload = 1500ms;
    const std::size_t reloadStart = guard.pollsSinceStep(node(1));
    std::this_thread::sleep_for(afterReload);
    const std::size_t reloaded = guard.pollsSinceStep(node(1)) - reloadStart;

    EXPECT_LE(online, mostOnLine) << "polls on line in " << window.count() << " ms";
    EXPECT_GT(onBattery, mostOnLine) << "polls on battery in " << window.count() << " ms";
    EXPECT_GT(reloaded, mostOnLine) << "polls on battery in " << afterReload.count()
                                    << " ms after a reload";
    EXPECT_EQ(guard.stop(), 0);
}

/// The lines of `log` after the line of step `step` ("step N..."), up to the next step's.
std::vector<std::string> afterStep(const std::vector<std::string>& log, int step) {
    std::vector<std::string> lines;
    bool in = false;
    for (const std::string& line : log) {
        if (line.starts_with("step ")) {
            in = line.starts_with("step " + std::to_string(step) + ":");
            continue;
        }
        if (in) {
            lines.push_back(line);
        }
    }
    return lines;
}

/// Among `lines`, the status requests of `node` made before the first of `found`; nothing when
/// `found` was never asked.
std::optional<std::size_t> pollsBeforeFirst(const std::vector<std::string>& lines,
                                            const std::string& node, const std::string& found) {
    std::size_t polls = 0;
    for (const std::string& line : lines) {
        if (line.starts_with(found + " control 80 06 0303 ")) {
            return polls;
        }
        polls += line.starts_with(node + " control 80 06 0303 ") ? 1U : 0U;
    }
    return std::nullopt;
}

std::size_t opensOf(const std::vector<std::string>& lines, const std::string& node) {
    return static_cast<std::size_t>(
        std::count(lines.begin(), lines.end(), node + " open"));
}

// The UPS's handle stays open from one poll to the next, and the guard still follows the bus:
// a second UPS plugged in while the first answers well, and a UPS moved to another port, are
// read by the next poll. The untouched UPS's polls are the clock: at most the poll under way at
// the step and the next may pass before the newcomer is asked.
TEST_F(Guard, KeepsTheHandleAndFollowsTheBus) {
    GuardFiles files(Settings{{"poll", "1s"}, {"poll_on_battery", "1s"}});
    GuardRun guard(files.scratch.path,
                   ups(1, onLine) + ups(2, onLine, identity, "  unplugged\n") +
                       ups(3, onLine, identity, "  unplugged\n") +
                       "step plug 1-2\nstep unplug 1-1\nstep plug 1-3\n",
                   {"--config", files.config});
    ASSERT_TRUE(guard.awaitPolls(node(1), 3)) << readFile(guard.dir / "err");
    EXPECT_EQ(opensOf(guard.log(), node(1)), 1u) << "one open for three polls";

    ASSERT_EQ(guard.step(), "step 1");
    ASSERT_TRUE(guard.awaitPolls(node(2), 2)) << readFile(guard.dir / "err");
    const std::optional<std::size_t> beforeSecond = pollsBeforeFirst(afterStep(guard.log(), 1), node(1), node(2));
    ASSERT_TRUE(beforeSecond.has_value());
    EXPECT_LE(*beforeSecond, 2u) << "polls of 1-1 before the UPS plugged in at 1-2 was asked";

    ASSERT_EQ(guard.step(), "step 2");
    ASSERT_EQ(guard.step(), "step 3");
    ASSERT_TRUE(guard.awaitPolls(node(3), 2)) << readFile(guard.dir / "err");
    const std::vector<std::string> moved = afterStep(guard.log(), 3);
    const std::optional<std::size_t> beforeMoved = pollsBeforeFirst(moved, node(2), node(3));
    ASSERT_TRUE(beforeMoved.has_value());
    EXPECT_LE(*beforeMoved, 2u) << "polls of 1-2 before the UPS moved to 1-3 was asked";
    EXPECT_EQ(std::count_if(moved.begin(), moved.end(),
                            [](const std::string& line) { return line.starts_with(node(1)); }),
              0)
        << "a request to the port the UPS left";
    EXPECT_EQ(opensOf(moved, node(3)), 1u);
    EXPECT_TRUE(guard.running());
    EXPECT_EQ(guard.stop(), 0);
}

// A kept handle whose UPS answers "no device" is dropped: the next request to it comes through
// a new open, and once the UPS answers again the guard is in contact with it, over one handle.
TEST_F(Guard, DropsAHandleThatSaysNoDeviceAndFindsTheUpsAgain) {
    GuardFiles files;
    GuardRun guard(files.scratch.path,
                   ups(1, onLine) + "step device 1-1\n  string 3 gone\n" + stepTo(1, onLine),
                   {"--config", files.config});
    ASSERT_TRUE(guard.awaitPolls(node(1), 2)) << readFile(guard.dir / "err");
    ASSERT_EQ(guard.step(), "step 1");
    ASSERT_TRUE(guard.awaitPolls(node(1), 4)) << readFile(guard.dir / "err");
    ASSERT_TRUE(guard.awaitMessage("Lost contact with UPS 1-1")) << readFile(guard.dir / "err");
    ASSERT_EQ(guard.step(), "step 2");
    ASSERT_TRUE(guard.awaitMessage("Contact with UPS 1-1 again")) << readFile(guard.dir / "err");
    ASSERT_TRUE(guard.awaitPolls(node(1), 4)) << readFile(guard.dir / "err");
    EXPECT_EQ(guard.stop(), 0);

    const std::vector<std::string> gone = afterStep(guard.log(), 1);
    for (std::size_t i = 0; i + 1 < gone.size(); ++i) {
        if (gone[i].starts_with(node(1) + " control 80 06 0303 ")) {
            EXPECT_EQ(gone[i + 1], node(1) + " open") << "line " << i + 1 << " after step 1";
        }
    }
    EXPECT_EQ(opensOf(afterStep(guard.log(), 2), node(1)), 1u) << "one open once it answers again";
}

// A step of the emulated UPSes and then how many polls of `node` to wait for.
struct Turn {
    std::string node;
    std::size_t polls;
    bool exactly = false;  // the next step must follow after exactly these polls
};

struct DecideCase {
    const char* name;
    std::string devices;
    std::string steps;
    Settings settings;
    std::vector<Turn> turns;  // the first waits from the start, each further one after a step
    std::vector<std::string> events;
    bool shutdown;
};

void PrintTo(const DecideCase& c, std::ostream* out) { *out << c.name; }

class GuardDecides : public Guard, public testing::WithParamInterface<DecideCase> {};

const DecideCase decideCases[] = {
    // One reading of battery low among readings without it is noise, not a reason.
    {"OneReadingOfBatteryLow", ups(1, mainsFailed), stepTo(1, batteryLow) + stepTo(1, mainsFailed),
     // Polls slow enough that the test surely steps back before a second reading.
     {{"poll", "300ms"}, {"poll_on_battery", "300ms"}},
     {{node(1), 3}, {node(1), 1, true}, {node(1), 4}},
     {"UPS 1-1 is on battery: the mains failed"}, false},
    // A battery self test is no mains failure, even for longer than shutdown_after.
    {"BatteryModeDuringASelfTest", ups(1, onLine), stepTo(1, selfTest),
     {{"shutdown_after", "1s"}},
     {{node(1), 3}, {node(1), 9}},
     {}, false},
    // A UPS on line out of contact for longer than lost_contact_on_battery, then back: the
    // other UPS, not watched, keeps counting the polls while it is gone.
    {"UnpluggedAndBackWhileOnLine", ups(1, onLine) + ups(2, onLine),
     "step unplug 1-1\nstep plug 1-1\n",
     {{"ups", "1-1"}, {"lost_contact_on_battery", "1s"}},
     {{node(2), 3}, {node(2), 10}, {node(1), 3}},
     {"Lost contact with UPS 1-1: no usable reading", "Contact with UPS 1-1 again"}, false},
    // The same on battery: the battery may run out unseen, so the machine goes down.
    {"UnpluggedWhileOnBattery", ups(1, mainsFailed) + ups(2, onLine), "step unplug 1-1\n",
     {{"ups", "1-1"}, {"lost_contact_on_battery", "1s"}},
     {{node(2), 3}, {node(2), 10}},
     {"UPS 1-1 is on battery: the mains failed", "Lost contact with UPS 1-1: no usable reading",
      "The machine is shutting down to protect it: 1-1: no contact for "},
     true},
    // Two supplies, one running down: enough when one healthy UPS will do, not when both must be.
    {"OneOfTwoLowWhenOneWillDo", ups(1, onLine) + ups(2, onLine),
     stepTo(1, mainsFailed) + stepTo(1, batteryLow),
     {{"ups", "1-1 1-2"}, {"min_supplies", "1"}},
     {{node(1), 3}, {node(1), 3}, {node(1), 5}},
     {"UPS 1-1 is on battery: the mains failed", "UPS 1-1 reports its battery low"}, false},
    {"OneOfTwoLowWhenBothAreNeeded", ups(1, onLine) + ups(2, onLine),
     stepTo(1, mainsFailed) + stepTo(1, batteryLow),
     {{"ups", "1-1 1-2"}, {"min_supplies", "2"}},
     {{node(1), 3}, {node(1), 3}, {node(1), 5}},
     {"UPS 1-1 is on battery: the mains failed", "UPS 1-1 reports its battery low",
      "The machine is shutting down to protect it: 1-1: battery low on battery"},
     true},
    // A port listed in `ups` with no UPS is no supply: the UPS that is there runs down alone.
    {"AListedPortWithoutAUpsIsNoSupply", ups(1, mainsFailed), stepTo(1, batteryLow),
     {{"ups", "1-1 1-2"}},
     {{node(1), 3}, {node(1), 3}},
     {"UPS 1-1 is on battery: the mains failed", "Lost contact with UPS 1-2: no usable reading",
      "UPS 1-1 reports its battery low",
      "The machine is shutting down to protect it: 1-1: battery low on battery"},
     true},
    // The status is all the decision needs: a UPS that refuses its identity is still watched.
    {"TheIdentityFailsTheStatusAnswers", ups(1, mainsFailed, "stall"), stepTo(1, batteryLow), {},
     {{node(1), 3}, {node(1), 3}},
     {"UPS 1-1 is on battery: the mains failed", "UPS 1-1 reports its battery low",
      "The machine is shutting down to protect it: 1-1: battery low on battery"},
     true},
    // On battery, the status answer turns into one with a field shifted: nothing in it can be
    // trusted, so it is no contact, and the battery may run out unseen.
    {"AStatusNotUnderstoodOnBattery", ups(1, mainsFailed),
     stepTo(1, "(000.0 000.0  220.0 016 50.0 25.6 29.2 01000001"),
     {{"lost_contact_on_battery", "1s"}},
     {{node(1), 3}, {node(1), 10}},
     {"UPS 1-1 is on battery: the mains failed", "Lost contact with UPS 1-1: no usable reading",
      "The machine is shutting down to protect it: 1-1: no contact for "},
     true},
    // Mains that flap between battery and line at every poll, the battery low on battery: two
    // readings of three are enough.
    {"MainsThatFlapDoNotHideALowBattery", ups(1, onLine),
     stepTo(1, batteryLow) + stepTo(1, onLine) + stepTo(1, batteryLow) + stepTo(1, onLine),
     {{"poll", "500ms"}, {"poll_on_battery", "500ms"}},
     {{node(1), 3}, {node(1), 1, true}, {node(1), 1, true}, {node(1), 1, true}, {node(1), 3}},
     {"UPS 1-1 is on battery: the mains failed", "UPS 1-1 reports its battery low",
      "The machine is shutting down to protect it: 1-1: battery low on battery",
      "UPS 1-1 is on line again: the mains are back"},
     true},
};

TEST_P(GuardDecides, OnlyWhenItMust) {
    const DecideCase& c = GetParam();
    GuardFiles files(c.settings);
    GuardRun guard(files.scratch.path, c.devices + c.steps, {"--config", files.config});
    std::vector<std::size_t> exactAfter;
    for (std::size_t i = 0; i < c.turns.size(); ++i) {
        if (i > 0) {
            ASSERT_EQ(guard.step(), "step " + std::to_string(i));
        }
        // A poll counts once the next one has begun, unless the next step must come at once.
        const Turn& turn = c.turns[i];
        ASSERT_TRUE(guard.awaitPolls(turn.node, turn.polls + (turn.exactly ? 0 : 1)))
            << "turn " << i << "\n" << readFile(guard.dir / "err");
        if (turn.exactly) {
            exactAfter.push_back(i);
        }
    }
    // A case that hinges on one reading proves nothing when the machine was too slow to step
    // back before the next poll: the log says whether it did, and the case is skipped if not.
    for (const std::size_t i : exactAfter) {
        std::size_t polls = 0;
        std::size_t stepsSeen = 0;
        for (const std::string& line : guard.log()) {
            if (line.starts_with("step ")) {
                ++stepsSeen;
            } else if (stepsSeen == i && line.starts_with(c.turns[i].node + " control 80 06 0303 ")) {
                ++polls;
            }
        }
        if (polls != c.turns[i].polls) {
            GTEST_SKIP() << "the guard polled " << polls << " times between step " << i
                         << " and the next, where the case needs " << c.turns[i].polls
                         << ": this machine was too slow to step back in time";
        }
    }
    if (c.shutdown) {
        ASSERT_TRUE(awaitCondition([&] { return !startingWith(files.traced(), "command").empty(); }, 10s))
            << readFile(guard.dir / "err");
    }
    EXPECT_TRUE(startAs(eventsOf(guard.messages()), c.events)) << readFile(guard.dir / "err");
    EXPECT_EQ(startingWith(files.traced(), "command"),
              c.shutdown ? std::vector<std::string>{"command shutdown"} : std::vector<std::string>{});
    EXPECT_EQ(guard.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, GuardDecides, testing::ValuesIn(decideCases),
                         [](const testing::TestParamInfo<DecideCase>& row) { return row.param.name; });

// Hooks that never end hold up neither the hooks after them nor a due shutdown: each is killed at
// its limit and the next hook runs; the shutdown's hooks all together get hook_timeout (less than
// these two take), and then the command goes ahead.
TEST_F(Guard, AHangingHookDoesNotStopTheShutdown) {
    // Long enough that a loop slowed by a loaded machine still ends the shutdown's hooks first.
    GuardFiles files(Settings{{"hook_timeout", "2s"}});
    files.addHook("05-hang", "sleep 1000");
    files.addHook("06-hang", "sleep 1000");
    GuardRun guard(files.scratch.path, ups(1, mainsFailed) + stepTo(1, batteryLow),
                   {"--config", files.config});
    ASSERT_TRUE(awaitCondition([&] { return !files.traced().empty(); }, 20s)) << readFile(guard.dir / "err");
    ASSERT_EQ(guard.step(), "step 1");
    ASSERT_TRUE(awaitCondition([&] { return !startingWith(files.traced(), "command").empty(); }, 20s))
        << readFile(guard.dir / "err");
    EXPECT_EQ(files.traced(), (std::vector<std::string>{
                                  "hook onbattery port=1-1 status=01000001 battery=25.6 dry=no",
                                  "command shutdown",
                              }));
    const std::vector<std::string> hung = startingWith(guard.messages(), "hook 05-hang: ");
    ASSERT_EQ(hung.size(), 2u) << readFile(guard.dir / "err");
    EXPECT_TRUE(std::regex_match(hung[0], std::regex("hook 05-hang: killed after [0-9.]+ m?s, past its "
                                                     "limit of 2 s")))
        << hung[0];
    EXPECT_EQ(startingWith(guard.messages(), "The shutdown's hooks are still running"),
              std::vector<std::string>{"The shutdown's hooks are still running after hook_timeout "
                                       "(2s); the shutdown goes on without them."});
    EXPECT_EQ(guard.stop(), 0);
}

// A UPS that sends escape sequences, line feeds and a variable after a line feed in its identity,
// and a temperature that is no number: the hooks meet each variable on a line of its own, text
// with the control characters replaced, and no temperature at all.
TEST_F(Guard, TheUpsBytesReachTheHooksAsData) {
    GuardFiles files;
    files.addHook("20-env", "env > " + (files.scratch.path / "env").string());
    const std::string hostile = "\"#AC\\u001b[2JME PWR   UPS\\nA=onlinV1.00\\u009b31m\"";
    const std::string q1 = "(000.0 000.0 220.0 016 50.0 25.6 2\\u001b9 01000001";
    GuardRun guard(files.scratch.path, ups(1, q1, hostile), {"--config", files.config});
    ASSERT_TRUE(guard.awaitMessage("hook 20-env: exit 0")) << readFile(guard.dir / "err");
    const std::vector<std::string> env = lines(readFile(files.scratch.path / "env"));
    const std::regex variable("(PATH|PWD|UPSINFO_[A-Z_]+)=[^\\x01-\\x08\\x0a-\\x1f\\x7f]*");
    for (const std::string& line : env) {
        EXPECT_TRUE(std::regex_match(line, variable)) << line;
        EXPECT_EQ(line.find("\xC2\x9B"), std::string::npos) << line;
    }
    const auto has = [&env](const std::string& line) {
        return std::find(env.begin(), env.end(), line) != env.end();
    };
    const std::string replaced = "\xEF\xBF\xBD";
    EXPECT_TRUE(has("UPSINFO_COMPANY=AC" + replaced + "[2JME PWR")) << readFile(files.scratch.path / "env");
    EXPECT_TRUE(has("UPSINFO_MODEL=UPS" + replaced + "A=onlin"));
    EXPECT_TRUE(has("UPSINFO_VERSION=V1.00" + replaced + "31m"));
    EXPECT_TRUE(has("UPSINFO_BATTERY_VOLTAGE=25.6"));
    EXPECT_TRUE(std::none_of(env.begin(), env.end(),
                             [](const std::string& line) { return line.starts_with("UPSINFO_TEMPERATURE="); }));
    EXPECT_EQ(guard.stop(), 0);
}

// A dry run does everything but the shutdown, and says so: the hooks know it is one, the event's
// text says the machine stays up, and the command never runs. Events go on being told after it,
// and the mains coming back end it. A wake marker that an earlier run left goes at the start.
TEST_F(Guard, ADryRunOnlySaysWhatItWouldDo) {
    GuardFiles files;
    fs::create_directories(files.scratch.path / "run");
    std::ofstream(files.scratch.path / "run" / "wake-after") << "600\n";
    GuardRun guard(files.scratch.path, ups(1, batteryLow) + stepTo(1, onLine),
                   {"--config", files.config, "--dry-run"});
    ASSERT_TRUE(guard.awaitMessage("Dry run: ")) << readFile(guard.dir / "err");
    const std::size_t polls = guard.pollsSinceStep(node(1));
    ASSERT_TRUE(guard.awaitPolls(node(1), polls + 4));
    EXPECT_EQ(startingWith(guard.messages(), "Dry run: "),
              std::vector<std::string>{"Dry run: would now run the shutdown command; the machine stays up."});
    EXPECT_EQ(startingWith(guard.messages(), "Dry run, the machine stays up: it would now shut down "
                                             "to protect it: 1-1: battery low on battery")
                  .size(),
              1u);
    EXPECT_EQ(startingWith(guard.messages(), "The machine is shutting down"), std::vector<std::string>{});
    EXPECT_EQ(startingWith(guard.messages(), "Removed the wake-up marker: the guard starts."),
              std::vector<std::string>{"Removed the wake-up marker: the guard starts."});
    EXPECT_EQ(guard.wakeMarker(), std::nullopt);

    ASSERT_EQ(guard.step(), "step 1");
    ASSERT_TRUE(guard.awaitMessage("No reason to shut down any more.")) << readFile(guard.dir / "err");
    ASSERT_TRUE(awaitCondition([&] { return files.traced().size() == 2; }, 10s));
    EXPECT_EQ(files.traced(), (std::vector<std::string>{
                                  "hook shutdown port= status= battery= dry=1",
                                  "hook online port=1-1 status=00100000 battery=27.3 dry=1",
                              }));
    EXPECT_EQ(guard.wakeMarker(), std::nullopt);
    EXPECT_EQ(guard.stop(), 0);
}

// A shutdown command that fails leaves the machine up: the guard says so, leaves no wake marker,
// and goes on watching. The mains come back and fail again, told with their hooks (the runner
// lived through the shutdown's hooks overrunning), and the new low battery is a new shutdown.
TEST_F(Guard, AFailedShutdownIsNotTheEnd) {
    GuardFiles files(Settings{{"hook_timeout", "1s"}});
    files.addHook("50-slow-shutdown", "if [ \"$UPSINFO_EVENT\" = shutdown ]; then sleep 30; fi");
    files.setCommand("exit 1");
    GuardRun guard(files.scratch.path, ups(1, batteryLow) + stepTo(1, onLine) + stepTo(1, batteryLow),
                   {"--config", files.config});
    ASSERT_TRUE(guard.awaitMessage("The machine was NOT shut down: the shutdown command ", 20s))
        << readFile(guard.dir / "err");
    EXPECT_EQ(guard.wakeMarker(), std::nullopt);
    const std::vector<std::string> failed = startingWith(guard.messages(), "The machine was NOT shut down: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(std::regex_match(failed[0], std::regex("The machine was NOT shut down: the shutdown "
                                                       "command \\S+/shutdown: exit 1 in [0-9.]+ m?s\\. "
                                                       "Trying again every 30s while the reason holds\\.")))
        << failed[0];

    ASSERT_EQ(guard.step(), "step 1");
    ASSERT_TRUE(awaitCondition([&] { return files.traced().size() == 3; }, 10s)) << readFile(guard.dir / "err");
    ASSERT_EQ(guard.step(), "step 2");
    ASSERT_TRUE(awaitCondition([&] { return files.traced().size() == 5; }, 20s)) << readFile(guard.dir / "err");
    EXPECT_EQ(files.traced(), (std::vector<std::string>{
                                  "hook shutdown port= status= battery= dry=no",
                                  "command shutdown",
                                  "hook online port=1-1 status=00100000 battery=27.3 dry=no",
                                  "hook shutdown port= status= battery= dry=no",
                                  "command shutdown",
                              }));
    EXPECT_EQ(eventsOf(guard.messages()),
              (std::vector<std::string>{
                  "UPS 1-1 is on battery: the mains failed",
                  "UPS 1-1 reports its battery low",
                  "The machine is shutting down to protect it: 1-1: battery low on battery",
                  "UPS 1-1 is on line again: the mains are back",
                  "UPS 1-1 is on battery: the mains failed",
                  "UPS 1-1 reports its battery low",
                  "The machine is shutting down to protect it: 1-1: battery low on battery",
              }));
    EXPECT_EQ(guard.stop(), 0);
}

// The shutdown command is no hook: hook_timeout does not cut it short, command_timeout does, and
// a command cut short is a shutdown that failed.
TEST_F(Guard, TheShutdownCommandHasALimitOfItsOwn) {
    struct Case {
        const char* name;
        Settings settings;
        std::string outcome;  // how the command went, as the journal says, up to the time taken
        std::vector<std::string> traced;
    };
    const Case cases[] = {
        {"longer than hook_timeout", {{"hook_timeout", "500ms"}}, "exit 0 in 1.",
         {"hook shutdown port= status= battery= dry=no", "command shutdown", "command done"}},
        {"past command_timeout", {{"hook_timeout", "500ms"}, {"command_timeout", "1s"}},
         "killed after 1 s", {"hook shutdown port= status= battery= dry=no", "command shutdown"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardFiles files(c.settings);
        files.setCommand("sleep 1.5\necho 'command done' >> " + files.trace.string());
        GuardRun guard(files.scratch.path, ups(1, batteryLow), {"--config", files.config});
        ASSERT_TRUE(guard.awaitMessage("Shutdown command ", 20s)) << readFile(guard.dir / "err");
        const std::vector<std::string> told = startingWith(guard.messages(), "Shutdown command ");
        ASSERT_EQ(told.size(), 1u);
        EXPECT_NE(told[0].find(": " + c.outcome), std::string::npos) << told[0];
        EXPECT_EQ(files.traced(), c.traced);
        const bool done = c.traced.size() == 3;
        if (!done) {
            EXPECT_TRUE(guard.awaitMessage("The machine was NOT shut down: ")) << readFile(guard.dir / "err");
        }
        EXPECT_EQ(startingWith(guard.messages(), "The machine was NOT shut down: ").size(), done ? 0u : 1u);
        EXPECT_EQ(guard.stop(), 0);
    }
}

// A stop while the shutdown's hooks run calls the shutdown off at once: `systemctl stop` can
// cancel a wrong one, and a shutdown someone else started does not wait for the guard.
TEST_F(Guard, AStopDuringTheShutdownsHooksCallsItOff) {
    GuardFiles files(Settings{{"hook_timeout", "20s"}});
    files.addHook("20-slow", "if [ \"$UPSINFO_EVENT\" = shutdown ]; then echo started >> " +
                                 files.trace.string() + "; sleep 30; fi");
    GuardRun guard(files.scratch.path, ups(1, batteryLow), {"--config", files.config});
    ASSERT_TRUE(awaitCondition([&] { return !startingWith(files.traced(), "started").empty(); }, 20s))
        << readFile(guard.dir / "err");
    kill(guard.pid, SIGTERM);
    // Well before the hooks' 20 s are up.
    EXPECT_TRUE(awaitCondition([&] { return !guard.running(); }, 8s));
    EXPECT_EQ(guard.stop(), 0);
    EXPECT_EQ(startingWith(files.traced(), "command"), std::vector<std::string>{});
    EXPECT_EQ(startingWith(guard.messages(), "Stopped while the shutdown's hooks ran: ").size(), 1u)
        << readFile(guard.dir / "err");
}

// Signals other than a stop do not end the guard: SIGHUP reloads its settings, keeping the old
// ones when the file fails its checks (its trust checks too), and SIGUSR1, SIGUSR2 and SIGPIPE
// mean nothing.
TEST_F(Guard, SignalsDoNotEndProtection) {
    GuardFiles files;
    const fs::path fresh = files.scratch.path / "fresh.d";
    fs::create_directory(fresh);
    writeExecutable(fresh / "10-fresh", "#!/bin/sh\necho \"fresh $UPSINFO_EVENT\" >> " + files.trace.string() + "\n");
    GuardRun guard(files.scratch.path, ups(1, onLine) + stepTo(1, mainsFailed), {"--config", files.config});
    ASSERT_TRUE(guard.awaitPolls(node(1), 3)) << readFile(guard.dir / "err");
    const pid_t pid = guard.guardPid();
    ASSERT_GT(pid, 0);
    for (const int signal : {SIGUSR1, SIGUSR2, SIGPIPE}) {
        SCOPED_TRACE(signal);
        ASSERT_EQ(kill(pid, signal), 0);
        const std::size_t polls = guard.pollsSinceStep(node(1));
        ASSERT_TRUE(guard.awaitPolls(node(1), polls + 2)) << readFile(guard.dir / "err");
        ASSERT_TRUE(guard.running());
    }

    std::ofstream(files.config) << "wall = no\ncolour = red\n";
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_TRUE(guard.awaitMessage("The settings were not reloaded; the old ones stay in force."))
        << readFile(guard.dir / "err");
    EXPECT_EQ(startingWith(guard.messages(), "Cannot reload the settings: "),
              std::vector<std::string>{"Cannot reload the settings: " + files.config.string() +
                                       ":2: unknown key \"colour\""});

    // A reload judges the paths it names as the start did, as written: a link to a good folder,
    // from a folder that anyone may change, is refused.
    const fs::path open = files.scratch.path / "open";
    fs::create_directory(open);
    fs::permissions(open, fs::perms(0777));
    const fs::path planted = open / "hooks.d";
    fs::create_directory_symlink(fresh, planted);
    files.write({{"hooks", planted.string()}});
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_TRUE(awaitCondition([&] { return startingWith(guard.messages(), "Cannot reload").size() == 2; }, 10s))
        << readFile(guard.dir / "err");
    const std::string refused = startingWith(guard.messages(), "Cannot reload").back();
    EXPECT_TRUE(refused.ends_with(": hooks: " + planted.string() + ": its folder " + open.string() +
                                  " is writable by others than root (mode 0777)"))
        << refused;

    files.write({{"hooks", fresh.string()}});
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    ASSERT_TRUE(guard.awaitMessage("Reloaded the settings from " + files.config.string() + "."))
        << readFile(guard.dir / "err");
    ASSERT_EQ(guard.step(), "step 1");
    ASSERT_TRUE(awaitCondition([&] { return !files.traced().empty(); }, 10s)) << readFile(guard.dir / "err");
    EXPECT_EQ(files.traced(), std::vector<std::string>{"fresh onbattery"});
    EXPECT_EQ(guard.guardPid(), pid);
    EXPECT_EQ(guard.stop(), 0);
}

// A UPS that cannot be read is never silent: why is said once, and lost contact is told also when
// contact was never had.
TEST_F(Guard, SaysWhyAUpsCannotBeRead) {
    struct Case {
        const char* name;
        std::string devices;
        Settings settings;
        std::vector<std::string> lines;  // starts of lines the guard writes, each once
    };
    const Case cases[] = {
        {"a UPS that cannot be opened", ups(1, onLine, identity, "  open refused\n"), {},
         {"UPS 1-1 cannot be read: Gagal membuka device: libusb: bad access [code -3].",
          "Lost contact with UPS 1-1: no usable reading (never read: Gagal membuka device: "}},
        {"a UPS that refuses its status request",
         device("1", 2, "ffff:0000", "  string 12 " + identity + "\n  string 3 stall"), {},
         {"UPS 1-1 cannot be read: Gagal GET_DESCRIPTOR: libusb: pipe error [code -9].",
          "Lost contact with UPS 1-1: no usable reading (never read: "}},
        {"a status answer not understood", ups(1, "(228.4 228.4  228.4 015 50.0 27.3 29.0 00100000"), {},
         {"UPS 1-1 cannot be read: its status answer is not understood: \"(228.4 228.4  228.4 "}},
        {"a listed port with no UPS", ups(1, onLine), {{"ups", "1-1 1-2"}},
         {"UPS 1-2 cannot be read: not found.", "Lost contact with UPS 1-2: no usable reading (never read: not found)"}},
        {"no UPS at all", "", {}, {"No UPS found."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardFiles files(c.settings);
        // Each pass ends with a STATUS line to systemd: the passes are counted there.
        NotifySocket notify(files.scratch.path / "notify");
        GuardRun guard(files.scratch.path, c.devices, {"--config", files.config},
                       {"NOTIFY_SOCKET=" + notify.path.string()});
        const auto passes = [](const std::vector<NotifySocket::Message>& received) {
            return std::count_if(received.begin(), received.end(), [](const auto& m) {
                return notifyField(m.text, "STATUS").has_value();
            });
        };
        ASSERT_TRUE(notify.receiveUntil([&](const auto& received) { return passes(received) >= 6; }, 10s))
            << readFile(guard.dir / "err");
        for (const std::string& line : c.lines) {
            EXPECT_EQ(startingWith(guard.messages(), line).size(), 1u) << line;
        }
        EXPECT_EQ(guard.stop(), 0);
    }
}

// systemd hears what it needs in time: the start's READY comes after a first pass that may
// outlast TimeoutStartSec, so the start is extended first; a watchdog shorter than the longest
// pass is lengthened; and it is patted within its time all along, through a long shutdown
// command, and between polls further apart than the watchdog.
TEST_F(Guard, KeepsSystemdInformedInTime) {
    const std::string low = "(000.0 000.0 220.0 016 50.0 21.4 30.1 01000011";
    struct Case {
        const char* name;
        Settings settings;
        std::string devices;
        long long watchdogUsec;      // the unit's, in WATCHDOG_USEC
        long long longestPassUsec;   // three requests to their timeout, and a second
        bool lengthened;             // the guard asks for a longer watchdog
        bool shutsDown;              // the UPS runs low and the 10 s shutdown command runs
        std::chrono::seconds watch;  // how long to listen, unless the command ends before
    };
    const Case cases[] = {
        // Its identity and rating never answer, so every pass takes two timeouts; at 4 s it runs
        // low, and the shutdown command takes 10 s.
        {"a slow pass and a long shutdown command", {{"timeout", "500ms"}},
         device("1", 2, "ffff:0000", "  string 12 silent\n  string 13 silent\n  string 3 \"" + onLine + "\"") +
             "at 4s device 1-1\n  string 3 \"" + low + "\"\n",
         2000000, 2500000, true, true, 40s},
        {"polls further apart than the watchdog", {{"timeout", "100ms"}, {"poll", "10s"}},
         ups(1, onLine), 7000000, 1300000, false, false, 12s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardFiles files(c.settings);
        files.setCommand("sleep 10\necho 'command done' >> " + files.trace.string());
        NotifySocket notify(files.scratch.path / "notify");
        ASSERT_GE(notify.fd, 0);
        const auto started = std::chrono::steady_clock::now();
        GuardRun guard(files.scratch.path, c.devices, {"--config", files.config},
                       {"NOTIFY_SOCKET=" + notify.path.string(), "WATCHDOG_USEC=" + std::to_string(c.watchdogUsec)});
        notify.receiveUntil([&](const auto&) {
            return !startingWith(files.traced(), "command done").empty() ||
                   std::chrono::steady_clock::now() - started > c.watch;
        }, c.watch + 5s);
        EXPECT_EQ(guard.stop(), 0);
        EXPECT_EQ(startingWith(files.traced(), "command done").size(), c.shutsDown ? 1u : 0u)
            << readFile(guard.dir / "err");

        std::optional<std::size_t> extendAt;
        std::optional<std::size_t> readyAt;
        std::chrono::microseconds watchdog{c.watchdogUsec};
        std::chrono::microseconds longestGap{0};
        auto lastPat = started;
        std::size_t polls = 0;
        for (std::size_t i = 0; i < notify.received.size(); ++i) {
            const NotifySocket::Message& m = notify.received[i];
            if (const auto extend = notifyField(m.text, "EXTEND_TIMEOUT_USEC"); extend && !extendAt) {
                extendAt = i;
                EXPECT_GE(std::stoll(*extend), c.longestPassUsec) << m.text;
            }
            if (notifyField(m.text, "READY") && !readyAt) {
                // systemd runs a notify service's watchdog from READY on; before it, the start's
                // timeout applies, which the extension above covers.
                readyAt = i;
                lastPat = m.at;
            }
            if (const auto usec = notifyField(m.text, "WATCHDOG_USEC")) {
                watchdog = std::chrono::microseconds(std::stoll(*usec));
                EXPECT_GE(watchdog.count(), c.longestPassUsec) << "a watchdog shorter than the longest pass";
            }
            polls += notifyField(m.text, "STATUS") ? 1U : 0U;
            if (notifyField(m.text, "WATCHDOG") == "1" && readyAt) {
                const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(m.at - lastPat);
                longestGap = std::max(longestGap, gap);
                EXPECT_LE(gap, watchdog) << "message " << i << ": " << m.text;
                lastPat = m.at;
            }
        }
        ASSERT_TRUE(extendAt && readyAt) << readFile(guard.dir / "err");
        EXPECT_LT(*extendAt, *readyAt) << "the start's time is extended before READY";
        EXPECT_EQ(watchdog.count() != c.watchdogUsec, c.lengthened) << watchdog.count();
        if (c.shutsDown) {
            EXPECT_LT(watchdog, 10s) << "the shutdown command, 10 s, outlasted the watchdog";
        } else {
            EXPECT_LE(polls, 3u) << "the test meant polls further apart than the watchdog";
        }
        std::printf("%s: longest time between watchdog pats %lld ms (watchdog %lld ms)\n", c.name,
                    static_cast<long long>(longestGap.count() / 1000),
                    static_cast<long long>(watchdog.count() / 1000));
    }
}

// What settings that are right cannot show is said too: a listed port with no UPS (a warning: the
// UPS may be switched off), and no way to shut down (exit status 3).
TEST_F(Guard, CheckConfigSaysWhatTheMachineLacks) {
    ScratchDir dir;
    const fs::path file = dir.path / "guard.conf";
    const fs::path plain = dir.path / "plain";
    std::ofstream(plain) << "#!/bin/sh\n";
    fs::permissions(plain, fs::perms(0644));
    struct Case {
        const char* name;
        std::string devices;  // under the emulator, with these UPSes
        std::string text;
        int status;
        std::string err;  // after "upsinfo-guard: "
    };
    const Case cases[] = {
        {"a listed port with no UPS", ups(1, onLine),
         "ups = 1-1 1-2\naction = command\ncommand = /bin/true\n", 0, "warning: ups: no UPS at port 1-2 now\n"},
        {"a command that is not there", "", "action = command\ncommand = /nonexistent/stand-in --flag\n", 3,
         "no configured action can shut this machine down: the shutdown command cannot be run: "
         "/nonexistent/stand-in: No such file or directory\n"},
        {"a command that may not be run", "", "action = command\ncommand = " + plain.string() + "\n", 3,
         "no configured action can shut this machine down: the shutdown command cannot be run: " +
             plain.string() + ": Permission denied\n"},
        {"a network UPS without credentials, at a name no hosts file knows", "",
         "ups = rack@192.0.2.1 rack@nowhere.invalid\ntls = off\naction = command\ncommand = /bin/true\n", 0,
         "warning: credentials: none given, so the guard reads the network UPSes without logging in "
         "and does not attach to them: their primaries do not wait for this machine when they shut "
         "down\nupsinfo-guard: warning: rack@nowhere.invalid: nowhere.invalid is no address and not in "
         "/etc/hosts, so the guard's sandbox cannot let it reach that host (write an address in "
         "guard.conf or the name in /etc/hosts)\n"},
        {"a CA file that is not there", "",
         "ups = rack@192.0.2.1\ntls = required\ntls_ca = " + (dir.path / "ca.pem").string() +
             "\naction = command\ncommand = /bin/true\n",
         1,
         "tls_ca: " + (dir.path / "ca.pem").string() + ": No such file or directory\nupsinfo-guard: "
         "warning: credentials: none given, so the guard reads the network UPSes without logging in "
         "and does not attach to them: their primaries do not wait for this machine when they shut "
         "down\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file) << c.text;
        std::ofstream(dir.path / "scenario.ups") << c.devices;
        const CommandRun run = runCommand({EMULATOR_BIN, dir.path / "scenario.ups", "--", GUARD_BIN,
                                           "--check-config", "--config", file},
                                          {"TMPDIR=/tmp"});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.err, "upsinfo-guard: " + c.err);
        EXPECT_EQ(run.out, "");
    }
}

// --check-config names every error of a bad file with the file and line (the messages
// themselves are the parser's, tested beside it), exits 1, and says nothing of a good file.
TEST_F(Guard, CheckConfigNamesEveryErrorWithItsLine) {
    ScratchDir dir;
    const fs::path file = dir.path / "guard.conf";
    // Each line's own errors first, then the settings that do not hold together.
    std::ofstream(file) << "confirm = 0\nups = 1-1\nmin_supplies = 3\n[guard]\n";
    const CommandRun bad = runCommand({GUARD_BIN, "--check-config", "--config", file});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "");
    const std::string prefix = "upsinfo-guard: " + file.string();
    EXPECT_EQ(lines(bad.err), (std::vector<std::string>{
                                  prefix + ":1: confirm: \"0\" is not a whole number from 1 to 100",
                                  prefix + ":4: sections are not used: \"[guard]\"",
                                  prefix + ":3: min_supplies (3) is more than the 1 UPS listed in ups",
                              }));
    std::ofstream(file) << "action = command\ncommand = /usr/bin/true\nwall = no\n";
    const CommandRun good = runCommand({GUARD_BIN, "--check-config", "--config", file});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out + good.err, "");
}

// Settings or hooks that someone besides root could change would let them run code as the guard
// and power the machine off: the check refuses them, and so does the guard itself, before it
// touches a UPS.
TEST_F(Guard, RefusesWhatOthersThanRootCanChange) {
    struct Case {
        const char* name;
        void (*spoil)(const GuardFiles&);
        std::string error;  // after "upsinfo-guard: "; FOLDER stands for the scratch folder
        const char* config = "guard.conf";  // the settings as named, under the scratch folder
    };
    const Case cases[] = {
        {"settings writable by all",
         [](const GuardFiles& f) { fs::permissions(f.config, fs::perms(0666)); },
         "FOLDER/guard.conf: writable by others than root (mode 0666)"},
        {"settings writable by the group",
         [](const GuardFiles& f) { fs::permissions(f.config, fs::perms(0664)); },
         "FOLDER/guard.conf: writable by others than root (mode 0664)"},
        {"settings of another user",
         [](const GuardFiles& f) { ASSERT_EQ(chown(f.config.c_str(), 65534, 0), 0); },
         "FOLDER/guard.conf: owned by uid 65534, not root"},
        {"hooks writable by all", [](const GuardFiles& f) { fs::permissions(f.hooks, fs::perms(0777)); },
         "FOLDER/guard.conf:4: hooks: FOLDER/events.d: writable by others than root (mode 0777)"},
        {"hooks of another user",
         [](const GuardFiles& f) { ASSERT_EQ(chown(f.hooks.c_str(), 65534, 0), 0); },
         "FOLDER/guard.conf:4: hooks: FOLDER/events.d: owned by uid 65534, not root"},
        {"a shutdown command of another user",
         [](const GuardFiles& f) { ASSERT_EQ(chown((f.scratch.path / "shutdown").c_str(), 65534, 0), 0); },
         "FOLDER/guard.conf:7: command: FOLDER/shutdown: owned by uid 65534, not root"},
        // Where the link leads is root's, but the user could point it elsewhere at any time.
        {"settings through a link in another user's folder",
         [](const GuardFiles& f) {
             fs::create_directory(f.scratch.path / "theirs");
             fs::create_symlink(f.config, f.scratch.path / "theirs" / "guard.conf");
             ASSERT_EQ(chown((f.scratch.path / "theirs").c_str(), 65534, 0), 0);
         },
         "FOLDER/theirs/guard.conf: its folder FOLDER/theirs is owned by uid 65534, not root",
         "theirs/guard.conf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardFiles files;
        c.spoil(files);
        const std::string error =
            "upsinfo-guard: " + std::regex_replace(c.error, std::regex("FOLDER"), files.scratch.path.string()) + "\n";
        const std::string config = (files.scratch.path / c.config).string();
        const CommandRun check = runCommand({GUARD_BIN, "--check-config", "--config", config});
        EXPECT_EQ(check.status, 1);
        EXPECT_EQ(check.err, error);

        GuardRun guard(files.scratch.path, ups(1, onLine), {"--config", config});
        ASSERT_TRUE(awaitCondition([&] { return !guard.running(); }, 10s)) << "the guard started";
        EXPECT_EQ(guard.status, 1);
        EXPECT_EQ(readFile(guard.dir / "err"), error);
        EXPECT_EQ(guard.log(), std::vector<std::string>{}) << "the guard touched the UPS";
    }
}

// --test-event runs the event's hooks once, for the port asked, and reports each of them.
TEST_F(Guard, TestEventRunsEachHookOnce) {
    struct Case {
        const char* name;
        std::string second;  // the body of hook 20-second
        std::string line;    // what is reported for it, up to the time taken
        int status;
    };
    const Case cases[] = {
        {"all good", "exit 0", "20-second: exit 0 in ", 0},
        {"one fails", "exit 3", "20-second: exit 3 in ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardFiles files;
        files.addHook("20-second", c.second);
        const CommandRun run = runCommand(
            {GUARD_BIN, "--config", files.config, "--test-event", "onbattery", "--port", "1-2"});
        EXPECT_EQ(run.status, c.status) << run.err;
        const std::vector<std::string> reported = lines(run.out);
        ASSERT_EQ(reported.size(), 3u) << run.out;
        // Run by root where the guard's unit cannot be had (no systemd here, or no such unit),
        // it says plainly that the hooks do not run as the service would run them.
        EXPECT_TRUE(reported[0].starts_with("Note: the hooks run as root and outside the sandbox of "
                                            "upsinfo-guard.service, not as the service runs them: "))
            << reported[0];
        EXPECT_TRUE(std::regex_match(reported[1], std::regex("10-trace: exit 0 in [0-9.]+ m?s")))
            << reported[1];
        EXPECT_TRUE(reported[2].starts_with(c.line)) << reported[2];
        EXPECT_EQ(files.traced(), std::vector<std::string>{
                                      "hook onbattery port=1-2 status=01000001 battery=25.1 dry=no"});
    }
}

}  // namespace
