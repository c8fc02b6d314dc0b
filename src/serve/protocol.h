#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "serve/config.h"
#include "serve/snapshot.h"
#include "serve/users.h"
#include "serve/variables.h"

// The protocol of RFC 9271 as a pure codec: a request line, the session it came on and a plain
// view of the server give the reply, and what the server must do besides (start TLS, latch FSD,
// close). Nothing here reads a socket, a clock or a file.

/// A name the server answers to, resolved against the guard's UPSes.
struct ServedUps {
    std::string name;         // as configured (or "ups", or a port path)
    std::string canonical;    // the UPS name it stands for: itself, or an alias's UPS
    std::string port;         // the guard's name of the UPS; empty: no such UPS now
    std::string description;  // empty: none
    bool listed = true;       // shown by LIST UPS (aliases are not)

    bool operator==(const ServedUps&) const = default;
};

/// The names served for `names` (from serve.conf) while the guard watches what `guard` holds.
/// Without any UPS in `names`, the guard's only UPS is "ups"; when it watches several, "ups"
/// stands for none and each is served by its port path. Cannot fail.
std::vector<ServedUps> servedUpses(const std::vector<UpsName>& names, const GuardSnapshot& guard);

/// What one connection has said and been granted so far.
struct Session {
    std::string address;  // the client's address, as LIST CLIENT shows it
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool loginChecked = false;       // the credentials were checked (once per connection)
    std::optional<Account> account;  // what they grant, when they were right
    bool tls = false;
    std::optional<std::string> attached;  // the canonical name of the UPS it is attached to
};

/// The settings the codec answers by.
struct ProtocolSettings {
    bool anonymousRead = true;
    bool tlsRequired = false;
    bool tlsReady = false;  // a certificate and key are loaded
    unsigned maxAge = 3;
    VariableFacts facts;
};

/// What the codec sees of the server.
struct ServerView {
    const GuardSnapshot& guard;
    const std::vector<ServedUps>& upses;
    const std::set<std::string>& fsd;                                 // canonical names latched
    const std::map<std::string, std::vector<std::string>>& attached;  // canonical name: addresses
    const ProtocolSettings& settings;
    std::uint64_t now;  // µs since the epoch
    std::function<std::optional<Account>(const std::string& user, const std::string& password)> login;
};

/// What the server does after sending the reply.
enum class Effect {
    none,
    startTls,  // the TLS handshake begins now
    setFsd,    // latch FSD on the UPS `Outcome::ups`
    close,     // the client said goodbye
};

/// A reply (one or more whole lines) and what follows it.
struct Outcome {
    std::string reply;
    Effect effect = Effect::none;
    std::string ups;

    bool operator==(const Outcome&) const = default;
};

/// The reply to the request `line` (without its line feed) on `session`, which it may change
/// (credentials, attachment). An empty line gets no reply. Cannot fail: every error is an
/// "ERR WORD" reply.
Outcome respond(std::string_view line, Session& session, const ServerView& view);

/// The status words `view` serves for the served name `ups` (FSD included), or nothing when its
/// state is not known. For the server's own notes and for tests. Cannot fail.
std::optional<std::string> servedStatus(const ServerView& view, const ServedUps& ups);
