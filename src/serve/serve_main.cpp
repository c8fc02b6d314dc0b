// upsinfo-serve: serves the UPSes that upsinfo-guard watches to the machines they feed, in the
// network UPS protocol. Also checks its settings (--check-config) and hashes passwords for its
// users file (--hash-password).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "serve/config.h"
#include "serve/options.h"
#include "serve/server.h"
#include "serve/tls.h"
#include "serve/users.h"
#include "settings/trust.h"

#ifndef UPSINFO_VERSION
#define UPSINFO_VERSION "unknown"
#endif

namespace {

// Under systemd the users file, the certificate and the key come as credentials
// (LoadCredential=), which the service's own user can read where the files themselves are
// root's alone.
constexpr std::string_view usersCredential = "users";
constexpr std::string_view certificateCredential = "tls_certificate.pem";
constexpr std::string_view keyCredential = "tls_key.pem";

/// Whether systemd handed the service credentials (LoadCredential=): it runs under its unit.
bool credentialsHandedOver() {
    const char* directory = std::getenv("CREDENTIALS_DIRECTORY");  // NOLINT(concurrency-mt-unsafe)
    return directory != nullptr && directory[0] != '\0';
}

/// The credential `name` when the service has it, else `path`; and whether it is a credential.
std::pair<std::string, bool> sourceOf(std::string_view name, const std::string& path) {
    // Read before anything else runs; nothing changes the environment.
    const char* directory = std::getenv("CREDENTIALS_DIRECTORY");  // NOLINT(concurrency-mt-unsafe)
    // An empty variable counts as unset; otherwise the credential would be looked for in the root
    // directory.
    if (directory != nullptr && directory[0] != '\0') {
        const std::string credential = std::string(directory) + "/" + std::string(name);
        // Asks only whether the credential is there, not whether it can be read: one that cannot
        // be opened becomes an error later, instead of the configured file quietly taking its
        // place.
        if (access(credential.c_str(), F_OK) == 0) {
            return {credential, true};
        }
    }
    return {path, false};
}

// Where the hosts to wake are kept: systemd's StateDirectory=, else the folder the unit names.
std::string wakeHostsPath() {
    const char* state = std::getenv("STATE_DIRECTORY");  // NOLINT(concurrency-mt-unsafe)
    std::string folder = state != nullptr && state[0] != '\0' ? state : "/var/lib/upsinfo-serve";
    // Several folders come colon-separated; the unit names one.
    folder.resize(std::min(folder.size(), folder.find(':')));
    return folder + "/wake-hosts";
}

// Whether something is at the path. A dangling link counts, since lstat does not follow it, and so
// does a path that cannot be looked at (EACCES, say): in doubt loadTlsFiles goes on to its checks
// and does not take TLS for switched off.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Returns the lines to report, none on success; users is replaced only then. A credential is read
// and parsed here, a plain file goes through loadUsers.
std::vector<std::string> loadUsersFile(const ServeConfig& config, std::vector<User>& users) {
    const auto [path, credential] = sourceOf(usersCredential, config.users);
    if (credential) {
        // systemd made this copy, readable by the service alone: there is nothing to trust
        // beyond that.
        std::string text;
        FILE* file = std::fopen(path.c_str(), "re");
        if (file == nullptr) {
            return {path + ": " + errorText(errno)};
        }
        std::array<char, 4096> buffer{};
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
            text.append(buffer.data(), n);
        }
        std::fclose(file);
        auto parsed = parseUsers(text, path);
        if (parsed.err) {
            return *parsed.err;
        }
        users = std::move(parsed.value);
        return {};
    }
    auto loaded = loadUsers(path, true);
    if (loaded.err) {
        return *loaded.err;
    }
    users = std::move(loaded.value);
    return {};
}

std::vector<std::string> loadTlsFiles(const ServeConfig& config, TlsContext& tls) {
    if (config.tls == TlsMode::no) {
        return {};
    }
    const auto [certificate, certificateIsCredential] = sourceOf(certificateCredential, config.certificate);
    const auto [key, keyIsCredential] = sourceOf(keyCredential, config.key);
    const bool given = config.certificateGiven || config.tls == TlsMode::required;
    // Under its unit, systemd hands over whatever the TLS folder holds; when it handed over
    // credentials but neither TLS file, the folder had none. The files' own places are then
    // not looked at: the service's user may not even look into that folder.
    const bool none = !certificateIsCredential && !keyIsCredential &&
                      (credentialsHandedOver() || (!exists(certificate) && !exists(key)));
    if (!given && none) {
        return {};  // no TLS set up: STARTTLS is not offered
    }
    std::vector<std::string> errors;
    if (!certificateIsCredential) {
        if (auto err = checkTrusted(certificate)) {
            errors.push_back(err->text);
        }
    }
    if (!keyIsCredential) {
        if (auto err = checkTrusted(key)) {
            errors.push_back(err->text);
        } else if (auto secret = checkPrivate(key)) {
            errors.push_back(secret->text);
        }
    }
    if (!errors.empty()) {
        return errors;
    }
    auto [context, err] = loadTls(certificate, key);
    if (err) {
        return {err->text};
    }
    tls = std::move(context);
    return {};
}

// Hashes the first line of standard input and prints the hash; the result is the exit status.
// Input that ends without a line feed is taken as it is.
int hashFromInput() {
    std::string password;
    char c = 0;
    ssize_t n = 0;
    // Reads byte by byte, so that nothing after the line feed is taken from the input.
    while ((n = read(STDIN_FILENO, &c, 1)) == 1 && c != '\n') {
        password += c;
    }
    if (n < 0) {
        writeError("upsinfo-serve: cannot read the password: " + errorText(errno) + "\n");
        return 1;
    }
    if (password.ends_with('\r')) {
        password.pop_back();
    }
    auto [hash, err] = hashPassword(password);
    // Comes before the look at err, so that this buffer is overwritten on both ways out. Unlike a
    // plain memset before the end of a lifetime, the compiler may not drop explicit_bzero.
    explicit_bzero(password.data(), password.size());
    if (err) {
        writeError("upsinfo-serve: " + err->text + "\n");
        return 1;
    }
    writeOutput(hash + "\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto [options, usageErr] = parseServeOptions(args);
    if (usageErr) {
        writeError("upsinfo-serve: " + usageErr->text + "\n" + std::string(serveUsage));
        return 2;
    }
    if (options.help) {
        writeOutput(serveUsage);
        return 0;
    }
    if (options.version) {
        writeOutput("upsinfo-serve " UPSINFO_VERSION "\n");
        return 0;
    }
    if (options.hashPassword) {
        return hashFromInput();
    }
    ServeSetup setup;
    setup.version = UPSINFO_VERSION;
    setup.listen = options.listen;
    setup.wakeHostsPath = wakeHostsPath();
    auto [config, configErrs] = loadServeConfig(
        options.config.empty() ? std::string(defaultServeConfigPath) : options.config,
        options.config.empty());
    std::vector<std::string> errors = configErrs.value_or(std::vector<std::string>{});
    if (!configErrs) {
        setup.config = std::move(config);
        const std::vector<std::string> userErrors = loadUsersFile(setup.config, setup.users);
        errors.insert(errors.end(), userErrors.begin(), userErrors.end());
        const std::vector<std::string> tlsErrors = loadTlsFiles(setup.config, setup.tls);
        errors.insert(errors.end(), tlsErrors.begin(), tlsErrors.end());
        if (tlsErrors.empty() && setup.config.tls == TlsMode::required && !setup.tls) {
            errors.emplace_back("tls = required, but no certificate and key are there");
        }
    }
    if (!errors.empty()) {
        for (const std::string& line : errors) {
            writeError("upsinfo-serve: " + line + "\n");
        }
        return 1;
    }
    if (options.checkConfig) {
        return 0;
    }
    auto [listeners, listenErr] = openListeners(setup.listen);
    if (listenErr) {
        writeError("upsinfo-serve: " + listenErr->text + "\n");
        return 1;
    }
    return serve(setup, listeners);
}
