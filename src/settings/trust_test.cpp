/*
 * Builds files, folders and links in a scratch tree with the owner and mode each case needs, then
 * compares the exact error texts of the trust checks. The tables pair a path with its error, an
 * empty one meaning accepted, and SCOPED_TRACE names the path of a failing row. The checks walk
 * down from /, so the accepted rows also need the folders above the tree to pass.
 */
#include "settings/trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "scratch_tree.h"

namespace {

using guardtest::Tree;

// Files and folders given to other users need root.
class OpenTrusted : public testing::Test {
protected:
    // A skip in SetUp also keeps the test's body from running.
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the ownership checks need root, to give files away";
        }
    }
    // gtest makes a new fixture object for each test, so tests do not share a tree.
    Tree tree;
};

// The error texts below spell this number out as "uid 1234"; change them together.
constexpr uid_t other = 1234;

// Each entry has one thing wrong at most, so a row shows which check refused it: `given` has a
// faultless mode but a foreign owner, and inOpen is a faultless file in a bad folder.
TEST_F(OpenTrusted, JudgesEachPartAsWritten) {
    const std::string safe = tree.folder("safe", 0755);
    const std::string good = tree.file("safe/good.conf", 0644);
    // 0664 sets the group's write bit alone and 0646 below the others' one, so that neither bit
    // can go unchecked behind the other.
    const std::string groupWritable = tree.file("safe/group.conf", 0664);
    const std::string othersWritable = tree.file("safe/others.conf", 0646);
    const std::string given = tree.file("safe/given.conf", 0600, other);
    const std::string hooks = tree.folder("safe/events.d", 0777);
    const std::string open = tree.folder("open", 0777);
    const std::string inOpen = tree.file("open/guard.conf", 0644);
    // Accepted on the way to a file, refused as the end of a path: the rows with inSticky and
    // sticky + "/." show both sides.
    const std::string sticky = tree.folder("sticky", 01777);
    const std::string inSticky = tree.file("sticky/guard.conf", 0644);
    const std::string stickyHooks = tree.folder("sticky/events.d", 01777);
    const std::string theirs = tree.folder("theirs", 0755, other);
    const std::string inTheirs = tree.file("theirs/guard.conf", 0644);

    struct Case {
        std::string path;
        std::string error;  // empty: trusted
    };
    // open + "/../safe/good.conf" is refused although ".." leaves the folder again, since `open`
    // is judged on the way down. In sticky + "/." the folder first passes as one on the way, as
    // "." still follows; once the walk is over it is judged again as the end and refused with mode
    // 1777.
    const std::vector<Case> cases{
        {good, ""},
        {safe, ""},
        {inSticky, ""},
        {safe + "/./good.conf", ""},
        {open + "/../safe/good.conf", open + "/../safe/good.conf: its folder " + open +
                                          " is writable by others than root (mode 0777)"},
        {groupWritable, groupWritable + ": writable by others than root (mode 0664)"},
        {othersWritable, othersWritable + ": writable by others than root (mode 0646)"},
        {given, given + ": owned by uid 1234, not root"},
        {hooks, hooks + ": writable by others than root (mode 0777)"},
        {stickyHooks, stickyHooks + ": writable by others than root (mode 1777)"},
        {sticky + "/.", sticky + "/.: writable by others than root (mode 1777)"},
        {inOpen, inOpen + ": its folder " + open + " is writable by others than root (mode 0777)"},
        {inTheirs, inTheirs + ": its folder " + theirs + " is owned by uid 1234, not root"},
        {safe + "/missing.conf", safe + "/missing.conf: No such file or directory"},
        {good + "/x", good + "/x: its folder " + good + " is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // No Trust is given, so root is the one owner accepted.
        const std::optional<Error> err = checkTrusted(c.path);
        EXPECT_EQ(err ? err->text : "", c.error);
    }
}

// A link is as safe as the folder that holds it, and what it leads to is judged the same way:
// resolving it first and judging only where it leads would let whoever owns the link's folder
// point it elsewhere after the check.
TEST_F(OpenTrusted, JudgesLinksWhereTheyAreAndWhereTheyLead) {
    const std::string safe = tree.folder("safe", 0755);
    const std::string good = tree.file("safe/good.conf", 0644);
    const std::string open = tree.folder("open", 0777);
    // Root's own and 0644: the folder alone makes it untrusted.
    const std::string inOpen = tree.file("open/guard.conf", 0644);
    const std::string theirs = tree.folder("theirs", 0755, other);
    const std::string sticky = tree.folder("sticky", 01777);

    struct Case {
        std::string path;
        std::string error;  // empty: trusted
    };
    // The links are made while the table is built, so the folders must exist by now.
    // "safe/up-and-down" steps back out of `safe` and has it judged a second time; "safe/absolute"
    // starts again from /. "theirs/link" is refused for its folder before the link is looked at. A
    // link's owner counts in the sticky folder alone, hence one accepted and one refused row
    // there. "safe/loop" leads to itself until the 41st link passes the limit of 40.
    const std::vector<Case> cases{
        {tree.link("safe/relative", "good.conf"), ""},
        {tree.link("safe/absolute", good), ""},
        {tree.link("safe/up-and-down", "../safe/good.conf"), ""},
        {tree.link("sticky/roots", good), ""},
        {tree.link("folder", safe) + "/good.conf", ""},
        {tree.link("safe/into-open", inOpen),
         safe + "/into-open: its folder " + open + " is writable by others than root (mode 0777)"},
        {tree.link("theirs/link", good),
         theirs + "/link: its folder " + theirs + " is owned by uid 1234, not root"},
        {tree.link("sticky/theirs", good, other),
         sticky + "/theirs: its link " + sticky + "/theirs is owned by uid 1234, not root, in a "
                                                  "folder open to all"},
        {tree.link("safe/to-their-folder", theirs) + "/x",
         safe + "/to-their-folder/x: its folder " + theirs + " is owned by uid 1234, not root"},
        {tree.link("safe/loop", "loop"), safe + "/loop: Too many levels of symbolic links"},
        {tree.link("safe/dangling", "nowhere"), safe + "/dangling: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::optional<Error> err = checkTrusted(c.path);
        // Errors name the path as it was asked for, even when the fault lies where a link leads.
        EXPECT_EQ(err ? err->text : "", c.error);
    }
}

// What openTrusted returns is the very file it judged, opened as asked.
TEST_F(OpenTrusted, OpensTheFileItJudged) {
    tree.folder("safe", 0755);
    const std::string good = tree.file("safe/good.conf", 0644, 0, "poll = 1s\n");
    const std::string link = tree.link("safe/link", "good.conf");
    // The link must give the same contents as the file, which shows that the walk opens what the
    // link leads to and not the link.
    for (const std::string& path : {good, link}) {
        SCOPED_TRACE(path);
        // A descriptor opened with O_PATH cannot be read, so the read below also shows that the
        // flags were kept.
        const auto [file, err] = openTrusted(path, O_RDONLY);
        ASSERT_FALSE(err) << err->text;
        // "poll = 1s\n" is 10 bytes; the other 22 stay zero and end the string for EXPECT_STREQ.
        char text[32] = {};
        EXPECT_EQ(read(file.get(), text, sizeof text), 10);
        EXPECT_STREQ(text, "poll = 1s\n");
    }
    // Besides root, the owner a test names.
    const std::string mine = tree.file("safe/mine.conf", 0644, other);
    // True here means that there is an error: the file is refused until its owner is named. The
    // folders above it still belong to root, so the second call passes only because root stays
    // accepted beside `other`.
    EXPECT_TRUE(checkTrusted(mine));
    EXPECT_FALSE(checkTrusted(mine, Trust{other}));
}

// The checks of openTrusted come first, so `theirs` and `writable` fail on owner and mode although
// both are executable files.
TEST_F(OpenTrusted, AProgramMustBeAnExecutableFile) {
    tree.folder("safe", 0755);
    const std::string program = tree.file("safe/program", 0755, 0, "#!/bin/sh\n");
    // One execute bit is enough: 0744 & 0111 is 0100, while the 0644 of `plain` gives 0.
    const std::string oneBit = tree.file("safe/one-bit", 0744, 0, "#!/bin/sh\n");
    const std::string plain = tree.file("safe/plain", 0644);
    // A folder with mode 0755 has execute bits too, so the kind of file has to be tested besides
    // them.
    const std::string folder = tree.folder("safe/folder", 0755);
    const std::string theirs = tree.file("safe/theirs", 0755, other);
    const std::string writable = tree.file("safe/writable", 0777);
    const std::vector<std::pair<std::string, std::string>> cases{
        {program, ""},
        {oneBit, ""},
        {tree.link("safe/link", "program"), ""},
        {plain, plain + ": not executable"},
        {folder, folder + ": not a regular file"},
        {theirs, theirs + ": owned by uid 1234, not root"},
        {writable, writable + ": writable by others than root (mode 0777)"},
        {tree.root + "/safe/missing", tree.root + "/safe/missing: No such file or directory"},
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        const auto [fd, err] = openTrustedProgram(path);
        EXPECT_EQ(err ? err->text : "", error);
        // A refusal must come with no descriptor, even where the file had been opened before it
        // was found to be no program.
        EXPECT_EQ(fd.get() >= 0, error.empty());
    }
}

// A folder that does not exist holds no hooks, but whoever could make it could put some there.
TEST_F(OpenTrusted, AMissingHooksFolderIsJudgedByTheFolderAbove) {
    const std::string safe = tree.folder("safe", 0755);
    const std::string open = tree.folder("open", 0777);
    // "none/deeper.d" is cut twice, to "none" and then to `safe`, which exists and passes. The
    // folder found is judged as the end of its own path, so the last error does not say "its
    // folder".
    const std::vector<std::pair<std::string, std::string>> cases{
        {safe + "/none.d", ""},
        {safe + "/none/deeper.d", ""},
        {open + "/none.d", open + "/none.d does not exist, and " + open +
                               ": writable by others than root (mode 0777)"},
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        const std::optional<Error> err = checkPlaceTrusted(path);
        EXPECT_EQ(err ? err->text : "", error);
    }
}

// `readable` is never refused for trust: root alone may change it, but its group may read it,
// which only checkPrivate minds.
TEST_F(OpenTrusted, ReadsOnlyATrustedRegularFileAndTellsSecretsApart) {
    const std::string good = tree.file("good.conf", 0600);
    const std::string readable = tree.file("readable.conf", 0640);
    const std::string writable = tree.file("writable.conf", 0666);
    // One byte over the limit, 1048577: after 256 reads of 4096 bytes the size is exactly 1 MiB
    // and still allowed, and the last byte goes past it.
    const std::string big = tree.file("big.conf", 0600, 0, std::string((1 << 20) + 1, '#'));
    // Nothing writes to this FIFO, so a blocking open for reading would hang the test; owner and
    // mode are fine, which leaves the kind of file as the reason.
    const std::string fifo = tree.root + "/fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    const auto [text, err] = readTrustedFile(good);
    ASSERT_FALSE(err.has_value()) << err->text;
    EXPECT_EQ(text, "wall = no\n");
    const std::vector<std::pair<std::string, std::string>> refused{
        {writable, writable + ": writable by others than root (mode 0666)"},
        {big, big + ": larger than 1 MiB"},
        {tree.root, tree.root + ": not a regular file"},
        {fifo, fifo + ": not a regular file"},
        {tree.root + "/none", tree.root + "/none: No such file or directory"},
    };
    for (const auto& [path, error] : refused) {
        SCOPED_TRACE(path);
        const auto read = readTrustedFile(path);
        ASSERT_TRUE(read.err.has_value());
        EXPECT_EQ(read.err->text, error);
        // The big file was partly read before it was refused; none of that may reach the caller.
        EXPECT_EQ(read.value, "");
    }

    EXPECT_FALSE(checkPrivate(good).has_value());
    // 0600 has no read bit for group or others; 0640 & 0044 leaves 0040, the group's.
    const std::optional<Error> shown = checkPrivate(readable);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->text, readable + ": readable by others than root (mode 0640; chmod 600 it)");
}

}  // namespace
