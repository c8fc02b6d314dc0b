/*
 * Runs the client's side of a UPS server's line protocol as a state machine that does no input or
 * output itself: each step changes the session and returns a ClientAction saying what to send,
 * whether to start TLS, or what was learnt. beginSession starts a connection, takeReply handles
 * each line received, handshakeEnded reports how TLS went, and askStatus begins a status request.
 * A full login goes STARTTLS, USERNAME, PASSWORD, LOGIN, each sent after the answer to the one
 * before. `session.step` names the answer awaited, so there is at most one request open at a time.
 * takeListLine works apart from the session and gathers a list for its caller line by line.
 */
#include "guard/ups_client.h"

#include <algorithm>
#include <array>

#include "serve/request.h"

namespace {

// The status words of the protocol the decision reads, and the USB status flag each one sets.
struct StatusWord {
    std::string_view word;
    std::string_view flag;  // a key of statusFlags; empty: none (OL sets line mode below)
};

// A status word that is not in this table sets no flag, though the observation keeps the full
// text. FSD is left out because statusObservation turns it into forcedShutdown.
constexpr std::array statusWords{
    StatusWord{"OB", "utility_fail"},       StatusWord{"LB", "battery_low"},
    StatusWord{"BYPASS", "bypass_active"},  StatusWord{"ALARM", "ups_failed"},
    StatusWord{"OVER", "ups_overloaded"},   StatusWord{"OL", "line_mode"},
    StatusWord{"TEST", "battery_test_running"},
};

// An unknown key gives statusFlags.size(). statusObservation uses the result as an index without
// looking at it, so each flag named in this file has to be a key of statusFlags.
std::size_t flagIndex(std::string_view key) {
    for (std::size_t i = 0; i < statusFlags.size(); ++i) {
        if (statusFlags[i].key == key) {
            return i;
        }
    }
    return statusFlags.size();
}

ClientAction send(std::string line) {
    ClientAction action;
    action.send = std::move(line);
    return action;
}

// Ends the session: at step `failed` askStatus does nothing and any further line is a failure
// again, until beginSession starts afresh. `refused` sets a login the server turned down apart
// from trouble with the connection or the protocol.
ClientAction fail(ClientSession& session, std::string why, bool refused = false) {
    session.step = ClientStep::failed;
    session.attached = false;
    ClientAction action;
    action.failure = std::move(why);
    action.refused = refused;
    return action;
}

// After TLS (or without it): log in when there are credentials, else read anonymously.
ClientAction logIn(ClientSession& session, const GuardConfig& config, const NetworkUps& ups) {
    // Tested before anything of the login is sent, and also when there are no credentials, so tls
    // = required rules out anonymous reading over a plain connection too.
    if (config.tls == TlsMode::required && !session.tls) {
        return fail(session, "the server at " + ups.host + " offers no TLS, and tls = required: no "
                             "password was sent");
    }
    // The session is ready at once and `attached` stays false. The returned action is empty, so
    // the caller has nothing to wait for before askStatus.
    if (config.credentials.empty()) {
        session.step = ClientStep::ready;
        return {};
    }
    session.step = ClientStep::username;
    return send(requestLine({"USERNAME", config.login.username}));
}

// The answer to a request, as a problem: "ERR ACCESS-DENIED", or the line that was no answer.
std::string answered(std::string_view line) {
    // At most 200 bytes are quoted, so a very long line does not fill the journal.
    return "\"" + std::string(line.substr(0, 200)) + "\"";
}

}  // namespace

std::string requestLine(const std::vector<std::string_view>& words) {
    std::string line;
    for (const std::string_view word : words) {
        // An empty word must be quoted or it would vanish from the line. Bytes above 127 are
        // caught whether char is signed or not: they are then below ' ' or above '~'.
        const bool plain = !word.empty() && std::none_of(word.begin(), word.end(), [](char c) {
            return c == ' ' || c == '"' || c == '\\' || c < ' ' || c > '~';
        });
        line += (line.empty() ? "" : " ") + (plain ? std::string(word) : quoteValue(word));
    }
    return line + "\n";
}

// A line with an unknown first word is not an error: `kind` keeps its initial value and the words
// are handed on for the caller to judge. On success there is at least one word, so callers may use
// words.front() without a check.
Result<Reply> parseReply(std::string_view line) {
    Result<Reply> result;
    auto [words, err] = splitRequest(line);
    if (err || words.empty()) {
        result.err = Error{err ? "not a reply line (a byte that is not printable, or a quote not closed)"
                               : "an empty reply line"};
        return result;
    }
    Reply& reply = result.value;
    const std::string& first = words.front();
    if (first == "OK") {
        reply.kind = Reply::Kind::ok;
    } else if (first == "ERR") {
        reply.kind = Reply::Kind::error;
        // A bare ERR is accepted and leaves the error word empty.
        reply.errorWord = words.size() > 1 ? words[1] : "";
    } else if (first == "VAR") {
        reply.kind = Reply::Kind::var;
    } else if (first == "BEGIN" && words.size() >= 3 && words[1] == "LIST") {
        // The list kinds are given only to lines of three words or more, which lets takeListLine
        // read words[2] without checking the length.
        reply.kind = Reply::Kind::beginList;
    } else if (first == "END" && words.size() >= 3 && words[1] == "LIST") {
        reply.kind = Reply::Kind::endList;
    }
    // Moved last, because `first` refers into `words` and is read by the tests above.
    reply.words = std::move(words);
    return result;
}

// Called once for each line, with `items` empty and `begun` false at the start. The value is true
// on the END line alone; false without an error means more lines follow. For the list UPS, the
// lines BEGIN LIST UPS, UPS rack "Main" and END LIST UPS return false, false and true, and leave
// one item {"rack", "Main"}.
Result<bool> takeListLine(std::vector<std::vector<std::string>>& items, bool& begun,
                          std::string_view list, std::string_view line) {
    Result<bool> result;
    auto [reply, err] = parseReply(line);
    if (err) {
        result.err = err;
        return result;
    }
    // Tested before `begun`, so the server may answer with an error instead of a list or in the
    // middle of one.
    if (reply.kind == Reply::Kind::error) {
        result.err = Error{"the server answered ERR " + reply.errorWord};
        return result;
    }
    if (!begun) {
        if (reply.kind != Reply::Kind::beginList || reply.words[2] != list) {
            result.err = Error{"a list that does not begin with BEGIN LIST " + std::string(list)};
            return result;
        }
        begun = true;
        return result;
    }
    if (reply.kind == Reply::Kind::endList) {
        if (reply.words[2] != list) {
            result.err = Error{"a list of " + std::string(list) + " that ends as another"};
            return result;
        }
        result.value = true;
        return result;
    }
    if (reply.words.front() != list) {
        result.err = Error{"an item of a list of " + std::string(list) + " that is not one"};
        return result;
    }
    // The first word only repeats the list's name and is dropped.
    items.push_back(std::vector<std::string>(reply.words.begin() + 1, reply.words.end()));
    return result;
}

Observation statusObservation(const std::string& label, std::string_view status) {
    Observation o;
    o.port = label;
    o.status = std::string(status);
    std::array<bool, statusBits> bits{};
    bool onLine = false;
    bool onBattery = false;
    std::size_t at = 0;
    while ((at = status.find_first_not_of(' ', at)) != std::string_view::npos) {
        // find returns npos for the last word, and min turns that into the end of the text.
        // Several blanks in a row are skipped by the loop's condition, so they make no empty
        // words.
        const std::size_t end = std::min(status.find(' ', at), status.size());
        const std::string_view word = status.substr(at, end - at);
        at = end;
        onLine = onLine || word == "OL";
        onBattery = onBattery || word == "OB";
        o.forcedShutdown = o.forcedShutdown || word == "FSD";
        for (const StatusWord& entry : statusWords) {
            if (entry.word == word) {
                bits[flagIndex(entry.flag)] = true;
            }
        }
    }
    if (onBattery) {
        // OB stands for both of the USB UPS's signs of running on its battery.
        bits[flagIndex("battery_mode")] = true;
    }
    // A UPS that is neither on line nor on battery is dead as far as anyone can tell, unless its
    // primary has ordered the shutdown, which says all that matters.
    if (onLine == onBattery && !o.forcedShutdown) {
        o.problem = "its status \"" + o.status + "\" says neither on line (OL) nor on battery (OB)";
        return o;
    }
    o.flags = bits;
    return o;
}

ClientAction beginSession(ClientSession& session, const GuardConfig& config, const NetworkUps& ups) {
    // Clears `tls` and `attached` of an earlier connection, so this has to be the first call for
    // each new one. A `tls` left over would let logIn take a plain connection for an encrypted
    // one.
    session = ClientSession{};
    if (config.tls == TlsMode::off) {
        return logIn(session, config, ups);
    }
    session.step = ClientStep::startTls;
    return send(requestLine({"STARTTLS"}));
}

// Follows an action with startHandshake set. A handshake that fails ends the session in every TLS
// mode; there is no return to the plain connection, unlike when the server declines STARTTLS.
ClientAction handshakeEnded(ClientSession& session, const GuardConfig& config, const NetworkUps& ups,
                            bool ok, const std::string& why) {
    if (!ok) {
        return fail(session, "TLS with " + ups.host + " failed: " + why);
    }
    // Must be set before logIn, which refuses to go on under tls = required without it.
    session.tls = true;
    return logIn(session, config, ups);
}

namespace {

// The password, wherever a text quotes it, as "(password)". A server's answers reach the journal
// in failures and problems; a server that echoes the password must not put it there.
void hidePassword(std::string& text, const std::string& password) {
    // An empty password would be found at every position, and the loop below would keep inserting
    // text without end.
    if (password.empty()) {
        return;
    }
    constexpr std::string_view shown = "(password)";
    // The search goes on behind the inserted text. A password such as "pass" also occurs in
    // "(password)" and would otherwise be replaced there again and again.
    for (std::size_t at = text.find(password); at != std::string::npos;
         at = text.find(password, at + shown.size())) {
        text.replace(at, password.size(), shown);
    }
}

// What the reply `line` means at the session's step, and what follows; `shown` is the line as
// the journal may quote it.
ClientAction nextStep(ClientSession& session, const GuardConfig& config, const NetworkUps& ups,
                      std::string_view line, std::string_view shown) {
    auto [reply, err] = parseReply(line);
    if (err) {
        return fail(session, "the server at " + ups.host + " sent " + err->text);
    }
    const bool ok = reply.kind == Reply::Kind::ok;
    switch (session.step) {
    case ClientStep::startTls:
        if (ok && reply.words.size() == 2 && reply.words[1] == "STARTTLS") {
            // Until handshakeEnded is called, the session expects no line, and one that arrives is
            // treated as unasked.
            session.step = ClientStep::handshake;
            ClientAction action;
            action.startHandshake = true;
            return action;
        }
        // Only an ERR may go on to logIn, where tls = required still stops it. Any other answer
        // leaves it unclear whether the server now expects a handshake.
        if (reply.kind != Reply::Kind::error) {
            return fail(session, "the server at " + ups.host + " answered STARTTLS with " + answered(shown));
        }
        // A server without TLS says so and keeps the plain session usable.
        return logIn(session, config, ups);
    case ClientStep::username:
    case ClientStep::password:
        // Both login answers share this check; what is quoted is `shown`, in which the password is
        // already hidden.
        if (!ok) {
            return fail(session,
                        "the server at " + ups.host + " refused the login of " +
                            config.login.username + ": " + answered(shown),
                        true);
        }
        if (session.step == ClientStep::username) {
            session.step = ClientStep::password;
            return send(requestLine({"PASSWORD", config.login.password}));
        }
        session.step = ClientStep::login;
        // Every deployed server knows LOGIN; ATTACH is its newer name.
        return send(requestLine({"LOGIN", ups.name}));
    case ClientStep::login:
        if (!ok) {
            return fail(session,
                        "the server at " + ups.host + " refused the login of " + config.login.username +
                            " to attach to " + ups.name + ": " + answered(shown),
                        true);
        }
        // Set only here, after LOGIN was accepted; a session that reads anonymously becomes ready
        // without it.
        session.attached = true;
        session.step = ClientStep::ready;
        return {};
    case ClientStep::status: {
        // Back to ready before the answer is judged, so the next request can follow even if the
        // UPS has a problem. fail below overrides this when the answer makes no sense.
        session.step = ClientStep::ready;
        ClientAction action;
        action.statusAnswered = true;
        // The quoted status is one word after splitting, so VAR rack ups.status "OB LB" has four
        // words and the last one is "OB LB".
        if (reply.kind == Reply::Kind::var && reply.words.size() == 4 && reply.words[2] == "ups.status") {
            action.status = statusObservation(ups.label, reply.words[3]);
            return action;
        }
        action.status.port = ups.label;
        if (reply.kind == Reply::Kind::error) {
            // DATA-STALE, DRIVER-NOT-CONNECTED, UNKNOWN-UPS: the server is there, the UPS is not.
            action.status.problem = "its server at " + ups.host + " answers ERR " + reply.errorWord;
            return action;
        }
        return fail(session, "the server at " + ups.host + " answered the status request with " +
                                 answered(shown));
    }
    case ClientStep::handshake:
    case ClientStep::ready:
    case ClientStep::failed:
        break;
    }
    // No request is open at these steps, so a line here means that answers and requests no longer
    // match.
    return fail(session, "the server at " + ups.host + " sent " + answered(shown) + " unasked");
}

}  // namespace

ClientAction takeReply(ClientSession& session, const GuardConfig& config, const NetworkUps& ups,
                       std::string_view line) {
    std::string shown(line);
    // The password is hidden before answered() shortens the line. A cut in the middle of it would
    // leave a piece that no longer matches. The untouched `line` is what gets parsed, so hiding
    // does not alter the meaning of a reply.
    hidePassword(shown, config.login.password);
    ClientAction action = nextStep(session, config, ups, line, shown);
    if (action.failure) {
        hidePassword(*action.failure, config.login.password);
    }
    // Needed besides `shown`, because the problem text takes its error word from the parsed reply.
    hidePassword(action.status.problem, config.login.password);
    return action;
}

ClientAction askStatus(ClientSession& session, const NetworkUps& ups) {
    // Does nothing during the login, after a failure, or while an earlier status request is
    // unanswered, so the caller may ask at any time without checking the step. An empty action
    // means that nothing was asked.
    if (session.step != ClientStep::ready) {
        return {};
    }
    session.step = ClientStep::status;
    return send(requestLine({"GET", "VAR", ups.name, "ups.status"}));
}
