#include "export/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "log/log.h"

namespace {

std::optional<Error> failure(const std::string& path, int error) {
    return Error{"Gagal menulis " + path + ": " + errorText(error)};
}

// Gives the open file `fd` the usual mode of a new file, writes `content` and flushes it to
// disk. Returns 0, or the errno of the step that failed.
int fill(int fd, std::string_view content) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0 || !writeAll(fd, content) || ::fsync(fd) != 0) {
        return errno;
    }
    return 0;
}

// Closes `fd`; returns `error`, or close's errno when `error` is 0 and close fails.
int closeFile(int fd, int error) {
    if (::close(fd) != 0 && error == 0) {
        return errno;
    }
    return error;
}

// The temporary name in `folder` for `base` ending in `random`: a dot name, so that no collector
// that reads "*.prom" takes it for data, and cut short so that it fits in a file name however
// long `base` is.
std::string tempName(const std::string& folder, const std::string& base, std::string_view random) {
    const std::size_t room = NAME_MAX - 2 - random.size();
    return folder + "." + base.substr(0, room) + "." + std::string(random);
}

// Gives the unnamed file `fd` (made with O_TMPFILE) a temporary name in `folder`, a fresh one
// each try. Returns 0 with the name in `name`, or the errno of linkat.
int linkTemp(int fd, const std::string& folder, const std::string& base, std::string& name) {
    static constexpr std::string_view letters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char bytes[6];
        if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
            return errno;
        }
        std::string random;
        for (const unsigned char b : bytes) {
            random.push_back(letters[b % letters.size()]);
        }
        name = tempName(folder, base, random);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return 0;
        }
        if (errno != EEXIST) {
            return errno;
        }
    }
    return EEXIST;
}

// Writes `content` to an unnamed file in `folder` and only names it once it is complete, so that
// a run killed at any moment but between linkat and rename leaves nothing behind. Returns 0,
// ENOTSUP when the file system cannot make unnamed files, or the errno of the step that failed.
int replaceThroughUnnamedFile(const std::string& folder, const std::string& base,
                              const std::string& path, std::string_view content) {
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        // EOPNOTSUPP: a file system without unnamed files; EISDIR: a kernel older than 3.11,
        // which takes O_TMPFILE's O_DIRECTORY part alone.
        return errno == EOPNOTSUPP || errno == EISDIR ? ENOTSUP : errno;
    }
    std::string name;
    int error = fill(fd, content);
    if (error == 0) {
        error = linkTemp(fd, folder, base, name);
    }
    error = closeFile(fd, error);
    if (error == 0 && ::rename(name.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0 && !name.empty()) {
        ::unlink(name.c_str());
    }
    return error;
}

// The same through a named temporary file (mkstemp), where unnamed files cannot be made: a run
// killed while it writes leaves that file behind.
int replaceThroughNamedFile(const std::string& folder, const std::string& base,
                            const std::string& path, std::string_view content) {
    const std::string name = tempName(folder, base, "XXXXXX");
    std::vector<char> temp(name.begin(), name.end());
    temp.push_back('\0');
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int error = closeFile(fd, fill(fd, content));
    if (error == 0 && ::rename(temp.data(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temp.data());
    }
    return error;
}

}  // namespace

std::optional<Error> replaceFile(const std::string& path, std::string_view content) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        return failure(path, EISDIR);
    }
    // Renaming over a device, a FIFO or a socket would put a regular file in its place: a
    // /dev/null turned into a file breaks the whole system. Through a symbolic link, what it
    // names counts; a link to a regular file is replaced like one.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        if (S_ISDIR(info.st_mode)) {
            return failure(path, EISDIR);
        }
        return Error{"Gagal menulis " + path + ": bukan file biasa"};
    }

    // A signal that arrives between naming the temporary file and renaming it waits until the
    // file is gone or renamed, so that an interrupted run leaves nothing behind.
    sigset_t stop;
    sigset_t before;
    sigemptyset(&stop);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&stop, signal);
    }
    pthread_sigmask(SIG_BLOCK, &stop, &before);
    int error = replaceThroughUnnamedFile(folder, base, path, content);
    if (error == ENOTSUP) {
        error = replaceThroughNamedFile(folder, base, path, content);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return error == 0 ? std::nullopt : failure(path, error);
}
