// Fuzzes upsinfo-serve's protocol codec with any bytes as a client's request lines, in one session
// against a UPS on line, with users that log in. Every reply must be whole lines of printable
// ASCII; a list must be framed by BEGIN and END lines that repeat the same query; an error must
// be one "ERR WORD" line. The words a line splits into must split the same again once each is
// written back quoted.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "serve/protocol.h"
#include "serve/request.h"

namespace {

// Cuts a reply at its line feeds into views of the caller's text, so `reply` must outlive the
// result. An empty reply gives no lines, and "A\n\n" gives "A" and an empty line, which checkReply
// then rejects.
std::vector<std::string_view> replyLines(std::string_view reply) {
    std::vector<std::string_view> out;
    while (!reply.empty()) {
        const std::size_t feed = reply.find('\n');
        check(feed != std::string_view::npos, "a reply that does not end in a line feed", reply);
        out.push_back(reply.substr(0, feed));
        reply.remove_prefix(feed + 1);
    }
    return out;
}

// Splits the request a second time, apart from what respond did with it, to learn whether the line
// was refused or held no words, and holds the reply to that.
void checkReply(const Outcome& outcome, std::string_view request) {
    const std::vector<std::string_view> lines = replyLines(outcome.reply);
    for (const std::string_view line : lines) {
        check(!line.empty(), "an empty reply line", outcome.reply);
        for (const char c : line) {
            check(c >= ' ' && c <= '~', "a reply byte that is not printable ASCII", outcome.reply);
        }
    }
    const auto [words, err] = splitRequest(request);
    // A refused line must get exactly one reply line: silence fails here just as two lines do.
    check(!err || lines.size() == 1, "a refused line got more than one reply line", outcome.reply);
    check(!words.empty() || err.has_value() || lines.empty(), "an empty request got a reply",
          outcome.reply);
    if (lines.empty()) {
        return;
    }
    if (lines.front().starts_with("ERR ")) {
        check(lines.size() == 1, "an error of more than one line", outcome.reply);
        // The search starts at 4, just past "ERR ", and runs to the end of the line, so a space or
        // any detail after the word fails too.
        check(lines.front().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ-", 4) == std::string_view::npos,
              "an error word that is not A-Z and -", outcome.reply);
    }
    if (lines.front().starts_with("BEGIN LIST ")) {
        // 11 is the length of "BEGIN LIST ": after "BEGIN LIST UPS" the last line must be "END
        // LIST UPS". A BEGIN line on its own fails, being its own last line.
        const std::string_view query = lines.front().substr(11);
        check(lines.back() == "END LIST " + std::string(query), "a list without its END", outcome.reply);
    }
}

// The login callback given to the view: both users share one password, and any other name or
// password yields no account.
std::optional<Account> login(const std::string& user, const std::string& password) {
    if (password != "pw") {
        return std::nullopt;
    }
    if (user == "boss") {
        return Account{Role::primary, false};
    }
    return user == "monuser" ? std::optional<Account>(Account{Role::secondary, false}) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    GuardSnapshot guard;
    guard.running = true;
    guard.poll = 5'000'000;
    guard.pollOnBattery = 1'000'000;
    UpsSnapshot ups;
    ups.name = "1-1";
    // Quotes, a backslash and, in the model, a line feed: a reply that carries these values must
    // escape or replace them to keep its lines whole and printable.
    ups.company = "ACME \"POWER\"\\";
    ups.model = "UPS-1000VA\n";
    ups.readings = {{"input_voltage", 228.4}, {"output_current", 15}};
    ups.onBattery = {false, 1};
    ups.lastReading = 1'000'000'000;
    guard.upses.push_back(ups);
    const std::vector<ServedUps> upses = servedUpses({{"qnapups", "", "ups", ""}}, guard);
    // Lives outside the loop, so a name set by one line is still there for the lines after it.
    std::set<std::string> fsd;
    const std::map<std::string, std::vector<std::string>> attached{{"ups", {"::1"}}};
    ProtocolSettings settings;
    settings.tlsReady = true;
    settings.facts.serverVersion = "1.0";
    Session session;
    std::string_view rest = input;
    while (!rest.empty()) {
        // Without a feed, `feed` is npos and substr takes all that is left, so "A\nB" gives "A"
        // and then "B". An empty line between two feeds is sent as a request too.
        const std::size_t feed = rest.find('\n');
        const std::string_view line = rest.substr(0, feed);
        rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
        const ServerView view{guard, upses, fsd, attached, settings, 1'000'000'000, login};
        const Outcome outcome = respond(line, session, view);
        checkReply(outcome, line);
        // respond reports these effects and the loop carries them out, so that later lines meet
        // the changed state.
        if (outcome.effect == Effect::setFsd) {
            fsd.insert(outcome.ups);
        } else if (outcome.effect == Effect::startTls) {
            // No handshake takes place; the flag alone makes the rest of the session count as
            // encrypted.
            session.tls = true;
        }
        const auto [words, err] = splitRequest(line);
        if (!err) {
            std::string again;
            for (const std::string& word : words) {
                // Each word gets a space after it, the last one included, so the trailing space
                // must not split off an extra word. A word such as "b c" has to come back as one,
                // and an empty word must not vanish.
                again += quoteValue(word) + " ";
            }
            const auto [wordsAgain, errAgain] = splitRequest(again);
            check(!errAgain && wordsAgain == words, "words quoted do not split the same again", line);
        }
    }
    return 0;
}
