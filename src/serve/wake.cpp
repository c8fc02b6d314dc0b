/*
 * Remembers which client machines to wake after a power shutdown and wakes them with Wake-on-LAN
 * packets. recordWakeHosts turns client addresses into hosts through the caller's neighbour
 * lookup, and writeWakeHosts puts them on disk as text, where they outlast the shutdown. Later
 * readWakeHosts gets them back through parseWakeHosts, which checks each line again. backOnMains
 * judges from a guard snapshot whether mains power has returned, broadcastOf finds where to send
 * on an interface, and sendMagicPacket sends one packet. The functions share no state in memory;
 * what links the two halves is the file.
 */
#include "serve/wake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/log.h"

namespace {

// Gives -1 for a character that is no hex digit, so parseMac can tell it from the valid value 0.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isLoopback(const std::string& address) {
    in_addr four{};
    if (inet_pton(AF_INET, address.c_str(), &four) == 1) {
        return (ntohl(four.s_addr) >> 24) == 127;
    }
    in6_addr six{};
    if (inet_pton(AF_INET6, address.c_str(), &six) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&six);
    }
    return true;  // "local": a Unix socket, this machine
}

// The words are views into `line`, so they must not outlive its text. Runs of blanks and blanks at
// either end give no empty words.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) {
            break;
        }
        // The last word has no blank after it: find_first_of then returns npos, which min turns
        // into the end of the line.
        const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

bool isInterfaceName(std::string_view name) {
    // As the kernel allows them: up to 15 bytes, no blank, slash or colon.
    return !name.empty() && name.size() < 16 && name != "." && name != ".." &&
           std::all_of(name.begin(), name.end(),
                       [](char c) { return c > ' ' && c <= '~' && c != '/' && c != ':'; });
}

bool isIpAddress(const std::string& text) {
    in_addr four{};
    in6_addr six{};
    return inet_pton(AF_INET, text.c_str(), &four) == 1 || inet_pton(AF_INET6, text.c_str(), &six) == 1;
}

}  // namespace

// Accepts only six two-digit bytes with colons between them: 6 * 2 + 5 = 17 characters. The length
// check also keeps the indexing below within the text.
std::optional<Mac> parseMac(std::string_view text) {
    if (text.size() != 17) {
        return std::nullopt;
    }
    Mac mac{};
    for (std::size_t i = 0; i < mac.size(); ++i) {
        const int high = hexDigit(text[i * 3]);
        const int low = hexDigit(text[i * 3 + 1]);
        // Byte i starts at character 3 * i: in "52:54:00:12:34:56", byte 1 is read from characters
        // 3 and 4, giving 5 * 16 + 4 = 84, and character 5 must be a colon. Nothing follows the
        // last byte, so i < 5 is tested first; otherwise character 17, past the end, would be
        // read.
        if (high < 0 || low < 0 || (i < 5 && text[i * 3 + 2] != ':')) {
            return std::nullopt;
        }
        mac[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    // The group bit: a packet for a group or for everyone wakes no one in particular.
    if ((mac[0] & 1U) != 0 || std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; })) {
        return std::nullopt;
    }
    return mac;
}

std::string formatMac(const Mac& mac) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t byte : mac) {
        if (!out.empty()) {
            out += ':';
        }
        // High half first: 0x5e gives digits[5] and digits[14], "5e". This is the form parseMac
        // reads back.
        out += digits[byte >> 4U];
        out += digits[byte & 15U];
    }
    return out;
}

// Six bytes of 0xff, then the hardware address sixteen times: 6 + 16 * 6 = 102 bytes. The last
// copy starts at offset 96.
MagicPacket magicPacket(const Mac& mac) {
    MagicPacket packet{};
    std::fill_n(packet.begin(), 6, std::uint8_t{0xff});
    for (std::size_t copy = 0; copy < 16; ++copy) {
        std::copy(mac.begin(), mac.end(), packet.begin() + static_cast<std::ptrdiff_t>(6 + copy * 6));
    }
    return packet;
}

// Keeps the hosts in the order of `addresses`. An address that yields no host leaves a sentence in
// `skipped` instead of failing the whole call.
WakeRecord recordWakeHosts(const std::vector<std::string>& addresses, const NeighbourLookup& lookup) {
    WakeRecord record;
    std::vector<std::string> seen;
    for (const std::string& address : addresses) {
        // Several connections from one address count once. Checking this first also keeps a
        // skipped address from being reported twice.
        if (std::find(seen.begin(), seen.end(), address) != seen.end()) {
            continue;
        }
        seen.push_back(address);
        if (isLoopback(address)) {
            record.skipped.push_back("The client at " + address +
                                     " is this machine; no Wake-on-LAN packet is kept for it.");
            continue;
        }
        const std::optional<Neighbour> neighbour = lookup(address);
        if (!neighbour) {
            record.skipped.push_back("The client at " + address +
                                     " has no entry in the neighbour table (not on a local "
                                     "network?); it cannot be woken from here.");
            continue;
        }
        // One machine may be connected under two addresses, such as IPv4 and IPv6. The hardware
        // address identifies it, and the first address seen is the one kept.
        const bool known = std::any_of(record.hosts.begin(), record.hosts.end(),
                                       [&](const WakeHost& h) { return h.mac == neighbour->mac; });
        if (!known) {
            record.hosts.push_back(WakeHost{neighbour->mac, neighbour->interface, address});
        }
    }
    return record;
}

std::string formatWakeHosts(const std::vector<WakeHost>& hosts) {
    std::string text =
        "# Written by upsinfo-serve when upsinfo-guard shut this machine down: the hosts to wake\n"
        "# when it is back on mains power. MAC INTERFACE ADDRESS\n";
    for (const WakeHost& host : hosts) {
        text += formatMac(host.mac) + " " + host.interface + " " + host.address + "\n";
    }
    return text;
}

// A bad line costs only itself: it is reported with its number and the rest are still read. Blank
// and comment lines are counted too, so the numbers match an editor's.
WakeHostsRead parseWakeHosts(std::string_view text, std::string_view fileName) {
    WakeHostsRead read;
    int number = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a newline ends at the end of the text; `at` then becomes size + 1,
        // which ends the loop.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        const std::vector<std::string_view> parts = words(line);
        if (parts.empty() || parts[0].starts_with('#')) {
            continue;
        }
        const auto problem = [&](const std::string& what) {
            read.problems.push_back(std::string(fileName) + ":" + std::to_string(number) + ": " + what);
        };
        if (parts.size() != 3) {
            problem("not MAC INTERFACE ADDRESS; line left out");
            continue;
        }
        const std::optional<Mac> mac = parseMac(parts[0]);
        // inet_pton needs a terminated string, which a view into the text is not, hence the copy.
        const std::string address(parts[2]);
        if (!mac) {
            problem("'" + std::string(parts[0]) + "' is not a hardware address; line left out");
        } else if (!isInterfaceName(parts[1])) {
            problem("'" + std::string(parts[1]) + "' is not an interface name; line left out");
        } else if (!isIpAddress(address)) {
            problem("'" + address + "' is not an IP address; line left out");
        } else {
            read.hosts.push_back(WakeHost{*mac, std::string(parts[1]), address});
        }
    }
    return read;
}

// Writes a temporary file beside `path` and renames it over the old one, so a power cut midway
// leaves the previous file rather than half a new one.
std::optional<Error> writeWakeHosts(const std::string& path, const std::vector<WakeHost>& hosts) {
    const std::string text = formatWakeHosts(hosts);
    const std::string temporary = path + ".new";
    // O_TRUNC clears what an interrupted earlier run may have left. O_NOFOLLOW makes the open fail
    // if the temporary name is a symbolic link.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return Error{temporary + ": " + errorText(errno)};
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A write that returns 0 sets no errno, so EIO stands in for it; retrying instead
            // could loop forever.
            const int error = n < 0 ? errno : EIO;
            close(fd);
            unlink(temporary.c_str());
            return Error{temporary + ": " + errorText(error)};
        }
        written += static_cast<std::size_t>(n);
    }
    // The contents must be on disk before the rename, or the final name could point to an empty
    // file after a power cut.
    if (fsync(fd) != 0 || close(fd) != 0) {
        // Saved first, because unlink may overwrite errno.
        const int error = errno;
        unlink(temporary.c_str());
        return Error{temporary + ": " + errorText(error)};
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return Error{path + ": " + errorText(error)};
    }
    // The rename itself must reach the disk before the power goes.
    const std::size_t slash = path.rfind('/');
    // "hosts" gives ".", "/hosts" gives "/", and "/a/b/hosts" gives "/a/b".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return std::nullopt;
}

// A file that does not exist is not an error: the result goes back with neither hosts nor an error
// set.
Result<std::optional<WakeHostsRead>> readWakeHosts(const std::string& path) {
    Result<std::optional<WakeHostsRead>> result;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT) {
            result.err = Error{path + ": " + errorText(errno)};
        }
        return result;
    }
    std::string text;
    std::array<char, 4096> buffer{};
    // A file of this program's is a few hundred bytes; more is not read.
    constexpr std::size_t limit = std::size_t{1} << 20;
    // The limit of 1,048,576 bytes is checked before each read, so the text can exceed it by less
    // than one buffer.
    while (text.size() < limit) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            result.err = Error{path + ": " + errorText(errno)};
            close(fd);
            return result;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    result.value = parseWakeHosts(text, path);
    return result;
}

// A file that is already gone counts as removed, so calling this again does no harm.
std::optional<Error> removeWakeHosts(const std::string& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Error{path + ": " + errorText(errno)};
    }
    return std::nullopt;
}

std::optional<std::string> broadcastOf(const std::string& interface) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        // The list has one entry per address, so an interface can appear several times, also with
        // other families or with no address at all. The first IPv4 entry that can broadcast is
        // used.
        if (entry->ifa_name == nullptr || interface != entry->ifa_name || entry->ifa_addr == nullptr ||
            entry->ifa_addr->sa_family != AF_INET || entry->ifa_netmask == nullptr ||
            (entry->ifa_flags & IFF_BROADCAST) == 0) {
            continue;
        }
        // Worked out from address and mask, as the kernel routes it: the broadcast address an
        // administrator gave ("brd") is the same, and without one the C library reports the
        // interface's own address in its place.
        sockaddr_in address{};
        sockaddr_in mask{};
        std::memcpy(&address, entry->ifa_addr, sizeof address);
        std::memcpy(&mask, entry->ifa_netmask, sizeof mask);
        const std::uint32_t hostBits = ~ntohl(mask.sin_addr.s_addr);
        if (hostBits < 3) {
            continue;  // a /31 or /32 has no broadcast address
        }
        in_addr broadcast{};
        broadcast.s_addr = htonl(ntohl(address.sin_addr.s_addr) | hostBits);
        std::array<char, INET_ADDRSTRLEN> text{};
        if (inet_ntop(AF_INET, &broadcast, text.data(), text.size()) != nullptr) {
            found = std::string(text.data());
        }
    }
    freeifaddrs(list);
    return found;
}

// Success means the kernel took the datagram; nothing tells whether the host woke.
std::optional<Error> sendMagicPacket(const Mac& mac, const std::string& to) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);  // discard: nothing listens, the network card reads the frame
    if (inet_pton(AF_INET, to.c_str(), &target.sin_addr) != 1) {
        return Error{"'" + to + "' is not an IPv4 address"};
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Error{"cannot open a UDP socket: " + errorText(errno)};
    }
    const int on = 1;
    const MagicPacket packet = magicPacket(mac);
    std::optional<Error> err;
    // Without this option the kernel refuses to send to a broadcast address.
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        err = Error{"cannot send to broadcast addresses: " + errorText(errno)};
    } else if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                      sizeof target) != static_cast<ssize_t>(packet.size())) {
        err = Error{"cannot send to " + to + ": " + errorText(errno)};
    }
    close(fd);
    return err;
}

// One UPS confirmed on battery is enough for no, and at least one must be confirmed on mains for
// yes. With one on mains and one unconfirmed the answer is true; with no UPS, or none confirmed,
// it is false.
bool backOnMains(const GuardSnapshot& guard) {
    if (!guard.running || guard.shutdownDecided) {
        return false;
    }
    bool anyOnLine = false;
    for (const UpsSnapshot& ups : guard.upses) {
        if (ups.onBattery.since == 0) {
            continue;  // not read yet: it says nothing either way
        }
        if (ups.onBattery.value) {
            return false;
        }
        anyOnLine = true;
    }
    return anyOnLine;
}
