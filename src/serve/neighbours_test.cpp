/*
 * Checks the netlink parsing on messages built byte by byte, then the reading of the real table.
 * Small helpers nest the parts: an address becomes an attribute's payload, attributes follow an
 * ndmsg, and the whole gets a message header, with padding added at each level. A table of such
 * datagrams, whole or damaged, is compared with the entries, end mark and error they should give.
 * The last test needs a working netlink socket and a loopback interface called lo.
 */
#include "serve/neighbours.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>

namespace {

// Netlink messages as the kernel lays them out, built by hand.
struct Attribute {
    // The payload is given bare; neighbour() adds the length, type and padding.
    std::uint16_t type;
    std::string payload;
};

// Fills up with zero bytes to a multiple of four: 10 bytes become 12, and 12 stay 12.
std::string pad(std::string bytes) {
    bytes.resize((bytes.size() + 3) & ~std::size_t{3}, '\0');
    return bytes;
}

// The value's memory as it lies, in the machine's own byte order, which is how netlink headers are
// exchanged with the kernel.
template <typename T>
std::string bytesOf(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string message(std::uint16_t type, const std::string& body) {
    nlmsghdr header{};
    // Counted before padding, so the parser has to round up by itself to find the next message.
    header.nlmsg_len = static_cast<std::uint32_t>(sizeof header + body.size());
    header.nlmsg_type = type;
    return pad(bytesOf(header) + body);
}

std::string neighbour(std::uint8_t family, int index, std::uint16_t state, const std::vector<Attribute>& attributes) {
    ndmsg nd{};
    nd.ndm_family = family;
    nd.ndm_ifindex = index;
    nd.ndm_state = state;
    std::string body = pad(bytesOf(nd));
    for (const Attribute& a : attributes) {
        rtattr attribute{};
        // Leaves the padding out as well: a hardware address gives 4 + 6 = 10, while the attribute
        // takes up 12 bytes.
        attribute.rta_len = static_cast<std::uint16_t>(sizeof attribute + a.payload.size());
        attribute.rta_type = a.type;
        body += pad(bytesOf(attribute) + a.payload);
    }
    return message(RTM_NEWNEIGH, body);
}

// The four bytes in network order, as NDA_DST carries them. The text must be a valid address,
// since inet_pton's result is not looked at.
std::string four(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return bytesOf(address);
}

std::string six(const char* text) {
    in6_addr address{};
    inet_pton(AF_INET6, text, &address);
    return bytesOf(address);
}

// The length is given because the third byte is zero and would otherwise end the string after two
// bytes.
const std::string lladdr("\x52\x54\x00\x12\x34\x56", 6);
constexpr Mac nas{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

std::string done() {
    return message(NLMSG_DONE, std::string(4, '\0'));
}

// Negated as the kernel does it; failure(0) makes an acknowledgement.
std::string failure(int error) {
    nlmsgerr e{};
    e.error = -error;
    return message(NLMSG_ERROR, bytesOf(e));
}

TEST(NeighbourDump, TakesTheEntriesThatHoldAHardwareAddress) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<NeighbourEntry> entries;
        bool done;
        std::optional<int> error;
    };
    // A message that must be accepted. Many cases put it behind one that must be left out, which
    // shows that the parser steps over the bad one by the right distance and goes on.
    const std::string good4 = neighbour(AF_INET, 3, NUD_REACHABLE, {{NDA_DST, four("192.0.2.10")}, {NDA_LLADDR, lladdr}});
    const NeighbourEntry entry4{"192.0.2.10", 3, nas};
    // `done` is false wherever no end message is reached. The case with an error has a good
    // message on both sides and expects one entry, since nothing after the error may be read.
    const std::vector<Case> cases{
        {"IPv4 and IPv6, then done",
         good4 + neighbour(AF_INET6, 4, NUD_STALE, {{NDA_LLADDR, lladdr}, {NDA_DST, six("2001:db8::10")}}) + done(),
         {entry4, {"2001:db8::10", 4, nas}}, true, std::nullopt},
        {"other attributes between", neighbour(AF_INET, 3, NUD_PERMANENT,
                                               {{NDA_CACHEINFO, std::string(16, 'x')},
                                                {NDA_DST, four("192.0.2.10")}, {NDA_PROBES, std::string(4, 'y')},
                                                {NDA_LLADDR, lladdr}}),
         {{"192.0.2.10", 3, nas}}, false, std::nullopt},
        {"not complete, failed, no ARP",
         neighbour(AF_INET, 3, NUD_INCOMPLETE, {{NDA_DST, four("192.0.2.11")}, {NDA_LLADDR, lladdr}}) +
             neighbour(AF_INET, 3, NUD_FAILED, {{NDA_DST, four("192.0.2.12")}, {NDA_LLADDR, lladdr}}) +
             neighbour(AF_INET, 3, NUD_NOARP, {{NDA_DST, four("192.0.2.13")}, {NDA_LLADDR, lladdr}}) + good4,
         {entry4}, false, std::nullopt},
        {"no hardware address, or not six bytes (a tunnel)",
         neighbour(AF_INET, 3, NUD_REACHABLE, {{NDA_DST, four("192.0.2.11")}}) +
             neighbour(AF_INET, 3, NUD_REACHABLE, {{NDA_DST, four("192.0.2.12")}, {NDA_LLADDR, four("10.0.0.1")}}) +
             good4,
         {entry4}, false, std::nullopt},
        {"an address of the wrong length for its family",
         neighbour(AF_INET, 3, NUD_REACHABLE, {{NDA_DST, six("2001:db8::10")}, {NDA_LLADDR, lladdr}}) + good4,
         {entry4}, false, std::nullopt},
        {"a bridge's entry (another family)",
         neighbour(AF_BRIDGE, 3, NUD_REACHABLE, {{NDA_LLADDR, lladdr}}) + good4, {entry4}, false, std::nullopt},
        {"other messages are passed over", message(NLMSG_NOOP, "") + good4 + done(), {entry4}, true, std::nullopt},
        {"an error ends it", good4 + failure(EPERM) + good4, {entry4}, false, EPERM},
        {"an acknowledgement is no error", failure(0), {}, false, std::nullopt},
        {"cut in the header", good4 + good4.substr(0, 10), {entry4}, false, std::nullopt},
        {"cut in the body", good4.substr(0, good4.size() - 4), {}, false, std::nullopt},
        {"a length beyond the datagram",
         [] {
             std::string bytes = done();
             const std::uint32_t huge = 1U << 30U;
             // nlmsg_len is the first field of the header, so writing at the start of the bytes
             // replaces the length and leaves the type as NLMSG_DONE. Were the length not checked,
             // done would come out true.
             std::memcpy(bytes.data(), &huge, sizeof huge);
             return bytes;
         }(),
         {}, false, std::nullopt},
        {"a length shorter than a header",
         [] {
             std::string bytes = done();
             // Less than the 16 bytes of the header itself; taking the header's size from it would
             // wrap around.
             const std::uint32_t tiny = 4;
             std::memcpy(bytes.data(), &tiny, sizeof tiny);
             return bytes;
         }(),
         {}, false, std::nullopt},
        {"an attribute longer than its message",
         [&] {
             std::string bytes = good4;
             // The first attribute's length, just past the header and the ndmsg.
             const std::uint16_t huge = 0xfff0;
             // That is 16 + 12 = 28 bytes in, where rta_len is the attribute's first field. The
             // damaged attribute is the address, so the walk stops before either half of the entry
             // is known.
             std::memcpy(bytes.data() + sizeof(nlmsghdr) + ((sizeof(ndmsg) + 3) & ~3U), &huge, sizeof huge);
             return bytes;
         }(),
         {}, false, std::nullopt},
        {"nothing", "", {}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, because parseNeighbourDump adds to what the dump already holds.
        NeighbourDump dump;
        parseNeighbourDump(c.bytes, dump);
        EXPECT_EQ(dump.entries, c.entries);
        EXPECT_EQ(dump.done, c.done);
        EXPECT_EQ(dump.error, c.error);
    }
}

TEST(NeighbourDump, ParsesEveryCutOfAMessageWithoutReadingPastIt) {
    const std::string bytes =
        neighbour(AF_INET6, 4, NUD_STALE, {{NDA_LLADDR, lladdr}, {NDA_DST, six("2001:db8::10")}}) + done();
    // Goes up to and including the full size. The end message comes last, so any shorter cut must
    // leave done false, even one that lacks a single byte of it.
    for (std::size_t size = 0; size <= bytes.size(); ++size) {
        // A copy of exactly this size, so that a read past it is a read past the allocation.
        const std::string cut = bytes.substr(0, size);
        NeighbourDump dump;
        parseNeighbourDump(cut, dump);
        EXPECT_EQ(dump.done, size == bytes.size()) << size;
    }
}

TEST(NeighbourTable, ReadsTheKernelsTableAndFindsByAddress) {
    const auto [table, err] = readNeighbourTable();
    ASSERT_FALSE(err.has_value()) << err->text;
    // Whatever this machine's table holds, a lookup finds each entry on its interface.
    for (const NeighbourEntry& entry : table) {
        // The same address may stand on several interfaces, and the lookup gives the first, so
        // only the presence of a name is checked and not that it belongs to this entry.
        const std::optional<Neighbour> found = findNeighbour(table, entry.address);
        ASSERT_TRUE(found.has_value()) << entry.address;
        EXPECT_EQ(found->interface.empty(), false);
    }
    // From a range set aside for documentation, so no real neighbour should have it.
    EXPECT_FALSE(findNeighbour(table, "192.0.2.254").has_value());
    // A made-up table: the interface's name comes from its index.
    const unsigned loopback = if_nametoindex("lo");
    // Zero is if_nametoindex's sign of failure and no interface's index.
    ASSERT_NE(loopback, 0U);
    const std::optional<Neighbour> lo =
        findNeighbour({{"192.0.2.10", static_cast<int>(loopback), nas}}, "192.0.2.10");
    ASSERT_TRUE(lo.has_value());
    EXPECT_EQ(lo->interface, "lo");
    EXPECT_EQ(lo->mac, nas);
}

}  // namespace
