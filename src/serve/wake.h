#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "serve/snapshot.h"

// Bringing the machines back after a power shutdown: the hosts attached when the guard shut this
// machine down are written to a file with their hardware addresses; when upsinfo-serve starts
// again with the mains back it sends each a Wake-on-LAN magic packet and removes the file.

/// An Ethernet hardware address.
using Mac = std::array<std::uint8_t, 6>;

/// The bytes of a magic packet for `mac`: six 0xff, then the address sixteen times.
using MagicPacket = std::array<std::uint8_t, 102>;

/// Reads "aa:bb:cc:dd:ee:ff" (either case). Nothing when the text is not such an address, or
/// names no single machine (all zeros, a group or broadcast address).
std::optional<Mac> parseMac(std::string_view text);

/// `mac` as "aa:bb:cc:dd:ee:ff". Cannot fail.
std::string formatMac(const Mac& mac);

/// The magic packet that wakes the machine with `mac`. Cannot fail.
MagicPacket magicPacket(const Mac& mac);

/// A host to wake: its hardware address, the interface it was seen on, its protocol address.
struct WakeHost {
    Mac mac{};
    std::string interface;
    std::string address;

    bool operator==(const WakeHost&) const = default;
};

/// What the neighbour table knows of an address: its hardware address and interface.
struct Neighbour {
    Mac mac{};
    std::string interface;
};

/// Finds the neighbour entry of a protocol address; nothing when there is none.
using NeighbourLookup = std::function<std::optional<Neighbour>(const std::string& address)>;

/// The hosts to record for the clients at `addresses` (as LIST CLIENT shows them), and for each
/// one left out the reason, as a journal line. Loopback clients are this machine; a client
/// without a neighbour entry (behind a router) cannot be woken from here. Each address and each
/// hardware address is taken once.
struct WakeRecord {
    std::vector<WakeHost> hosts;
    std::vector<std::string> skipped;
};
WakeRecord recordWakeHosts(const std::vector<std::string>& addresses, const NeighbourLookup& lookup);

/// The text of the wake-hosts file for `hosts`: one "MAC INTERFACE ADDRESS" line each. Cannot fail.
std::string formatWakeHosts(const std::vector<WakeHost>& hosts);

/// The hosts in the text of a wake-hosts file called `fileName`. A line that is not
/// "MAC INTERFACE ADDRESS" is left out, and said in `problems` as "FILE:LINE: what".
struct WakeHostsRead {
    std::vector<WakeHost> hosts;
    std::vector<std::string> problems;
};
WakeHostsRead parseWakeHosts(std::string_view text, std::string_view fileName);

/// Replaces the file `path` with `hosts` at once (a file beside it, synced, renamed over it):
/// a crash leaves the old file or the new one, never half of one. The error names the path.
std::optional<Error> writeWakeHosts(const std::string& path, const std::vector<WakeHost>& hosts);

/// Reads the file `path`; nothing (and no error) when there is no such file. The error names
/// the path.
Result<std::optional<WakeHostsRead>> readWakeHosts(const std::string& path);

/// Removes the file `path`; gone already is fine. The error names the path.
std::optional<Error> removeWakeHosts(const std::string& path);

/// The IPv4 broadcast address of the interface `interface`; nothing when it has none.
std::optional<std::string> broadcastOf(const std::string& interface);

/// Sends the magic packet of `mac` to UDP port 9 of the IPv4 address `to` (a broadcast
/// address). The error says what failed.
std::optional<Error> sendMagicPacket(const Mac& mac, const std::string& to);

/// Whether the guard says this machine is on mains power again: it runs, has decided no
/// shutdown, and every UPS it has a confirmed reading of is on line (at least one). Cannot fail.
bool backOnMains(const GuardSnapshot& guard);
