#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "guard/config.h"
#include "settings/trust.h"

// What the guard's settings ask of its unit, which a unit file cannot read from guard.conf by
// itself: the units it stops after (so that a secondary stays attached to its primary while the
// machine's services go down), the addresses of its network UPSes (the only ones its sandbox
// lets it reach) and their credentials file (handed over by systemd, since the file is root's
// alone). The systemd generator writes them into a drop-in at every boot and daemon-reload.

/// The name of the drop-in's folder and file, below the generator's output folder.
extern const std::string_view dropInFolder;
extern const std::string_view dropInName;

/// The addresses that `hostsText`, the text of an /etc/hosts file, gives `name` (compared
/// without regard to case), in the file's order, each once; empty when it names none. Cannot fail.
std::vector<std::string> hostsAddresses(std::string_view hostsText, std::string_view name);

/// The drop-in for the guard's unit and what is wrong with the settings for it.
struct DropIn {
    std::string text;                // empty: the settings need no drop-in
    std::vector<std::string> notes;  // for the administrator: what the drop-in cannot do
};

/// The drop-in for `config`, names of network UPSes looked up in `hostsText` (the text of
/// /etc/hosts: a generator runs before any name service). A network UPS that cannot be given an
/// address, or a credentials path a unit file cannot carry, is left out with a note. Cannot fail.
DropIn settingsDropIn(const GuardConfig& config, std::string_view hostsText);

/// Reads the settings `configPath` (only when only root, or `trust`'s owner, can change it) and
/// the hosts file `hostsPath`, and writes the drop-in below `outputFolder`. Writes nothing when
/// the settings are missing, untrusted or wrong, or need no drop-in: a generator never fails the
/// boot, and the guard itself then says what is wrong with its settings. Returns the lines for
/// standard error; none when all went well.
std::vector<std::string> generate(const std::string& configPath, const std::string& hostsPath,
                                  const std::string& outputFolder, const Trust& trust = {});
