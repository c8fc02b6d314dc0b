/*
 * Powers the machine off or hibernates it by calling logind over the system bus, finds out
 * beforehand whether that can work, and keeps the marker file for the wake alarm. The request
 * itself and the Can* question take their method name from logindMethod, and both turn a failed
 * call into text with logindFailure. checkAction combines that question with a check of the
 * configured command. Each bus call opens a connection of its own and closes it before returning,
 * so the calls share no state. sd-bus reports failure as a negative errno, which is why the status
 * is negated before it becomes text.
 */
#include "guard/power.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <systemd/sd-bus.h>

#include "log/log.h"

namespace {

// Lets unique_ptr close the connection on every way out. What is still queued is flushed before
// the connection is closed.
struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

}  // namespace

std::string_view logindMethod(PowerRequest request) {
    // Whatever is not hibernate becomes PowerOff, so a new PowerRequest value needs its own case
    // here. The Can* question puts "Can" in front of this name.
    return request == PowerRequest::hibernate ? "Hibernate" : "PowerOff";
}

std::optional<Error> askLogind(PowerRequest request, std::chrono::milliseconds limit) {
    const std::string method(logindMethod(request));
    sd_bus* raw = nullptr;
    if (const int status = sd_bus_open_system(&raw); status < 0) {
        return Error{"cannot reach the system bus: " + errorText(-status)};
    }
    const std::unique_ptr<sd_bus, BusUnref> bus(raw);
    sd_bus_message* call = nullptr;
    int status = sd_bus_message_new_method_call(bus.get(), &call, "org.freedesktop.login1",
                                                "/org/freedesktop/login1",
                                                "org.freedesktop.login1.Manager", method.c_str());
    // Owned before the status is looked at, so the early return below releases it; a null pointer
    // is left alone. Declared after `bus`, it is destroyed first, while the connection still
    // exists.
    const std::unique_ptr<sd_bus_message, MessageUnref> message(call);
    // The argument is added only when the call was made, and a failure of either step leaves
    // through the one error return below.
    if (status >= 0) {
        // false: polkit must not ask anyone; the rule decides.
        status = sd_bus_message_append(call, "b", 0);
    }
    if (status < 0) {
        return Error{"cannot build the " + method + " call: " + errorText(-status)};
    }
    // All empty, as SD_BUS_ERROR_NULL makes it; that macro is a C compound literal, which C++
    // compilers warn of.
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    // sd-bus counts in microseconds: a limit of 25 s is passed as 25000000. It takes 0 as its
    // default timeout, not as "do not wait".
    const auto usec = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    status = sd_bus_call(bus.get(), call, usec, &error, &reply);
    // The reply carries nothing the caller needs, since the status tells the outcome. After a
    // failed call the pointer is null, which unref accepts.
    sd_bus_message_unref(reply);
    if (status < 0) {
        const bool named = sd_bus_error_is_set(&error) != 0;
        // The text is built before the error is freed, because the name and message passed here
        // point into it. Without a D-Bus error both are empty, and logindFailure goes by the
        // errno.
        std::string text = logindFailure(method, named ? error.name : "",
                                         named && error.message != nullptr ? error.message : "",
                                         -status, limit);
        sd_bus_error_free(&error);
        return Error{text};
    }
    return std::nullopt;
}

std::string logindFailure(std::string_view method, std::string_view errorName,
                          std::string_view errorMessage, int error, std::chrono::milliseconds limit) {
    // What the bus itself says when no answer came in time, or when there is no logind on it:
    // neither is logind's refusal, and the journal must not say that it was.
    constexpr std::array noAnswer{"org.freedesktop.DBus.Error.NoReply",
                                  "org.freedesktop.DBus.Error.Timeout",
                                  "org.freedesktop.DBus.Error.TimedOut"};
    constexpr std::array unreachable{"org.freedesktop.DBus.Error.ServiceUnknown",
                                     "org.freedesktop.DBus.Error.NameHasNoOwner",
                                     "org.freedesktop.DBus.Error.Disconnected",
                                     "org.freedesktop.DBus.Error.NoServer",
                                     "org.freedesktop.DBus.Error.UnknownObject",
                                     "org.freedesktop.DBus.Error.UnknownMethod"};
    // The names are compared by content and as a whole, so a name that merely begins like one of
    // the list does not match.
    const auto among = [errorName](const auto& names) {
        return std::find(names.begin(), names.end(), errorName) != names.end();
    };
    const std::string said = errorName.empty() ? errorText(error)
                                               : std::string(errorName) + ": " + std::string(errorMessage);
    // The order of the tests decides the wording: first no answer, then not reachable, and what
    // remains is a refusal. An empty name with ETIMEDOUT and a limit of 25 s gives "logind did not
    // answer PowerOff within 25 s"; org.freedesktop.DBus.Error.AccessDenied is in neither list and
    // so reads as refused.
    if (among(noAnswer) || (errorName.empty() && error == ETIMEDOUT)) {
        const auto seconds = std::chrono::duration_cast<std::chrono::duration<double>>(limit).count();
        char within[32];
        // Limits under a second are shown in milliseconds: 500 ms gives "500 ms", 1500 ms gives
        // "1.5 s" and 25 s gives "25 s", as %g drops trailing zeros.
        std::snprintf(within, sizeof within, limit < std::chrono::seconds(1) ? "%.0f ms" : "%g s",
                      limit < std::chrono::seconds(1) ? seconds * 1000 : seconds);
        return "logind did not answer " + std::string(method) + " within " + within;
    }
    // Without an error name nothing shows that logind itself said no, so such a failure is not
    // called a refusal.
    if (among(unreachable) || errorName.empty()) {
        return "cannot reach logind for " + std::string(method) + ": " + said;
    }
    return "logind refused " + std::string(method) + ": " + said;
}

// Runs the same steps as askLogind, except that the Can* methods take no argument and the reply's
// string is read.
Result<std::string> askLogindCan(PowerRequest request, std::chrono::milliseconds limit) {
    const std::string method = "Can" + std::string(logindMethod(request));
    Result<std::string> result;
    sd_bus* raw = nullptr;
    if (const int status = sd_bus_open_system(&raw); status < 0) {
        result.err = Error{"cannot reach the system bus: " + errorText(-status)};
        return result;
    }
    const std::unique_ptr<sd_bus, BusUnref> bus(raw);
    sd_bus_message* call = nullptr;
    int status = sd_bus_message_new_method_call(bus.get(), &call, "org.freedesktop.login1",
                                                "/org/freedesktop/login1",
                                                "org.freedesktop.login1.Manager", method.c_str());
    const std::unique_ptr<sd_bus_message, MessageUnref> message(call);
    if (status < 0) {
        result.err = Error{"cannot build the " + method + " call: " + errorText(-status)};
        return result;
    }
    sd_bus_error error{};
    sd_bus_message* answered = nullptr;
    const auto usec = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    status = sd_bus_call(bus.get(), call, usec, &error, &answered);
    // The reply must live to the end of the function: `answer` points into it until the assignment
    // to result.value copies the characters.
    const std::unique_ptr<sd_bus_message, MessageUnref> reply(answered);
    const char* answer = nullptr;
    if (status >= 0) {
        // Reading reuses `status`, so a reply that does not hold a string ends in the same error
        // branch as a call that failed.
        status = sd_bus_message_read(reply.get(), "s", &answer);
    }
    if (status < 0) {
        const bool named = sd_bus_error_is_set(&error) != 0;
        const std::string text = logindFailure(method, named ? error.name : "",
                                               named && error.message != nullptr ? error.message : "",
                                               -status, limit);
        sd_bus_error_free(&error);
        result.err = Error{text};
        return result;
    }
    result.value = answer;
    return result;
}

std::optional<Error> checkRunnable(const std::vector<std::string>& args, const Trust& trust) {
    if (args.empty()) {
        return Error{"no command is configured"};
    }
    // access takes the name as a path and does not search $PATH, so the command needs its full
    // path. Testing this first gives a missing program the plain system error.
    if (access(args.front().c_str(), X_OK) != 0) {
        return Error{args.front() + ": " + errorText(errno)};
    }
    // What the guard would run must be root's alone, as it is judged again when it is run.
    return checkProgramTrusted(args.front(), trust);
}

ActionCheck checkAction(const GuardConfig& config, const Trust& trust) {
    ActionCheck check;
    // Checked whatever the action is, because for poweroff and hibernate the command is the
    // fallback.
    const std::optional<Error> commandErr = checkRunnable(config.command, trust);
    if (config.action == Action::command) {
        check.canAct = !commandErr;
        if (commandErr) {
            check.text = "the shutdown command cannot be run: " + commandErr->text;
        }
        return check;
    }
    const PowerRequest request =
        config.action == Action::hibernate ? PowerRequest::hibernate : PowerRequest::powerOff;
    const std::string method = "Can" + std::string(logindMethod(request));
    // logind answers at once, or within the D-Bus default of 25 s when it is stuck; a start or a
    // check need not wait that long to learn that it cannot be relied on.
    const auto [answer, err] = askLogindCan(request, std::chrono::seconds(5));
    // Only "yes" counts. "challenge" would need somebody to enter a password, and askLogind asks
    // for no interaction.
    if (!err && answer == "yes") {
        check.canAct = true;
        return check;
    }
    const std::string logind = err ? err->text : "logind answers " + method + " with " + answer;
    // The guard can still act here, yet `text` is filled in, so callers must go by canAct and not
    // by an empty text. With "no" for hibernate the text begins "logind answers CanHibernate with
    // no; the command".
    if (!commandErr) {
        check.canAct = true;
        check.text = logind + "; the command " + config.command.front() + " will be run instead";
        return check;
    }
    // commandErr is set whenever this point is reached, since the branch above returned otherwise.
    // An empty command gets its own wording in place of checkRunnable's message.
    check.text = logind + (config.command.empty() ? ", and no command is configured to fall back on"
                                                   : ", and the fallback command cannot be run: " +
                                                         commandErr->text);
    return check;
}

std::optional<std::string> wakeMarkerDir() {
    // The guard never changes its environment, so reading it races with nothing.
    const char* dirs = std::getenv("RUNTIME_DIRECTORY");  // NOLINT(concurrency-mt-unsafe)
    if (dirs == nullptr || *dirs != '/') {
        return std::nullopt;
    }
    const std::string_view all(dirs);
    // "/run/a:/run/b" gives "/run/a". Without a colon find returns npos, and substr then takes the
    // whole string.
    return std::string(all.substr(0, all.find(':')));
}

std::optional<Error> leaveWakeMarker(const std::string& dir,
                                     std::optional<std::chrono::milliseconds> after) {
    const std::string path = dir + "/wake-after";
    if (!after) {
        // A marker that is not there counts as removed, so clearing may be repeated freely.
        if (unlink(path.c_str()) < 0 && errno != ENOENT) {
            return Error{"cannot remove " + path + ": " + errorText(errno)};
        }
        return std::nullopt;
    }
    const std::string temporary = path + ".new";
    // The temporary file lies in the same folder because rename cannot cross file systems. O_TRUNC
    // clears what an interrupted write left, and O_NOFOLLOW makes the open fail when a symbolic
    // link has that name.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        0644);
    if (fd < 0) {
        return Error{"cannot write " + temporary + ": " + errorText(errno)};
    }
    // Rounded up, so the alarm is not set for earlier than asked: 1500 ms is written as 2, and
    // 90000 ms as 90.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(*after).count();
    const bool written = writeAll(fd, std::to_string(seconds) + "\n");
    // Saved because close may change errno. The condition below calls close first, so the
    // descriptor is closed whether or not the write succeeded.
    const int writeErr = errno;
    if (close(fd) < 0 || !written) {
        unlink(temporary.c_str());
        return Error{"cannot write " + temporary + ": " + errorText(written ? errno : writeErr)};
    }
    // rename replaces an older marker in one step, so a reader finds the old contents or the new,
    // not half a number.
    if (rename(temporary.c_str(), path.c_str()) < 0) {
        const int renameErr = errno;
        unlink(temporary.c_str());
        return Error{"cannot write " + path + ": " + errorText(renameErr)};
    }
    return std::nullopt;
}
