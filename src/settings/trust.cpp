#include "settings/trust.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace {

// More links than this on one path is surely a loop; the kernel gives up at the same count.
constexpr int linkLimit = 40;

// The parts of `path` between slashes, empty ones left out.
std::vector<std::string> partsOf(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at) {
            parts.emplace_back(path.substr(at, end - at));
        }
        at = end + 1;
    }
    return parts;
}

bool trustedOwner(uid_t uid, const Trust& trust) {
    return uid == 0 || (trust.alsoOwner && uid == *trust.alsoOwner);
}

// What keeps `st` from being something only root can change; nothing when it is. A sticky folder
// above the end is fine: there no one else can rename or remove root's entries.
std::optional<std::string> problemOf(const struct stat& st, bool end, const Trust& trust) {
    if (!trustedOwner(st.st_uid, trust)) {
        return "owned by uid " + std::to_string(st.st_uid) + ", not root";
    }
    const bool sticky = !end && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("writable by others than root (mode ") + mode + ")";
    }
    return std::nullopt;
}

// A folder on the way, opened with O_PATH, under the name the walk has reached it by.
struct Folder {
    OwnedFd fd;
    std::string name;  // "/", "/etc", ...
    bool sticky = false;
};

std::string below(const std::string& folder, const std::string& name) {
    return (folder == "/" ? "" : folder) + "/" + name;
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

int OwnedFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

Result<OwnedFd> openTrusted(const std::string& path, int flags, const Trust& trust) {
    Result<OwnedFd> result;
    const auto fail = [&result, &path](const std::string& why) {
        result.err = Error{path + ": " + why};
        return std::move(result);
    };
    std::string full = path;
    if (!path.starts_with('/')) {
        char* cwd = getcwd(nullptr, 0);
        if (cwd == nullptr) {
            return fail("the working folder: " + errorText(errno));
        }
        full = std::string(cwd) + "/" + path;
        std::free(cwd);
    }

    std::vector<Folder> folders;
    folders.push_back({OwnedFd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/", false});
    struct stat st {};
    if (folders.back().fd.get() < 0 || fstat(folders.back().fd.get(), &st) != 0) {
        return fail("/: " + errorText(errno));
    }
    const std::vector<std::string> parts = partsOf(full);
    std::deque<std::string> toWalk(parts.begin(), parts.end());
    if (!toWalk.empty()) {
        if (const auto problem = problemOf(st, false, trust)) {
            return fail("its folder / is " + *problem);
        }
        folders.back().sticky = (st.st_mode & S_ISVTX) != 0;
    }
    int links = 0;
    while (!toWalk.empty()) {
        const std::string name = toWalk.front();
        toWalk.pop_front();
        if (name == ".") {
            continue;
        }
        if (name == "..") {
            // The folder above was judged on the way down.
            if (folders.size() > 1) {
                folders.pop_back();
            }
            continue;
        }
        const Folder& here = folders.back();
        const bool end = toWalk.empty();
        const std::string reached = below(here.name, name);
        OwnedFd entry(openat(here.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (entry.get() < 0 || fstat(entry.get(), &st) != 0) {
            return fail(errorText(errno));
        }
        if (S_ISLNK(st.st_mode)) {
            // Whoever may change the folder may change the link in it, and the folder was judged;
            // in a sticky folder the link's owner may change it too.
            if (here.sticky && !trustedOwner(st.st_uid, trust)) {
                return fail("its link " + reached + " is owned by uid " + std::to_string(st.st_uid) +
                            ", not root, in a folder open to all");
            }
            if (++links > linkLimit) {
                return fail(errorText(ELOOP));
            }
            char target[PATH_MAX];
            const ssize_t length = readlinkat(entry.get(), "", target, sizeof target);
            if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) {
                return fail(reached + ": " + errorText(length < 0 ? errno : ENAMETOOLONG));
            }
            const std::string_view to(target, static_cast<std::size_t>(length));
            if (to.starts_with('/')) {
                folders.resize(1);
            }
            const std::vector<std::string> more = partsOf(to);
            toWalk.insert(toWalk.begin(), more.begin(), more.end());
            continue;
        }
        if (const auto problem = problemOf(st, end, trust)) {
            return fail(end ? *problem : "its folder " + reached + " is " + *problem);
        }
        if (!end) {
            if (!S_ISDIR(st.st_mode)) {
                return fail("its folder " + reached + " is not a folder");
            }
            folders.push_back({std::move(entry), reached, (st.st_mode & S_ISVTX) != 0});
            continue;
        }
        // The end: opened as asked, and the file opened is the one judged.
        OwnedFd opened = (flags & O_PATH) != 0
                             ? std::move(entry)
                             : OwnedFd(openat(here.fd.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
        struct stat got {};
        if (opened.get() < 0 || fstat(opened.get(), &got) != 0) {
            return fail(errorText(errno));
        }
        if (got.st_dev != st.st_dev || got.st_ino != st.st_ino) {
            return fail("changed while it was checked");
        }
        result.value = std::move(opened);
        return result;
    }
    // The path ends at a folder reached through ".", ".." or a link (or is /): judged again as
    // the end, where a sticky folder is no exception.
    const Folder& end = folders.back();
    OwnedFd opened(openat(end.fd.get(), ".", flags | O_CLOEXEC));
    if (opened.get() < 0 || fstat(opened.get(), &st) != 0) {
        return fail(errorText(errno));
    }
    if (const auto problem = problemOf(st, true, trust)) {
        return fail(*problem);
    }
    result.value = std::move(opened);
    return result;
}

std::optional<Error> checkTrusted(const std::string& path, const Trust& trust) {
    return openTrusted(path, O_PATH, trust).err;
}

std::optional<Error> checkPlaceTrusted(const std::string& path, const Trust& trust) {
    std::string here = path;
    struct stat st {};
    while (here != "/" && lstat(here.c_str(), &st) != 0 && errno == ENOENT) {
        const std::size_t slash = here.find_last_of('/');
        here = slash == 0 || slash == std::string::npos ? "/" : here.substr(0, slash);
    }
    std::optional<Error> err = checkTrusted(here, trust);
    if (err && here != path) {
        err->text = path + " does not exist, and " + err->text;
    }
    return err;
}

Result<OwnedFd> openTrustedProgram(const std::string& path, const Trust& trust) {
    Result<OwnedFd> result = openTrusted(path, O_PATH, trust);
    if (result.err) {
        return result;
    }
    struct stat st {};
    std::string problem;
    if (fstat(result.value.get(), &st) != 0) {
        problem = errorText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = "not a regular file";
    } else if ((st.st_mode & 0111) == 0) {
        problem = "not executable";
    }
    if (!problem.empty()) {
        result.value = OwnedFd();
        result.err = Error{path + ": " + problem};
    }
    return result;
}

std::optional<Error> checkProgramTrusted(const std::string& path, const Trust& trust) {
    return openTrustedProgram(path, trust).err;
}

Result<std::string> readTrustedFile(const std::string& path, const Trust& trust) {
    Result<std::string> result;
    // Non-blocking: a FIFO must not hold the reader up before it is found to be no file.
    auto [file, err] = openTrusted(path, O_RDONLY | O_NONBLOCK, trust);
    if (err) {
        result.err = std::move(err);
        return result;
    }
    // A settings file is a few lines; a larger file is not one.
    constexpr std::size_t largest = 1 << 20;
    std::string problem;
    struct stat st {};
    if (fstat(file.get(), &st) != 0) {
        problem = errorText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = "not a regular file";
    }
    std::array<char, 4096> buffer{};
    while (problem.empty()) {
        const ssize_t n = read(file.get(), buffer.data(), buffer.size());
        if (n < 0 && errno != EINTR) {
            problem = errorText(errno);
        } else if (n == 0) {
            break;
        } else if (n > 0) {
            result.value.append(buffer.data(), static_cast<std::size_t>(n));
            if (result.value.size() > largest) {
                problem = "larger than 1 MiB";
            }
        }
    }
    if (!problem.empty()) {
        result.value.clear();
        result.err = Error{path + ": " + problem};
    }
    return result;
}

std::optional<Error> checkPrivate(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return Error{path + ": " + errorText(errno)};
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Error{path + ": readable by others than root (mode " + std::string(mode) +
                     "; chmod 600 it)"};
    }
    return std::nullopt;
}
