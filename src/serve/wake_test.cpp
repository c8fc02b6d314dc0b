/*
 * Checks the wake functions piece by piece: addresses and packets, choosing hosts, the wake-hosts
 * file as text and on disk, the sending errors, and the decision that mains power is back. Most
 * tests run a table of cases through one function, with SCOPED_TRACE naming the case that failed.
 * Two shared addresses serve as the machines to wake. The neighbour table is a map held in the
 * test, while the file test works in a temporary folder of its own.
 */
#include "serve/wake.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Both addresses have the lowest bit of their first byte clear (0x52, 0x02), so they name single
// machines; a first byte of 0x01 would make a group address, which parseMac refuses.
constexpr Mac nas{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr Mac backup{0x02, 0x00, 0x5e, 0xab, 0xcd, 0xef};

TEST(WakeMac, ParsesOnlyTheAddressOfOneMachine) {
    struct Case {
        const char* text;
        std::optional<Mac> mac;
    };
    const std::vector<Case> cases{
        {"52:54:00:12:34:56", nas},
        {"02:00:5E:AB:cd:EF", backup},
        {"52:54:00:12:34", std::nullopt},          // short
        {"52:54:00:12:34:56:", std::nullopt},      // long
        {"52-54-00-12-34-56", std::nullopt},       // other separators
        {"5254.0012.3456....", std::nullopt},
        {"52:54:00:12:34:5g", std::nullopt},       // not hex
        {" 52:54:00:12:34:5", std::nullopt},
        {"00:00:00:00:00:00", std::nullopt},       // nobody
        {"ff:ff:ff:ff:ff:ff", std::nullopt},       // everybody
        {"01:00:5e:00:00:01", std::nullopt},       // a group
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Compares optionals, so one expectation covers both outcomes: a refused text must give an
        // empty optional, an accepted one exactly these six bytes.
        EXPECT_EQ(parseMac(c.text), c.mac);
    }
    // The address parsed above from mixed case comes out in lower case, and parsing that text
    // gives the same bytes back.
    EXPECT_EQ(formatMac(backup), "02:00:5e:ab:cd:ef");
    EXPECT_EQ(parseMac(formatMac(backup)), backup);
}

TEST(WakeMac, MagicPacketIsSixFfThenSixteenCopies) {
    const MagicPacket packet = magicPacket(nas);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(packet[i], 0xff) << i;
    }
    for (std::size_t i = 6; i < packet.size(); ++i) {
        // Byte 6 is compared with nas[0] and byte 101 with nas[5], as (101 - 6) % 6 is 5; the 96
        // bytes after the lead are sixteen whole copies.
        EXPECT_EQ(packet[i], nas[(i - 6) % 6]) << i;
    }
}

TEST(WakeRecord, KeepsTheLocalHostsThatCanBeWoken) {
    const std::map<std::string, Neighbour> table{
        {"192.0.2.10", {nas, "br0"}},
        {"2001:db8::10", {nas, "br0"}},  // the same host by IPv6
        {"192.0.2.11", {backup, "eth1"}},
    };
    // Holds `table` by reference, so the map must outlive every call of the lookup.
    const NeighbourLookup lookup = [&table](const std::string& address) -> std::optional<Neighbour> {
        const auto found = table.find(address);
        return found == table.end() ? std::nullopt : std::optional<Neighbour>(found->second);
    };
    const WakeRecord record = recordWakeHosts(
        {"127.0.0.1", "192.0.2.10", "::1", "192.0.2.10", "2001:db8::10", "198.51.100.7", "192.0.2.11",
         "local", "198.51.100.7", "127.5.5.5"},
        lookup);
    EXPECT_EQ(record.hosts, (std::vector<WakeHost>{{nas, "br0", "192.0.2.10"}, {backup, "eth1", "192.0.2.11"}}));
    ASSERT_EQ(record.skipped.size(), 5U);  // the loopback ones, the routed one once, the socket
    EXPECT_NE(record.skipped[0].find("127.0.0.1 is this machine"), std::string::npos);
    EXPECT_NE(record.skipped[2].find("198.51.100.7 has no entry in the neighbour table"), std::string::npos);
}

TEST(WakeHostsFile, ReadsWhatItWritesAndSaysEveryBadLine) {
    // The second host has a dot in its interface name and colons in its protocol address, so both
    // must survive the round trip.
    const std::vector<WakeHost> hosts{{nas, "br0", "192.0.2.10"}, {backup, "enp3s0.12", "fe80::2:5eff:feab:cdef"}};
    const WakeHostsRead again = parseWakeHosts(formatWakeHosts(hosts), "wake-hosts");
    EXPECT_EQ(again.hosts, hosts);
    EXPECT_TRUE(again.problems.empty());

    struct Case {
        const char* line;
        const char* problem;  // nullptr: taken
    };
    // The long interface name has 21 characters, while Linux allows 15.
    const std::vector<Case> cases{
        {"52:54:00:12:34:56 br0 192.0.2.10", nullptr},
        {"  52:54:00:12:34:56\tbr0   192.0.2.10  ", nullptr},
        {"# a comment", nullptr},
        {"", nullptr},
        {"52:54:00:12:34:56 br0", "not MAC INTERFACE ADDRESS"},
        {"52:54:00:12:34:56 br0 192.0.2.10 extra", "not MAC INTERFACE ADDRESS"},
        {"ff:ff:ff:ff:ff:ff br0 192.0.2.10", "is not a hardware address"},
        {"52:54:00:12:34:56 ../etc 192.0.2.10", "is not an interface name"},
        {"52:54:00:12:34:56 averyveryverylongname 192.0.2.10", "is not an interface name"},
        {"52:54:00:12:34:56 br0 192.0.2.300", "is not an IP address"},
        {"52:54:00:12:34:56 br0 $(reboot)", "is not an IP address"},
        {"\x01\xff\xfe", "not MAC INTERFACE ADDRESS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The comment put first makes the tested line number 2, which shows that lines yielding no
        // host are still counted.
        const WakeHostsRead read = parseWakeHosts(std::string("# first\n") + c.line + "\n", "wake-hosts");
        if (c.problem == nullptr) {
            EXPECT_TRUE(read.problems.empty());
            // Comment and blank lines give no host and a good line gives one, so the bound admits
            // both.
            EXPECT_LE(read.hosts.size(), 1U);
        } else {
            EXPECT_TRUE(read.hosts.empty());
            ASSERT_EQ(read.problems.size(), 1U);
            // rfind from position 0 can match only at the start, so this tests for a prefix.
            EXPECT_EQ(read.problems[0].rfind("wake-hosts:2: ", 0), 0U) << read.problems[0];
            EXPECT_NE(read.problems[0].find(c.problem), std::string::npos) << read.problems[0];
        }
    }
}

TEST(WakeHostsFile, IsReplacedWholeAndRemoved) {
    // mkdtemp writes the chosen name over the six X's, so the string must be modifiable.
    std::string folder = "/tmp/wake-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string path = folder + "/wake-hosts";

    // A missing file gives neither value nor error, which keeps it apart from a failed read.
    const auto [nothing, missingErr] = readWakeHosts(path);
    EXPECT_FALSE(missingErr.has_value());
    EXPECT_FALSE(nothing.has_value());

    // A returned Error converts to true, so ASSERT_FALSE means the write succeeded. The second
    // list is shorter, so anything kept from the first would show when read back.
    ASSERT_FALSE(writeWakeHosts(path, {{nas, "br0", "192.0.2.10"}, {backup, "br0", "192.0.2.11"}}));
    ASSERT_FALSE(writeWakeHosts(path, {{backup, "br0", "192.0.2.11"}}));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777U, 0600U);
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);  // nothing left beside it
    const auto [read, err] = readWakeHosts(path);
    ASSERT_FALSE(err.has_value());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->hosts, (std::vector<WakeHost>{{backup, "br0", "192.0.2.11"}}));

    EXPECT_FALSE(removeWakeHosts(path));
    EXPECT_FALSE(removeWakeHosts(path));  // gone already
    EXPECT_NE(access(path.c_str(), F_OK), 0);

    // A folder that is not there: an error naming the file, no crash.
    const std::optional<Error> noFolder = writeWakeHosts(folder + "/gone/wake-hosts", {});
    ASSERT_TRUE(noFolder.has_value());
    EXPECT_NE(noFolder->text.find(folder + "/gone/wake-hosts"), std::string::npos);
    rmdir(folder.c_str());
}

TEST(WakeSend, NoBroadcastAddressWhereThereIsNone) {
    EXPECT_FALSE(broadcastOf("lo").has_value());  // no broadcast on loopback
    EXPECT_FALSE(broadcastOf("no-such-if").has_value());
    const std::optional<Error> err = sendMagicPacket(nas, "not an address");
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->text.find("not an address"), std::string::npos);
}

TEST(WakeDecision, BackOnMainsOnlyWhenEveryKnownUpsIsOnLine) {
    // A `since` of 0 stands for a UPS without a confirmed reading, whatever `onBattery` says.
    const auto ups = [](bool onBattery, std::uint64_t since) {
        UpsSnapshot snapshot;
        snapshot.onBattery = ConfirmedState{onBattery, since};
        return snapshot;
    };
    struct Case {
        const char* name;
        bool running;
        bool shutdownDecided;
        std::vector<UpsSnapshot> upses;
        bool back;
    };
    // An unread UPS is passed over beside one confirmed on line, but alone it is not enough; one
    // confirmed on battery outweighs another on line.
    const std::vector<Case> cases{
        {"on line", true, false, {ups(false, 5)}, true},
        {"on battery", true, false, {ups(true, 5)}, false},
        {"not read yet", true, false, {ups(false, 0)}, false},
        {"no UPS", true, false, {}, false},
        {"one on line, one not read yet", true, false, {ups(false, 5), ups(false, 0)}, true},
        {"one on line, one on battery", true, false, {ups(false, 5), ups(true, 5)}, false},
        {"guard not running", false, false, {ups(false, 5)}, false},
        {"guard shutting down", true, true, {ups(false, 5)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardSnapshot guard;
        guard.running = c.running;
        guard.shutdownDecided = c.shutdownDecided;
        guard.upses = c.upses;
        EXPECT_EQ(backOnMains(guard), c.back);
    }
}

}  // namespace
