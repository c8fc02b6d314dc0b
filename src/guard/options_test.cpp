/*
 * Runs parseGuardOptions on whole command lines. A table compares the exact error text of good and
 * bad ones, and two further calls look at the values that were stored and at the defaults.
 */
#include "guard/options.h"

#include <gtest/gtest.h>

namespace {

// The views in args point at string literals, so they stay valid for as long as the table is used.
struct Case {
    const char* name;
    std::vector<std::string_view> args;
    std::string error;  // empty: the arguments are good
};

TEST(ParseGuardOptions, ReadsTheCommandLine) {
    const std::vector<Case> cases{
        {"nothing", {}, ""},
        {"everything", {"--config", "/etc/x.conf", "--dry-run", "--test-event=onbattery", "--port=1-2"}, ""},
        {"check", {"--config=/etc/x.conf", "--check-config"}, ""},
        {"unknown event", {"--test-event", "onfire"},
         "--test-event takes one of onbattery, online, lowbattery, failed, overloaded, "
         "lostcontact, contact, shutdown, not 'onfire'"},
        {"value missing at the end", {"--config"}, "--config needs a value"},
        {"an option where the value goes", {"--config", "--dry-run"},
         "--config needs a value, not the option '--dry-run' (write --config=VALUE for one that "
         "starts with -)"},
        {"empty file name", {"--config="}, "--config takes a file name"},
        {"empty port", {"--test-event", "online", "--port="}, "--port takes a USB port path such as 1-1.2"},
        {"unknown option", {"--verbose"}, "unknown option '--verbose'"},
        {"argument", {"start"}, "unexpected argument 'start'"},
        {"two jobs at once", {"--check-config", "--test-event", "online"},
         "--check-config and --test-event do not go together"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [options, err] = parseGuardOptions(c.args);
        // No error counts as an empty text, so good and bad command lines go through the same
        // comparison.
        EXPECT_EQ(err ? err->text : "", c.error);
    }
    // Gives --config its value as a separate argument and --test-event and --port theirs after
    // "=", so both ways of writing a value are read back.
    const GuardOptions all =
        parseGuardOptions({"--config", "/etc/x.conf", "--dry-run", "--test-event=lowbattery", "--port=1-2"}).value;
    EXPECT_EQ(all.config, "/etc/x.conf");
    EXPECT_TRUE(all.dryRun);
    EXPECT_EQ(all.testEvent, EventKind::lowbattery);
    EXPECT_EQ(all.port, "1-2");
    const GuardOptions none = parseGuardOptions({}).value;
    EXPECT_EQ(none.config, "");
    EXPECT_FALSE(none.dryRun || none.checkConfig || none.testEvent);
    // Without --port the member's own initializer stands.
    EXPECT_EQ(none.port, "1-1");
}

}  // namespace
