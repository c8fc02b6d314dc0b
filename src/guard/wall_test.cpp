#include "guard/wall.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "guard_test_support.h"

namespace {

using guardtest::Scratch;

// A pseudo terminal: what is written to its /dev/pts side is read back from `master`.
struct Pty {
    int master = -1;
    int terminal = -1;
    std::string line;  // "pts/N"

    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            return;
        }
        char name[64];
        if (ptsname_r(master, name, sizeof name) != 0) {
            return;
        }
        const std::string path = name;
        line = path.substr(std::strlen("/dev/"));
        terminal = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // Raw, so that the "\r\n" written arrive as they are.
        termios mode{};
        tcgetattr(terminal, &mode);
        cfmakeraw(&mode);
        tcsetattr(terminal, TCSANOW, &mode);
    }
    ~Pty() {
        close(terminal);
        close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    /// What arrives at the master side until `end` has been read, waiting 10 s at most.
    std::string readUntil(std::string_view end) const {
        std::string text;
        while (text.find(end) == std::string::npos) {
            pollfd fd{master, POLLIN, 0};
            if (poll(&fd, 1, 10000) <= 0) {
                break;
            }
            char buffer[4096];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
};

void addRecord(std::ofstream& utmp, short type, const std::string& line, const char* user) {
    utmpx record{};
    record.ut_type = type;
    record.ut_pid = getpid();
    std::strncpy(record.ut_line, line.c_str(), sizeof record.ut_line);
    std::strncpy(record.ut_user, user, sizeof record.ut_user);
    utmp.write(reinterpret_cast<const char*>(&record), sizeof record);
}

TEST(Wall, BannerAsWallWritesIt) {
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 5;
    when.tm_wday = 6;
    when.tm_hour = 4;
    when.tm_min = 3;
    when.tm_sec = 9;
    EXPECT_EQ(wallBanner("rack-7", when, "UPS 1-1 is on battery\nsave your work\x1b[2J\tnow"),
              "Broadcast message from upsinfo-guard (rack-7) (Sat Dec  5 04:03:09 2026):\r\n\r\n"
              "UPS 1-1 is on battery\r\nsave your work?[2J\tnow\r\n");

    const std::string banner = wallBanner("h", when, std::string(wallTextLimit + 100, 'x'));
    EXPECT_EQ(banner.find(std::string(wallTextLimit + 1, 'x')), std::string::npos);
    EXPECT_NE(banner.find(std::string(wallTextLimit, 'x') + "\r\n"), std::string::npos);
}

TEST(Wall, OnlyCharacterDevicesUnderDevWithoutDetours) {
    Pty pty;
    ASSERT_FALSE(pty.line.empty());
    const struct {
        std::string line;
        bool taken;
    } cases[] = {
        {pty.line, true},
        {"null", true},
        {"", false},
        {"../etc/passwd", false},
        {"pts/../null", false},
        {"/dev/null", false},
        {"pts", false},           // a folder
        {"stdout", false},        // a symbolic link
        {"fd/1", false},          // through a linked folder
        {"no-such-tty9", false},
    };
    for (const auto& c : cases) {
        const auto path = terminalPath(c.line);
        EXPECT_EQ(path.has_value(), c.taken) << c.line;
        if (path) {
            EXPECT_EQ(*path, "/dev/" + c.line);
        }
    }
}

// Each user's terminal gets the banner once; a terminal of no user process, one that names no
// terminal and one whose output is stopped are passed over, and none of them holds the wall up.
TEST(Wall, ReachesTheTerminalsOfLoggedInUsers) {
    Scratch scratch;
    Pty user;
    Pty loginPrompt;
    Pty stopped;
    ASSERT_FALSE(user.line.empty() || loginPrompt.line.empty() || stopped.line.empty());
    // Its user pressed Ctrl-S: output to it waits for Ctrl-Q, and a write would block.
    // tcflow changes that terminal alone; clang-tidy lists it as unsafe for any thread.
    ASSERT_EQ(tcflow(stopped.terminal, TCOOFF), 0);  // NOLINT(concurrency-mt-unsafe)

    const std::string utmpPath = scratch.path / "utmp";
    {
        std::ofstream utmp(utmpPath, std::ios::binary);
        addRecord(utmp, USER_PROCESS, user.line, "alice");
        addRecord(utmp, USER_PROCESS, user.line, "alice");
        addRecord(utmp, LOGIN_PROCESS, loginPrompt.line, "LOGIN");
        addRecord(utmp, USER_PROCESS, "../dev/" + loginPrompt.line, "mallory");
        addRecord(utmp, USER_PROCESS, stopped.line, "bob");
        addRecord(utmp, DEAD_PROCESS, "", "");
    }
    const std::string banner = "Broadcast message from upsinfo-guard (h) (now):\r\n\r\nmains failed\r\n";
    EXPECT_EQ(wallTerminals(utmpPath, banner), 1u);

    EXPECT_EQ(user.readUntil(banner), banner);
    // Whatever the wall sent the login prompt's terminal would arrive before this.
    ASSERT_EQ(write(loginPrompt.terminal, "end", 3), 3);
    EXPECT_EQ(loginPrompt.readUntil("end"), "end");

    EXPECT_EQ(wallTerminals((scratch.path / "no-utmp").string(), banner), 0u);
}

}  // namespace
