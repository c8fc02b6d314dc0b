/*
 * Tests the parsing of users files and the login check with real yescrypt hashes. One shared hash
 * of the word secret is pasted into the file texts and the user lists, so the costly hashing is
 * seldom repeated. The parsing tests compare whole results, both the list of users and the list of
 * errors.
 */
#include "serve/users.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Made once: a yescrypt hash takes a noticeable moment.
const std::string& secretHash() {
    static const std::string hash = hashPassword("secret").value;
    return hash;
}

TEST(Users, ReadsUsersAndTheirRights) {
    const std::string& hash = secretHash();
    // The four sections cover a plain role, an old word in capitals, the other old word, and no
    // role at all. robot therefore keeps the default monitor and gets its extra right from fsd
    // alone.
    const std::string text = "# NAS and servers\n[monuser]\npassword = " + hash +
                             "\nrole = secondary\n\n[admin]\npassword = " + hash +
                             "\nrole = SLAVE\n[boss]\npassword = " + hash +
                             "\nrole = master\n[robot]\npassword = " + hash +
                             "\nfsd = yes\n";
    const auto [users, err] = parseUsers(text, "serve.users");
    // Stops here on a refusal and prints the first error, which says more than two unequal lists.
    ASSERT_FALSE(err.has_value()) << err->front();
    const std::vector<User> expected{
        {"monuser", hash, Role::secondary, false},
        {"admin", hash, Role::secondary, false},
        {"boss", hash, Role::primary, false},
        {"robot", hash, Role::monitor, true},
    };
    EXPECT_EQ(users, expected);
}

TEST(Users, RefusesBadFilesWithEveryErrorAndNeverShowsAPassword) {
    const std::string& hash = secretHash();
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases{
        {"a password in clear", "[monuser]\npassword = secret\n",
         {"serve.users:2: password: a password in clear is refused; put its hash here, made with "
          "upsinfo-serve --hash-password"}},
        {"another hash", "[monuser]\npassword = $6$salt$abcdefghijklmnop\n",
         {"serve.users:2: password: not a yescrypt hash (one starts with $y$); make one with "
          "upsinfo-serve --hash-password"}},
        {"a broken yescrypt hash", "[monuser]\npassword = $y$\n",
         {"serve.users:2: password: not a yescrypt hash (one starts with $y$); make one with "
          "upsinfo-serve --hash-password"}},
        {"no password", "[monuser]\nrole = primary\n", {"serve.users:1: the user \"monuser\" has no password"}},
        {"outside a section", "password = " + hash + "\n",
         {"serve.users:1: not in a user's section (start one with [NAME])"}},
        {"bad role, key and section",
         "[a]\npassword = " + hash + "\nrole = admin\ncolour = blue\n[b c]\n[a]\npassword = " + hash + "\n",
         {"serve.users:3: role: \"admin\" is not monitor, secondary or primary",
          "serve.users:4: unknown key \"colour\"",
          "serve.users:5: not a \"[name]\" line: \"[b c]\"",
          "serve.users:6: the user \"a\" has a second section (the first holds line 1)"}},
        {"a key given twice", "[a]\npassword = " + hash + "\nfsd = no\nfsd = yes\n",
         {"serve.users:4: fsd: given twice (first on line 3)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [users, err] = parseUsers(c.text, "serve.users");
        ASSERT_TRUE(err.has_value());
        // Comparing the whole list also catches an error too many, one missing or a changed order.
        EXPECT_EQ(*err, c.errors);
    }
}

TEST(Users, LoginChecksThePasswordAgainstItsHash) {
    const std::string& hash = secretHash();
    // Ends the test early if no hash could be made, since the logins below would then fail for the
    // wrong reason.
    ASSERT_TRUE(hash.starts_with("$y$")) << hash;
    EXPECT_NE(hashPassword("secret").value, hash) << "every hash has a salt of its own";
    const std::vector<User> users{{"monuser", hash, Role::secondary, false},
                                  {"boss", hash, Role::primary, true}};
    EXPECT_EQ(checkLogin(users, "monuser", "secret"), (Account{Role::secondary, false}));
    EXPECT_EQ(checkLogin(users, "boss", "secret"), (Account{Role::primary, true}));
    // Near misses: a password differing in one capital, an empty one, an unknown name, and a known
    // name with a capital. The last two find no user and take the decoy path.
    EXPECT_EQ(checkLogin(users, "monuser", "Secret"), std::nullopt);
    EXPECT_EQ(checkLogin(users, "monuser", ""), std::nullopt);
    EXPECT_EQ(checkLogin(users, "nobody", "secret"), std::nullopt);
    EXPECT_EQ(checkLogin(users, "Monuser", "secret"), std::nullopt);
    EXPECT_TRUE(hashPassword("").err.has_value());
}

}  // namespace
