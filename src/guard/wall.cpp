#include "guard/wall.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>


namespace {

// utmp holds a few records per session; a file far beyond that is not one to trust.
constexpr std::size_t utmpSizeLimit = 1 << 20;

// The utmp file as records. It is read directly rather than with getutxent: glibc's utmp
// functions keep process-wide state and take their file lock with alarm(2) and a SIGALRM
// handler, neither of which belongs in a daemon with threads.
std::vector<utmpx> utmpRecords(const std::string& path) {
    std::vector<utmpx> records;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return records;
    }
    utmpx record{};
    while (records.size() * sizeof record < utmpSizeLimit) {
        std::size_t got = 0;
        while (got < sizeof record) {
            const ssize_t n = read(fd, reinterpret_cast<char*>(&record) + got, sizeof record - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        if (got < sizeof record) {
            break;
        }
        records.push_back(record);
    }
    close(fd);
    return records;
}

}  // namespace

std::string wallBanner(std::string_view host, const std::tm& when, std::string_view text) {
    char date[64];
    std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", &when);
    std::string banner = "Broadcast message from upsinfo-guard (";
    banner.append(host).append(") (").append(date).append("):\r\n\r\n");
    for (const char c : text.substr(0, wallTextLimit)) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            banner.append("\r\n");
        } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            banner.push_back('?');
        } else {
            banner.push_back(c);
        }
    }
    banner.append("\r\n");
    return banner;
}

std::optional<std::string> terminalPath(std::string_view line) {
    if (line.empty() || line.find("..") != std::string_view::npos || line.front() == '/') {
        return std::nullopt;
    }
    const std::string path = "/dev/" + std::string(line);
    char resolved[PATH_MAX];
    // A path that resolves to itself passes through no symbolic link.
    if (realpath(path.c_str(), resolved) == nullptr || path != resolved) {
        return std::nullopt;
    }
    struct stat info {};
    if (stat(resolved, &info) != 0 || !S_ISCHR(info.st_mode)) {
        return std::nullopt;
    }
    return path;
}

std::size_t wallTerminals(const std::string& utmpPath, std::string_view banner) {
    std::set<std::string> seen;
    std::size_t reached = 0;
    for (const utmpx& record : utmpRecords(utmpPath)) {
        if (record.ut_type != USER_PROCESS) {
            continue;
        }
        const std::string_view line(record.ut_line, strnlen(record.ut_line, sizeof record.ut_line));
        const std::optional<std::string> path = terminalPath(line);
        if (!path || !seen.insert(*path).second) {
            continue;
        }
        // O_NOFOLLOW and the checks on the open descriptor close the gap since terminalPath
        // looked; O_NONBLOCK keeps a terminal nobody reads (its buffer full) from holding us.
        const int fd = open(path->c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            continue;
        }
        struct stat info {};
        if (fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && isatty(fd) == 1) {
            std::string_view rest = banner;
            while (!rest.empty()) {
                const ssize_t n = write(fd, rest.data(), rest.size());
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    break;
                }
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            if (rest.empty()) {
                ++reached;
            }
        }
        close(fd);
    }
    return reached;
}

void wallMessage(std::string_view text) {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        std::strcpy(host, "localhost");
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    wallTerminals(_PATH_UTMPX, wallBanner(host, local, text));
}
