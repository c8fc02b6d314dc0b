#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <systemd/sd-event.h>

#include "guard/config.h"
#include "guard/decision.h"
#include "guard/events.h"
#include "guard/network_ups.h"
#include "result.h"

// The guard's connection to one network UPS's server, on the guard's sd-event loop: it resolves
// the host on a thread of its own, connects without blocking, starts TLS, logs in and attaches,
// and asks for the status when the loop polls; a lost connection is tried again with a growing
// pause. What a reply means is the codec's (ups_client.h).

struct ssl_ctx_st;

/// Frees an OpenSSL client context.
struct ClientTlsFree {
    void operator()(ssl_ctx_st* context) const;
};
using ClientTls = std::unique_ptr<ssl_ctx_st, ClientTlsFree>;

/// The client context for `config`: certificates verified against tls_ca (or the system's) when
/// tls = required, or when tls_ca is set. The error says what OpenSSL found wrong.
Result<ClientTls> makeClientTls(const GuardConfig& config);

/// Says something for the journal about the network UPS `label`.
using ClientNote = std::function<void(Priority priority, const std::string& text, const std::string& label)>;

struct NetworkClientState;

/// One network UPS followed on `loop`.
class NetworkClient {
public:
    /// Follows `ups` with `config` (kept by reference: it must outlive the client) and `tls`
    /// (may be null with tls = off); `answered` is called when a poll's answer is in, `note` for
    /// the journal.
    NetworkClient(sd_event* loop, const NetworkUps& ups, const GuardConfig& config, ssl_ctx_st* tls,
                  std::function<void()> answered, ClientNote note);
    ~NetworkClient();
    NetworkClient(const NetworkClient&) = delete;
    NetworkClient& operator=(const NetworkClient&) = delete;

    /// A poll begins: ask for the status, connecting first when it is time to. Cannot fail: what
    /// goes wrong is the answer.
    void poll();

    /// Whether this poll's answer is in.
    bool answered() const;

    /// This poll's answer, or, when none came in time, no contact and why; a connection whose
    /// answer is late is closed. Cannot fail.
    Observation answer();

    /// Its label, NAME@HOST[:PORT].
    const std::string& label() const;

private:
    std::unique_ptr<NetworkClientState> state;
};
