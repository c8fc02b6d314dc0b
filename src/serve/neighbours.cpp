/*
 * Asks the kernel for its neighbour table over a netlink socket and turns the reply into address,
 * interface and hardware address entries. readNeighbourTable sends one dump request and feeds each
 * datagram to parseNeighbourDump, which collects entries in a NeighbourDump until that is marked
 * done or in error. The parsing needs no socket and checks each length before using it.
 * findNeighbour then searches a table already read and looks up the interface's name at that
 * moment.
 */
#include "serve/neighbours.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "log/log.h"

namespace {

// Netlink messages and attributes start at multiples of four, while their length fields leave the
// padding out: a length of 10 means the next one starts 12 bytes on.
constexpr std::size_t align4(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// Reads a struct from `bytes` at `at`, wherever it lies: a datagram's messages need not be
// aligned for the struct.
template <typename T>
bool readAt(std::string_view bytes, std::size_t at, T& out) {
    // The first test has to come first: with `at` beyond the end the subtraction would wrap to a
    // huge number and the second test would pass.
    if (at > bytes.size() || bytes.size() - at < sizeof(T)) {
        return false;
    }
    std::memcpy(&out, bytes.data() + at, sizeof(T));
    return true;
}

// Which states mean the hardware address is there to use. A permanent entry was set by hand;
// a stale one was right lately, which is what the machine going down needs.
bool usable(std::uint16_t state) {
    // The state is a set of bits, so one match is enough. Incomplete, failed and no-ARP entries
    // have none of these.
    return (state & (NUD_REACHABLE | NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_PERMANENT)) != 0;
}

// Adds at most one entry to `dump`, from the body of one RTM_NEWNEIGH message: an ndmsg followed
// by attributes. The two wanted attributes may come in either order, and without both of them
// nothing is added.
void parseNeighbour(std::string_view message, NeighbourDump& dump) {
    ndmsg nd{};
    if (!readAt(message, 0, nd) || (nd.ndm_family != AF_INET && nd.ndm_family != AF_INET6) ||
        !usable(nd.ndm_state)) {
        return;
    }
    NeighbourEntry entry;
    entry.interfaceIndex = nd.ndm_ifindex;
    bool haveAddress = false;
    bool haveMac = false;
    for (std::size_t at = align4(sizeof nd); at < message.size();) {
        rtattr attribute{};
        // rta_len counts the attribute's own header. A smaller value would wrap the payload length
        // below, and zero would keep the loop at the same place for good.
        if (!readAt(message, at, attribute) || attribute.rta_len < sizeof attribute ||
            attribute.rta_len > message.size() - at) {
            // Ends the attributes but not the function: an entry whose two addresses were read
            // before this point is still added.
            break;
        }
        const std::string_view payload = message.substr(at + sizeof attribute, attribute.rta_len - sizeof attribute);
        if (attribute.rta_type == NDA_DST) {
            std::array<char, INET6_ADDRSTRLEN> text{};
            // inet_ntop reads 4 or 16 bytes according to the family, whatever the payload's size,
            // so the size is checked first.
            const bool four = nd.ndm_family == AF_INET && payload.size() == 4;
            const bool six = nd.ndm_family == AF_INET6 && payload.size() == 16;
            if ((four || six) && inet_ntop(nd.ndm_family, payload.data(), text.data(), text.size()) != nullptr) {
                entry.address = text.data();
                haveAddress = true;
            }
        } else if (attribute.rta_type == NDA_LLADDR && payload.size() == entry.mac.size()) {
            // Only six-byte addresses get here; a tunnel's four-byte one leaves haveMac false and
            // the entry is dropped.
            std::memcpy(entry.mac.data(), payload.data(), entry.mac.size());
            haveMac = true;
        }
        at += align4(attribute.rta_len);
    }
    if (haveAddress && haveMac) {
        dump.entries.push_back(entry);
    }
}

}  // namespace

void parseNeighbourDump(std::string_view bytes, NeighbourDump& dump) {
    for (std::size_t at = 0; at < bytes.size();) {
        nlmsghdr header{};
        // nlmsg_len includes the header, so a smaller value would wrap the body's length, and a
        // larger one than what is left would run past the datagram.
        if (!readAt(bytes, at, header) || header.nlmsg_len < sizeof header ||
            header.nlmsg_len > bytes.size() - at) {
            return;
        }
        const std::string_view body = bytes.substr(at + sizeof header, header.nlmsg_len - sizeof header);
        if (header.nlmsg_type == NLMSG_DONE) {
            dump.done = true;
            return;
        }
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr error{};
            // The kernel sends the errno value negated: -1 becomes EPERM, 1. A body too short to
            // hold the error counts as EPROTO.
            dump.error = readAt(body, 0, error) ? -error.error : EPROTO;
            if (dump.error == 0) {
                dump.error.reset();  // an acknowledgement
            }
            return;
        }
        if (header.nlmsg_type == RTM_NEWNEIGH) {
            parseNeighbour(body, dump);
        }
        at += align4(header.nlmsg_len);
    }
}

Result<std::vector<NeighbourEntry>> readNeighbourTable() {
    Result<std::vector<NeighbourEntry>> result;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        result.err = Error{"cannot open a netlink socket: " + errorText(errno)};
        return result;
    }
    // The kernel answers at once; a limit keeps a wait for it from hanging the server's loop.
    const timeval limit{2, 0};
    // Applies to each recv. When the time runs out recv fails, and that is reported as a read
    // error.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr header;
        ndmsg nd;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    // Asks for all families in one dump; parseNeighbour leaves out what is neither IPv4 nor IPv6.
    request.nd.ndm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0) {
        result.err = Error{"cannot ask for the neighbour table: " + errorText(errno)};
        close(fd);
        return result;
    }
    NeighbourDump dump;
    std::vector<char> buffer(std::size_t{32} * 1024);
    // A dump of a huge table comes in many datagrams; this many bounds a table gone wild.
    for (int datagrams = 0; !dump.done && !dump.error && datagrams < 10000; ++datagrams) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 sets no errno, so EPROTO stands in for it.
        if (n <= 0) {
            result.err = Error{"cannot read the neighbour table: " + errorText(n < 0 ? errno : EPROTO)};
            close(fd);
            return result;
        }
        parseNeighbourDump(std::string_view(buffer.data(), static_cast<std::size_t>(n)), dump);
    }
    close(fd);
    if (dump.error) {
        result.err = Error{"cannot read the neighbour table: " + errorText(*dump.error)};
    } else if (!dump.done) {
        result.err = Error{"cannot read the neighbour table: it does not end"};
    }
    // Entries read before a failure are handed over too, so a caller must look at err before
    // taking the table as complete.
    result.value = std::move(dump.entries);
    return result;
}

// Compares text, so `address` has to be written as inet_ntop writes it. The first match whose
// interface still exists wins.
std::optional<Neighbour> findNeighbour(const std::vector<NeighbourEntry>& table, const std::string& address) {
    for (const NeighbourEntry& entry : table) {
        if (entry.address != address) {
            continue;
        }
        std::array<char, IF_NAMESIZE> name{};
        if (if_indextoname(static_cast<unsigned>(entry.interfaceIndex), name.data()) == nullptr) {
            continue;  // the interface went away
        }
        return Neighbour{entry.mac, name.data()};
    }
    return std::nullopt;
}
