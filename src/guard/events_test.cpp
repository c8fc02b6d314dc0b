#include "guard/events.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "guard_test_support.h"

namespace {

using guardtest::JournalRecord;
using guardtest::Scratch;
using guardtest::StderrCapture;

constexpr EventKind everyEvent[] = {EventKind::onbattery, EventKind::online,      EventKind::lowbattery,
                                    EventKind::failed,    EventKind::overloaded,  EventKind::lostcontact,
                                    EventKind::contact,   EventKind::shutdown};

TEST(EventKind, NamesReadBackAsTheirEvent) {
    for (const EventKind kind : everyEvent) {
        SCOPED_TRACE(std::string(eventName(kind)));
        EXPECT_EQ(eventFromName(eventName(kind)), kind);
    }
    for (const char* name : {"", "OnBattery", "onbattery ", "power"}) {
        EXPECT_FALSE(eventFromName(name).has_value()) << name;
    }
}

// journalctl MESSAGE_ID=... must find one kind of event and nothing else, and the catalog must
// explain every ID the program sends.
TEST(EventJournal, EachEventHasItsOwnIdExplainedInTheCatalog) {
    const std::string catalog = guardtest::readFile(CATALOG_FILE);
    ASSERT_FALSE(catalog.empty());
    std::set<std::string_view> ids{hookProblemMessageId};
    const std::regex id128("[0-9a-f]{32}");
    for (const EventKind kind : everyEvent) {
        const std::string_view id = eventMessageId(kind);
        SCOPED_TRACE(std::string(eventName(kind)) + " " + std::string(id));
        EXPECT_TRUE(std::regex_match(std::string(id), id128));
        EXPECT_TRUE(ids.insert(id).second) << "used twice";
        EXPECT_NE(catalog.find("-- " + std::string(id) + "\n"), std::string::npos);
    }
    EXPECT_NE(catalog.find("-- " + std::string(hookProblemMessageId) + "\n"), std::string::npos);
}

// Administrators search the journal by the IDs and priorities that upsinfo-guard(8) lists, so the
// program must send exactly those: a row of the manual's table, "event<TAB>ID<TAB>priority", for
// each of the eight events.
TEST(EventJournal, IdsAndPrioritiesAreTheManualsTable) {
    const std::string page = guardtest::readFile(MANUAL_FILE);
    const std::size_t start = page.find("\n.TS\n");
    const std::size_t end = page.find("\n.TE\n", start);
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // syslog's names, as journalctl -p takes them, in the order of their numbers.
    const std::string_view priorityNames[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
    std::set<std::string> listed;
    std::istringstream table(page.substr(start, end - start));
    for (std::string row; std::getline(table, row);) {
        std::istringstream cells(row);
        std::string event;
        std::string id;
        std::string priority;
        if (!std::getline(cells, event, '\t') || !std::getline(cells, id, '\t') || !std::getline(cells, priority) ||
            event.starts_with("\\f")) {
            continue;
        }
        SCOPED_TRACE(row);
        const std::optional<EventKind> kind = eventFromName(event);
        ASSERT_TRUE(kind.has_value()) << "no such event";
        EXPECT_TRUE(listed.insert(event).second) << "listed twice";
        EXPECT_EQ(eventMessageId(*kind), id);
        EXPECT_EQ(priorityNames[static_cast<std::size_t>(eventPriority(*kind))], priority);
    }
    for (const EventKind kind : everyEvent) {
        EXPECT_TRUE(listed.contains(std::string(eventName(kind)))) << eventName(kind) << " is not in the table";
    }
}

TEST(EventJournal, NamesBecomeUpsinfoVariables) {
    const struct {
        const char* name;
        const char* variable;
    } cases[] = {
        {"INPUT_VOLTAGE", "UPSINFO_INPUT_VOLTAGE"},
        {"battery_voltage", "UPSINFO_BATTERY_VOLTAGE"},
        {"I/P Voltage", "UPSINFO_I_P_VOLTAGE"},
        {"temp=1\n", "UPSINFO_TEMP_1_"},
        {"\xc3\xa9t\xc3\xa9", "UPSINFO___T__"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(upsinfoName(c.name), c.variable) << c.name;
    }
}

TEST(EventJournal, TheEntryCarriesTheEventItsPortStatusAndReadings) {
    EventInfo info{EventKind::onbattery, "1-1.2", "01000001", {{"INPUT_VOLTAGE", "0.0"}, {"battery_voltage", "25.1"}},
                   "UPS 1-1.2 is on battery: the mains failed", false};
    const std::vector<std::string> expected{
        "MESSAGE=UPS 1-1.2 is on battery: the mains failed",
        "MESSAGE_ID=887a127e69a14400a7ca432b01f9c1dd",
        "PRIORITY=4",
        "SYSLOG_IDENTIFIER=upsinfo-guard",
        "UPSINFO_EVENT=onbattery",
        "UPSINFO_PORT=1-1.2",
        "UPSINFO_STATUS=01000001",
        "UPSINFO_INPUT_VOLTAGE=0.0",
        "UPSINFO_BATTERY_VOLTAGE=25.1"};
    EXPECT_EQ(eventEntry(info), expected);

    info.dryRun = true;
    std::vector<std::string> dry = expected;
    dry.emplace_back("UPSINFO_DRY_RUN=1");
    EXPECT_EQ(eventEntry(info), dry);
}

// Whatever bytes a UPS sends stay data for hooks and the journal: no line that was not meant, no
// escape sequence for a terminal, and a reading that is a number or nothing.
TEST(EventJournal, UpsBytesStayData) {
    using namespace std::string_literals;
    const std::string replaced = "\xEF\xBF\xBD";
    const struct {
        const char* name;
        std::string sent;      // as status, as the model and as the battery voltage
        std::string shown;     // UPSINFO_STATUS and UPSINFO_MODEL
        bool reading;          // whether UPSINFO_BATTERY_VOLTAGE is there, as sent
    } cases[] = {
        {"a number", "25.1", "25.1", true},
        {"signed", "-1.5", "-1.5", true},
        {"leading zeros", "015", "015", true},
        {"plain text", "ACME", "ACME", false},
        {"a line feed and a variable after it", "0100\nUPSINFO_EVENT=online",
         "0100" + replaced + "UPSINFO_EVENT=online", false},
        {"a number, then a line", "25.1\nA=online", "25.1" + replaced + "A=online", false},
        {"a carriage return", "25.1\r", "25.1" + replaced, false},
        {"an escape sequence", "\x1b[2J\x1b]0;owned\x07", replaced + "[2J" + replaced + "]0;owned" + replaced, false},
        {"a C1 control in UTF-8", "\xC2\x9B" "31m", replaced + "31m", false},
        {"DEL", "a\x7F", "a" + replaced, false},
        {"a NUL", "a\0b"s, "a" + replaced + "b", false},
        {"a tab stays", "a\tb", "a\tb", false},
        {"no valid UTF-8", "\xFF", replaced, false},
        {"letters beyond ASCII stay", "\xC3\xA9\xC2\xA0", "\xC3\xA9\xC2\xA0", false},
        {"infinity", "inf", "inf", false},
        {"an exponent", "1e3", "1e3", false},
        {"blank around", " 25.1", " 25.1", false},
        {"empty", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventInfo info{EventKind::onbattery, "1-1", c.sent, {{"BATTERY_VOLTAGE", c.sent}}, "", false,
                       {{"MODEL", c.sent}}};
        std::vector<EventVariable> expected{
            {"UPSINFO_EVENT", "onbattery"}, {"UPSINFO_PORT", "1-1"}, {"UPSINFO_STATUS", c.shown},
            {"UPSINFO_MODEL", c.shown}};
        if (c.reading) {
            expected.emplace_back("UPSINFO_BATTERY_VOLTAGE", c.sent);
        }
        EXPECT_EQ(eventVariables(info), expected);
    }
}

TEST(EventJournal, MessagesNameTheEventAndThePort) {
    std::set<std::string> seen;
    for (const EventKind kind : everyEvent) {
        const std::string message = eventMessage(kind, "3-1.4");
        EXPECT_NE(message.find("UPS 3-1.4"), std::string::npos) << message;
        EXPECT_TRUE(seen.insert(message).second) << message;
    }
}

// Run from a terminal or a test, standard error is not the journal and each entry shows there
// too, as a dated line; under systemd the structured entry alone is kept.
TEST(EventJournal, StandardErrorGetsTheLineUnlessItIsTheJournal) {
    Scratch scratch;
    const auto file = scratch.path / "stderr";
    const EventInfo info{EventKind::lowbattery, "1-1", "01000011", {}, "UPS 1-1 reports its battery low", false};
    const std::regex dated(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} UPS 1-1 reports its battery low\n)");
    JournalRecord::take();

    // What goes to a terminal cannot steer it; the journal keeps the bytes.
    {
        StderrCapture capture(file);
        journalEntry({"MESSAGE=hook 10-x: \x1b[2Jgone"}, "hook 10-x: \x1b[2Jgone");
        EXPECT_TRUE(capture.restore().ends_with(" hook 10-x: \xEF\xBF\xBD[2Jgone\n"));
        EXPECT_EQ(JournalRecord::take(),
                  std::vector<std::vector<std::string>>{{"MESSAGE=hook 10-x: \x1b[2Jgone"}});
    }


    for (const bool unset : {true, false}) {
        StderrCapture capture(file);
        if (!unset) {
            // Some other stream: the line still belongs on standard error.
            setenv("JOURNAL_STREAM", "8:12345", 1);  // NOLINT(concurrency-mt-unsafe): one thread
        }
        journalEvent(info);
        const std::string text = capture.restore();
        EXPECT_TRUE(std::regex_match(text, dated)) << text;
    }

    StderrCapture capture(file);
    struct stat self {};
    ASSERT_EQ(fstat(STDERR_FILENO, &self), 0);
    const std::string stream = std::to_string(self.st_dev) + ":" + std::to_string(self.st_ino);
    setenv("JOURNAL_STREAM", stream.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): one thread
    EXPECT_TRUE(stderrIsJournal());
    journalEvent(info);
    EXPECT_EQ(capture.restore(), "");

    // The structured entry goes to the journal every time.
    const auto entries = JournalRecord::take();
    EXPECT_EQ(entries, std::vector<std::vector<std::string>>(3, eventEntry(info)));
}

}  // namespace
