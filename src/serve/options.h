#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

/// What the command line asks of upsinfo-serve.
struct ServeOptions {
    std::string config;               // the settings file; empty: the default one
    std::vector<std::string> listen;  // ADDRESS:PORT, when systemd passes no sockets
    bool checkConfig = false;
    bool hashPassword = false;
    bool help = false;
    bool version = false;
};

/// The usage text that --help prints and that follows a usage error.
extern const std::string_view serveUsage;

/// Reads the arguments after the program's name. Returns the options, or the error that names
/// the argument that is wrong.
Result<ServeOptions> parseServeOptions(const std::vector<std::string_view>& args);
