#include "settings/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

// A folder under /tmp for the ownership checks, removed again at the end.
class Trust : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the ownership checks need root, to give files away";
        }
        char name[] = "/tmp/settings-trust-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    }
    void TearDown() override {
        if (!root.empty()) {
            std::filesystem::remove_all(root);
        }
    }
    // Makes a folder or file (when `text` is given) at `path` under the root with `mode`.
    std::string make(const std::string& path, mode_t mode, uid_t owner = 0,
                     std::optional<std::string> text = std::nullopt) {
        std::string full = root + "/" + path;
        if (text) {
            std::ofstream(full) << *text;
        } else {
            std::filesystem::create_directory(full);
        }
        EXPECT_EQ(chmod(full.c_str(), mode), 0);
        EXPECT_EQ(chown(full.c_str(), owner, 0), 0);
        return full;
    }
    std::string file(const std::string& path, mode_t mode, uid_t owner = 0) {
        return make(path, mode, owner, "wall = no\n");
    }
    std::string root;
};

TEST_F(Trust, RefusesWhatOthersCanChange) {
    const std::string safe = make("safe", 0755);
    const std::string good = file("safe/good.conf", 0644);
    const std::string groupWritable = file("safe/group.conf", 0664);
    const std::string othersWritable = file("safe/others.conf", 0646);
    const std::string given = file("safe/given.conf", 0600, 1234);
    const std::string hooks = make("safe/events.d", 0777);
    const std::string open = make("open", 0777);
    const std::string inOpen = file("open/guard.conf", 0644);
    const std::string sticky = make("sticky", 01777);
    const std::string inSticky = file("sticky/guard.conf", 0644);
    const std::string stickyHooks = make("sticky/events.d", 01777);
    const std::string theirs = make("theirs", 0755, 1234);
    const std::string inTheirs = file("theirs/guard.conf", 0644);
    const std::string linkOut = safe + "/link.conf";
    ASSERT_EQ(symlink(inOpen.c_str(), linkOut.c_str()), 0);
    const std::string linkIn = safe + "/good-link.conf";
    ASSERT_EQ(symlink("good.conf", linkIn.c_str()), 0);

    struct Case {
        std::string path;
        std::string error;  // empty: trusted
    };
    const std::vector<Case> cases{
        {good, ""},
        {safe, ""},
        {inSticky, ""},
        {linkIn, ""},
        {groupWritable, groupWritable + ": writable by others than root (mode 0664)"},
        {othersWritable, othersWritable + ": writable by others than root (mode 0646)"},
        {given, given + ": owned by uid 1234, not root"},
        {hooks, hooks + ": writable by others than root (mode 0777)"},
        {stickyHooks, stickyHooks + ": writable by others than root (mode 1777)"},
        {inOpen, inOpen + ": its folder " + open + " is writable by others than root (mode 0777)"},
        {inTheirs, inTheirs + ": its folder " + theirs + " is owned by uid 1234, not root"},
        {linkOut, linkOut + " (" + inOpen + "): its folder " + open +
                      " is writable by others than root (mode 0777)"},
        {safe + "/missing.conf", safe + "/missing.conf: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::optional<Error> err = checkTrusted(c.path);
        EXPECT_EQ(err ? err->text : "", c.error);
    }
}

TEST_F(Trust, ReadsOnlyATrustedRegularFileAndTellsSecretsApart) {
    const std::string good = file("good.conf", 0600);
    const std::string readable = file("readable.conf", 0640);
    const std::string writable = file("writable.conf", 0666);
    const std::string big = make("big.conf", 0600, 0, std::string((1 << 20) + 1, '#'));

    const auto [text, err] = readTrustedFile(good);
    ASSERT_FALSE(err.has_value()) << err->text;
    EXPECT_EQ(text, "wall = no\n");
    const std::vector<std::pair<std::string, std::string>> refused{
        {writable, writable + ": writable by others than root (mode 0666)"},
        {big, big + ": larger than 1 MiB"},
        {root, root + ": not a regular file"},
        {root + "/none", root + "/none: No such file or directory"},
    };
    for (const auto& [path, error] : refused) {
        SCOPED_TRACE(path);
        const auto read = readTrustedFile(path);
        ASSERT_TRUE(read.err.has_value());
        EXPECT_EQ(read.err->text, error);
        EXPECT_EQ(read.value, "");
    }

    EXPECT_FALSE(checkPrivate(good).has_value());
    const std::optional<Error> shown = checkPrivate(readable);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->text, readable + ": readable by others than root (mode 0640; chmod 600 it)");
}

}  // namespace
