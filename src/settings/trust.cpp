#include "settings/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "log/log.h"

namespace {

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::optional<Error> checkTrusted(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return Error{path + ": " + errorText(errno)};
    }
    const std::string resolved(real);
    std::free(real);
    const std::string name = resolved == path ? path : path + " (" + resolved + ")";
    std::string entry = resolved;
    for (bool itself = true;; itself = false) {
        struct stat st {};
        if (lstat(entry.c_str(), &st) != 0) {
            std::string text = name;
            text.append(": ").append(entry).append(": ").append(errorText(errno));
            return Error{text};
        }
        std::string what = name;
        if (!itself) {
            what.append(": its folder ").append(entry);
        }
        // realpath resolved every link; one found now was put there since.
        if (S_ISLNK(st.st_mode)) {
            return Error{what + " is a symbolic link"};
        }
        if (st.st_uid != 0) {
            return Error{what + (itself ? ":" : " is") + " owned by uid " +
                         std::to_string(st.st_uid) + ", not root"};
        }
        // Nobody else can rename or remove root's entry in a sticky folder such as /tmp.
        const bool sticky = !itself && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
            return Error{what + (itself ? ":" : " is") + " writable by others than root (mode " +
                         modeText(st.st_mode) + ")"};
        }
        if (entry == "/") {
            return std::nullopt;
        }
        const std::size_t slash = entry.find_last_of('/');
        entry = slash == 0 ? "/" : entry.substr(0, slash);
    }
}

Result<std::string> readTrustedFile(const std::string& path) {
    Result<std::string> result;
    if (std::optional<Error> err = checkTrusted(path)) {
        result.err = std::move(err);
        return result;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        result.err = Error{path + ": " + errorText(errno)};
        return result;
    }
    // A settings file is a few lines; a larger file is not one.
    constexpr std::size_t largest = 1 << 20;
    std::string problem;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        problem = errorText(errno);
    } else if (!S_ISREG(st.st_mode)) {
        problem = "not a regular file";
    }
    std::array<char, 4096> buffer{};
    while (problem.empty()) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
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
    close(fd);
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
        return Error{path + ": readable by others than root (mode " + modeText(st.st_mode) +
                     "; chmod 600 it)"};
    }
    return std::nullopt;
}
