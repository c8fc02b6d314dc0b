/*
 * Answers one request line of the network UPS protocol at a time. respond splits the line, finds
 * the command in a table and calls its handler with the words, the connection's Session and a
 * read-only ServerView. Handlers check the number of words first, then the login where one is
 * needed, then the UPS's name, and return an Outcome: the text to send and an effect, such as
 * closing or setting FSD, that is left to the caller. Only the Session is changed here:
 * credentials, login result and attachment. servedUpses builds the list of names that the lookups
 * go through.
 */
#include "serve/protocol.h"

#include <algorithm>
#include <array>

#include "serve/request.h"

namespace {

constexpr std::string_view protocolVersion = "1.3";
// Limits user names, and is also the least string length that GET TYPE reports.
constexpr std::size_t longestName = 63;
constexpr std::size_t longestPassword = 255;

// What one request handler gets.
struct Call {
    // All three are references, so a Call is good only while respond runs. A handler gets the Call
    // as const but can still change the session through it.
    const std::vector<std::string>& words;
    Session& session;
    const ServerView& view;
};

Outcome reply(std::string line) {
    // Adds the line end, so `line` must come without one.
    return Outcome{std::move(line) + "\n", Effect::none, ""};
}

Outcome error(std::string_view word) {
    return reply("ERR " + std::string(word));
}

// Changes ASCII letters only, whatever the locale, and leaves other bytes alone.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The result points into view.upses; null means that no served name or alias matches.
const ServedUps* findServed(const ServerView& view, std::string_view name) {
    for (const ServedUps& ups : view.upses) {
        if (sameWord(ups.name, name)) {
            return &ups;
        }
    }
    return nullptr;
}

// The error word that stops a command needing a login, or nothing when the session's holds.
// The credentials are checked once per connection: they can be given only once, and a check
// costs a hash.
std::optional<std::string_view> loginProblem(const Call& c) {
    // Comes before the credentials, so a client on a plain connection is told to start TLS and not
    // to send a password.
    if (c.view.settings.tlsRequired && !c.session.tls) {
        return "TLS-NOT-ENABLED";
    }
    if (!c.session.username) {
        return "USERNAME-REQUIRED";
    }
    if (!c.session.password) {
        return "PASSWORD-REQUIRED";
    }
    if (!c.session.loginChecked) {
        // Without a login function nobody is let in.
        c.session.account = c.view.login ? c.view.login(*c.session.username, *c.session.password)
                                         : std::nullopt;
        // Set after a refusal too. As the credentials cannot be replaced, a refused connection
        // gets ACCESS-DENIED from then on without another hash.
        c.session.loginChecked = true;
    }
    if (!c.session.account) {
        return "ACCESS-DENIED";
    }
    // From here on session.account holds a value; handlers that read the role rely on having
    // called this first.
    return std::nullopt;
}

// The check for reading commands: none when anonymous reading is on, otherwise the same login as
// for the others.
std::optional<std::string_view> readProblem(const Call& c) {
    return c.view.settings.anonymousRead ? std::nullopt : loginProblem(c);
}

bool fsdSet(const ServerView& view, const ServedUps& ups) {
    // Looked up by the canonical name, so FSD set through an alias holds for the UPS under all its
    // names.
    return view.fsd.count(ups.canonical) != 0;
}

const UpsSnapshot* snapshotOf(const ServerView& view, const ServedUps& ups) {
    // The port is empty when the default name "ups" cannot be tied to exactly one UPS.
    return ups.port.empty() ? nullptr : findUps(view.guard, ups.port);
}

// The variables served for `ups` now, and the error word that says why there are not all of
// them (DATA-STALE, DRIVER-NOT-CONNECTED). With FSD set, a UPS whose readings are stale or gone
// still has its status, so that every secondary learns of the shutdown; its other variables get
// the error.
struct ServedVariables {
    // Not the opposite of `missing`: both are filled when FSD is set on a UPS without fresh
    // readings, so callers search the variables before they report the error.
    std::vector<Variable> variables;
    std::optional<std::string_view> missing;
};

ServedVariables variablesOf(const ServerView& view, const ServedUps& ups) {
    ServedVariables result;
    const UpsSnapshot* snapshot = snapshotOf(view, ups);
    const Freshness fresh = freshness(view.guard, snapshot, view.settings.maxAge, view.now);
    const bool fsd = fsdSet(view, ups);
    if (fresh == Freshness::fresh) {
        // The snapshot is read without a null check, which rests on freshness() not answering
        // fresh for a null one.
        result.variables = upsVariables(*snapshot, view.guard, upsStatus(snapshot, fsd),
                                        view.settings.facts);
        return result;
    }
    result.missing = fresh == Freshness::stale ? "DATA-STALE" : "DRIVER-NOT-CONNECTED";
    if (fsd) {
        // The snapshot may be null here; the status is read on the understanding that upsStatus
        // gives one whenever FSD is set.
        result.variables.push_back(Variable{"ups.status", *upsStatus(snapshot, true), false});
    }
    return result;
}

// The result points into `variables`, which must live as long as it is used.
const Variable* findVariable(const std::vector<Variable>& variables, std::string_view name) {
    for (const Variable& variable : variables) {
        if (sameWord(variable.name, name)) {
            return &variable;
        }
    }
    return nullptr;
}

// With the words LIST, VAR, main and `from` 1 this gives "VAR main". Starting past the end gives
// an empty string.
std::string joined(const std::vector<std::string>& words, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < words.size(); ++i) {
        out.append(i == from ? "" : " ").append(words[i]);
    }
    return out;
}

// BEGIN LIST, the items, END LIST, each framing line repeating the query's words.
Outcome list(const std::vector<std::string>& words, const std::vector<std::string>& items) {
    // Taken from the request as the client wrote it, so a lower-case query comes back in lower
    // case.
    const std::string query = joined(words, 1);
    std::string text = "BEGIN LIST " + query + "\n";
    for (const std::string& item : items) {
        text += item + "\n";
    }
    text += "END LIST " + query + "\n";
    return Outcome{text, Effect::none, ""};
}

// --- GET ---

Outcome getVariable(const Call& c, const ServedUps& ups, std::string_view sub) {
    const auto [variables, missing] = variablesOf(c.view, ups);
    const std::string& upsWord = c.words[2];
    const std::string& varWord = c.words[3];
    const Variable* variable = findVariable(variables, varWord);
    if (variable == nullptr) {
        // Reached only when the variable was not found, so with FSD set ups.status is still
        // answered on stale data. For other names the stale or missing data is the reason given,
        // since it cannot be told then whether the UPS has them.
        return error(missing ? *missing : "VAR-NOT-SUPPORTED");
    }
    if (sub == "VAR") {
        return reply("VAR " + upsWord + " " + varWord + " " + quoteValue(variable->value));
    }
    if (sub == "TYPE") {
        // At least 63, and more when the present value is longer: a value of 80 characters gives
        // STRING:80.
        const std::size_t length = std::max<std::size_t>(longestName, variable->value.size());
        return reply("TYPE " + upsWord + " " + varWord + " " +
                     (variable->number ? "NUMBER" : "STRING:" + std::to_string(length)));
    }
    return reply("DESC " + upsWord + " " + varWord + " " +
                 quoteValue(variableDescription(lower(variable->name))));
}

// Answers GET: the form of the request is checked before the right to read, and that before the
// UPS's name, so UNKNOWN-UPS is told only to a client that may read.
Outcome get(const Call& c) {
    struct Sub {
        std::string_view name;
        std::size_t words;  // the request's, GET included
    };
    constexpr std::array subs{Sub{"VAR", 4},     Sub{"TYPE", 4},      Sub{"DESC", 4},
                              Sub{"CMDDESC", 4}, Sub{"UPSDESC", 3},   Sub{"NUMATTACH", 3},
                              Sub{"NUMLOGINS", 3}};
    if (c.words.size() < 2) {
        return error("INVALID-ARGUMENT");
    }
    const std::string sub = upper(c.words[1]);
    const auto found = std::find_if(subs.begin(), subs.end(), [&](const Sub& s) { return s.name == sub; });
    // An exact number of words is what allows the code below to take words[2], and getVariable
    // words[3], without looking again.
    if (found == subs.end() || c.words.size() != found->words) {
        return error("INVALID-ARGUMENT");
    }
    if (const auto problem = readProblem(c)) {
        return error(*problem);
    }
    const ServedUps* ups = findServed(c.view, c.words[2]);
    if (ups == nullptr) {
        return error("UNKNOWN-UPS");
    }
    if (sub == "UPSDESC") {
        return reply("UPSDESC " + c.words[2] + " " +
                     quoteValue(ups->description.empty() ? "Unavailable" : ups->description));
    }
    if (sub == "NUMATTACH" || sub == "NUMLOGINS") {
        // Clients are kept by canonical name, so those attached through an alias are counted too.
        // A UPS without an entry has none.
        const auto clients = c.view.attached.find(ups->canonical);
        const std::size_t count = clients == c.view.attached.end() ? 0 : clients->second.size();
        return reply(sub + " " + c.words[2] + " " + std::to_string(count));
    }
    if (sub == "CMDDESC") {
        return error("CMD-NOT-SUPPORTED");  // this UPS takes no commands
    }
    return getVariable(c, *ups, sub);
}

// --- LIST ---

Outcome listUps(const Call& c) {
    std::vector<std::string> items;
    for (const ServedUps& ups : c.view.upses) {
        // Aliases are left out of the list, though requests that name them are answered.
        if (ups.listed) {
            items.push_back("UPS " + ups.name + " " +
                            quoteValue(ups.description.empty() ? "Unavailable" : ups.description));
        }
    }
    return list(c.words, items);
}

// Answers LIST with the same order of checks as get. What does not depend on readings is answered
// before variablesOf is asked, so it works with stale data too.
Outcome listOf(const Call& c) {
    struct Sub {
        std::string_view name;
        std::size_t words;  // the request's, LIST included
    };
    constexpr std::array subs{Sub{"UPS", 2}, Sub{"VAR", 3},  Sub{"RW", 3},   Sub{"CMD", 3},
                              Sub{"CLIENT", 3}, Sub{"ENUM", 4}, Sub{"RANGE", 4}};
    if (c.words.size() < 2) {
        return error("INVALID-ARGUMENT");
    }
    const std::string sub = upper(c.words[1]);
    const auto found = std::find_if(subs.begin(), subs.end(), [&](const Sub& s) { return s.name == sub; });
    if (found == subs.end() || c.words.size() != found->words) {
        return error("INVALID-ARGUMENT");
    }
    if (const auto problem = readProblem(c)) {
        return error(*problem);
    }
    // Has to come before words[2] is read, because LIST UPS has two words only.
    if (sub == "UPS") {
        return listUps(c);
    }
    const ServedUps* ups = findServed(c.view, c.words[2]);
    if (ups == nullptr) {
        return error("UNKNOWN-UPS");
    }
    const std::string& upsWord = c.words[2];
    std::vector<std::string> items;
    if (sub == "RW" || sub == "CMD") {
        // Nothing here is writable and the UPS takes no commands: an empty list, not an error.
        return list(c.words, items);
    }
    if (sub == "CLIENT") {
        const auto clients = c.view.attached.find(ups->canonical);
        if (clients != c.view.attached.end()) {
            for (const std::string& address : clients->second) {
                items.push_back(std::string("CLIENT ").append(upsWord).append(" ").append(address));
            }
        }
        return list(c.words, items);
    }
    const auto [variables, missing] = variablesOf(c.view, *ups);
    // With FSD set the list holds ups.status even when the data is stale, and the request then
    // goes on with that one variable.
    if (missing && variables.empty()) {
        return error(*missing);
    }
    if (sub == "VAR") {
        for (const Variable& variable : variables) {
            // Uses the server's spelling of the variable but the client's spelling of the UPS.
            items.push_back("VAR " + upsWord + " " + variable.name + " " + quoteValue(variable.value));
        }
        return list(c.words, items);
    }
    // ENUM and RANGE: no variable here has a set of values or a range to choose from.
    if (findVariable(variables, c.words[3]) == nullptr) {
        return error(missing ? *missing : "VAR-NOT-SUPPORTED");
    }
    // An empty list, for a variable that exists.
    return list(c.words, items);
}

// --- commands that change something, or would ---

Outcome set(const Call& c) {
    // SET VAR, the UPS, the variable and the value make five words.
    if (c.words.size() != 5 || upper(c.words[1]) != "VAR") {
        return error("INVALID-ARGUMENT");
    }
    // Comes before the answers below, though nothing can be written: a client learns whether a
    // variable exists only after its login.
    if (const auto problem = loginProblem(c)) {
        return error(*problem);
    }
    if (findServed(c.view, c.words[2]) == nullptr) {
        return error("UNKNOWN-UPS");
    }
    // Every variable this server knows is a reading or a fact: none can be written.
    return error(variableDescription(lower(c.words[3])) == "Unavailable" ? "VAR-NOT-SUPPORTED"
                                                                          : "READONLY");
}

Outcome instcmd(const Call& c) {
    // The UPS and the command, with an optional value as the fourth word.
    if (c.words.size() != 3 && c.words.size() != 4) {
        return error("INVALID-ARGUMENT");
    }
    if (const auto problem = loginProblem(c)) {
        return error(*problem);
    }
    if (findServed(c.view, c.words[1]) == nullptr) {
        return error("UNKNOWN-UPS");
    }
    return error("CMD-NOT-SUPPORTED");
}

// USERNAME and PASSWORD: each given once, over TLS where the settings require it, never empty
// nor longer than `longest`.
Outcome remember(const Call& c, std::optional<std::string>& slot, const char* alreadySet,
                 const char* invalid, std::size_t longest) {
    if (c.words.size() != 2) {
        return error("INVALID-ARGUMENT");
    }
    if (c.view.settings.tlsRequired && !c.session.tls) {
        return error("TLS-NOT-ENABLED");
    }
    // Looked at before the new value is, so a second attempt is told that the first one stands,
    // even if the new value is bad.
    if (slot) {
        return error(alreadySet);
    }
    if (c.words[1].empty() || c.words[1].size() > longest) {
        // The slot stays empty after a refused value, so the client may send another one.
        return error(invalid);
    }
    slot = c.words[1];
    // Says only that the value was stored. Whether the credentials are right shows at the first
    // command that calls loginProblem.
    return reply("OK");
}

Outcome username(const Call& c) {
    return remember(c, c.session.username, "ALREADY-SET-USERNAME", "INVALID-USERNAME", longestName);
}

Outcome password(const Call& c) {
    return remember(c, c.session.password, "ALREADY-SET-PASSWORD", "INVALID-PASSWORD",
                    longestPassword);
}

Outcome attach(const Call& c) {
    if (c.words.size() != 2) {
        return error("INVALID-ARGUMENT");
    }
    if (const auto problem = loginProblem(c)) {
        return error(*problem);
    }
    // A monitor account may log in and read but not attach.
    if (c.session.account->role == Role::monitor) {
        return error("ACCESS-DENIED");
    }
    const ServedUps* ups = findServed(c.view, c.words[1]);
    if (ups == nullptr) {
        return error("UNKNOWN-UPS");
    }
    // One attachment per connection, even for another UPS. This is checked after the name, so an
    // unknown UPS is reported first.
    if (c.session.attached) {
        // ATTACH and LOGIN share this handler, and each gets the error word of its own vocabulary.
        return error(upper(c.words[0]) == "LOGIN" ? "ALREADY-LOGGED-IN" : "ALREADY-ATTACHED");
    }
    // Stores the canonical name, so attaching by an alias and by the real name counts for the same
    // UPS.
    c.session.attached = ups->canonical;
    return reply("OK");
}

// Needs neither a login nor an attachment. It leaves the session as it is and asks the caller to
// close the connection.
Outcome detach(const Call& c) {
    if (c.words.size() != 1) {
        return error("INVALID-ARGUMENT");
    }
    return Outcome{"OK Goodbye\n", Effect::close, ""};
}

// Changes nothing: it only tells a client whether its account has the primary role and whether the
// UPS is known.
Outcome primary(const Call& c) {
    if (c.words.size() != 2) {
        return error("INVALID-ARGUMENT");
    }
    if (const auto problem = loginProblem(c)) {
        return error(*problem);
    }
    if (c.session.account->role != Role::primary) {
        return error("ACCESS-DENIED");
    }
    if (findServed(c.view, c.words[1]) == nullptr) {
        return error("UNKNOWN-UPS");
    }
    return reply("OK");
}

Outcome fsd(const Call& c) {
    if (c.words.size() != 2) {
        return error("INVALID-ARGUMENT");
    }
    if (const auto problem = loginProblem(c)) {
        return error(*problem);
    }
    // An account of another role passes when it has the fsd right of its own.
    if (c.session.account->role != Role::primary && !c.session.account->fsd) {
        return error("ACCESS-DENIED");
    }
    const ServedUps* ups = findServed(c.view, c.words[1]);
    if (ups == nullptr) {
        return error("UNKNOWN-UPS");
    }
    // The view is read-only here, so the effect carries the canonical name for the caller to set.
    // Later requests see the result in view.fsd.
    return Outcome{"OK FSD-SET\n", Effect::setFsd, ups->canonical};
}

// Needs no login, since it has to be possible before the credentials are sent. The handshake
// itself is left to the caller through the effect.
Outcome starttls(const Call& c) {
    if (c.words.size() != 1) {
        return error("INVALID-ARGUMENT");
    }
    if (c.session.tls) {
        return error("ALREADY-SSL-MODE");
    }
    if (!c.view.settings.tlsReady) {
        return error("FEATURE-NOT-CONFIGURED");
    }
    return Outcome{"OK STARTTLS\n", Effect::startTls, ""};
}

Outcome help(const Call& c) {
    if (c.words.size() != 1) {
        return error("INVALID-ARGUMENT");
    }
    // Written by hand from the names in the commands table; a command added there has to be added
    // here.
    return reply("Commands: HELP VER PROTVER NETVER GET LIST SET INSTCMD USERNAME PASSWORD ATTACH "
                 "LOGIN DETACH LOGOUT PRIMARY MASTER FSD STARTTLS");
}

Outcome ver(const Call& c) {
    if (c.words.size() != 1) {
        return error("INVALID-ARGUMENT");
    }
    return reply("upsinfo-serve " + c.view.settings.facts.serverVersion +
                 " (network UPS protocol " + std::string(protocolVersion) + ")");
}

// The bare version number and nothing else; NETVER gets the same answer.
Outcome protver(const Call& c) {
    if (c.words.size() != 1) {
        return error("INVALID-ARGUMENT");
    }
    return reply(std::string(protocolVersion));
}

struct Command {
    // In upper case, because respond turns the client's word to upper case before comparing.
    std::string_view name;
    Outcome (*handle)(const Call&);
};

// The older names (LOGIN, LOGOUT, MASTER, NETVER) are what deployed clients send.
constexpr std::array commands{
    Command{"GET", get},           Command{"LIST", listOf},         Command{"SET", set},
    Command{"INSTCMD", instcmd},   Command{"USERNAME", username},   Command{"PASSWORD", password},
    Command{"ATTACH", attach},     Command{"LOGIN", attach},        Command{"DETACH", detach},
    Command{"LOGOUT", detach},     Command{"PRIMARY", primary},     Command{"MASTER", primary},
    Command{"FSD", fsd},           Command{"STARTTLS", starttls},   Command{"HELP", help},
    Command{"VER", ver},           Command{"PROTVER", protver},     Command{"NETVER", protver},
};

}  // namespace

// Builds the names that clients may use. Without a named UPS there is the default "ups", and
// aliases come last in either case because they copy what their target holds.
std::vector<ServedUps> servedUpses(const std::vector<UpsName>& names, const GuardSnapshot& guard) {
    std::vector<ServedUps> served;
    // Aliases alone do not count, so a file with only "alias.qnapups = ups" keeps the default name
    // for the alias to point to.
    const bool anyUps = std::any_of(names.begin(), names.end(),
                                    [](const UpsName& n) { return n.aliasOf.empty(); });
    if (!anyUps) {
        // There even with no UPS or with several, but it gets a port only when exactly one is
        // connected.
        ServedUps ups{"ups", "ups", "", "", true};
        if (guard.upses.size() == 1) {
            ups.port = guard.upses.front().name;
        }
        served.push_back(ups);
        // With two UPSes, 1-1 and 1-2, the names are ups, 1-1 and 1-2, so each can still be
        // reached by its port path while ups has no readings.
        if (guard.upses.size() > 1) {
            for (const UpsSnapshot& snapshot : guard.upses) {
                served.push_back(ServedUps{snapshot.name, snapshot.name, snapshot.name, "", true});
            }
        }
    }
    for (const UpsName& name : names) {
        if (name.aliasOf.empty()) {
            served.push_back(ServedUps{name.name, name.name, name.port, name.description, true});
        }
    }
    // A pass of its own, so an alias may stand before its UPS in the settings.
    for (const UpsName& name : names) {
        if (name.aliasOf.empty()) {
            continue;
        }
        // Walks a copy, because push_back may move the elements of `served` while `target` refers
        // to one.
        for (const ServedUps& target : std::vector<ServedUps>(served)) {
            // Only listed entries can be targets, so an alias of an alias is not followed. An
            // alias that finds no target is left out.
            if (target.listed && sameWord(target.name, name.aliasOf)) {
                // Takes over the canonical name and port, which is what makes FSD, attachments and
                // readings the same under both names.
                served.push_back(ServedUps{name.name, target.canonical, target.port,
                                           target.description, false});
                break;
            }
        }
    }
    return served;
}

// The status clients would be given now, through the same path as GET VAR. It is nothing when the
// readings are not fresh and FSD is not set.
std::optional<std::string> servedStatus(const ServerView& view, const ServedUps& ups) {
    const ServedVariables served = variablesOf(view, ups);
    const Variable* status = findVariable(served.variables, "ups.status");
    return status == nullptr ? std::nullopt : std::optional<std::string>(status->value);
}

Outcome respond(std::string_view line, Session& session, const ServerView& view) {
    const auto [words, err] = splitRequest(line);
    if (err) {
        // The splitter's error text is sent as the protocol's error word.
        return error(err->text);
    }
    if (words.empty()) {
        // A line without words gets a default Outcome and not an error.
        return Outcome{};
    }
    const std::string name = upper(words[0]);
    // Refers to `words`, which lives until this function returns, so no handler may keep it.
    const Call call{words, session, view};
    for (const Command& command : commands) {
        if (command.name == name) {
            return command.handle(call);
        }
    }
    return error("UNKNOWN-COMMAND");
}
