/*
 * Checks the network UPS codec with tables of literal lines, so no server, socket or TLS handshake
 * is involved. The first four tests take the text functions alone: status words to flags, reply
 * lines to words, list framing, and words to request lines. The session tests then feed replies to
 * one ClientSession and compare each ClientAction with the request expected next. The session
 * holds the state between calls, so replies have to arrive in protocol order, starting with
 * beginSession. Failure texts are compared as well, because they end up in the journal.
 */
#include "guard/ups_client.h"

#include <gtest/gtest.h>

namespace {

// The flags set, by key, in flag table order.
std::vector<std::string_view> flagsOf(const Observation& o) {
    // Stays empty both when the observation has no flags at all and when it has flags with none
    // set. A caller that must tell the two apart has to look at usable() as well.
    std::vector<std::string_view> keys;
    // The test of o.flags belongs to the loop condition, so an absent set is not dereferenced in
    // the body. The index serves both the bits and statusFlags, so the two must share one order.
    for (std::size_t i = 0; o.flags && i < statusBits; ++i) {
        if ((*o.flags)[i]) {
            keys.push_back(statusFlags[i].key);
        }
    }
    return keys;
}

// Each status string is converted on its own and compared as a whole: label, text, usability,
// forced shutdown and flags.
TEST(StatusObservation, StatusWordsAsTheDecisionReadsThem) {
    struct Case {
        std::string_view status;
        bool usable;
        bool fsd;
        // Keys must be listed in flag table order, not in the order of the status words, since the
        // vectors are compared element by element.
        std::vector<std::string_view> flags;
    };
    // OB alone sets two flags, utility_fail and battery_mode, and LB adds battery_low, which sits
    // between them in the table. FSD by itself is usable with no flags, while LB by itself is not
    // usable: a low battery does not say whether the UPS is on line or on battery.
    const std::vector<Case> cases{
        {"OL", true, false, {"line_mode"}},
        {"OL CHRG", true, false, {"line_mode"}},
        {"OB DISCHRG", true, false, {"utility_fail", "battery_mode"}},
        {"OB LB", true, false, {"utility_fail", "battery_low", "battery_mode"}},
        {"OL LB", true, false, {"battery_low", "line_mode"}},
        {"  OB   LB  ", true, false, {"utility_fail", "battery_low", "battery_mode"}},
        {"OL BYPASS OVER ALARM", true, false, {"bypass_active", "ups_failed", "ups_overloaded", "line_mode"}},
        {"OL TEST", true, false, {"line_mode", "battery_test_running"}},
        {"FSD OB LB", true, true, {"utility_fail", "battery_low", "battery_mode"}},
        {"FSD", true, true, {}},
        {"OL HB ECO TICK", true, false, {"line_mode"}},  // words outside the list are ignored
        // Neither on line nor on battery, or both: nothing can be read from it.
        {"", false, false, {}},
        {"LB", false, false, {}},
        {"OFF", false, false, {}},
        {"OL OB", false, false, {}},
        {"ol", false, false, {}},  // the words are upper case
        {"OLB", false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status));
        const Observation o = statusObservation("ups@host", c.status);
        EXPECT_EQ(o.port, "ups@host");
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.usable(), c.usable);
        EXPECT_EQ(o.forcedShutdown, c.fsd);
        // A problem text goes with exactly the unusable observations, so a status that means
        // nothing must also say why.
        EXPECT_EQ(o.problem.empty(), c.usable);
        EXPECT_EQ(flagsOf(o), c.flags);
    }
}

// A line can be a valid reply and still be of no known kind: lower case "ok" and a "BEGIN LIST"
// without a type both parse as Kind::other. Errors are kept for lines that cannot be split into
// words.
TEST(ParseReply, KindsWordsAndBrokenLines) {
    struct Case {
        std::string_view line;
        bool ok;
        // In rows with ok false, this and the two fields below are fillers that are not compared.
        Reply::Kind kind;
        std::vector<std::string> words;
        std::string errorWord;
    };
    using K = Reply::Kind;
    const std::vector<Case> cases{
        {"OK", true, K::ok, {"OK"}, ""},
        {"OK STARTTLS", true, K::ok, {"OK", "STARTTLS"}, ""},
        {"OK Goodbye\r", true, K::ok, {"OK", "Goodbye"}, ""},
        {"ERR ACCESS-DENIED", true, K::error, {"ERR", "ACCESS-DENIED"}, "ACCESS-DENIED"},
        {"ERR", true, K::error, {"ERR"}, ""},
        {R"(VAR ups ups.status "OB LB")", true, K::var, {"VAR", "ups", "ups.status", "OB LB"}, ""},
        {R"(VAR ups ups.mfr "ACME \"POWER\" \\ co")", true, K::var,
         {"VAR", "ups", "ups.mfr", R"(ACME "POWER" \ co)"}, ""},
        {"BEGIN LIST VAR ups", true, K::beginList, {"BEGIN", "LIST", "VAR", "ups"}, ""},
        {"END LIST VAR ups", true, K::endList, {"END", "LIST", "VAR", "ups"}, ""},
        {"BEGIN LIST", true, K::other, {"BEGIN", "LIST"}, ""},
        {"Goodbye...", true, K::other, {"Goodbye..."}, ""},
        {"ok", true, K::other, {"ok"}, ""},
        {"", false, K::other, {}, ""},
        {"   ", false, K::other, {}, ""},
        {R"(VAR ups ups.status "OL)", false, K::other, {}, ""},
        {"VAR ups ups.status \"O\tL\"", false, K::other, {}, ""},
        {"OK\x80", false, K::other, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        const auto [reply, err] = parseReply(c.line);
        EXPECT_EQ(!err.has_value(), c.ok);
        // The reply is looked at only after a successful parse; for a broken line the presence of
        // the error is the whole expectation.
        if (!err) {
            EXPECT_EQ(reply.kind, c.kind);
            EXPECT_EQ(reply.words, c.words);
            EXPECT_EQ(reply.errorWord, c.errorWord);
        }
    }
}

// Each case feeds its lines in order, and only the last one may end or break the list.
TEST(TakeListLine, FramingOfAList) {
    struct Case {
        std::string name;
        std::vector<std::string_view> lines;
        bool ends;                      // the last line ends the list
        std::optional<std::string> error;  // the last line breaks it
        // Items collected by the end, framing lines not counted: the "whole" case feeds four lines
        // and yields 2.
        std::size_t items;
    };
    const std::vector<Case> cases{
        {"whole", {"BEGIN LIST VAR ups", R"(VAR ups ups.status "OL")", R"(VAR ups ups.load "15")", "END LIST VAR ups"}, true, {}, 2},
        {"empty", {"BEGIN LIST VAR ups", "END LIST VAR ups"}, true, {}, 0},
        {"unfinished", {"BEGIN LIST VAR ups", R"(VAR ups ups.status "OL")"}, false, {}, 1},
        {"error instead", {"ERR UNKNOWN-UPS"}, false, "the server answered ERR UNKNOWN-UPS", 0},
        {"no begin", {R"(VAR ups ups.status "OL")"}, false, "a list that does not begin with BEGIN LIST VAR", 0},
        {"other begin", {"BEGIN LIST UPS"}, false, "a list that does not begin with BEGIN LIST VAR", 0},
        {"other item", {"BEGIN LIST VAR ups", R"(RW ups x "1")"}, false, "an item of a list of VAR that is not one", 0},
        {"other end", {"BEGIN LIST VAR ups", "END LIST RW ups"}, false, "a list of VAR that ends as another", 0},
        {"broken line", {"BEGIN LIST VAR ups", "VAR \"ups"}, false,
         "not a reply line (a byte that is not printable, or a quote not closed)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The items and the begun mark carry the list from one call to the next, so both start
        // afresh for each case; a leftover begun would let an item pass without its BEGIN LIST.
        std::vector<std::vector<std::string>> items;
        bool begun = false;
        Result<bool> last;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            last = takeListLine(items, begun, "VAR", c.lines[i]);
            // An early end or error on a line before the last would otherwise be overwritten by
            // the next call and go unseen.
            if (i + 1 < c.lines.size()) {
                ASSERT_FALSE(last.err.has_value()) << last.err->text;
                ASSERT_FALSE(last.value);
            }
        }
        // Also holds for the broken cases, where ends is false: a call that returns an error must
        // not report the list as complete.
        EXPECT_EQ(last.value, c.ends);
        EXPECT_EQ(last.err ? std::optional<std::string>(last.err->text) : std::nullopt, c.error);
        EXPECT_EQ(items.size(), c.items);
    }
    std::vector<std::vector<std::string>> items;
    bool begun = false;
    for (const std::string_view line : {"BEGIN LIST VAR ups", R"(VAR ups "a b" "c \"d\"")", "END LIST VAR ups"}) {
        ASSERT_FALSE(takeListLine(items, begun, "VAR", line).err);
    }
    // The leading VAR is dropped from an item, and quotes and escapes are already resolved: the
    // second quoted word arrives as c "d".
    EXPECT_EQ(items, (std::vector<std::vector<std::string>>{{"ups", "a b", R"(c "d")"}}));
}

// A word is quoted when it holds a blank, a quote or a backslash, and also when it is empty, since
// an empty word without quotes would vanish from the line. Inside quotes, a quote and a backslash
// each get a backslash in front, so a"b\c is sent as "a\"b\\c".
TEST(RequestLine, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(requestLine({"GET", "VAR", "ups", "ups.status"}), "GET VAR ups ups.status\n");
    EXPECT_EQ(requestLine({"PASSWORD", "p w"}), "PASSWORD \"p w\"\n");
    EXPECT_EQ(requestLine({"PASSWORD", R"(a"b\c)"}), "PASSWORD \"a\\\"b\\\\c\"\n");
    EXPECT_EQ(requestLine({"USERNAME", ""}), "USERNAME \"\"\n");
    // What it sends reads back as the same words.
    const std::string line = requestLine({"OK", R"(a "b" \c)", "d"});
    // parseReply expects a line without its line feed, which requestLine has added, so the last
    // byte is cut off. The name words is bound to the whole Reply here, hence words.words below.
    const auto [words, err] = parseReply(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(words.words, (std::vector<std::string>{"OK", R"(a "b" \c)", "d"}));
}

// One session's steps: what the guard sends to each reply, and how it ends.
struct Exchange {
    std::string_view reply;  // the server's line; "<tls ok>" / "<tls failed>" for the handshake
    std::string send;        // what the guard sends next ("" nothing)
};

// One scripted conversation: the configuration, the first request, the exchanges in order, and the
// state in which the session must end.
struct SessionCase {
    std::string name;
    TlsMode tls;
    bool credentials;
    // Empty when the session starts out ready and has nothing to ask.
    std::string firstSend;
    std::vector<Exchange> exchanges;
    ClientStep endsAt;
    bool attached;
    std::optional<std::string> failure;  // a part of the last failure
    bool refused = false;
};

// Runs whole conversations from the first request on. A login takes three OKs, to USERNAME,
// PASSWORD and LOGIN, and attached becomes true with the third. A server without TLS lets an
// optional session go on in plain text but ends a required one before any credentials are sent.
TEST(ClientSessionSteps, FromConnectToPolling) {
    // Places the password across the cut of a quoted answer. 195 letters and a blank leave four
    // characters up to 200, and the expected text ends in "(pas", the start of the mask. So
    // masking has to come before cutting: cut first, the password would be a fragment that no
    // longer matches and would stay readable.
    const std::string echoedAtTheCut = std::string(195, 'x') + " se cret";
    const std::vector<SessionCase> cases{
        {"plain login", TlsMode::off, true, "USERNAME monuser\n",
         {{"OK", "PASSWORD \"se cret\"\n"}, {"OK", "LOGIN rack\n"}, {"OK", ""}},
         ClientStep::ready, true, {}},
        {"tls offered and used", TlsMode::optional, true, "STARTTLS\n",
         {{"OK STARTTLS", ""}, {"<tls ok>", "USERNAME monuser\n"}, {"OK", "PASSWORD \"se cret\"\n"},
          {"OK", "LOGIN rack\n"}, {"OK", ""}},
         ClientStep::ready, true, {}},
        {"tls not offered, optional", TlsMode::optional, true, "STARTTLS\n",
         {{"ERR FEATURE-NOT-CONFIGURED", "USERNAME monuser\n"}},
         ClientStep::username, false, {}},
        {"tls not offered, required: no password", TlsMode::required, true, "STARTTLS\n",
         {{"ERR FEATURE-NOT-SUPPORTED", ""}},
         ClientStep::failed, false, "offers no TLS, and tls = required: no password was sent"},
        {"handshake fails", TlsMode::required, true, "STARTTLS\n",
         {{"OK STARTTLS", ""}, {"<tls failed>", ""}},
         ClientStep::failed, false, "TLS with host failed: bad certificate"},
        {"no credentials: reads without a login", TlsMode::off, false, "", {}, ClientStep::ready, false, {}},
        {"no credentials after tls", TlsMode::optional, false, "STARTTLS\n",
         {{"ERR FEATURE-NOT-CONFIGURED", ""}}, ClientStep::ready, false, {}},
        {"username refused", TlsMode::off, true, "USERNAME monuser\n",
         {{"ERR INVALID-USERNAME", ""}},
         ClientStep::failed, false, "refused the login of monuser: \"ERR INVALID-USERNAME\"", true},
        {"login refused", TlsMode::off, true, "USERNAME monuser\n",
         {{"OK", "PASSWORD \"se cret\"\n"}, {"OK", "LOGIN rack\n"}, {"ERR ACCESS-DENIED", ""}},
         ClientStep::failed, false, "refused the login of monuser to attach to rack: \"ERR ACCESS-DENIED\"", true},
        {"garbage to starttls", TlsMode::optional, true, "STARTTLS\n", {{"VAR x", ""}},
         ClientStep::failed, false, "answered STARTTLS with \"VAR x\""},
        {"broken line", TlsMode::off, true, "USERNAME monuser\n", {{"OK \"", ""}},
         ClientStep::failed, false, "sent not a reply line"},
        // What a server says goes to the journal, but never the password, even when it echoes it.
        {"a refusal that echoes the password", TlsMode::off, true, "USERNAME monuser\n",
         {{"OK", "PASSWORD \"se cret\"\n"}, {"ERR INVALID-PASSWORD \"se cret\"", ""}},
         ClientStep::failed, false, "refused the login of monuser: \"ERR INVALID-PASSWORD \"(password)\"\"", true},
        {"the password where a long answer is cut", TlsMode::optional, true, "STARTTLS\n",
         {{echoedAtTheCut, ""}}, ClientStep::failed, false, "answered STARTTLS with \"" + std::string(195, 'x') + " (pas\""},
    };
    for (const SessionCase& c : cases) {
        SCOPED_TRACE(c.name);
        GuardConfig config;
        config.tls = c.tls;
        if (c.credentials) {
            config.credentials = "/etc/upsinfo/network.credentials";
            config.login = {"monuser", "se cret"};
        }
        // The label "rack@host" names the UPS in observations, while the bare "rack" goes into the
        // requests and "host" into the failure texts.
        const NetworkUps ups{"rack@host", "rack", "host", 3493};
        ClientSession session;
        // Holds the latest action only; each exchange replaces it, so the checks after the loop
        // see the outcome of the last step.
        ClientAction action = beginSession(session, config, ups);
        EXPECT_EQ(action.send, c.firstSend);
        for (const Exchange& e : c.exchanges) {
            SCOPED_TRACE(std::string(e.reply));
            // Checked before each further reply, so a session that fails early stops the case
            // there instead of being fed more lines.
            ASSERT_FALSE(action.failure.has_value()) << *action.failure;
            // The handshake has no reply line of its own, so two marker strings in the script
            // stand for its result and go to handshakeEnded instead of takeReply.
            if (e.reply == "<tls ok>" || e.reply == "<tls failed>") {
                ASSERT_EQ(session.step, ClientStep::handshake);
                action = handshakeEnded(session, config, ups, e.reply == "<tls ok>", "bad certificate");
            } else {
                action = takeReply(session, config, ups, e.reply);
            }
            EXPECT_EQ(action.send, e.send);
        }
        EXPECT_EQ(session.step, c.endsAt);
        EXPECT_EQ(session.attached, c.attached);
        EXPECT_EQ(action.refused, c.refused);
        if (c.failure) {
            ASSERT_TRUE(action.failure.has_value());
            EXPECT_NE(action.failure->find(*c.failure), std::string::npos) << *action.failure;
            // Looks for the first four characters of the password rather than all of it, so that a
            // piece left by the cut is noticed too.
            EXPECT_EQ(action.failure->find("se c"), std::string::npos);
        } else {
            EXPECT_FALSE(action.failure.has_value()) << *action.failure;
        }
    }
}

// An ERR to the status request concerns the UPS, not the connection: the session stays ready and
// the answer is an unusable observation with a problem text. A reply that does not fit the
// request, such as another variable or a bare OK, ends the session.
TEST(ClientSessionSteps, StatusAnswersWhileReady) {
    struct Case {
        std::string_view reply;
        bool ends;  // the session ends
        bool usable;
        bool fsd;
        // Compared only when the session goes on; rows that end it leave this empty.
        std::string problem;
    };
    const std::vector<Case> cases{
        {R"(VAR rack ups.status "OL")", false, true, false, ""},
        {R"(VAR rack ups.status "FSD OB LB")", false, true, true, ""},
        {"ERR DATA-STALE", false, false, false, "its server at host answers ERR DATA-STALE"},
        {"ERR DRIVER-NOT-CONNECTED", false, false, false, "its server at host answers ERR DRIVER-NOT-CONNECTED"},
        {"ERR UNKNOWN-UPS", false, false, false, "its server at host answers ERR UNKNOWN-UPS"},
        {R"(VAR rack ups.load "15")", true, false, false, ""},
        {"OK", true, false, false, ""},
    };
    GuardConfig config;
    // With TLS off and no credentials, beginSession reaches ready without any exchange, so polling
    // can be tested straight away.
    config.tls = TlsMode::off;
    const NetworkUps ups{"rack@host", "rack", "host", 3493};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reply));
        ClientSession session;
        beginSession(session, config, ups);
        ASSERT_EQ(session.step, ClientStep::ready);
        EXPECT_EQ(askStatus(session, ups).send, "GET VAR rack ups.status\n");
        // Only one request at a time: a second poll while the first is unanswered sends nothing.
        EXPECT_EQ(askStatus(session, ups).send, "");
        const ClientAction action = takeReply(session, config, ups, c.reply);
        EXPECT_EQ(action.failure.has_value(), c.ends);
        // Back at ready, the session can be polled again; had it stayed at status, askStatus would
        // send nothing from then on.
        EXPECT_EQ(session.step, c.ends ? ClientStep::failed : ClientStep::ready);
        if (!c.ends) {
            ASSERT_TRUE(action.statusAnswered);
            EXPECT_EQ(action.status.port, "rack@host");
            EXPECT_EQ(action.status.usable(), c.usable);
            EXPECT_EQ(action.status.forcedShutdown, c.fsd);
            EXPECT_EQ(action.status.problem, c.problem);
        }
    }
    // A reply nobody asked for ends the session.
    ClientSession session;
    // The session is ready but askStatus has not been called, so no request is open that the OK
    // could answer.
    beginSession(session, config, ups);
    EXPECT_TRUE(takeReply(session, config, ups, "OK").failure.has_value());
}

}  // namespace
