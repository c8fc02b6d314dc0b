#include "export/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "log/log.h"

namespace {

std::optional<Error> failure(const std::string& path, int error) {
    return Error{"Gagal menulis " + path + ": " + errorText(error)};
}

// Writes the temporary file `name` (made by mkstemp, open as `fd`) and renames it to `path`.
// Returns 0, or the errno of the step that failed; the file is closed either way.
int fill(int fd, const char* name, const std::string& path, std::string_view content) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    int error = 0;
    if (::fchmod(fd, 0666 & ~mask) != 0 || !writeAll(fd, content) || ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(name, path.c_str()) != 0) {
        error = errno;
    }
    return error;
}

}  // namespace

std::optional<Error> replaceFile(const std::string& path, std::string_view content) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        return failure(path, EISDIR);
    }
    // A dot name with a random end: no collector that reads "*.prom" takes it for data.
    std::string name = folder + (slash == std::string::npos ? "/" : "") + "." + base + ".XXXXXX";
    std::vector<char> temp(name.begin(), name.end());
    temp.push_back('\0');

    // A signal that arrives between creating and renaming waits until the temporary file is gone
    // or renamed, so that an interrupted run leaves nothing behind.
    sigset_t stop;
    sigset_t before;
    sigemptyset(&stop);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&stop, signal);
    }
    pthread_sigmask(SIG_BLOCK, &stop, &before);
    int error = 0;
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        error = errno;
    } else if ((error = fill(fd, temp.data(), path, content)) != 0) {
        ::unlink(temp.data());
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return error == 0 ? std::nullopt : failure(path, error);
}
