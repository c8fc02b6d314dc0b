/*
 * Turns the guard's settings into the text of a systemd drop-in and writes it below the
 * generator's output folder. generate() checks and parses the settings, reads the hosts file if a
 * network UPS is configured, and hands both to settingsDropIn(), which touches no file and asks
 * hostsAddresses() about a host that is no literal address. Problems travel back as notes: a host
 * or credentials path that cannot be used costs only its own entry, while settings that cannot be
 * read or parsed end the run before anything is written.
 */
#include "guard/generator.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "settings/settings_file.h"

const std::string_view dropInFolder = "upsinfo-guard.service.d";
const std::string_view dropInName = "50-settings.conf";

namespace {

// inet_pton takes the whole string or nothing, so a port, a zone or a blank makes the text no
// address. The buffer has the size of an IPv6 address, which also holds the shorter IPv4 one; its
// bytes are not used.
bool isAddress(const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// A path a unit file carries as written: no blank (which would end or change the value), no
// backslash (which continues a line) and no control character. A % is doubled, since systemd
// expands specifiers in LoadCredential=.
bool unitFileSafe(std::string_view path) {
    // Bytes beyond ASCII fail too, whether char is signed or not. An empty path passes, so the
    // caller tests for that first.
    return std::all_of(path.begin(), path.end(), [](char c) { return c > ' ' && c <= '~' && c != '\\'; });
}

std::string escapeSpecifiers(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out += c;
        if (c == '%') {
            out += '%';
        }
    }
    return out;
}

// The blank-separated words of a line, up to a comment.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    line = line.substr(0, line.find('#'));
    std::size_t at = 0;
    while ((at = line.find_first_not_of(" \t\r", at)) != std::string_view::npos) {
        // The last word has no blank after it; the npos found then is cut to the line's length.
        const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
        out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) {
        out += (out.empty() ? "" : " ") + item;
    }
    return out;
}

}  // namespace

std::vector<std::string> hostsAddresses(std::string_view hostsText, std::string_view name) {
    std::vector<std::string> addresses;
    const std::string wanted = lowerCase(name);
    while (!hostsText.empty()) {
        const std::size_t end = std::min(hostsText.find('\n'), hostsText.size());
        const std::vector<std::string_view> line = words(hostsText.substr(0, end));
        // The last line may lack its line feed, and remove_prefix() past the end is undefined,
        // hence the min.
        hostsText.remove_prefix(std::min(end + 1, hostsText.size()));
        if (line.size() < 2) {
            continue;
        }
        const std::string address(line.front());
        // The first word is the address; the canonical name and the aliases after it count alike.
        const bool named = std::any_of(line.begin() + 1, line.end(),
                                       [&](std::string_view n) { return lowerCase(n) == wanted; });
        // An address with a zone (fe80::1%eth0) is no address IPAddressAllow= takes.
        if (named && isAddress(address) &&
            std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(address);
        }
    }
    return addresses;
}

DropIn settingsDropIn(const GuardConfig& config, std::string_view hostsText) {
    DropIn dropIn;
    std::vector<std::string> addresses;
    for (const NetworkUps& ups : config.network) {
        std::vector<std::string> found;
        if (isAddress(ups.host)) {
            found.push_back(ups.host);
        } else {
            found = hostsAddresses(hostsText, ups.host);
            if (found.empty()) {
                dropIn.notes.push_back(ups.label + ": " + ups.host +
                                       " is no address and not in /etc/hosts, so the guard's sandbox "
                                       "cannot let it reach that host (write an address in guard.conf "
                                       "or the name in /etc/hosts)");
            }
        }
        // Two UPSes on one server, or two names for it, must not list its address twice.
        for (std::string& address : found) {
            if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
                addresses.push_back(std::move(address));
            }
        }
    }
    std::string credential;
    if (!config.network.empty() && !config.credentials.empty()) {
        // Without a slash find_last_of() gives npos, and npos + 1 is 0, so the whole path is the
        // base name. A path that ends in a slash leaves it empty, which is refused below.
        const std::string base = config.credentials.substr(config.credentials.find_last_of('/') + 1);
        if (!unitFileSafe(config.credentials) || base.empty() || base == "." || base == "..") {
            dropIn.notes.push_back("credentials: " + quoted(config.credentials) +
                                   " cannot be handed over by systemd (a file's path without blanks, "
                                   "backslashes or control characters)");
        } else {
            // The file's own name becomes the credential's ID, before the colon. Both halves need
            // the doubling: /etc/upsinfo/50%login gives 50%%login:/etc/upsinfo/50%%login.
            credential = escapeSpecifiers(base) + ":" + escapeSpecifiers(config.credentials);
        }
    }
    // The notes are empty here as well, since they arise only from network UPSes.
    if (config.stopAfter.empty() && config.network.empty()) {
        return dropIn;
    }
    std::string& text = dropIn.text;
    text = "# Written by upsinfo-guard-generator from guard.conf at boot and daemon-reload; a change\n"
           "# here is lost. See upsinfo-guard(8).\n[Unit]\n";
    // systemd stops units in the reverse of their start order, so Before= here makes the guard
    // stop after them, and After= below makes it stop before the network does.
    if (!config.stopAfter.empty()) {
        text += "# At shutdown these stop first, and the guard only then: a secondary stays attached\n"
                "# to its primary until its services are down.\n"
                "Before=" + joined(config.stopAfter) + "\n";
    }
    if (!config.network.empty()) {
        text += "# The network stays up until the guard has stopped.\nAfter=network.target\n";
    }
    // Tested a second time so that [Service] opens only once every [Unit] line is out.
    if (!config.network.empty()) {
        text += "\n[Service]\n";
        // When no host gave an address the line is left out, and the notes say why.
        if (!addresses.empty()) {
            text += "# The network UPSes' servers, and no other host (the unit has IPAddressDeny=any).\n"
                    "IPAddressAllow=" + joined(addresses) + "\n";
        }
        if (!credential.empty()) {
            text += "LoadCredential=" + credential + "\n";
        }
    }
    return dropIn;
}

std::vector<std::string> generate(const std::string& configPath, const std::string& hostsPath,
                                  const std::string& outputFolder, const Trust& trust) {
    std::vector<std::string> notes;
    struct stat st {};
    // lstat does not follow a link, so a dangling link does not count as missing settings and goes
    // on to readTrustedFile().
    if (lstat(configPath.c_str(), &st) != 0 && errno == ENOENT) {
        return notes;
    }
    // Adds to the notes gathered so far, so the reasons found earlier stay ahead of this closing
    // line.
    const auto nothingWritten = [&notes](const std::string& why) {
        notes.push_back(why + "; no drop-in written");
        return notes;
    };
    auto [text, readErr] = readTrustedFile(configPath, trust);
    if (readErr) {
        return nothingWritten(readErr->text);
    }
    auto [config, parseErrs] = parseConfig(text, configPath);
    if (parseErrs) {
        for (const std::string& err : *parseErrs) {
            notes.push_back(err);
        }
        return nothingWritten(configPath + " is not in order");
    }
    // A hosts file that cannot be opened reads as empty: literal addresses still work, and each
    // name gets its note.
    std::string hosts;
    if (!config.network.empty()) {
        std::ifstream in(hostsPath);
        hosts.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    DropIn dropIn = settingsDropIn(config, hosts);
    notes = std::move(dropIn.notes);
    if (dropIn.text.empty()) {
        return notes;
    }
    const std::string folder = outputFolder + "/" + std::string(dropInFolder);
    // A folder left from an earlier run is fine. Only this one level is made, so the output folder
    // itself must exist.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        return nothingWritten(folder + ": " + std::strerror(errno));  // NOLINT(concurrency-mt-unsafe)
    }
    const std::string path = folder + "/" + std::string(dropInName);
    std::ofstream out(path, std::ios::trunc);
    out << dropIn.text;
    // Closing flushes the buffer, so a full disk may show only now; the stream is tested after it
    // for that reason.
    out.close();
    if (!out) {
        notes.push_back(path + ": cannot be written");
    }
    return notes;
}
