/*
 * Tests of the guard's network UPS settings: the names, the credentials file, the place that file
 * is read from, and the configuration keys for UPS lists and TLS. The parsers get text held in
 * memory and are driven by tables, each row under SCOPED_TRACE so that a failure shows the input
 * behind it. The two tests of where credentials are read make a folder under /tmp and remove it at
 * their end. An ASSERT leaves the whole test at once, so it stands wherever the next lines read a
 * value that must exist.
 */
#include "guard/network_ups.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "guard/config.h"

namespace {

TEST(NetworkUps, NamesAsGuardConfWritesThem) {
    struct Case {
        std::string text;  // owned: some are made here, and a view of them would dangle
        std::optional<NetworkUps> ups;  // nothing: refused
        std::string_view error;         // a part of the error
    };
    // Accepted names come first, then the refused ones by the part that is wrong. The port rows
    // sit on both edges of the range: 1 and 65535 pass, 0 and 65536 do not, and 03493 is refused
    // although its value is in range. The label keeps the brackets of "ups@[::1]", while the host
    // becomes "::1".
    const std::vector<Case> cases{
        {"ups@localhost", NetworkUps{"ups@localhost", "ups", "localhost", 3493}, ""},
        {"rack@primary.lan:3494", NetworkUps{"rack@primary.lan:3494", "rack", "primary.lan", 3494}, ""},
        {"a_b-c.d@127.0.0.1:1", NetworkUps{"a_b-c.d@127.0.0.1:1", "a_b-c.d", "127.0.0.1", 1}, ""},
        {"ups@[::1]", NetworkUps{"ups@[::1]", "ups", "::1", 3493}, ""},
        {"ups@[fd00::1]:65535", NetworkUps{"ups@[fd00::1]:65535", "ups", "fd00::1", 65535}, ""},
        {"@host", std::nullopt, "does not start with a UPS name"},
        {"u p@host", std::nullopt, "does not start with a UPS name"},
        {std::string(64, 'u') + "@host", std::nullopt, "does not start with a UPS name"},
        {"ups@", std::nullopt, "does not name a host"},
        {"ups@-host", std::nullopt, "does not name a host"},
        {"ups@ho/st", std::nullopt, "does not name a host"},
        {"ups@host@other", std::nullopt, "does not name a host"},
        {"ups@host:", std::nullopt, "has a ':' without a port"},
        {"ups@host:0", std::nullopt, "not a number from 1 to 65535"},
        {"ups@host:65536", std::nullopt, "not a number from 1 to 65535"},
        {"ups@host:03493", std::nullopt, "not a number from 1 to 65535"},
        {"ups@host:34x", std::nullopt, "not a number from 1 to 65535"},
        {"ups@[::1", std::nullopt, "has a '[' without its ']'"},
        {"ups@[::1]x", std::nullopt, "something other than :PORT"},
        {"ups@[host]", std::nullopt, "not an IPv6 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto [ups, err] = parseNetworkUps(c.text);
        // Fails both when a bad name is accepted and when a good one is refused. It must be an
        // ASSERT: the branches below read the error or the UPS on the strength of it.
        ASSERT_EQ(!err.has_value(), c.ups.has_value()) << (err ? err->text : "");
        if (c.ups) {
            EXPECT_EQ(ups, *c.ups);
        } else {
            // Only a part of the message is looked for, so the words around it may change without
            // breaking the test.
            EXPECT_NE(err->text.find(c.error), std::string::npos) << err->text;
        }
    }
}

TEST(NetworkUps, CredentialsFile) {
    struct Case {
        std::string_view text;
        std::optional<Credentials> credentials;
        // The complete messages in the order they are reported; empty when the text is accepted.
        std::vector<std::string> errors;
    };
    // A '#' starts a comment at the beginning of a line but is an ordinary character inside a
    // value, as in s3cr#t!. The keys may come in either order. A missing key has no line to point
    // at, so its error carries the file name alone, and an empty file reports both keys.
    const std::vector<Case> cases{
        {"username = monuser\npassword = s3cr#t!\n", Credentials{"monuser", "s3cr#t!"}, {}},
        {"# for the rack\npassword = x\nusername = u\n", Credentials{"u", "x"}, {}},
        {"username = monuser\n", std::nullopt, {"net.cred: password is missing"}},
        {"", std::nullopt, {"net.cred: username is missing", "net.cred: password is missing"}},
        {"username = a\npassword = secret word\n", std::nullopt,
         {"net.cred:2: password: not 1 to 63 printable characters without blanks"}},
        {"username = a\npassword = p\npassword = q\n", std::nullopt,
         {"net.cred:3: password: given twice (first on line 2)"}},
        {"username = a\npassword = p\nrole = x\n", std::nullopt, {"net.cred:3: unknown key \"role\""}},
        {"username = \npassword = p\n", std::nullopt,
         {"net.cred:1: username: not 1 to 63 printable characters without blanks"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto [credentials, errs] = parseCredentials(c.text, "net.cred");
        if (c.credentials) {
            ASSERT_FALSE(errs.has_value()) << errs->front();
            EXPECT_EQ(credentials, *c.credentials);
        } else {
            ASSERT_TRUE(errs.has_value());
            // Comparing the whole list also catches an extra error, a changed order, or a message
            // that starts to quote the password.
            EXPECT_EQ(*errs, c.errors);
        }
    }
}

TEST(NetworkUps, CredentialsComeFromSystemdWhenItHandedThemOver) {
    // mkdtemp writes the folder's real name over the X's, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/guard-cred-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next line looks for it.
    std::ofstream(dir + "/network.credentials") << "username = u\npassword = p\n";
    // Only the last part of the path is looked up in the folder: /etc/upsinfo/network.credentials
    // becomes network.credentials under `dir`.
    EXPECT_EQ(credentialsSource("/etc/upsinfo/network.credentials", dir.c_str()),
              (CredentialsSource{dir + "/network.credentials", true}));
    // Not handed over under that name, or no folder: the file itself.
    EXPECT_EQ(credentialsSource("/etc/upsinfo/other", dir.c_str()),
              (CredentialsSource{"/etc/upsinfo/other", false}));
    // Null is what getenv returns for a variable that is not set, so that result can be passed on
    // as it is.
    EXPECT_EQ(credentialsSource("/etc/upsinfo/network.credentials", nullptr),
              (CredentialsSource{"/etc/upsinfo/network.credentials", false}));
    EXPECT_EQ(credentialsSource("/etc/upsinfo/network.credentials", ""),
              (CredentialsSource{"/etc/upsinfo/network.credentials", false}));
    std::filesystem::remove_all(dir);
}

TEST(NetworkUps, ACredentialsFileOthersMayReadIsRefused) {
    // The file made below belongs to whoever runs the test. Under another user than root the
    // ownership check would be in play as well, and the test could not tell which check refused
    // the file.
    if (geteuid() != 0) {
        GTEST_SKIP() << "the ownership checks need root";
    }
    char name[] = "/tmp/guard-cred-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const std::string path = dir + "/network.credentials";
    std::ofstream(path) << "username = u\npassword = p\n";
    // The mode is set explicitly because the one a new file gets depends on the umask. Path and
    // contents stay the same for both loads, so going from 0644 to 0600 is all that turns the
    // refusal into success.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    // With the variable set, loadCredentials could take a handed over file of the same name, and
    // the checks on a file read directly would not be exercised.
    unsetenv("CREDENTIALS_DIRECTORY");  // NOLINT(concurrency-mt-unsafe): no other thread runs here
    const auto [none, errs] = loadCredentials(path);
    ASSERT_TRUE(errs.has_value());
    EXPECT_NE(errs->front().find(path), std::string::npos) << errs->front();
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    const auto [read, readErrs] = loadCredentials(path);
    ASSERT_FALSE(readErrs.has_value()) << readErrs->front();
    EXPECT_EQ(read, (Credentials{"u", "p"}));
    std::filesystem::remove_all(dir);
}

TEST(NetworkSettings, UpsListsAndTls) {
    struct Case {
        std::string_view text;
        std::vector<std::string> listed;  // listedUpses: empty when every USB UPS is watched
        bool usb;
        std::size_t network;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases{
        {"ups = rack@primary\n", {"rack@primary"}, false, 1, {}},
        {"ups = 1-1 rack@primary:3494\nmin_supplies = 2\n", {"1-1", "rack@primary:3494"}, true, 1, {}},
        {"ups = all rack@primary\n", {}, true, 1, {}},
        {"ups = a@x b@y\nmin_supplies = 3\n", {}, false, 0,
         {"g.conf:2: min_supplies (3) is more than the 2 UPSes listed in ups"}},
        {"ups = a@x a@x\n", {}, true, 0, {"g.conf:1: ups: \"a@x\" is listed twice"}},
        {"ups = all 1-1\n", {}, true, 0,
         {"g.conf:1: ups: all and port paths together (all watches every USB UPS found)"}},
        {"ups = all all\n", {}, true, 0, {"g.conf:1: ups: all is listed twice"}},
        {"ups = a@\n", {}, true, 0,
         {"g.conf:1: ups: \"a@\" does not name a host after its '@' (a name, an address, or [an IPv6 address])"}},
        {"tls = sometimes\n", {}, true, 0, {"g.conf:1: tls: \"sometimes\" is not required, optional or off"}},
        {"tls = off\ntls_ca = /etc/ssl/ca.pem\n", {}, true, 0, {"g.conf:2: tls_ca is set, and tls is off"}},
        {"tls_ca = ca.pem\n", {}, true, 0, {"g.conf:1: tls_ca: \"ca.pem\" is not an absolute path"}},
        {"credentials = net.cred\n", {}, true, 0,
         {"g.conf:1: credentials: \"net.cred\" is not an absolute path"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const auto [config, errs] = parseConfig(c.text, "g.conf");
        // For a row with errors only the messages are compared; its `listed`, `usb` and `network`
        // are not looked at.
        if (!c.errors.empty()) {
            ASSERT_TRUE(errs.has_value());
            EXPECT_EQ(*errs, c.errors);
            continue;
        }
        ASSERT_FALSE(errs.has_value()) << errs->front();
        EXPECT_EQ(listedUpses(config), c.listed);
        EXPECT_EQ(config.usb, c.usb);
        EXPECT_EQ(config.network.size(), c.network);
    }
    // Kept out of the table because it checks the TLS fields, for which the rows have no column.
    // REQUIRED in capitals shows that the case of the value does not matter.
    const auto [config, errs] = parseConfig("tls = REQUIRED\ntls_ca = /etc/ssl/ca.pem\n", "g.conf");
    ASSERT_FALSE(errs.has_value()) << errs->front();
    EXPECT_EQ(config.tls, TlsMode::required);
    EXPECT_EQ(config.tlsCa, "/etc/ssl/ca.pem");
}

}  // namespace
