/*
 * Replaces the running process with systemd-run, which starts the same program again as a
 * transient service under the guard unit's own settings. runAsService leads: loadedUnitText asks
 * systemd over the bus which files make up the unit and joins their text, sandboxProperties picks
 * the [Service] settings to carry over, and systemdRunCommand turns them into the command for
 * execv. The order of files and settings is kept throughout, because in systemd a later assignment
 * replaces or extends an earlier one.
 */
#include "guard/as_service.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>

#include "settings/trust.h"
#include "log/log.h"

namespace {

// What starts, stops, restarts and watches the service, its runtime folder (the running guard's)
// and where its output goes (systemd-run's --pipe decides that): not the hooks' sandbox.
constexpr std::array notSandbox{
    "Type", "ExecStart", "ExecStartPre", "ExecStartPost", "ExecCondition", "ExecReload",
    "ExecStop", "ExecStopPost", "Restart", "RestartSec", "RestartPreventExitStatus",
    "RestartForceExitStatus", "SuccessExitStatus", "TimeoutSec", "TimeoutStartSec",
    "TimeoutStopSec", "TimeoutAbortSec", "TimeoutStartFailureMode", "TimeoutStopFailureMode",
    "RuntimeMaxSec", "RuntimeRandomizedExtraSec", "WatchdogSec", "WatchdogSignal", "NotifyAccess",
    "PIDFile", "RemainAfterExit", "GuessMainPID", "BusName", "Sockets", "FileDescriptorStoreMax",
    "OOMPolicy", "ExitType", "KillMode", "KillSignal", "RestartKillSignal", "FinalKillSignal",
    "SendSIGKILL", "SendSIGHUP", "ReloadSignal", "RuntimeDirectory", "RuntimeDirectoryMode",
    "RuntimeDirectoryPreserve", "StandardInput", "StandardOutput", "StandardError",
    "StandardInputText", "StandardInputData", "TTYPath", "USBFunctionDescriptors",
    "USBFunctionStrings"};

// Returns a view into `text`, so it lives no longer than that does. Carriage returns count as
// blanks, which lets files with CRLF line ends through: "  a b\r" becomes "a b".
std::string_view trimmed(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) {
        return {};
    }
    return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

// Lets a unique_ptr own the connection, so that each return from loadedUnitText closes it.
struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

// The text of the unit file `path`, or the error.
Result<std::string> readUnitFile(const std::string& path) {
    Result<std::string> result;
    // O_NONBLOCK keeps open from waiting for a writer should the path be a FIFO. The type is
    // checked afterwards on the open descriptor, so what is checked is also what is read.
    const OwnedFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    // When open fails, fstat is not called, so errno is still the one open set.
    if (file.get() < 0 || fstat(file.get(), &st) != 0) {
        result.err = Error{path + ": " + errorText(errno)};
        return result;
    }
    // A unit file is a few lines; a larger one is not one.
    if (!S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
        result.err = Error{path + ": not a unit file"};
        return result;
    }
    char buffer[4096];
    // Ends on 0, the end of the file. A read interrupted by a signal returns -1 with EINTR; it
    // appends zero bytes and is tried again.
    for (ssize_t n = 0; (n = read(file.get(), buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno != EINTR) {
            result.err = Error{path + ": " + errorText(errno)};
            return result;
        }
        result.value.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    return result;
}

// Prefers the message that came over the bus; without one it falls back to `status`, which sd-bus
// returns as a negative errno value.
std::string busError(const sd_bus_error& error, int status) {
    return sd_bus_error_is_set(&error) != 0 && error.message != nullptr ? error.message
                                                                          : errorText(-status);
}

}  // namespace

// Gives "Key=value" strings in file order, duplicates included. It leaves out the keys in
// notSandbox and whatever lies outside a [Service] section.
std::vector<std::string> sandboxProperties(std::string_view unitText) {
    std::vector<std::string> properties;
    bool inService = false;
    std::string line;
    std::size_t at = 0;
    // `<=` lets the piece after the last line feed through, even an empty one, which also
    // completes a line still being continued. For "a\nb" `at` goes 0, 2, 4 and stops, the size
    // being 3.
    while (at <= unitText.size()) {
        const std::size_t end = std::min(unitText.find('\n', at), unitText.size());
        const std::string_view piece = trimmed(unitText.substr(at, end - at));
        at = end + 1;
        // A comment inside a continued line is skipped, as systemd skips it.
        if (piece.starts_with('#') || piece.starts_with(';')) {
            continue;
        }
        // "A=b \" followed by "c" is gathered in `line` as "A=b c"; the added space stands for the
        // backslash and the line break.
        if (piece.ends_with('\\')) {
            line.append(trimmed(piece.substr(0, piece.size() - 1))).append(" ");
            continue;
        }
        line.append(piece);
        const std::string_view whole = trimmed(line);
        // Any other section header switches inService off again; a later [Service], as in a
        // drop-in, switches it back on.
        if (whole.starts_with('[')) {
            inService = whole == "[Service]";
        } else if (const std::size_t equals = whole.find('='); inService && equals != std::string_view::npos) {
            // Only the first equals sign separates: "Environment=A=b" has the key Environment and
            // the value A=b.
            const std::string key(trimmed(whole.substr(0, equals)));
            if (std::find(notSandbox.begin(), notSandbox.end(), key) == notSandbox.end()) {
                // An empty value is kept as "Key=", since systemd uses that form to reset a
                // setting.
                properties.push_back(key + "=" + std::string(trimmed(whole.substr(equals + 1))));
            }
        }
        line.clear();
    }
    return properties;
}

// The last User= wins, as in systemd, and an empty one clears those before it. An empty result
// means that no user is set.
std::string sandboxUser(const std::vector<std::string>& properties) {
    std::string user;
    for (const std::string& property : properties) {
        if (property.starts_with("User=")) {
            user = property.substr(5);
        }
    }
    return user;
}

// Each property is an argument of its own and no shell is involved, so blanks in a value need no
// quoting here.
std::vector<std::string> systemdRunCommand(const std::vector<std::string>& properties,
                                           const std::string& program,
                                           const std::vector<std::string>& args) {
    // --wait keeps systemd-run there until the service ends and hands on its exit status, --pipe
    // connects the service to the caller's own input and output, and --collect has the unit
    // unloaded even if it failed.
    std::vector<std::string> command{"/usr/bin/systemd-run",
                                     "--quiet",
                                     "--wait",
                                     "--pipe",
                                     "--collect",
                                     "--service-type=exec",
                                     "--description=upsinfo-guard --test-event",
                                     "--setenv=" + std::string(asServiceMark) + "=1"};
    for (const std::string& property : properties) {
        command.push_back("--property=" + property);
    }
    // Ends systemd-run's options, so that words in `args` starting with a dash reach the program.
    command.emplace_back("--");
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

// Returns the text of the unit's main file followed by its drop-ins. Check `err` first: when a
// later file cannot be read, `value` already holds the earlier ones.
Result<std::string> loadedUnitText(std::string_view unit) {
    Result<std::string> result;
    if (sd_booted() <= 0) {
        result.err = Error{"systemd is not running"};
        return result;
    }
    sd_bus* raw = nullptr;
    if (const int status = sd_bus_open_system(&raw); status < 0) {
        result.err = Error{"cannot reach systemd on the system bus: " + errorText(-status)};
        return result;
    }
    const std::unique_ptr<sd_bus, BusUnref> bus(raw);
    const std::string name(unit);
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    // LoadUnit also works for a unit that is not in memory yet, where GetUnit would fail.
    int status = sd_bus_call_method(bus.get(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                    "org.freedesktop.systemd1.Manager", "LoadUnit", &error, &reply,
                                    "s", name.c_str());
    // Keeps the reply alive to the end of the function: `path`, read from it below, points into
    // the message and is used by all three property calls.
    const std::unique_ptr<sd_bus_message, MessageUnref> loaded(reply);
    const char* path = nullptr;
    if (status >= 0) {
        status = sd_bus_message_read(reply, "o", &path);
    }
    char* state = nullptr;
    char* fragment = nullptr;
    char** dropIns = nullptr;
    constexpr const char* service = "org.freedesktop.systemd1";
    constexpr const char* unitInterface = "org.freedesktop.systemd1.Unit";
    // Each step runs only if the ones before it succeeded, so `status` keeps the first failure,
    // and `state` and `fragment` are set whenever it is not negative.
    if (status >= 0) {
        status = sd_bus_get_property_string(bus.get(), service, path, unitInterface, "LoadState",
                                            &error, &state);
    }
    if (status >= 0) {
        status = sd_bus_get_property_string(bus.get(), service, path, unitInterface, "FragmentPath",
                                            &error, &fragment);
    }
    if (status >= 0) {
        status = sd_bus_get_property_strv(bus.get(), service, path, unitInterface, "DropInPaths",
                                          &error, &dropIns);
    }
    std::vector<std::string> files;
    if (status < 0) {
        result.err = Error{"cannot ask systemd about " + name + ": " + busError(error, status)};
    } else if (std::string_view(state) != "loaded" || *fragment == '\0') {
        result.err = Error{name + " is not loaded (" + state + ")"};
    } else {
        files.emplace_back(fragment);
        for (char** dropIn = dropIns; dropIn != nullptr && *dropIn != nullptr; ++dropIn) {
            files.emplace_back(*dropIn);
        }
    }
    // Freed only now, because the messages above were built from `error` and `state`. On a failure
    // `files` is empty, so the loop below does nothing and `err` is returned.
    sd_bus_error_free(&error);
    std::free(state);
    std::free(fragment);
    // The list is an allocated array of allocated strings: the strings go first, then the array.
    for (char** dropIn = dropIns; dropIn != nullptr && *dropIn != nullptr; ++dropIn) {
        std::free(*dropIn);
    }
    std::free(dropIns);
    for (const std::string& file : files) {
        auto [text, err] = readUnitFile(file);
        if (err) {
            result.err = std::move(err);
            return result;
        }
        // The extra line feed keeps a file without one at its end from running into the first line
        // of the next.
        result.value.append(text).append("\n");
    }
    return result;
}

// For the paths "/a b" and "/c" it gives BindReadOnlyPaths="-/a b" "-/c". The property ends in an
// equals sign only before the first path, which is how the separating blank is left out there.
std::string bindReadOnly(const std::vector<std::string>& paths) {
    std::string property = "BindReadOnlyPaths=";
    for (const std::string& path : paths) {
        // Quoted, so that blanks and colons in it stay part of it; "-": a path that is not there
        // is no error.
        property.append(property.ends_with('=') ? "\"-" : " \"-");
        for (const char c : path) {
            // Inside the quotes these two would end the path or start an escape.
            if (c == '"' || c == '\\') {
                property.push_back('\\');
            }
            property.push_back(c);
        }
        property.push_back('"');
    }
    return property;
}

// Returns only on failure, with the reason: when execv succeeds, this process has become
// systemd-run and its exit status is what the caller's parent sees.
std::string runAsService(const std::vector<std::string>& args, const std::vector<std::string>& more,
                         const std::string& where) {
    const auto [unitText, err] = loadedUnitText(guardUnit);
    if (err) {
        return err->text;
    }
    char self[PATH_MAX];
    // readlink adds no terminating NUL, so `length` is what marks the end of the path below.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return "cannot tell which program this is: " + errorText(errno);
    }
    std::vector<std::string> properties = sandboxProperties(unitText);
    const std::string user = sandboxUser(properties);
    // Appended last, so that these settings come after the unit's own. `user` was taken before
    // this and names the unit's user.
    properties.insert(properties.end(), more.begin(), more.end());
    const std::vector<std::string> command =
        systemdRunCommand(properties, std::string(self, static_cast<std::size_t>(length)), args);
    // Has to come before execv, as nothing after a successful one runs.
    writeOutput("Running the hooks as " + std::string(guardUnit) + " does: as " +
                (user.empty() ? "root" : "the user " + user) + ", in its sandbox" +
                (where.empty() ? "" : " " + where) + " (systemd-run).\n");
    // The pointers borrow from `command`, which must stay unchanged until execv.
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const std::string& word : command) {
        // execv reads its arguments only; its interface is C's.
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    // execv finds the end of the list by this null pointer; the reserve above counts it.
    argv.push_back(nullptr);
    execv(argv.front(), argv.data());
    return "cannot run " + command.front() + ": " + errorText(errno);
}
