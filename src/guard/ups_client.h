#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guard/config.h"
#include "guard/decision.h"
#include "guard/network_ups.h"

// The secondary's side of the network UPS protocol as a pure codec: which request comes next in
// a session, what a reply line means, and what a status answer says as the decision reads it.
// Nothing here touches a socket or a clock; the loop only carries the lines.

/// Where a session with a server stands.
enum class ClientStep {
    startTls,  // STARTTLS sent
    handshake, // the TLS handshake runs
    username,  // USERNAME sent
    password,  // PASSWORD sent
    login,     // LOGIN sent (attaching as a secondary)
    ready,     // logged in and attached, or reading without a login: polling
    status,    // GET VAR ups.status sent
    failed,    // the session cannot go on; the connection is closed and tried again later
};

/// What a session knows of itself.
struct ClientSession {
    ClientStep step = ClientStep::startTls;
    bool tls = false;       // TLS is up
    bool attached = false;  // the server counts this machine among the UPS's secondaries
};

/// What the loop does after a step.
struct ClientAction {
    std::string send;              // a request line, line feed included; empty: nothing to send
    bool startHandshake = false;   // begin TLS on the connection now
    bool statusAnswered = false;   // `status` holds this poll's answer
    Observation status;            // the UPS as this answer shows it
    std::optional<std::string> failure;  // the session ends: why, for the journal
    bool refused = false;          // ... because the server refused the login
};

/// The first step of a fresh connection to `ups` with `config`'s TLS mode and credentials.
/// Cannot fail.
ClientAction beginSession(ClientSession& session, const GuardConfig& config, const NetworkUps& ups);

/// The step after the TLS handshake ended (`ok`, else `why` it failed). Cannot fail.
ClientAction handshakeEnded(ClientSession& session, const GuardConfig& config, const NetworkUps& ups,
                            bool ok, const std::string& why);

/// Takes in the reply `line` (without its line feed) to the request of the current step and
/// says what follows. Cannot fail: a reply that makes no sense ends the session.
ClientAction takeReply(ClientSession& session, const GuardConfig& config, const NetworkUps& ups,
                       std::string_view line);

/// The status request for the poll, when the session is ready for one; else nothing is sent.
ClientAction askStatus(ClientSession& session, const NetworkUps& ups);

/// One reply line as words: "OK ...", "ERR WORD", "VAR ups var value", BEGIN/END LIST framing.
struct Reply {
    enum class Kind { ok, error, var, beginList, endList, other } kind = Kind::other;
    std::vector<std::string> words;  // every word, quotes taken off
    std::string errorWord;           // for Kind::error

    bool operator==(const Reply&) const = default;
};

/// The words of a reply line (without its line feed; a carriage return at its end is dropped).
/// The error says why the line is not a reply (a byte that is not printable ASCII, a quote not
/// closed, no words).
Result<Reply> parseReply(std::string_view line);

/// Takes in one line of a LIST reply of type `list` (such as "VAR" for LIST VAR): its items'
/// words go to `items`. Returns true once the matching END LIST came; the error says why the
/// framing is broken (a line before BEGIN LIST, an item of another type, an ERR).
Result<bool> takeListLine(std::vector<std::vector<std::string>>& items, bool& begun,
                          std::string_view list, std::string_view line);

/// The UPS `label` as the status words `status` ("OL", "OB LB", "FSD OB LB") show it, as the
/// decision reads a USB UPS's status flags. Words outside the protocol's list are ignored; a
/// status with neither OL nor OB (and no FSD) means nothing and is no contact. Cannot fail.
Observation statusObservation(const std::string& label, std::string_view status);

/// The request line `words` joined, each word with blanks or quotes quoted, with its line feed.
/// Cannot fail.
std::string requestLine(const std::vector<std::string_view>& words);
