/*
 * Turns the text of a users file into a list of users and checks logins against such a list.
 * loadUsers reads the file, checks that it is private and hands its text to parseUsers, which
 * gathers the errors of the whole text before it gives back either the list or the errors.
 * checkLogin looks a name up in the list and tests the password against the stored hash.
 * hashPassword makes hashes of the kind the file holds, and also the decoy that checkLogin works
 * on when no name fits.
 */
#include "serve/users.h"

#include <crypt.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "log/log.h"
#include "serve/config.h"
#include "settings/settings_file.h"
#include "settings/trust.h"

namespace {

constexpr std::string_view yescryptPrefix = "$y$";

struct RoleName {
    std::string_view name;
    Role role;
};

// The older words master and slave are what deployed users files say.
constexpr std::array roleNames{
    RoleName{"monitor", Role::monitor},     RoleName{"secondary", Role::secondary},
    RoleName{"slave", Role::secondary},     RoleName{"primary", Role::primary},
    RoleName{"master", Role::primary},
};

// The word is compared in lower case, so SLAVE gives Role::secondary, while the error quotes the
// value as it was written. A word outside the table leaves user.role unchanged.
Problem setRole(User& user, std::string_view value) {
    const std::string word = lowerCase(value);
    for (const RoleName& entry : roleNames) {
        if (entry.name == word) {
            user.role = entry.role;
            return std::nullopt;
        }
    }
    return quoted(value) + " is not monitor, secondary or primary";
}

// A whole yescrypt hash: $y$PARAMETERS$SALT$HASH, its last part 43 characters of crypt's base 64.
bool isYescrypt(std::string_view hash) {
    // crypt_checksalt judges the method and its setting; the split below judges the shape, so a
    // setting with no hash after it is refused too. The copy supplies the terminating NUL that a
    // string_view may lack.
    if (!hash.starts_with(yescryptPrefix) ||
        crypt_checksalt(std::string(hash).c_str()) != CRYPT_SALT_OK) {
        return false;
    }
    std::vector<std::string_view> parts;
    // The leading $ is cut first, or it would yield an empty part of its own. $y$P$S$H becomes y,
    // P, S and H, four parts; a bare $y$ becomes y and an empty part, two, and fails the count.
    for (std::string_view rest = hash.substr(1);;) {
        const std::size_t dollar = rest.find('$');
        parts.push_back(rest.substr(0, dollar));
        if (dollar == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dollar + 1);
    }
    constexpr std::string_view base64 =
        "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    return parts.size() == 4 && !parts[1].empty() && !parts[2].empty() && parts[3].size() == 43 &&
           parts[3].find_first_not_of(base64) == std::string_view::npos;
}

Problem setHash(User& user, std::string_view value) {
    if (!value.starts_with('$')) {
        // Never shown: the value may be a password.
        return std::string("a password in clear is refused; put its hash here, made with "
                           "upsinfo-serve --hash-password");
    }
    if (!isYescrypt(value)) {
        return std::string("not a yescrypt hash (one starts with $y$); make one with "
                           "upsinfo-serve --hash-password");
    }
    // Stored whole, because hashMatches needs the parameters and the salt as well as the last
    // part.
    user.hash = value;
    return std::nullopt;
}

using Key = SettingKey<User>;

// Rows are looked up by name, so their order is free. The size of this table also sizes KeysGiven
// in Parse.
constexpr std::array keys{
    Key{"password", setHash},
    Key{"role", setRole},
    Key{"fsd", [](User& u, std::string_view v) { return setBoolean(u.fsd, v); }},
};

// The three vectors run in step: index i in each belongs to the same section, so they must grow
// together.
struct Parse : SettingsParse {
    std::vector<User> users;
    std::vector<int> sectionLines;
    std::vector<KeysGiven<keys.size()>> given;
};

// A hash of nothing anybody knows, checked for unknown users so that they take as long as known
// ones and the time of an answer tells nobody which names exist.
const std::string& decoyHash() {
    // Made on the first call and then kept; making it anew for each login would add a second
    // hashing to the one being timed.
    static const std::string hash = [] {
        Result<std::string> made = hashPassword("upsinfo-serve decoy");
        return made.err ? std::string() : made.value;
    }();
    return hash;
}

// crypt_r takes method, parameters and salt from the front of the stored hash, so the right
// password gives back that very string and the whole of it can be compared.
bool hashMatches(const std::string& hash, std::string_view password) {
    // On the heap because crypt_data is tens of kilobytes. make_unique also zeroes it, which
    // crypt_r needs before its first use.
    auto data = std::make_unique<crypt_data>();
    const std::string text(password);
    const char* out = crypt_r(text.c_str(), hash.c_str(), data.get());
    // A failed crypt_r gives NULL or a string starting with '*', never the hash itself.
    const bool match = out != nullptr && out[0] != '*' && hash.size() == std::strlen(out) &&
                       std::memcmp(out, hash.data(), hash.size()) == 0;
    // out points into data, so match has to be worked out before this wipe.
    explicit_bzero(data.get(), sizeof(crypt_data));
    return match;
}

}  // namespace

Result<std::vector<User>, std::vector<std::string>> parseUsers(std::string_view text,
                                                               std::string_view fileName) {
    Parse parse;
    parse.fileName = fileName;
    int sectionLine = 0;
    readSettings(text, true, parse, [&](const SettingLine& setting) {
        if (setting.section.empty()) {
            parse.fail(setting.line, "not in a user's section (start one with [NAME])");
            return;
        }
        // Sections are told apart by line, not by name, so a second [a] counts as new and is
        // caught below. Lines count from 1, so the starting 0 equals none of them.
        if (setting.sectionLine != sectionLine) {
            sectionLine = setting.sectionLine;
            const std::string section(setting.section);
            for (std::size_t i = 0; i < parse.users.size(); ++i) {
                if (parse.users[i].name == section) {
                    parse.fail(setting.sectionLine, "the user " + quoted(section) +
                                                 " has a second section (the first holds line " +
                                                 std::to_string(parse.sectionLines[i]) + ")");
                }
            }
            // Added even when the name is a duplicate or malformed, so the keys that follow have a
            // user of their own to land in and their errors are still found.
            User user;
            user.name = section;
            parse.users.push_back(user);
            parse.sectionLines.push_back(setting.sectionLine);
            parse.given.emplace_back();
            if (!isProtocolName(section)) {
                parse.fail(setting.sectionLine, quoted(section) +
                                             " is not a user name of 1 to 63 letters, digits, '.', "
                                             "'_' or '-'");
            }
        }
        // False means only that no row of keys has this name; a bad value is recorded in parse by
        // the call itself.
        if (!applySetting(keys, setting, parse.users.back(), parse.given.back(), parse)) {
            parse.fail(setting.line, "unknown key " + quoted(setting.key));
        }
    });
    for (std::size_t i = 0; i < parse.users.size(); ++i) {
        if (parse.given[i].line[keyIndex(keys, "password")] == 0) {
            parse.fail(parse.sectionLines[i],
                       "the user " + quoted(parse.users[i].name) + " has no password");
        }
    }
    Result<std::vector<User>, std::vector<std::string>> result;
    // One error withholds the whole list, so a caller never gets only the good users.
    if (!parse.errors.empty()) {
        result.err = std::move(parse.errors);
        return result;
    }
    result.value = std::move(parse.users);
    return result;
}

Result<std::vector<User>, std::vector<std::string>> loadUsers(const std::string& path,
                                                              bool missingIsEmpty) {
    Result<std::vector<User>, std::vector<std::string>> result;
    struct stat st {};
    // lstat sees a dangling symlink as present, so only a path with nothing at it counts as
    // missing. Other failures go on to the read, which reports them.
    if (missingIsEmpty && lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return result;
    }
    auto [text, err] = readTrustedFile(path);
    if (!err) {
        err = checkPrivate(path);
    }
    if (err) {
        result.err = std::vector<std::string>{err->text};
        return result;
    }
    return parseUsers(text, path);
}

// Names match exactly, capitals included. The first match decides, which is enough for a list from
// parseUsers, where a name occurs once.
std::optional<Account> checkLogin(const std::vector<User>& users, std::string_view name,
                                  std::string_view password) {
    for (const User& user : users) {
        if (user.name == name) {
            if (hashMatches(user.hash, password)) {
                return Account{user.role, user.fsd};
            }
            return std::nullopt;
        }
    }
    // The result is dropped: even a password that fits the decoy logs nobody in.
    hashMatches(decoyHash(), password);
    return std::nullopt;
}

Result<std::string> hashPassword(std::string_view password) {
    Result<std::string> result;
    if (password.empty()) {
        result.err = Error{"an empty password is refused"};
        return result;
    }
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
    // No entropy given: libcrypt takes the salt's randomness from the kernel; cost 0 is its
    // default for yescrypt.
    if (crypt_gensalt_rn(std::string(yescryptPrefix).c_str(), 0, nullptr, 0, salt.data(),
                         static_cast<int>(salt.size())) == nullptr) {
        result.err = Error{"cannot make a salt: " + errorText(errno)};
        return result;
    }
    auto data = std::make_unique<crypt_data>();
    const std::string text(password);
    const char* out = crypt_r(text.c_str(), salt.data(), data.get());
    if (out == nullptr || out[0] == '*') {
        result.err = Error{"cannot hash the password: " + errorText(errno)};
    } else {
        // This copies the hash out of data, so it must come before the wipe.
        result.value = out;
    }
    explicit_bzero(data.get(), sizeof(crypt_data));
    return result;
}
