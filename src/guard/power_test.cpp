/*
 * Tests how a failed call to logind is worded, which programs count as runnable, and what
 * askLogind reports for each fate of a request. The request tests run against a private
 * dbus-daemon on which FakeLogind can take logind's name, so the machine's own logind is not
 * asked. FakeLogind points DBUS_SYSTEM_BUS_ADDRESS at that bus and serves it from its own thread,
 * while the test thread makes the blocking call. The program test builds a tree of files with
 * chosen owners and modes, which needs root.
 */
#include "guard/power.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guard_test_support.h"

namespace {

using namespace std::chrono_literals;
using guardtest::Scratch;
using guardtest::waitFor;

// Three kinds of outcome are expected. ETIMEDOUT reads as no answer, with or without a D-Bus error
// name, and the limit is written in the handiest unit: 1500 ms as "1.5 s", 300 ms as "300 ms". An
// unknown service or a lost connection reads as logind out of reach. The other named errors read
// as a refusal that quotes name and message.
TEST(LogindFailure, TellsNoAnswerAndNoLogindFromARefusal) {
    const struct {
        const char* name;
        const char* message;
        int error;
        std::chrono::milliseconds limit;
        const char* text;
    } cases[] = {
        {"", "", ETIMEDOUT, 25s, "logind did not answer PowerOff within 25 s"},
        {"org.freedesktop.DBus.Error.Timeout", "Connection timed out", ETIMEDOUT, 1500ms,
         "logind did not answer PowerOff within 1.5 s"},
        {"org.freedesktop.DBus.Error.NoReply", "Method call timed out", ETIMEDOUT, 300ms,
         "logind did not answer PowerOff within 300 ms"},
        {"org.freedesktop.DBus.Error.ServiceUnknown", "The name is not activatable", EHOSTUNREACH,
         25s,
         "cannot reach logind for PowerOff: org.freedesktop.DBus.Error.ServiceUnknown: The name is "
         "not activatable"},
        {"", "", ECONNRESET, 25s, "cannot reach logind for PowerOff: Connection reset by peer"},
        {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", "Interactive authentication "
         "required.", EACCES, 25s,
         "logind refused PowerOff: org.freedesktop.DBus.Error.InteractiveAuthorizationRequired: "
         "Interactive authentication required."},
        {"org.freedesktop.login1.OperationInProgress", "There's already a shutdown or sleep "
         "operation in progress", EBUSY, 25s,
         "logind refused PowerOff: org.freedesktop.login1.OperationInProgress: There's already a "
         "shutdown or sleep operation in progress"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(logindFailure("PowerOff", c.name, c.message, c.error, c.limit), c.text);
    }
}

// A message bus of the test's own, run by dbus-daemon as the system's is, reached through
// DBUS_SYSTEM_BUS_ADDRESS; on it, a stand-in for logind that answers as it is told to.
class FakeLogind {
public:
    // What becomes of a call: an empty reply, an access error, or no reply while the object lives.
    enum class Answer { yes, no, never };

    // A constructor cannot return a failure, so each step that fails just returns and leaves
    // ready_ false; a test has to check ready() before it relies on the bus. With onBus false the
    // bus runs but nobody owns logind's name.
    explicit FakeLogind(Answer answer, bool onBus = true) : answer_(answer) {
        const std::string address = "unix:path=" + (scratch_.path / "bus").string();
        const std::string addressOption = "--address=" + address;
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile",
                              addressOption.c_str(), nullptr};
        // posix_spawnp reads argv only; its interface is C's.
        if (posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv),
                         environ) != 0) {
            daemon_ = -1;
            return;
        }
        // The socket's file appears once the daemon has bound it; connecting before that would
        // fail.
        if (!waitFor([&] { return std::filesystem::exists(scratch_.path / "bus"); })) {
            return;
        }
        // The tests change the environment only while no other thread runs.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
        if (!onBus) {
            ready_ = true;
            return;
        }
        sd_bus* bus = nullptr;
        if (sd_bus_new(&bus) < 0) {
            return;
        }
        // Stored before the set-up steps, so that the destructor releases the connection when one
        // of them fails.
        bus_ = bus;
        // Address and client mode have to be set before the start. The name is requested last, so
        // that the object is already in place when a caller can find it.
        if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
            sd_bus_start(bus_) < 0 ||
            sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                     "org.freedesktop.login1.Manager", vtable, this) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) {
            return;
        }
        ready_ = true;
        // From here until the join in the destructor, bus_ and held_ are used by this thread
        // alone, as a bus connection must not be shared between threads without a lock. stop_ and
        // calls_ are atomic because the test thread uses them meanwhile.
        serving_ = std::thread([this] {
            while (!stop_) {
                // Handles whatever is pending until nothing is left, then waits. The wait ends
                // after 50000 microseconds at the latest, so stop_ is noticed within about 50 ms
                // on an idle bus.
                while (sd_bus_process(bus_, nullptr) > 0) {
                }
                sd_bus_wait(bus_, 50000);
            }
        });
    }
    // The order matters: the thread is joined before anything it uses is released, the held calls
    // go before their bus, and the daemon is stopped last.
    ~FakeLogind() {
        stop_ = true;
        if (serving_.joinable()) {
            serving_.join();
        }
        for (sd_bus_message* call : held_) {
            sd_bus_message_unref(call);
        }
        if (bus_ != nullptr) {
            sd_bus_flush_close_unref(bus_);
        }
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe)
        // daemon_ is -1 when nothing was started, and kill with -1 would signal every process this
        // user may signal.
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            int status = 0;
            // Collects the ended child, so that it does not stay behind as a zombie.
            waitpid(daemon_, &status, 0);
        }
    }
    FakeLogind(const FakeLogind&) = delete;
    FakeLogind& operator=(const FakeLogind&) = delete;

    bool ready() const { return ready_; }
    int calls() const { return calls_; }

private:
    // Static because sd-bus takes a plain function pointer; self is the object that was passed
    // with the vtable. Runs on the serving thread. The call is counted before it is answered, so
    // the count is right by the time the caller has its reply.
    static int call(sd_bus_message* message, void* self, sd_bus_error* error) {
        auto& logind = *static_cast<FakeLogind*>(self);
        ++logind.calls_;
        switch (logind.answer_) {
        case Answer::yes:
            return sd_bus_reply_method_return(message, "");
        case Answer::no:
            // Returns a negative errno along with the filled error, which sd-bus then sends to the
            // caller as the reply.
            return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "Not today");
        case Answer::never:
            // Kept, never answered: the caller's limit must end the wait.
            logind.held_.push_back(sd_bus_message_ref(message));
            // Not negative and with no error set, so sd-bus sends no error reply of its own.
            return 1;
        }
        return 1;
    }

    // sd-bus keeps a pointer to this table, so it has to outlive the registration; static storage
    // sees to that. Both methods take one boolean and return nothing, the signature that askLogind
    // calls.
    static constexpr sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("PowerOff", "b", "", call, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Hibernate", "b", "", call, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    Scratch scratch_;
    Answer answer_;
    pid_t daemon_ = -1;
    sd_bus* bus_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> calls_{0};
    // Holds one reference for each unanswered call, released in the destructor.
    std::vector<sd_bus_message*> held_;
    std::thread serving_;
};

// The shutdown command runs as the guard and may power the machine off: a program it cannot run
// and one that someone other than root could change alike leave no way to shut down by it.
TEST(CheckRunnable, RunsOnlyWhatIsThereAndRootsAlone) {
    // Without root the files could not be given to uid 1234, so the test is skipped rather than
    // failed.
    if (geteuid() != 0) {
        GTEST_SKIP() << "the ownership checks need root, to give files away";
    }
    const guardtest::Tree tree;
    const std::string safe = tree.folder("safe", 0755);
    const std::string open = tree.folder("open", 0777);
    const std::string halt = tree.file("safe/halt", 0755, 0, "#!/bin/sh\n");
    const std::string theirs = tree.file("safe/theirs", 0755, 1234, "#!/bin/sh\n");
    const std::string writable = tree.file("safe/writable", 0757, 0, "#!/bin/sh\n");
    const std::string plain = tree.file("safe/plain", 0644, 0, "#!/bin/sh\n");
    // The two links differ in what is wrong. This one leads to root's own program but lies in a
    // folder that anyone may write to, and the expected error names that folder.
    const std::string planted = tree.link("open/halt", halt);
    // Here the link lies in root's folder and its target belongs to uid 1234. The expected error
    // names the path as given, not the target.
    const std::string linked = tree.link("safe/linked", theirs);
    const struct {
        std::vector<std::string> args;
        std::string error;  // empty: it can be run
    } cases[] = {
        {{halt, "--now"}, ""},
        {{tree.link("safe/alias", halt)}, ""},
        {{}, "no command is configured"},
        {{safe + "/missing"}, safe + "/missing: No such file or directory"},
        {{plain}, plain + ": Permission denied"},
        {{safe}, safe + ": not a regular file"},
        {{theirs}, theirs + ": owned by uid 1234, not root"},
        {{writable}, writable + ": writable by others than root (mode 0757)"},
        {{linked}, linked + ": owned by uid 1234, not root"},
        {{planted}, planted + ": its folder " + open + " is writable by others than root (mode 0777)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(nothing)" : c.args.front());
        const std::optional<Error> err = checkRunnable(c.args);
        EXPECT_EQ(err ? err->text : "", c.error);
    }
}

// What the guard says about its request is what happened: logind's yes, its refusal, no answer
// within the limit, or no logind at all.
TEST(AskLogind, SaysWhatBecameOfTheRequest) {
    const struct {
        const char* name;
        FakeLogind::Answer answer;
        bool onBus;
        PowerRequest request;
        const char* error;  // the start of the error; empty: none
        // Only the case without an answer sets its own limit, since it has to wait until the limit
        // has passed; 300 ms keeps that short.
        std::chrono::milliseconds limit = 30s;  // ample for an answer on a loaded machine
    } cases[] = {
        {"granted", FakeLogind::Answer::yes, true, PowerRequest::powerOff, ""},
        {"refused", FakeLogind::Answer::no, true, PowerRequest::powerOff,
         "logind refused PowerOff: org.freedesktop.DBus.Error.AccessDenied: Not today"},
        {"refused hibernation", FakeLogind::Answer::no, true, PowerRequest::hibernate,
         "logind refused Hibernate: org.freedesktop.DBus.Error.AccessDenied: Not today"},
        {"never answered", FakeLogind::Answer::never, true, PowerRequest::powerOff,
         "logind did not answer PowerOff within 300 ms", 300ms},
        {"no logind", FakeLogind::Answer::yes, false, PowerRequest::powerOff,
         "cannot reach logind for PowerOff: org.freedesktop.DBus.Error.ServiceUnknown: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bus for each case. askLogind opens a new connection on each call and so finds the
        // address that this object has just put into the environment.
        FakeLogind logind(c.answer, c.onBus);
        ASSERT_TRUE(logind.ready()) << "no message bus with a stand-in for logind";
        const std::optional<Error> err = askLogind(c.request, c.limit);
        if (*c.error == '\0') {
            EXPECT_FALSE(err) << err->text;
        } else {
            ASSERT_TRUE(err);
            // Only the start is compared, because the text after ServiceUnknown comes from
            // dbus-daemon.
            EXPECT_TRUE(err->text.starts_with(c.error)) << err->text;
        }
        // One call also where no answer came, so a request that timed out was not sent again; none
        // where nobody owned the name.
        EXPECT_EQ(logind.calls(), c.onBus ? 1 : 0);
    }
}

}  // namespace
