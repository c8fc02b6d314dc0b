// Fuzzes the guard's side of the network UPS protocol with any bytes as a server's reply lines:
// one session with tls = required and one with tls = optional, both with credentials, polling
// the status whenever the session is ready, and the same lines as a LIST reply. A request the
// guard sends must be one line of printable ASCII; the password is never sent before TLS is up
// when TLS is required; a session that failed sends nothing more; a status answer is contact
// exactly when it carries no problem; a reply's words, written back, parse to the same words.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "guard/ups_client.h"

namespace {

void checkSent(const std::string& send, std::string_view input) {
    if (send.empty()) {
        return;
    }
    check(send.back() == '\n' && send.find('\n') == send.size() - 1, "a request that is not one line",
          input);
    for (std::size_t i = 0; i + 1 < send.size(); ++i) {
        check(send[i] >= ' ' && send[i] <= '~', "a request byte that is not printable ASCII", input);
    }
}

void session(TlsMode tls, const std::vector<std::string_view>& lines, std::string_view input) {
    GuardConfig config;
    config.tls = tls;
    config.credentials = "/etc/upsinfo/network.credentials";
    config.login = {"monuser", "pw-Secret"};
    const NetworkUps ups{"rack@primary", "rack", "primary", 3493};
    ClientSession s;
    ClientAction action = beginSession(s, config, ups);
    for (const std::string_view line : lines) {
        checkSent(action.send, input);
        if (s.step == ClientStep::failed) {
            break;
        }
        if (s.step == ClientStep::handshake) {
            // The handshake succeeds when the line is even in length: both ways get tried.
            action = handshakeEnded(s, config, ups, line.size() % 2 == 0, "no");
            continue;
        }
        action = takeReply(s, config, ups, line);
        check(action.failure.has_value() == (s.step == ClientStep::failed), "a failure and the step disagree",
              input);
        check(action.send.find("pw-Secret") == std::string::npos || s.tls || tls != TlsMode::required,
              "the password sent without TLS while TLS is required", input);
        check(!action.failure || action.failure->find("pw-Secret") == std::string::npos, "the password in a failure",
              input);
        check(action.status.problem.find("pw-Secret") == std::string::npos, "the password in a problem", input);
        if (action.statusAnswered) {
            const Observation& o = action.status;
            check(o.port == "rack@primary", "a status answer of another UPS", input);
            check(o.usable() == o.problem.empty(), "contact and a problem together, or neither", input);
        }
        if (s.step == ClientStep::ready && action.send.empty()) {
            action = askStatus(s, ups);
            check(!action.send.empty(), "a ready session that does not ask", input);
        }
    }
    checkSent(action.send, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(bytes), size);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        lines.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    session(TlsMode::required, lines, input);
    session(TlsMode::optional, lines, input);

    std::vector<std::vector<std::string>> items;
    bool begun = false;
    for (const std::string_view line : lines) {
        const Result<bool> taken = takeListLine(items, begun, "VAR", line);
        if (taken.err || taken.value) {
            break;
        }
    }
    for (const std::string_view line : lines) {
        const auto [reply, err] = parseReply(line);
        if (err) {
            continue;
        }
        check(!reply.words.empty(), "a reply of no words", line);
        std::vector<std::string_view> words(reply.words.begin(), reply.words.end());
        const std::string again = requestLine(words);
        const auto [reparsed, reErr] = parseReply(std::string_view(again).substr(0, again.size() - 1));
        check(!reErr && reparsed.words == reply.words, "words written back parse to other words", again);
    }
    return 0;
}
