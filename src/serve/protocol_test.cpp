/*
 * Tests the pure protocol codec by feeding it request lines and comparing the replies exactly,
 * with no socket, clock or real guard. The helpers build a guard snapshot for a chosen world.
 * `servedUpses` turns that snapshot and the configured names into served names, and both go into a
 * `ServerView` that `respond` reads. A session lives through one conversation, so what an exchange
 * leaves in it decides the later replies and the order of requests matters. The codec only reports
 * effects: nothing here carries them out, so the latched FSD set and the attachment map keep the
 * values each test gave them.
 */
#include "serve/protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// A fixed time makes every age exact and repeatable. It is also far larger than any age subtracted
// from it below, so the unsigned subtraction cannot wrap.
constexpr std::uint64_t now = 1'800'000'000'000'000;  // µs since the epoch
// One second in the microseconds that snapshots use; `5 * second` is a 5 s poll.
constexpr std::uint64_t second = 1'000'000;

// Builds a healthy UPS on mains under the given port path. The other worlds start from it and
// change only what they are about, so a new value here shows up in the full variable list expected
// in `onLineVariables`.
UpsSnapshot onLine(const std::string& port) {
    UpsSnapshot ups;
    ups.name = port;
    ups.company = "ACME POWER";
    ups.model = "UPS-1000VA";
    ups.version = "V1.00";
    // Whole numbers are expected back without decimals: 24.0 is served as "24" and 230.0 as "230",
    // while 228.4 keeps its digit.
    ups.rating = {{"voltage", 230.0}, {"current", 4}, {"battery_voltage", 24.0}, {"frequency", 50.0}};
    // `output_current` is expected as `ups.load` "15", a percentage, and `output.current` itself
    // is expected to be refused as not supported.
    ups.readings = {{"input_voltage", 228.4}, {"input_fault_voltage", 228.4},
                    {"output_voltage", 228.4}, {"output_current", 15},
                    {"input_frequency", 50.0}, {"battery_voltage", 27.3},
                    {"temperature", 29.0}};
    ups.flags = {{"line_mode", true}};
    ups.status = "00100000";
    // A confirmed "no" that has held for ten minutes. The states share it so that each one is
    // known; a state left unset is a different case, tested by the unconfirmed world.
    const ConfirmedState no{false, now - 600 * second};
    ups.onBattery = no;
    ups.batteryLow = no;
    ups.failed = no;
    ups.overloaded = no;
    ups.bypass = no;
    ups.inContact = {true, now - 600 * second};
    // Two seconds old is well within the allowed age of 3 polls of 5 s, so these readings count as
    // fresh.
    ups.lastReading = now - 2 * second;
    return ups;
}

// The worlds a conversation can happen in: what the guard publishes, and what the server holds.
enum class World { onLine, onBatteryLow, stale, unconfirmed, noGuard, twoUpses, noUps, fsdLatched, fsdWithoutGuard };

// Builds the snapshot for one world. The FSD worlds get no special treatment here: `fsdLatched`
// yields the same snapshot as `onLine`, and `fsdWithoutGuard` the same as `noGuard`. Their
// difference is the latched set filled in by the test loop.
GuardSnapshot guardIn(World world) {
    GuardSnapshot guard;
    // `noUps` stays a running guard, which separates "no guard" from "a guard that watches
    // nothing"; both are expected to answer DRIVER-NOT-CONNECTED for a status.
    guard.running = world != World::noGuard && world != World::fsdWithoutGuard;
    guard.version = "0.1.0";
    // Served as `driver.parameter.pollinterval` "5", and the unit in which the age limit is
    // counted.
    guard.poll = 5 * second;
    guard.pollOnBattery = 1 * second;
    // These worlds hold no UPS, so they must leave before the code below adds one.
    if (world == World::noUps || world == World::noGuard || world == World::fsdWithoutGuard) {
        return guard;
    }
    guard.upses.push_back(onLine("1-1"));
    // A reference into the vector, valid only until the vector grows.
    UpsSnapshot& ups = guard.upses.back();
    // Only the confirmed states and the input voltage change. The flags still carry `line_mode`,
    // yet "OB LB" is expected, so the flags alone must not decide the status words.
    if (world == World::onBatteryLow) {
        ups.onBattery = {true, now - 60 * second};
        ups.batteryLow = {true, now - 5 * second};
        ups.readings["input_voltage"] = 0;
    } else if (world == World::stale) {
        // With the default `maxAge` of 3 the limit is 3 × 5 s = 15 s, so 16 s is just past it.
        // Changing the poll interval or the default age moves this boundary, and this number has
        // to follow.
        ups.lastReading = now - 16 * second;  // more than 3 polls of 5 s
    } else if (world == World::unconfirmed) {
        // Clears the on-battery state while the last reading stays 2 s old, so the DATA-STALE
        // expected in this world comes from the missing confirmation and not from age.
        ups.onBattery = {};
    } else if (world == World::twoUpses) {
        // Growing the vector can move its elements and leave `ups` dangling, so `ups` must not be
        // used after this call.
        guard.upses.push_back(onLine("1-2"));
    }
    return guard;
}

// Who may log in, as the users file would say.
std::optional<Account> accountOf(const std::string& user, const std::string& password) {
    // One account for each kind of right: attach only, primary, read only, and read only plus FSD.
    // The second field of `Account` is the FSD right, and `fsdbot` shows that it works without the
    // right to attach.
    const std::map<std::pair<std::string, std::string>, Account> accounts{
        {{"monuser", "secret"}, Account{Role::secondary, false}},
        {{"boss", "pw"}, Account{Role::primary, false}},
        {{"watcher", "pw"}, Account{Role::monitor, false}},
        {{"fsdbot", "pw"}, Account{Role::monitor, true}},
    };
    // Name and password form one key, so an unknown user and a wrong password both end as "not
    // found" and look the same to the caller.
    const auto found = accounts.find({user, password});
    // The explicit `optional` gives both branches of the conditional a common type; `nullopt` and
    // a plain `Account` have none.
    return found == accounts.end() ? std::nullopt : std::optional<Account>(found->second);
}

// The switches a case can set. The cases fill them by position, so `Options{true, false, true,
// true}` means anonymous reads, TLS not required, certificate ready, session already inside TLS. A
// field inserted in the middle would silently shift the meaning of those cases.
struct Options {
    bool anonymousRead = true;
    bool tlsRequired = false;
    bool tlsReady = false;
    bool sessionTls = false;  // the session is already inside TLS
};

// One request and what must come back. An empty reply is a real expectation: blank lines must get
// no answer at all.
struct Exchange {
    std::string request;
    std::string reply;  // every line, line feeds included
    // Left out, this still asserts something: the request must cause no effect.
    Effect effect = Effect::none;
};

// One conversation on a single session. Its exchanges run in order, and a later one may rely on
// the credentials or attachment left by an earlier one.
struct Case {
    const char* name;
    World world;
    std::vector<Exchange> exchanges;
    // The default member value lets most cases omit the options and run with anonymous reads on
    // and no TLS.
    Options options{};
};

// The expected body of LIST VAR for the `onLine` world, sorted by variable name. It is compared as
// one string, so order, quoting and number format all count. It mixes readings and ratings with
// values from elsewhere: the poll interval and driver version come from the guard, and the server
// version "9.9" from the test's settings.
const std::string onLineVariables =
    "VAR ups battery.voltage \"27.3\"\n"
    "VAR ups battery.voltage.nominal \"24\"\n"
    "VAR ups device.mfr \"ACME POWER\"\n"
    "VAR ups device.model \"UPS-1000VA\"\n"
    "VAR ups device.type \"ups\"\n"
    "VAR ups driver.name \"upsinfo-guard\"\n"
    "VAR ups driver.parameter.pollinterval \"5\"\n"
    "VAR ups driver.parameter.port \"1-1\"\n"
    "VAR ups driver.version \"0.1.0\"\n"
    "VAR ups input.current.nominal \"4\"\n"
    "VAR ups input.frequency \"50\"\n"
    "VAR ups input.frequency.nominal \"50\"\n"
    "VAR ups input.voltage \"228.4\"\n"
    "VAR ups input.voltage.fault \"228.4\"\n"
    "VAR ups input.voltage.nominal \"230\"\n"
    "VAR ups output.voltage \"228.4\"\n"
    "VAR ups server.info \"upsinfo-serve 9.9\"\n"
    "VAR ups server.version \"9.9\"\n"
    "VAR ups ups.firmware \"V1.00\"\n"
    "VAR ups ups.load \"15\"\n"
    "VAR ups ups.mfr \"ACME POWER\"\n"
    "VAR ups ups.model \"UPS-1000VA\"\n"
    "VAR ups ups.status \"OL\"\n"
    "VAR ups ups.temperature \"29\"\n";

// Both steps are answered OK because credentials are only stored at this point; a wrong password
// is also accepted here and denied at the first request that needs it.
const std::vector<Exchange> secondaryLogin{
    {"USERNAME monuser", "OK\n"}, {"PASSWORD secret", "OK\n"}};

// Joins a shared opening to the rest of a conversation. `first` is taken by value, so appending to
// it leaves `secondaryLogin` intact for the other cases.
std::vector<Exchange> after(std::vector<Exchange> first, const std::vector<Exchange>& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// Runs every conversation in the table against its own world. Some rows also fix the order of
// checks: with TLS required, ATTACH without credentials gives TLS-NOT-ENABLED, not
// USERNAME-REQUIRED. The row with an embedded zero byte passes the length 24 (22 characters, the
// zero, the `x`), because a plain literal would end at the zero and become a valid request.
TEST(Protocol, AnswersEveryCommandAsTheProtocolSays) {
    const std::vector<Case> cases{
        // Reading
        {"get a variable", World::onLine, {{"GET VAR ups ups.status", "VAR ups ups.status \"OL\"\n"}}},
        {"keywords, UPS and variable names in any case; the client's spelling echoed",
         World::onLine,
         {{"get var UPS UPS.Status", "VAR UPS UPS.Status \"OL\"\n"},
          {"Get Var ups input.voltage", "VAR ups input.voltage \"228.4\"\n"}}},
        {"blanks, quotes, escapes and a carriage return", World::onLine,
         {{"GET  VAR   \"ups\" \"ups.mfr\"\r", "VAR ups ups.mfr \"ACME POWER\"\n"},
          {"GET VAR u\\ps ups.model", "VAR ups ups.model \"UPS-1000VA\"\n"}}},
        {"an empty line is no request", World::onLine, {{"", ""}, {"   ", ""}}},
        {"on battery with a low battery", World::onBatteryLow,
         {{"GET VAR ups ups.status", "VAR ups ups.status \"OB LB\"\n"},
          {"GET VAR ups input.voltage", "VAR ups input.voltage \"0\"\n"}}},
        {"what the UPS does not report", World::onLine,
         {{"GET VAR ups battery.charge", "ERR VAR-NOT-SUPPORTED\n"},
          {"GET VAR ups battery.runtime", "ERR VAR-NOT-SUPPORTED\n"},
          {"GET VAR ups output.current", "ERR VAR-NOT-SUPPORTED\n"}}},
        {"types and descriptions", World::onLine,
         {{"GET TYPE ups input.voltage", "TYPE ups input.voltage NUMBER\n"},
          {"GET TYPE ups ups.model", "TYPE ups ups.model STRING:63\n"},
          {"GET DESC ups ups.load", "DESC ups ups.load \"Load on the UPS (percent of full)\"\n"},
          {"GET DESC ups ups.nothing", "ERR VAR-NOT-SUPPORTED\n"},
          {"GET CMDDESC ups load.off", "ERR CMD-NOT-SUPPORTED\n"},
          {"GET UPSDESC ups", "UPSDESC ups \"Unavailable\"\n"}}},
        {"unknown UPS", World::onLine,
         {{"GET VAR nas ups.status", "ERR UNKNOWN-UPS\n"},
          {"LIST VAR nas", "ERR UNKNOWN-UPS\n"},
          {"GET NUMATTACH nas", "ERR UNKNOWN-UPS\n"}}},
        {"the whole list of variables", World::onLine,
         {{"LIST VAR ups", "BEGIN LIST VAR ups\n" + onLineVariables + "END LIST VAR ups\n"}}},
        {"lists of UPSes, aliases left out", World::onLine,
         {{"LIST UPS", "BEGIN LIST UPS\nUPS ups \"Unavailable\"\nEND LIST UPS\n"}}},
        {"empty lists, never errors", World::onLine,
         {{"LIST RW ups", "BEGIN LIST RW ups\nEND LIST RW ups\n"},
          {"LIST CMD ups", "BEGIN LIST CMD ups\nEND LIST CMD ups\n"},
          {"LIST ENUM ups ups.status", "BEGIN LIST ENUM ups ups.status\nEND LIST ENUM ups ups.status\n"},
          {"LIST RANGE ups input.voltage",
           "BEGIN LIST RANGE ups input.voltage\nEND LIST RANGE ups input.voltage\n"},
          {"LIST CLIENT ups", "BEGIN LIST CLIENT ups\nEND LIST CLIENT ups\n"},
          {"LIST ENUM ups ups.nothing", "ERR VAR-NOT-SUPPORTED\n"}}},
        {"stale readings are never served", World::stale,
         {{"GET VAR ups ups.status", "ERR DATA-STALE\n"},
          {"LIST VAR ups", "ERR DATA-STALE\n"},
          {"GET TYPE ups ups.status", "ERR DATA-STALE\n"},
          {"LIST RW ups", "BEGIN LIST RW ups\nEND LIST RW ups\n"},
          {"GET NUMATTACH ups", "NUMATTACH ups 0\n"}}},
        {"a power state not confirmed yet is stale", World::unconfirmed,
         {{"GET VAR ups ups.status", "ERR DATA-STALE\n"}}},
        {"no guard", World::noGuard,
         {{"GET VAR ups ups.status", "ERR DRIVER-NOT-CONNECTED\n"},
          {"LIST VAR ups", "ERR DRIVER-NOT-CONNECTED\n"},
          {"LIST UPS", "BEGIN LIST UPS\nUPS ups \"Unavailable\"\nEND LIST UPS\n"}}},
        {"a guard that watches no UPS", World::noUps,
         {{"GET VAR ups ups.status", "ERR DRIVER-NOT-CONNECTED\n"}}},
        {"two UPSes without names: each by its port", World::twoUpses,
         {{"LIST UPS", "BEGIN LIST UPS\nUPS ups \"Unavailable\"\nUPS 1-1 \"Unavailable\"\n"
                       "UPS 1-2 \"Unavailable\"\nEND LIST UPS\n"},
          {"GET VAR 1-2 ups.status", "VAR 1-2 ups.status \"OL\"\n"},
          {"GET VAR ups ups.status", "ERR DRIVER-NOT-CONNECTED\n"}}},
        {"an alias answers for its UPS", World::onLine,
         {{"GET VAR qnapups ups.status", "VAR qnapups ups.status \"OL\"\n"}}},
        {"FSD in front", World::fsdLatched,
         {{"GET VAR ups ups.status", "VAR ups ups.status \"FSD OL\"\n"},
          {"GET VAR qnapups ups.status", "VAR qnapups ups.status \"FSD OL\"\n"}}},
        {"FSD kept when the readings go, and only FSD", World::fsdWithoutGuard,
         {{"GET VAR ups ups.status", "VAR ups ups.status \"FSD\"\n"},
          {"GET VAR ups input.voltage", "ERR DRIVER-NOT-CONNECTED\n"},
          {"GET TYPE ups ups.load", "ERR DRIVER-NOT-CONNECTED\n"},
          {"LIST VAR ups", "BEGIN LIST VAR ups\nVAR ups ups.status \"FSD\"\nEND LIST VAR ups\n"},
          {"LIST ENUM ups ups.mfr", "ERR DRIVER-NOT-CONNECTED\n"}}},
        // Requests that are not right
        {"unknown commands and bad arguments", World::onLine,
         {{"FROB", "ERR UNKNOWN-COMMAND\n"},
          {"GET", "ERR INVALID-ARGUMENT\n"},
          {"GET VAR ups", "ERR INVALID-ARGUMENT\n"},
          {"GET VAR ups ups.status extra", "ERR INVALID-ARGUMENT\n"},
          {"GET FOO ups", "ERR INVALID-ARGUMENT\n"},
          {"LIST", "ERR INVALID-ARGUMENT\n"},
          {"LIST VAR", "ERR INVALID-ARGUMENT\n"},
          {"LIST ENUM ups", "ERR INVALID-ARGUMENT\n"},
          {"HELP me", "ERR INVALID-ARGUMENT\n"},
          {"SET TRACKING ON", "ERR INVALID-ARGUMENT\n"}}},
        {"unclosed quotes and bytes that are not printable", World::onLine,
         {{"GET VAR \"ups ups.status", "ERR INVALID-ARGUMENT\n"},
          {"GET VAR \"ups\"x ups.status", "ERR INVALID-ARGUMENT\n"},
          {"GET VAR ups ups.st\"atus", "ERR INVALID-ARGUMENT\n"},
          {std::string("GET VAR ups\tups.status"), "ERR INVALID-ARGUMENT\n"},
          {std::string("GET VAR ups ups.status\0x", 24), "ERR INVALID-ARGUMENT\n"},
          {"GET VAR ups \xC3\xA9", "ERR INVALID-ARGUMENT\n"}}},
        {"server facts", World::noGuard,
         {{"VER", "upsinfo-serve 9.9 (network UPS protocol 1.3)\n"},
          {"PROTVER", "1.3\n"},
          {"NETVER", "1.3\n"},
          {"HELP", "Commands: HELP VER PROTVER NETVER GET LIST SET INSTCMD USERNAME PASSWORD ATTACH "
                   "LOGIN DETACH LOGOUT PRIMARY MASTER FSD STARTTLS\n"}}},
        // Credentials and rights
        {"a secondary attaches, counted and listed", World::onLine,
         after(secondaryLogin,
               {{"ATTACH ups", "OK\n"},
                {"ATTACH ups", "ERR ALREADY-ATTACHED\n"},
                {"LOGIN ups", "ERR ALREADY-LOGGED-IN\n"}})},
        {"the older LOGIN, and a name given once", World::onLine,
         after(secondaryLogin,
               {{"USERNAME other", "ERR ALREADY-SET-USERNAME\n"},
                {"PASSWORD other", "ERR ALREADY-SET-PASSWORD\n"},
                {"LOGIN qnapups", "OK\n"}})},
        {"password before user name", World::onLine,
         {{"PASSWORD secret", "OK\n"}, {"USERNAME monuser", "OK\n"}, {"ATTACH ups", "OK\n"}}},
        {"credentials missing", World::onLine,
         {{"ATTACH ups", "ERR USERNAME-REQUIRED\n"},
          {"USERNAME monuser", "OK\n"},
          {"ATTACH ups", "ERR PASSWORD-REQUIRED\n"},
          {"FSD ups", "ERR PASSWORD-REQUIRED\n"},
          {"INSTCMD ups test.battery.start", "ERR PASSWORD-REQUIRED\n"}}},
        {"empty and overlong credentials", World::onLine,
         {{"USERNAME \"\"", "ERR INVALID-USERNAME\n"},
          {"USERNAME", "ERR INVALID-ARGUMENT\n"},
          {"USERNAME " + std::string(64, 'u'), "ERR INVALID-USERNAME\n"},
          {"PASSWORD \"\"", "ERR INVALID-PASSWORD\n"}}},
        {"a wrong password is denied, and stays so", World::onLine,
         {{"USERNAME monuser", "OK\n"},
          {"PASSWORD wrong", "OK\n"},
          {"ATTACH ups", "ERR ACCESS-DENIED\n"},
          {"LOGIN ups", "ERR ACCESS-DENIED\n"}}},
        {"a monitor-only user may not attach", World::onLine,
         {{"USERNAME watcher", "OK\n"}, {"PASSWORD pw", "OK\n"}, {"ATTACH ups", "ERR ACCESS-DENIED\n"}}},
        {"only a primary is primary", World::onLine,
         after(secondaryLogin, {{"PRIMARY ups", "ERR ACCESS-DENIED\n"},
                                {"MASTER ups", "ERR ACCESS-DENIED\n"},
                                {"FSD ups", "ERR ACCESS-DENIED\n"}})},
        {"a primary attaches and sets FSD", World::onLine,
         {{"USERNAME boss", "OK\n"},
          {"PASSWORD pw", "OK\n"},
          {"LOGIN ups", "OK\n"},
          {"MASTER ups", "OK\n"},
          {"PRIMARY nas", "ERR UNKNOWN-UPS\n"},
          {"FSD qnapups", "OK FSD-SET\n", Effect::setFsd}}},
        {"the FSD right alone", World::onLine,
         {{"USERNAME fsdbot", "OK\n"},
          {"PASSWORD pw", "OK\n"},
          {"ATTACH ups", "ERR ACCESS-DENIED\n"},
          {"FSD ups", "OK FSD-SET\n", Effect::setFsd}}},
        {"no command or setting is taken", World::onLine,
         after(secondaryLogin,
               {{"SET VAR ups ups.delay.shutdown 20", "ERR VAR-NOT-SUPPORTED\n"},
                {"SET VAR ups ups.load \"0\"", "ERR READONLY\n"},
                {"SET VAR nas ups.load 0", "ERR UNKNOWN-UPS\n"},
                {"INSTCMD ups load.off", "ERR CMD-NOT-SUPPORTED\n"},
                {"INSTCMD ups load.off.delay 120", "ERR CMD-NOT-SUPPORTED\n"},
                {"INSTCMD nas load.off", "ERR UNKNOWN-UPS\n"}})},
        {"commands without a login", World::onLine,
         {{"SET VAR ups ups.load 0", "ERR USERNAME-REQUIRED\n"},
          {"INSTCMD ups load.off", "ERR USERNAME-REQUIRED\n"}}},
        {"goodbye, in both names", World::onLine,
         {{"DETACH", "OK Goodbye\n", Effect::close}, {"LOGOUT", "OK Goodbye\n", Effect::close}}},
        {"reads need a login when anonymous reads are off", World::onLine,
         {{"GET VAR ups ups.status", "ERR USERNAME-REQUIRED\n"},
          {"LIST UPS", "ERR USERNAME-REQUIRED\n"},
          {"VER", "upsinfo-serve 9.9 (network UPS protocol 1.3)\n"},
          {"USERNAME watcher", "OK\n"},
          {"GET VAR ups ups.status", "ERR PASSWORD-REQUIRED\n"},
          {"PASSWORD pw", "OK\n"},
          {"GET VAR ups ups.status", "VAR ups ups.status \"OL\"\n"}},
         Options{false, false, false, false}},
        // TLS
        {"no certificate: STARTTLS refused, the session goes on", World::onLine,
         {{"STARTTLS", "ERR FEATURE-NOT-CONFIGURED\n"},
          {"USERNAME monuser", "OK\n"},
          {"GET VAR ups ups.status", "VAR ups ups.status \"OL\"\n"}}},
        {"STARTTLS", World::onLine, {{"STARTTLS", "OK STARTTLS\n", Effect::startTls}},
         Options{true, false, true, false}},
        {"STARTTLS twice", World::onLine, {{"STARTTLS", "ERR ALREADY-SSL-MODE\n"}},
         Options{true, false, true, true}},
        {"TLS required: no credentials in clear", World::onLine,
         {{"USERNAME monuser", "ERR TLS-NOT-ENABLED\n"},
          {"PASSWORD secret", "ERR TLS-NOT-ENABLED\n"},
          {"ATTACH ups", "ERR TLS-NOT-ENABLED\n"},
          {"FSD ups", "ERR TLS-NOT-ENABLED\n"},
          {"GET VAR ups ups.status", "VAR ups ups.status \"OL\"\n"}},
         Options{true, true, true, false}},
        {"TLS required, inside TLS", World::onLine,
         after(secondaryLogin, {{"ATTACH ups", "OK\n"}}), Options{true, true, true, true}},
    };
    // The fields are name, port, the UPS it is an alias of, and description. This entry is only an
    // alias, so no UPS is named and the guard's single UPS still becomes "ups", with "qnapups"
    // standing for it.
    const std::vector<UpsName> names{{"qnapups", "", "ups", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GuardSnapshot guard = guardIn(c.world);
        // Resolved anew for each case, since the served names depend on which UPSes this world's
        // guard holds.
        const std::vector<ServedUps> upses = servedUpses(names, guard);
        std::set<std::string> fsd;
        if (c.world == World::fsdLatched || c.world == World::fsdWithoutGuard) {
            // The set holds canonical names. Latching "ups" is therefore enough for "qnapups" to
            // show FSD too.
            fsd.insert("ups");
        }
        // Stays empty even after a successful ATTACH: `respond` records the attachment in the
        // session, and this map is the server's to maintain.
        const std::map<std::string, std::vector<std::string>> attached;
        ProtocolSettings settings;
        settings.anonymousRead = c.options.anonymousRead;
        settings.tlsRequired = c.options.tlsRequired;
        settings.tlsReady = c.options.tlsReady;
        settings.facts.serverVersion = "9.9";
        // The view keeps references to the locals above, so they must outlive it; a temporary in
        // one of those places would dangle.
        const ServerView view{guard, upses, fsd, attached, settings, now, accountOf};
        // Fresh for each case and shared by all of its exchanges, so no login leaks from one case
        // into the next.
        Session session;
        session.tls = c.options.sessionTls;
        for (const Exchange& exchange : c.exchanges) {
            SCOPED_TRACE(exchange.request);
            // The returned effect is compared but not acted on, which is why LOGOUT can still be
            // answered after DETACH has asked to close.
            const Outcome outcome = respond(exchange.request, session, view);
            // A mismatch does not stop the conversation. When several exchanges of a case fail,
            // look at the first, as the later ones may only follow from it.
            EXPECT_EQ(outcome.reply, exchange.reply);
            EXPECT_EQ(outcome.effect, exchange.effect);
        }
    }
}

// What the server does with sessions: who is attached, which UPS FSD is set on, and the
// password checked once per connection however often a client tries.
TEST(Protocol, SessionsCarryAttachmentsAndCheckCredentialsOnce) {
    const GuardSnapshot guard = guardIn(World::onLine);
    const std::vector<ServedUps> upses = servedUpses({{"qnapups", "", "ups", ""}}, guard);
    const std::set<std::string> fsd;
    // Keyed by the canonical name, so requests for the alias must be resolved before the lookup.
    const std::map<std::string, std::vector<std::string>> attached{
        {"ups", {"192.0.2.7", "::1"}}};
    const ProtocolSettings settings;
    int checks = 0;
    // The login function counts its calls through a captured reference and otherwise answers as in
    // the table test.
    const ServerView view{guard, upses, fsd, attached, settings, now,
                          [&checks](const std::string& user, const std::string& password) {
                              ++checks;
                              return accountOf(user, password);
                          }};
    Session session;
    // The order matters: credentials first, then four requests that need them. The replies are
    // ignored here, as only the state they leave behind is examined.
    for (const char* line : {"USERNAME boss", "PASSWORD pw", "LOGIN qnapups", "MASTER ups",
                             "FSD qnapups", "FSD ups"}) {
        respond(line, session, view);
    }
    // Four requests needed the account but the function ran once; the result of the first check is
    // kept in the session.
    EXPECT_EQ(checks, 1);
    // The client logged in to "qnapups", yet the session holds the canonical name. An absent
    // attachment would compare unequal and fail here without being dereferenced.
    EXPECT_EQ(session.attached, "ups");
    // The server latches by this name, so it must be the canonical one even when the client used
    // the alias.
    EXPECT_EQ(respond("FSD qnapups", session, view).ups, "ups");
    // The reply echoes the alias while the count comes from the entry for "ups". It is 2, the
    // addresses in the map; this session's own attachment is not added.
    EXPECT_EQ(respond("GET NUMLOGINS qnapups", session, view).reply, "NUMLOGINS qnapups 2\n");
    EXPECT_EQ(respond("GET NUMATTACH ups", session, view).reply, "NUMATTACH ups 2\n");
    EXPECT_EQ(respond("LIST CLIENT ups", session, view).reply,
              "BEGIN LIST CLIENT ups\nCLIENT ups 192.0.2.7\nCLIENT ups ::1\nEND LIST CLIENT ups\n");
}

// Checks how configured names and the guard's UPSes combine, including the order of the result.
TEST(Protocol, NamesTheUpsesServed) {
    struct NamesCase {
        const char* name;
        std::vector<UpsName> names;
        World world;
        std::vector<ServedUps> served;
    };
    // Without names, "ups" is always present, with an empty port unless the guard has exactly one
    // UPS. In the last case a named UPS exists, so "ups" and the unnamed 1-1 are not served. "nas"
    // takes its canonical name, port and description from "rack", is unlisted, and moves behind
    // the real UPSes although it was configured second. "spare" keeps its configured port 9-9
    // though the guard holds only 1-1 and 1-2.
    const std::vector<NamesCase> cases{
        {"one UPS is ups", {}, World::onLine, {{"ups", "ups", "1-1", "", true}}},
        {"no UPS yet", {}, World::noUps, {{"ups", "ups", "", "", true}}},
        {"several by their ports", {}, World::twoUpses,
         {{"ups", "ups", "", "", true}, {"1-1", "1-1", "1-1", "", true}, {"1-2", "1-2", "1-2", "", true}}},
        {"named, described and aliased",
         {{"rack", "1-2", "", "Rack A"}, {"nas", "", "rack", ""}, {"spare", "9-9", "", ""}},
         World::twoUpses,
         {{"rack", "rack", "1-2", "Rack A", true},
          {"spare", "spare", "9-9", "", true},
          {"nas", "rack", "1-2", "Rack A", false}}},
    };
    for (const NamesCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares whole vectors through the defaulted `==`, so a field added to `ServedUps` is
        // checked here as well.
        EXPECT_EQ(servedUpses(c.names, guardIn(c.world)), c.served);
    }
}

}  // namespace
