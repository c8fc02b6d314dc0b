#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "serve/variables.h"
#include "serve/wake.h"

// upsinfo-serve's settings, /etc/upsinfo/serve.conf (serve.conf(5)).

/// Whether STARTTLS is offered, and whether it is a must before a login.
enum class TlsMode {
    no,        // never: STARTTLS answers FEATURE-NOT-CONFIGURED
    optional,  // offered when a certificate and key are there
    required,  // a certificate and key must be there, and no login goes without TLS
};

/// A name the server answers to, and what it stands for.
struct UpsName {
    std::string name;
    std::string port;         // for a UPS: the guard's name of it (the USB port path)
    std::string aliasOf;      // for an alias: the UPS name it is another name for
    std::string description;  // for a UPS: its description; empty: none

    bool operator==(const UpsName&) const = default;
};

/// upsinfo-serve's settings; a default-made one holds the defaults serve.conf(5) lists.
struct ServeConfig {
    std::vector<UpsName> names;  // UPSes and aliases as given; no UPS: the one UPS as "ups"
    CurrentAs current = CurrentAs::load;
    unsigned maxAge = 3;  // guard polls
    bool anonymousRead = true;
    std::string users = "/etc/upsinfo/serve.users";
    TlsMode tls = TlsMode::optional;
    std::string certificate = "/etc/upsinfo/tls/certificate.pem";
    std::string key = "/etc/upsinfo/tls/key.pem";
    bool certificateGiven = false;  // named in the file: then it must be there
    bool keyGiven = false;
    std::chrono::milliseconds hostsync{30000};
    std::chrono::milliseconds finalDelay{5000};  // after the last secondary has detached
    unsigned maxConnections = 1024;
    unsigned maxConnectionsPerAddress = 32;
    unsigned maxLineLength = 512;
    std::chrono::milliseconds partialLineTimeout{10000};
    std::chrono::milliseconds sendTimeout{30000};
    bool wakeOnLan = true;
    std::vector<Mac> wakeExtra;

    bool operator==(const ServeConfig&) const = default;
};

/// Where upsinfo-serve reads its settings unless told otherwise.
extern const std::string_view defaultServeConfigPath;

/// The fixed keys a configuration may set, in the order serve.conf lists them (besides the
/// ups.NAME, alias.NAME and description.NAME keys).
std::vector<std::string_view> serveConfigKeys();

/// Whether `name` may name a UPS or a user: 1 to 63 letters, digits, '.', '_' or '-'.
bool isProtocolName(std::string_view name);

/// The settings in `text`, the contents of the file `fileName`. On failure `err` holds every
/// error of the file, each "FILE:LINE: what" (or "FILE: what").
Result<ServeConfig, std::vector<std::string>> parseServeConfig(std::string_view text,
                                                               std::string_view fileName);

/// Reads the trusted file `path` and parses it; a missing file gives the defaults when
/// `missingIsDefault`. Every failure is in `err`.
Result<ServeConfig, std::vector<std::string>> loadServeConfig(const std::string& path,
                                                              bool missingIsDefault);
