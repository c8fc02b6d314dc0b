/*
 * Tests replaceFile against a real file system, in a scratch folder that is made and removed
 * around each case. Besides the returned error, the tests compare the folder's listing and the old
 * file's content, so a leftover temporary file or a damaged target shows up. The later tests need
 * more of the system: special files, a child process without root rights, and a thread that reads
 * during the replacements.
 */
#include "export/output_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Named after the process id, so test processes running side by side do not collide. Within one
// process the path is the same for each Folder, so two must not be alive at once.
struct Folder {
    fs::path path = fs::temp_directory_path() / ("upsinfo-output-" + std::to_string(getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() {
        // Gives back the write permission that one test takes away; without it an ordinary user
        // could not delete the entries.
        fs::permissions(path, fs::perms::owner_all);
        fs::remove_all(path);
    }
    // Includes dot files, so a leftover temporary file is seen. The order of a directory listing
    // is unspecified, so fixed expectations here name one entry or just count them.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(path)) {
            found.push_back(entry.path().filename());
        }
        return found;
    }
};

// A file that cannot be opened reads as the empty text.
std::string contents(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ReplaceFile, WritesANewFileWithTheUsualMode) {
    Folder folder;
    const fs::path file = folder.path / "upsinfo.prom";
    // A fixed umask makes the expected mode 0666 & ~022 = 0644 in any environment. It belongs to
    // the whole process, so it is put back before the first ASSERT can leave the test.
    const mode_t before = umask(022);
    const auto err = replaceFile(file, "upsinfo_devices 1\n");
    umask(before);
    ASSERT_FALSE(err.has_value()) << err->text;
    EXPECT_EQ(contents(file), "upsinfo_devices 1\n");
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"upsinfo.prom"});
}

TEST(ReplaceFile, ARelativeNameLandsInTheCurrentFolder) {
    Folder folder;
    const fs::path before = fs::current_path();
    // The name below has no slash, so replaceFile works in "./". The current folder is shared by
    // the process and is restored before anything can end the test, and before Folder deletes it.
    fs::current_path(folder.path);
    const auto err = replaceFile("out.json", "[]\n");
    fs::current_path(before);
    ASSERT_FALSE(err.has_value()) << err->text;
    EXPECT_EQ(contents(folder.path / "out.json"), "[]\n");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"out.json"});
}

// Each failure leaves the old file (or folder) as it was and nothing else behind.
TEST(ReplaceFile, AFailureChangesNothing) {
    Folder folder;
    const fs::path file = folder.path / "upsinfo.prom";
    std::ofstream(file) << "old\n";

    // The folder "no" does not exist, so making the temporary file already fails.
    const auto missing = replaceFile(folder.path / "no" / "x.prom", "new\n");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->text,
              "Gagal menulis " + (folder.path / "no" / "x.prom").string() +
                  ": No such file or directory");

    // Nothing follows the last slash, so this is refused for its empty base name before the file
    // system is asked.
    const auto folderItself = replaceFile(folder.path.string() + "/", "new\n");
    ASSERT_TRUE(folderItself.has_value());
    EXPECT_EQ(folderItself->text, "Gagal menulis " + folder.path.string() + "/: Is a directory");

    fs::create_directory(folder.path / "sub");
    const auto overFolder = replaceFile(folder.path / "sub", "new\n");
    ASSERT_TRUE(overFolder.has_value());
    EXPECT_EQ(overFolder->text,
              "Gagal menulis " + (folder.path / "sub").string() + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(folder.path / "sub"));

    EXPECT_EQ(contents(file), "old\n");
    // The old file and "sub"; a forgotten temporary file would be a third.
    EXPECT_EQ(folder.names().size(), 2u);
}

// One kind of target: `make` creates it at the given path, and `reason` is the end of the expected
// message.
struct NotAFile {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: cannot be made here, the row is skipped
    std::string reason;
};

// Renaming over a device, a FIFO or a socket would put a regular file in its place; each is
// refused and stays as it was. The device is a node of /dev/null's numbers in the scratch folder,
// so that a fault turns nothing of the system's into a file.
TEST(ReplaceFile, RefusesWhatIsNotARegularFile) {
    const auto fifo = [](const fs::path& p) { return mkfifo(p.c_str(), 0644) == 0; };
    const std::vector<NotAFile> cases{
        {"FIFO", fifo, "bukan file biasa"},
        {"socket",
         [](const fs::path& p) {
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // Copies one byte less than the array holds, so the zeroed last byte still ends the
             // path.
             std::strncpy(address.sun_path, p.c_str(), sizeof address.sun_path - 1);
             const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
             const bool bound =
                 bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
             // Closing the descriptor leaves the socket's entry in the folder, which is what the
             // test needs.
             close(fd);
             return bound;
         },
         "bukan file biasa"},
        {"device node",
         [](const fs::path& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
         "bukan file biasa"},
        {"link to a device",
         [](const fs::path& p) { fs::create_symlink("/dev/null", p); return true; },
         "bukan file biasa"},
        {"link to a FIFO",
         [&](const fs::path& p) { fs::create_symlink("fifo", p); return fifo(p.parent_path() / "fifo"); },
         "bukan file biasa"},
        {"link to a folder",
         [](const fs::path& p) {
             // The link names "sub" relative to its own folder, so the real folder has to sit
             // beside it.
             fs::create_directory(p.parent_path() / "sub");
             fs::create_symlink("sub", p);
             return true;
         },
         "Is a directory"},
    };
    for (const NotAFile& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each row, since some rows create a helper entry beside the target.
        Folder folder;
        const fs::path target = folder.path / "upsinfo.prom";
        if (!c.make(target)) {
            continue;  // mknod needs root
        }
        struct stat before {};
        // lstat looks at the link itself, where stat would follow it. A link replaced by a regular
        // file would then show as a changed mode and inode.
        ASSERT_EQ(lstat(target.c_str(), &before), 0);
        const std::vector<std::string> names = folder.names();
        const auto err = replaceFile(target, "new\n");
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->text, "Gagal menulis " + target.string() + ": " + c.reason);
        struct stat after {};
        ASSERT_EQ(lstat(target.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(folder.names(), names);
    }
}

// The temporary name is never longer than a file name may be, however long the file's own is.
TEST(ReplaceFile, TakesTheLongestFileNames) {
    // The temporary name is a dot, the base, a dot and six random characters, so with a limit of
    // 255 there is room for 247 of the base. 247 is the last length kept whole, 248 the first that
    // is cut, and 255 the longest name allowed.
    for (const std::size_t length : {247u, 248u, 255u}) {
        SCOPED_TRACE(length);
        Folder folder;
        const std::string name(length, 'u');
        const auto err = replaceFile(folder.path / name, "upsinfo_devices 1\n");
        ASSERT_FALSE(err.has_value()) << err->text;
        EXPECT_EQ(contents(folder.path / name), "upsinfo_devices 1\n");
        EXPECT_EQ(folder.names(), std::vector<std::string>{name});
    }
}

// A folder its user may not write to: checked in a child that is not root, since root writes
// anywhere. The child reports the error text through a pipe.
TEST(ReplaceFile, AFolderThatCannotBeWrittenKeepsTheOldFile) {
    Folder folder;
    const fs::path file = folder.path / "upsinfo.prom";
    std::ofstream(file) << "old\n";
    // Read and search rights stay for others too, so the child can still reach the file under
    // another user id and fails only at creating a new entry.
    fs::permissions(folder.path, fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        // The group goes first: after setuid the process has no right left to change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(2);
        }
        const auto err = replaceFile(file, "new\n");
        const std::string text = err ? err->text : "";
        // _exit skips the destructors, so the child does not delete the folder that the parent
        // still checks. Status 2 means the rights could not be dropped, 3 that the pipe could not
        // be written.
        _exit(write(pipeFds[1], text.data(), text.size()) < 0 ? 3 : 0);
    }
    // With the parent's write end closed, read reports the end of the pipe if the child sends
    // nothing, instead of waiting forever.
    close(pipeFds[1]);
    char buffer[512];
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // A failed read returns -1, which is raised to 0 so that the comparison fails cleanly on an
    // empty text.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
              "Gagal menulis " + file.string() + ": Permission denied");
    EXPECT_EQ(contents(file), "old\n");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"upsinfo.prom"});
}

// A reader that reads the file as fast as it can while it is replaced again and again, with
// contents of very different lengths, only ever sees one of them whole.
TEST(ReplaceFile, AReaderSeesTheOldFileOrTheNewOneNeverAPart) {
    Folder folder;
    const fs::path file = folder.path / "upsinfo.prom";
    // 200001 and 6 bytes: the long text takes a while to write and read, so a file overwritten in
    // place would be likely to show a part.
    const std::string texts[] = {std::string(200000, 'a') + "\n", "short\n"};
    // The file must exist before the reader starts, or a missing file would be recorded as an
    // empty text.
    ASSERT_FALSE(replaceFile(file, texts[1]).has_value());

    std::atomic<bool> done{false};
    // Needs no lock: the reader alone touches it until join, and the main thread reads it
    // afterwards.
    std::set<std::string> seen;
    std::thread reader([&] {
        while (!done) {
            seen.insert(contents(file));
        }
    });
    // Alternates the texts, starting with the long one, so each round changes the content.
    for (int i = 0; i < 300; ++i) {
        const auto err = replaceFile(file, texts[i % 2]);
        ASSERT_FALSE(err.has_value()) << err->text;
    }
    done = true;
    reader.join();
    for (const std::string& text : seen) {
        EXPECT_TRUE(text == texts[0] || text == texts[1]) << text.size() << " bytes";
    }
    EXPECT_EQ(folder.names(), std::vector<std::string>{"upsinfo.prom"});
}

}  // namespace
