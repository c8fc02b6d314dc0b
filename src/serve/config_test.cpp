/*
 * Checks how settings text becomes a ServeConfig and how wrong text becomes error messages. The
 * first two tests are tables: good texts are compared with a default ServeConfig plus a few
 * changes, bad texts with the full list of messages they must bring. The last two tests read the
 * packaged settings file and its manual page from the source tree and hold them to the parser's
 * defaults and to serveConfigKeys(), so a key added to that list fails here until both name it.
 */
#include "serve/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(ServeConfig, ReadsGoodFiles) {
    struct Case {
        const char* name;
        std::string text;
        std::function<void(ServeConfig&)> change;  // what differs from the defaults
    };
    // The second case spells out default values and must change nothing. It leaves out certificate
    // and key, because naming those two sets certificateGiven and keyGiven even when the paths are
    // the default ones.
    const std::vector<Case> cases{
        {"empty", "", [](ServeConfig&) {}},
        {"the defaults as documented",
         "current = load\nmax_age = 3\nanonymous_read = yes\nusers = /etc/upsinfo/serve.users\n"
         "tls = optional\nhostsync = 30s\nfinal_delay = 5s\nmax_connections = 1024\n"
         "max_connections_per_address = 32\nmax_line_length = 512\npartial_line_timeout = 10s\n"
         "send_timeout = 30s\n",
         [](ServeConfig&) {}},
        {"every key changed",
         "current = output_current\nmax_age = 5\nanonymous_read = no\nusers = /srv/users\n"
         "tls = required\ncertificate = /srv/cert.pem\nkey = /srv/key.pem\nhostsync = 2min\n"
         "final_delay = 0s\nmax_connections = 3000\nmax_connections_per_address = 2500\nmax_line_length = 1024\n"
         "partial_line_timeout = 2s\nsend_timeout = 1min\nwake_on_lan = no\n"
         "wake_extra = 52:54:00:0a:bb:01  52:54:00:0A:BB:02 52:54:00:0a:bb:01\n",
         [](ServeConfig& c) {
             c.current = CurrentAs::outputCurrent;
             c.maxAge = 5;
             c.anonymousRead = false;
             c.users = "/srv/users";
             c.tls = TlsMode::required;
             c.certificate = "/srv/cert.pem";
             c.key = "/srv/key.pem";
             // Part of the comparison: the parser records that the two files were named, apart
             // from the paths it was given.
             c.certificateGiven = c.keyGiven = true;
             c.hostsync = minutes(2);
             c.finalDelay = seconds(0);
             c.maxConnections = 3000;
             c.maxConnectionsPerAddress = 2500;
             c.maxLineLength = 1024;
             c.partialLineTimeout = seconds(2);
             c.sendTimeout = minutes(1);
             c.wakeOnLan = false;
             // The text gives three addresses but two are expected: the third repeats the first
             // and is dropped, the order stays, and upper-case hex digits and the double space
             // make no difference.
             c.wakeExtra = {{0x52, 0x54, 0, 0x0a, 0xbb, 1}, {0x52, 0x54, 0, 0x0a, 0xbb, 2}};
         }},
        {"UPS names, aliases and descriptions",
         "ups.main = 1-1\nups.rack-2 = 1-2.4\nalias.qnapups = main\nalias.nas = MAIN\n"
         "description.main = \"Server room\"\n",
         [](ServeConfig& c) {
             // Entries keep the order of the file, UPSes and aliases in one list. A description is
             // stored in the entry of the UPS it names, without its quotes, and an alias keeps its
             // target as written, so MAIN is not turned into main.
             c.names = {{"main", "1-1", "", "Server room"},
                        {"rack-2", "1-2.4", "", ""},
                        {"qnapups", "", "main", ""},
                        {"nas", "", "MAIN", ""}};
         }},
        {"an alias of the default UPS", "alias.qnapups = ups\n",
         [](ServeConfig& c) { c.names = {{"qnapups", "", "ups", ""}}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [config, err] = parseServeConfig(c.text, "serve.conf");
        ASSERT_FALSE(err.has_value()) << err->front();
        // Starts from the defaults in each round, so a case states only its differences and a
        // setting changed by mistake shows up as well.
        ServeConfig expected;
        c.change(expected);
        EXPECT_TRUE(config == expected);
    }
}

TEST(ServeConfig, RefusesBadFilesWithEveryError) {
    // The end of the message shared by the two name errors below; the name itself is quoted before
    // it.
    const std::string notAName = "is not a name of 1 to 63 letters, digits, '.', '_' or '-'";
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases{
        {"bad values",
         "current = amps\nmax_age = 0\ntls = yes\nusers = serve.users\nhostsync = 11min\n"
         "max_line_length = 100\nanonymous_read = maybe\nwake_on_lan = maybe\n"
         "wake_extra = 52:54:00:0a:bb:01 52-54-00-0a-bb-02\nfinal_delay = 2min\n",
         {"serve.conf:1: current: \"amps\" is not load or output_current",
          "serve.conf:2: max_age: \"0\" is not a whole number from 1 to 100",
          "serve.conf:3: tls: \"yes\" is not no, optional or required",
          "serve.conf:4: users: \"serve.users\" is not an absolute path",
          "serve.conf:5: hostsync: \"11min\" is longer than 10min",
          "serve.conf:6: max_line_length: \"100\" is not a whole number from 256 to 65536",
          "serve.conf:7: anonymous_read: \"maybe\" is not yes or no",
          "serve.conf:8: wake_on_lan: \"maybe\" is not yes or no",
          std::string("serve.conf:9: wake_extra: \"52-54-00-0a-bb-02\" is not the hardware ") +
              "address of one machine (aa:bb:cc:dd:ee:ff)",
          "serve.conf:10: final_delay: \"2min\" is longer than 1min"}},
        {"unknown keys and bad names",
         "listen = 0.0.0.0\nups.bad name = 1-1\nups. = 1-1\nups.x = \nalias.y = no such\n",
         {"serve.conf:1: unknown key \"listen\"",
          "serve.conf:2: ups.bad name: \"bad name\" " + notAName,
          "serve.conf:3: ups.: \"\" " + notAName,
          "serve.conf:4: ups.x: \"\" is not the UPS's port path (such as 1-1 or 1-2.3)",
          "serve.conf:5: alias.y: \"no such\" is not a UPS name"}},
        {"names given twice, in any case",
         "ups.main = 1-1\nalias.MAIN = main\ndescription.main = a\ndescription.Main = b\n",
         {"serve.conf:2: alias.MAIN: the name \"MAIN\" is given twice (first on line 1)",
          "serve.conf:4: description.Main: given twice (first on line 3)"}},
        {"aliases and descriptions of nothing",
         "ups.main = 1-1\nalias.nas = rack\nalias.qnapups = nas\ndescription.rack = x\n",
         {"serve.conf:2: alias.nas: \"rack\" is not a UPS named by a ups.NAME key",
          "serve.conf:3: alias.qnapups: \"nas\" is not a UPS named by a ups.NAME key",
          "serve.conf:4: description.rack: \"rack\" is not a UPS named by a ups.NAME key"}},
        {"the default name cannot be an alias", "alias.ups = ups\n",
         {"serve.conf:1: alias.ups: \"ups\" is the default UPS's name"}},
        {"an alias of the default once UPSes are named", "ups.main = 1-1\nalias.nas = ups\n",
         {"serve.conf:2: alias.nas: \"ups\" is not a UPS named by a ups.NAME key"}},
        {"a certificate without its key", "certificate = /srv/cert.pem\n",
         {"serve.conf:1: certificate is given without its key"}},
        {"more per address than in all", "max_connections = 10\nmax_connections_per_address = 11\n",
         {"serve.conf:2: max_connections_per_address (11) is more than max_connections (10)"}},
        {"sections are not used", "[serve]\n", {"serve.conf:1: sections are not used: \"[serve]\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [config, err] = parseServeConfig(c.text, "serve.conf");
        // Must stop the case here, since the next line reads through err.
        ASSERT_TRUE(err.has_value());
        // Compares the whole list, so a missing, extra, reordered or reworded message fails.
        EXPECT_EQ(*err, c.errors);
    }
}

}  // namespace

namespace {

// Reads a file of the source tree, whose root comes from the build as UPSINFO_SOURCE_DIR. A file
// that cannot be opened gives an empty string, so callers have to notice that themselves.
std::string readSource(const std::string& path) {
    std::ifstream in(std::string(UPSINFO_SOURCE_DIR) + "/" + path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ShippedServeConfig, HoldsTheDefaultsCommentedOut) {
    const std::string text = readSource("packaging/serve.conf");
    // Without this a missing file would pass the next checks, because empty text parses to the
    // defaults.
    ASSERT_FALSE(text.empty());
    const auto [asShipped, err] = parseServeConfig(text, "serve.conf");
    ASSERT_FALSE(err.has_value()) << err->front();
    EXPECT_TRUE(asShipped == ServeConfig{});

    // Uncommenting every fixed setting changes nothing either; each is there exactly once.
    std::string uncommented;
    // The keys that were uncommented, in file order and with repeats kept, for the last
    // comparison.
    std::vector<std::string> keysSet;
    std::istringstream lines(text);
    const auto known = serveConfigKeys();
    for (std::string line; std::getline(lines, line);) {
        // For "# max_age = 3" the " =" is found at 9, so the key is the 7 characters from position
        // 2, "max_age".
        const std::size_t equals = line.find(" =");
        // Prose that happens to hold " =" stays a comment, because the text between the "# " and
        // the " =" has to be exactly a known key.
        if (line.starts_with("# ") && equals != std::string::npos &&
            std::find(known.begin(), known.end(), line.substr(2, equals - 2)) != known.end()) {
            keysSet.push_back(line.substr(2, equals - 2));
            // Takes off just the "# ", which leaves an ordinary setting line for the second parse.
            line.erase(0, 2);
        }
        // getline drops the line end, so it is put back; lines that were not uncommented go in
        // unchanged, which keeps the line numbers in error messages right.
        uncommented += line + "\n";
    }
    const auto [uncommentedConfig, uncommentedErr] = parseServeConfig(uncommented, "serve.conf");
    ASSERT_FALSE(uncommentedErr.has_value()) << uncommentedErr->front();
    // Named, the certificate and key must be there; otherwise the same.
    ServeConfig named;
    named.certificateGiven = named.keyGiven = true;
    EXPECT_TRUE(uncommentedConfig == named);
    // Equal only when each known key was found once and in the order of serveConfigKeys(); a key
    // missing from the file, given twice or moved fails here.
    EXPECT_EQ(keysSet, std::vector<std::string>(known.begin(), known.end()));
}

TEST(ShippedServeConfig, ManualPageDescribesEveryKey) {
    // If the page cannot be read the text is empty, and the search below then fails for each key.
    const std::string page = readSource("packaging/serve.conf.5");
    for (const std::string_view key : serveConfigKeys()) {
        // The line feed in front ties the match to the start of a line, so max_age needs a line
        // beginning .BI "max_age = " and a mention in running text does not count.
        EXPECT_NE(page.find("\n.BI \"" + std::string(key) + " = \""), std::string::npos) << key;
    }
}

}  // namespace
