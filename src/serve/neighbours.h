#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "serve/wake.h"

// The kernel's neighbour table (ARP for IPv4, neighbour discovery for IPv6), read over
// rtnetlink: which hardware address a client's protocol address has, and on which interface.

/// One entry of the table that holds a hardware address.
struct NeighbourEntry {
    std::string address;  // as inet_ntop writes it
    int interfaceIndex = 0;
    Mac mac{};

    bool operator==(const NeighbourEntry&) const = default;
};

/// What one read of a RTM_GETNEIGH dump brought.
struct NeighbourDump {
    std::vector<NeighbourEntry> entries;
    bool done = false;          // NLMSG_DONE came: the dump is complete
    std::optional<int> error;   // NLMSG_ERROR came with this errno value
};

/// Adds to `dump` the entries in `bytes`, one datagram of netlink messages. Entries without a
/// six-byte hardware address, or whose state says the address is not known (incomplete,
/// failed), are left out; a message cut short ends the reading. Cannot fail.
void parseNeighbourDump(std::string_view bytes, NeighbourDump& dump);

/// The whole neighbour table, IPv4 and IPv6. The error says what failed.
Result<std::vector<NeighbourEntry>> readNeighbourTable();

/// The neighbour entry of `address` in `table`, with its interface's name; nothing when the
/// table has none.
std::optional<Neighbour> findNeighbour(const std::vector<NeighbourEntry>& table, const std::string& address);
