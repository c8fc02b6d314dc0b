/*
 * Turns a text like NAME@HOST[:PORT] into its parts, and a credentials file into a user name and
 * password. Both parsers refuse bad input with a text for the user, the first at the first fault
 * found, the second with a list of all of them. Loading credentials first settles where the file
 * is, preferring a copy in the service manager's credentials folder, then reads it under the
 * checks that suit that place, and only then parses it.
 */
#include "guard/network_ups.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

#include "settings/settings_file.h"
#include "settings/trust.h"

namespace {

// The longest UPS name the protocol carries, and the longest host name DNS allows.
constexpr std::size_t longestName = 63;
constexpr std::size_t longestHost = 253;

bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

// The colon is there for IPv6 addresses and can only come from brackets, since a host without them
// is cut at its first colon. A zone such as "%eth0" is refused.
bool hostChar(char c) {
    return nameChar(c) || c == ':';
}

// A file in systemd's credentials folder: that folder is the service's alone, and the file in
// it belongs to the service's user, so the checks for root's own files do not apply.
Result<std::string> readHandedOver(const std::string& path) {
    Result<std::string> result;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        result.err = Error{path + ": cannot be read (was it handed over with LoadCredential=?)"};
        return result;
    }
    constexpr std::streamsize largest = 4096;
    // One byte more than allowed, so that a file too large can be told from one that just fits:
    // 4096 bytes pass, and a 4097th is enough to refuse.
    std::string text(static_cast<std::size_t>(largest) + 1, '\0');
    in.read(text.data(), largest + 1);
    if (in.gcount() > largest) {
        result.err = Error{path + ": larger than 4 KiB, which is no credentials file"};
        return result;
    }
    // A file shorter than the buffer sets the stream's fail bit, so the count of bytes read
    // decides, not the stream's state.
    text.resize(static_cast<std::size_t>(in.gcount()));
    result.value = std::move(text);
    return result;
}

}  // namespace

// Only tells the two kinds of name apart; parseNetworkUps decides whether the text is well formed.
bool looksLikeNetworkUps(std::string_view text) {
    return text.find('@') != std::string_view::npos;
}

Result<NetworkUps> parseNetworkUps(std::string_view text) {
    Result<NetworkUps> result;
    const auto fail = [&](const std::string& why) {
        result.err = Error{quoted(text) + " " + why};
        return result;
    };
    // Splits at the first '@'. A second one lands in the host or the port, and neither accepts it.
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos) {
        return fail("is not a network UPS (NAME@HOST[:PORT])");
    }
    const std::string_view name = text.substr(0, at);
    std::string_view rest = text.substr(at + 1);
    if (name.empty() || name.size() > longestName || !std::all_of(name.begin(), name.end(), nameChar)) {
        return fail("does not start with a UPS name of 1 to 63 letters, digits, '-', '_' or '.'");
    }
    std::string_view host;
    std::string_view port;
    if (rest.starts_with('[')) {
        // [address] or [address]:port: an IPv6 address holds colons of its own.
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return fail("has a '[' without its ']'");
        }
        // For "[::1]:99" the ']' is at index 4: the host is the 3 characters from index 1, "::1",
        // and dropping 5 characters leaves ":99".
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) {
            return fail("has something other than :PORT after its ']'");
        }
        port = rest.empty() ? rest : rest.substr(1);
        if (host.find(':') == std::string_view::npos) {
            return fail("has brackets around something that is not an IPv6 address");
        }
    } else {
        // An IPv6 address without brackets does not get through: "::1" gives an empty host, and
        // "fe80::1" gives the port ":1", which is no number.
        const std::size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (colon != std::string_view::npos && port.empty()) {
            return fail("has a ':' without a port after it");
        }
    }
    if (host.empty() || host.size() > longestHost || !std::all_of(host.begin(), host.end(), hostChar) ||
        host.starts_with('-') || host.starts_with('.')) {
        return fail("does not name a host after its '@' (a name, an address, or [an IPv6 address])");
    }
    NetworkUps ups;
    ups.label = std::string(text);
    ups.name = std::string(name);
    ups.host = std::string(host);
    // Without a port, the one NetworkUps starts with stays.
    if (!port.empty()) {
        unsigned number = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        // from_chars stops at the first character that is no digit, so the end is compared too:
        // "80x" is refused, as are "70000", "0" and "080".
        if (ec != std::errc{} || end != port.data() + port.size() || number == 0 || number > 65535 ||
            port.front() == '0') {
            return fail("has a port that is not a number from 1 to 65535");
        }
        ups.port = static_cast<std::uint16_t>(number);
    }
    result.value = std::move(ups);
    return result;
}

// Goes through the whole file and collects its errors, so that the user can mend them in one go.
// Any error means that no credentials are returned, even if both values were read.
Result<Credentials, std::vector<std::string>> parseCredentials(std::string_view text,
                                                               std::string_view fileName) {
    SettingsParse parse;
    parse.fileName = fileName;
    Credentials credentials;
    int usernameLine = 0;
    int passwordLine = 0;
    readSettings(text, false, parse, [&](const SettingLine& setting) {
        const bool isUser = setting.key == "username";
        if (!isUser && setting.key != "password") {
            parse.fail(setting.line, "unknown key " + quoted(setting.key));
            return;
        }
        int& seen = isUser ? usernameLine : passwordLine;
        if (seen != 0) {
            parse.fail(setting.line, std::string(setting.key) + ": given twice (first on line " +
                                         std::to_string(seen) + ")");
            return;
        }
        // Set before the value is checked, so that a key with a bad value is not also reported as
        // missing.
        seen = setting.line;
        // The protocol splits at blanks and knows no way to send a line feed; the password is
        // never repeated in an error.
        const bool printable = std::all_of(setting.value.begin(), setting.value.end(),
                                           [](char c) { return c > ' ' && c <= '~'; });
        if (setting.value.empty() || setting.value.size() > longestName || !printable) {
            parse.fail(setting.line, std::string(setting.key) +
                                         ": not 1 to 63 printable characters without blanks");
            return;
        }
        (isUser ? credentials.username : credentials.password) = std::string(setting.value);
    });
    if (usernameLine == 0) {
        parse.failFile("username is missing");
    }
    if (passwordLine == 0) {
        parse.failFile("password is missing");
    }
    Result<Credentials, std::vector<std::string>> result;
    if (!parse.errors.empty()) {
        result.err = std::move(parse.errors);
        return result;
    }
    result.value = std::move(credentials);
    return result;
}

// Looks in the credentials folder for a file with the same last name: "/etc/x/login.conf" with the
// folder "/run/creds" gives "/run/creds/login.conf". A path without a slash is used whole, because
// npos + 1 is 0.
CredentialsSource credentialsSource(const std::string& path, const char* credentialsDirectory) {
    if (credentialsDirectory != nullptr && *credentialsDirectory != '\0') {
        const std::string handed =
            std::string(credentialsDirectory) + "/" + path.substr(path.find_last_of('/') + 1);
        // Asks only whether the file exists. One that exists but cannot be read is still chosen,
        // and the read then reports it, instead of the other file being used unnoticed.
        if (access(handed.c_str(), F_OK) == 0) {
            return {handed, true};
        }
    }
    return {path, false};
}

Result<Credentials, std::vector<std::string>> loadCredentials(const std::string& path,
                                                              const Trust& trust) {
    Result<Credentials, std::vector<std::string>> result;
    // Nothing in the guard changes its environment, so reading it from any thread is safe.
    const char* directory = std::getenv("CREDENTIALS_DIRECTORY");  // NOLINT(concurrency-mt-unsafe)
    const CredentialsSource source = credentialsSource(path, directory);
    if (!source.handedOver) {
        // Only for a file at its configured path, and before its content is read; a file handed
        // over skips this and the trust check below.
        if (std::optional<Error> err = checkPrivate(source.path)) {
            result.err = std::vector<std::string>{err->text};
            return result;
        }
    }
    auto [text, err] = source.handedOver ? readHandedOver(source.path) : readTrustedFile(source.path, trust);
    if (err) {
        result.err = std::vector<std::string>{err->text};
        return result;
    }
    // Errors name the file that was really read, which may be the one in the credentials folder.
    return parseCredentials(text, source.path);
}
