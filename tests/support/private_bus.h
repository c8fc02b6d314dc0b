#pragma once

// A D-Bus daemon of a test's own, and commands that run beside the test's loop, for the tests of
// upsinfo-guard on the system bus. Nothing here touches the machine's own bus.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "command_run.h"

/// Who may do what on a private bus.
enum class BusPolicy {
    open,    // anyone may own any name and call anything: for tests of what the guard serves
    system,  // the system bus's defaults (Debian's system.conf): owning a name and calling
             // methods need a hole punched by an included policy file
};

/// A dbus-daemon listening on a socket in a scratch folder that every user may reach, with
/// `policy` and the configuration files `includes`; it is killed with the object.
class PrivateBus {
public:
    explicit PrivateBus(BusPolicy policy = BusPolicy::open,
                        const std::vector<std::filesystem::path>& includes = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    /// Kills the daemon now; nothing is left of the bus.
    void stop();

    std::string address;  // "unix:path=..."; empty when the daemon did not start
    std::string error;    // why it did not start, with what it wrote

private:
    ScratchDir dir_;
    pid_t pid_ = -1;
    int out_ = -1;  // the daemon's standard output
};

/// A command running beside the test, its standard output and error going to one file.
class BackgroundCommand {
public:
    /// Starts `argv` (PATH searched).
    explicit BackgroundCommand(const std::vector<std::string>& argv);
    /// Kills it when it still runs.
    ~BackgroundCommand();
    BackgroundCommand(const BackgroundCommand&) = delete;
    BackgroundCommand& operator=(const BackgroundCommand&) = delete;

    /// Whether it has ended; then `status` holds its exit status (128 + N after signal N).
    bool finished();
    /// What it wrote so far.
    std::string output() const;
    /// Kills it and waits for it.
    void stop();

    int status = -1;

private:
    ScratchDir dir_;
    pid_t pid_ = -1;
};
