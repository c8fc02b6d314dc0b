/*
 * Tests the drop-in generator from the inside out: the lookup in a hosts text, the text and notes
 * built from parsed settings, the parser's refusal of bad stop_after values, and at last the whole
 * run against files in a temporary tree. The same hosts text serves the lookup, the drop-in and
 * the whole run, so a change to it shifts the addresses expected in all three. Notes and errors
 * are compared word for word, so a new wording in the code needs the same change here.
 */
#include "guard/generator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "guard_test_support.h"

namespace {

// Each rack-a line tries one rule: a commented-out entry, an alias in another case with a trailing
// comment, a second address family, a zone, a repeated address and a first word that is no
// address. The last line has an address without a name.
const std::string hosts =
    "127.0.0.1\tlocalhost\n"
    "::1 localhost ip6-localhost\n"
    "# 192.0.2.99 rack-a\n"
    "192.0.2.10 rack-a.example.net Rack-A   # the primary\n"
    "2001:db8::10 rack-a\n"
    "fe80::10%eth0 rack-a\n"
    "192.0.2.10 rack-a\n"
    "not-an-address rack-a\n"
    "192.0.2.20\n";

TEST(HostsAddresses, FindsEveryAddressOfANameOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
    };
    const std::vector<Case> cases{
        {"rack-a", {"192.0.2.10", "2001:db8::10"}},  // aliases, any case, comments, zones and junk skipped
        {"RACK-A.example.net", {"192.0.2.10"}},
        {"localhost", {"127.0.0.1", "::1"}},
        {"rack-b", {}},
        {"192.0.2.20", {}},  // an address is no name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hostsAddresses(hosts, c.name), c.addresses);
    }
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a line feed ends at the text's end; `at` then moves past the size
        // and the loop stops.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (line.starts_with(prefix)) {
            found.push_back(line);
        }
        at = end + 1;
    }
    return found;
}

TEST(SettingsDropIn, OrdersTheUnitAndOpensItsSandboxToTheServersAlone) {
    struct Case {
        const char* name;
        std::string settings;
        std::vector<std::string> expected;  // the lines of the keys below, in order; empty: no drop-in
        std::vector<std::string> notes;
    };
    // The found lines are gathered key by key in this order, so `expected` must follow it too. The
    // section check below relies on the positions: the last two keys are those of [Service].
    const std::vector<std::string> keys{"Before=", "After=", "IPAddressAllow=", "LoadCredential="};
    // In the hosts file case rack-a gives two addresses and localhost two more, while
    // nowhere.example gives only a note: one unknown host does not take the others away. The
    // server given twice, once with a port, yields a single address, and `all` adds none.
    const std::vector<Case> cases{
        {"USB only", "ups = all\n", {}, {}},
        {"USB only, with units to stop first", "stop_after = libvirtd.service srv-db\\x2ddata.mount\n",
         {"Before=libvirtd.service srv-db\\x2ddata.mount"}, {}},
        {"an IPv4 address",
         "ups = rack@192.0.2.1\ncredentials = /etc/upsinfo/rack-login\n",
         {"After=network.target", "IPAddressAllow=192.0.2.1", "LoadCredential=rack-login:/etc/upsinfo/rack-login"},
         {}},
        {"IPv6 addresses, a port, the same server twice, and units",
         "ups = a@[2001:db8::1]:3494 b@[2001:db8::1] all\nstop_after = postgresql.service\n",
         {"Before=postgresql.service", "After=network.target", "IPAddressAllow=2001:db8::1"}, {}},
        {"names from the hosts file, and one it lacks",
         "ups = rack@rack-a rack@localhost rack@nowhere.example\n",
         {"After=network.target", "IPAddressAllow=192.0.2.10 2001:db8::10 127.0.0.1 ::1"},
         {"rack@nowhere.example: nowhere.example is no address and not in /etc/hosts, so the guard's "
          "sandbox cannot let it reach that host (write an address in guard.conf or the name in "
          "/etc/hosts)"}},
        {"a % in the credentials path is no specifier",
         "ups = rack@192.0.2.1\ncredentials = /etc/upsinfo/50%login\n",
         {"After=network.target", "IPAddressAllow=192.0.2.1",
          "LoadCredential=50%%login:/etc/upsinfo/50%%login"},
         {}},
        {"a credentials path a unit file cannot carry",
         "ups = rack@192.0.2.1\ncredentials = /etc/upsinfo/rack login\n",
         {"After=network.target", "IPAddressAllow=192.0.2.1"},
         {"credentials: \"/etc/upsinfo/rack login\" cannot be handed over by systemd (a file's path "
          "without blanks, backslashes or control characters)"}},
        {"credentials without a network UPS are not handed over",
         "credentials = /etc/upsinfo/rack-login\n", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [config, err] = parseConfig(c.settings, "guard.conf");
        // Stops here, since the drop-in of settings that did not parse would say nothing about
        // settingsDropIn().
        ASSERT_FALSE(err.has_value()) << err->front();
        const DropIn dropIn = settingsDropIn(config, hosts);
        EXPECT_EQ(dropIn.notes, c.notes);
        // The whole text must be empty, not just free of the four keys: generate() takes an empty
        // text as the sign to write no file.
        if (c.expected.empty()) {
            EXPECT_EQ(dropIn.text, "");
            continue;
        }
        std::vector<std::string> lines;
        for (const std::string& key : keys) {
            for (std::string& line : linesStarting(dropIn.text, key)) {
                lines.push_back(std::move(line));
            }
        }
        // Comparing whole lines also catches a key that appears twice or one that should be
        // absent.
        EXPECT_EQ(lines, c.expected);
        // Ordering belongs to [Unit], the sandbox and credentials to [Service].
        const std::size_t service = dropIn.text.find("\n[Service]\n");
        for (const std::string& key : keys) {
            // The line feed in front ties the match to the start of a line, so a key named inside
            // a comment does not count.
            const std::size_t at = dropIn.text.find("\n" + key);
            if (at != std::string::npos) {
                // Both sides must agree: a [Service] key has to come after the header, and a
                // [Unit] key before it. Without a [Service] header `service` is npos, the left
                // side is false, and only [Unit] keys may be present.
                EXPECT_EQ(at > service && service != std::string::npos, key == keys[2] || key == keys[3]) << key;
            }
        }
        EXPECT_TRUE(dropIn.text.find("\n[Unit]\n") < service || service == std::string::npos);
    }
}

// The cases cover a name without a suffix, a unit type that is not accepted, a specifier, a suffix
// without a name, a repeat and the guard's own unit.
TEST(ParseConfig, RefusesStopAfterThatIsNoUnit) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"stop_after = libvirtd", "\"libvirtd\" is not a unit name such as libvirtd.service or srv-data.mount"},
        {"stop_after = a.device", "\"a.device\" is not a unit name such as libvirtd.service or srv-data.mount"},
        {"stop_after = %i.service", "\"%i.service\" is not a unit name such as libvirtd.service or srv-data.mount"},
        {"stop_after = .service", "\".service\" is not a unit name such as libvirtd.service or srv-data.mount"},
        {"stop_after = a.service a.service", "\"a.service\" is listed twice"},
        {"stop_after = upsinfo-guard.service", "\"upsinfo-guard.service\" is the guard itself"},
    };
    for (const auto& [line, error] : cases) {
        SCOPED_TRACE(line);
        const auto [config, err] = parseConfig(line + "\n", "guard.conf");
        ASSERT_TRUE(err.has_value());
        // Exactly one error per line, with the file name as given to parseConfig() and the line's
        // number in front.
        EXPECT_EQ(*err, std::vector<std::string>{"guard.conf:1: stop_after: " + error});
    }
}

// The generator at boot: whatever is wrong, it writes nothing and says why, and never fails.
TEST(Generate, WritesTheDropInOnlyFromSettingsOnlyRootCanChange) {
    guardtest::Tree tree;
    // The files belong to whoever runs the test, so that user takes root's place as the trusted
    // owner and the test needs no root.
    const Trust trust{geteuid()};
    const std::string hostsFile = tree.file("hosts", 0644, geteuid(), hosts);
    const std::string settings = "ups = rack@rack-a\nstop_after = libvirtd.service\n";
    struct Case {
        const char* name;
        std::string config;  // path of the settings
        bool written;
        std::vector<std::string> notes;
    };
    const std::string good = tree.file("good.conf", 0644, geteuid(), settings);
    // The same settings as the good file, so only the mode can be the reason for the refusal.
    const std::string open = tree.file("open.conf", 0666, geteuid(), settings);
    const std::string bad = tree.file("bad.conf", 0644, geteuid(), "stop_after = libvirtd\n");
    // Missing settings give no note, unlike the other two failures. The wrong file gives two: the
    // parser's error first, then the line that says nothing was written.
    const std::vector<Case> cases{
        {"trusted", good, true, {}},
        {"missing", tree.root + "/missing.conf", false, {}},
        {"writable by others", open, false,
         {open + ": writable by others than root (mode 0666); no drop-in written"}},
        {"wrong", bad, false,
         {bad + ":1: stop_after: \"libvirtd\" is not a unit name such as libvirtd.service or srv-data.mount",
          bad + " is not in order; no drop-in written"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own output folder; in a shared one the file from the trusted case
        // would make the later ones look written.
        const std::string out = tree.folder(std::string("out-") + c.name, 0755, geteuid());
        EXPECT_EQ(generate(c.config, hostsFile, out, trust), c.notes);
        const std::filesystem::path dropIn = std::filesystem::path(out) / dropInFolder / dropInName;
        // Checked for every case, since the notes alone would not show a file written in spite of
        // them.
        ASSERT_EQ(std::filesystem::exists(dropIn), c.written);
        if (c.written) {
            const std::string text = guardtest::readFile(dropIn);
            // These addresses can come only from the hosts file, which shows that generate() read
            // it and passed it on.
            EXPECT_EQ(linesStarting(text, "IPAddressAllow="),
                      std::vector<std::string>{"IPAddressAllow=192.0.2.10 2001:db8::10"});
            EXPECT_EQ(linesStarting(text, "Before="), std::vector<std::string>{"Before=libvirtd.service"});
        }
    }
}

}  // namespace
