#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "settings/trust.h"

// A UPS that another machine serves over the network, as guard.conf names it: NAME@HOST[:PORT].

/// The server's port when the name gives none.
constexpr std::uint16_t defaultNetworkPort = 3493;

struct NetworkUps {
    std::string label;  // as written in guard.conf: what events, the journal and hooks call it
    std::string name;   // the UPS's name on its server, the only part sent on the wire
    std::string host;   // a host name or an address, brackets of an IPv6 address taken off
    std::uint16_t port = defaultNetworkPort;

    bool operator==(const NetworkUps&) const = default;
};

/// The network UPS `text` names ("ups@host", "ups@host:3493", "ups@[::1]:3493"); the error says
/// what is wrong with it.
Result<NetworkUps> parseNetworkUps(std::string_view text);

/// Whether `text` is meant as a network UPS (it holds an @), right or wrong.
bool looksLikeNetworkUps(std::string_view text);

/// What the guard logs in to its network UPSes' servers with.
struct Credentials {
    std::string username;
    std::string password;

    bool operator==(const Credentials&) const = default;
};

/// The credentials in `text`, "username = ..." and "password = ..." lines, the contents of
/// `fileName`. On failure `err` holds every error of the file, each "FILE:LINE: what"; no error
/// ever shows the password.
Result<Credentials, std::vector<std::string>> parseCredentials(std::string_view text,
                                                               std::string_view fileName);

/// Where the credentials file `path` (absolute) is read from.
struct CredentialsSource {
    std::string path;
    bool handedOver = false;  // systemd handed it over in its credentials folder

    bool operator==(const CredentialsSource&) const = default;
};

/// Where the credentials of the file `path` are read: the file of the same name in the folder
/// systemd hands a service's credentials over in (`credentialsDirectory`, the value of
/// $CREDENTIALS_DIRECTORY, as LoadCredential=NAME:PATH makes it) when it is there, else `path`
/// itself. Cannot fail.
CredentialsSource credentialsSource(const std::string& path, const char* credentialsDirectory);

/// Reads and parses the credentials of the file `path` from where credentialsSource says: a file
/// read directly must be one only root can change (checkTrusted) or read (checkPrivate); one that
/// systemd handed over is the service's alone. Files of `trust`'s owner count as root's. The errors
/// name the file; none shows the password.
Result<Credentials, std::vector<std::string>> loadCredentials(const std::string& path,
                                                              const Trust& trust = {});
