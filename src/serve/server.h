#pragma once

#include <string>
#include <vector>

#include "result.h"
#include "serve/config.h"
#include "serve/tls.h"
#include "serve/users.h"

// The server around the codec: one sd-event loop that accepts, reads request lines, writes
// replies and closes, with a limit on everything a client can make it hold, and follows the
// guard on the system bus. It tells systemd it is ready, pats its watchdog and, while the
// machine goes down with FSD set, waits for the secondaries before it stops.

/// What the server runs with.
struct ServeSetup {
    ServeConfig config;
    std::vector<User> users;
    TlsContext tls;                  // empty: STARTTLS is not offered
    std::vector<std::string> listen;  // ADDRESS:PORT to listen on without systemd's sockets
    std::string version;
    std::string wakeHostsPath;  // where the hosts to wake are kept; empty: nowhere (no wake-up)
};

/// The sockets to listen on: systemd's (socket activation), else one per `listen` entry
/// ("127.0.0.1:3493", "[::1]:3493"). The error names what could not be opened.
Result<std::vector<int>> openListeners(const std::vector<std::string>& listen);

/// Serves on `listeners` until SIGTERM or SIGINT (and, after a power shutdown, the wait for
/// the secondaries). Returns the exit status: 0 after a signal, 1 when the loop cannot run.
int serve(ServeSetup& setup, const std::vector<int>& listeners);
