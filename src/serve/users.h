#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// The users of upsinfo-serve and their rights: a file only root may read, one section per user,
// passwords only as yescrypt hashes (serve.conf(5)).

/// What a user may do besides reading.
enum class Role {
    monitor,    // read only (what anyone may do when reads without a login are on)
    secondary,  // also attach as a secondary
    primary,    // also attach as the primary, and set FSD
};

/// One user of the users file.
struct User {
    std::string name;
    std::string hash;  // yescrypt, as crypt(3) writes it
    Role role = Role::monitor;
    bool fsd = false;  // may set FSD without being primary

    bool operator==(const User&) const = default;
};

/// What a login gets: the user's rights.
struct Account {
    Role role = Role::monitor;
    bool fsd = false;

    bool operator==(const Account&) const = default;
};

/// The users in `text`, the contents of the users file `fileName`. On failure `err` holds every
/// error of the file, each "FILE:LINE: what"; a password in clear is refused with the way to
/// make its hash.
Result<std::vector<User>, std::vector<std::string>> parseUsers(std::string_view text,
                                                               std::string_view fileName);

/// Reads the users file `path` (trusted, readable by root alone) and parses it. A missing file
/// is an empty list when `missingIsEmpty`. Every failure is in `err`.
Result<std::vector<User>, std::vector<std::string>> loadUsers(const std::string& path,
                                                              bool missingIsEmpty);

/// The rights of `name` when `password` is theirs; nothing for an unknown user or a wrong
/// password, which take as long as a right one.
std::optional<Account> checkLogin(const std::vector<User>& users, std::string_view name,
                                  std::string_view password);

/// A yescrypt hash of `password` with a fresh random salt. The error says why none was made.
Result<std::string> hashPassword(std::string_view password);
