/*
 * Checks the steps that only turn text into other text: picking settings out of unit files,
 * finding the user among them, quoting read-only paths and building the systemd-run command line.
 * Input is written out in the tests, except for the shipped unit, which is read from the source
 * tree. Neither loadedUnitText nor runAsService is called, so no service is started here.
 */
#include "guard/as_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives an empty text and no error, so the caller has to check for
// that first.
std::string shippedUnit() {
    std::ifstream in(std::string(UPSINFO_SOURCE_DIR) + "/packaging/upsinfo-guard.service");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Compares the whole "Key=value" text: the right key with another value does not count.
bool has(const std::vector<std::string>& properties, const std::string& property) {
    return std::find(properties.begin(), properties.end(), property) != properties.end();
}

// The test event's service gets the shipped unit's user and sandbox, and none of what makes the
// unit a long-running service with a runtime folder of its own.
TEST(SandboxProperties, TakeTheShippedUnitsUserAndSandbox) {
    const std::string unit = shippedUnit();
    // Stops the test here, so that an unreadable unit is reported as such and not as a row of
    // missing settings.
    ASSERT_FALSE(unit.empty());
    const std::vector<std::string> properties = sandboxProperties(unit);
    for (const char* wanted : {"User=upsinfo-guard", "Group=upsinfo-guard", "SupplementaryGroups=plugdev tty",
                               "ProtectSystem=strict", "PrivateTmp=yes", "DevicePolicy=closed",
                               "DeviceAllow=char-usb_device rw", "IPAddressDeny=any", "CapabilityBoundingSet=",
                               "NoNewPrivileges=yes", "SystemCallFilter=@system-service",
                               "SystemCallFilter=~@privileged @resources"}) {
        EXPECT_TRUE(has(properties, wanted)) << wanted;
    }
    for (const std::string& property : properties) {
        // The key ends at the first '=': "SystemCallFilter=~@privileged @resources" gives
        // "SystemCallFilter".
        const std::string key = property.substr(0, property.find('='));
        for (const char* lifecycle : {"Type", "ExecStart", "WatchdogSec", "Restart", "RestartSec",
                                      "TimeoutStartSec", "RuntimeDirectory", "RuntimeDirectoryPreserve",
                                      "Description", "After", "WantedBy"}) {
            // Whole keys are compared, so "Restart" does not cover "RestartSec" and both have to
            // be listed.
            EXPECT_NE(key, lifecycle) << property;
        }
    }
    EXPECT_EQ(sandboxUser(properties), "upsinfo-guard");
}

TEST(SandboxProperties, ReadUnitFilesAndDropInsAsSystemdDoes) {
    // The expected lists are compared whole, so order and repeats count: the drop-in case wants
    // RestrictAddressFamilies= twice, not merged into its last value.
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> properties;
    } cases[] = {
        {"only [Service] counts",
         "[Unit]\nDescription=x\n[Service]\nUser=a\n[Install]\nWantedBy=multi-user.target\n",
         {"User=a"}},
        {"blanks, comments and blank lines", "[Service]\n  # a comment\n; another\n\n  ProtectHome = yes  \n",
         {"ProtectHome=yes"}},
        {"a drop-in after the unit, in order, an empty value kept",
         "[Service]\nRestrictAddressFamilies=AF_UNIX\nIPAddressDeny=any\n"
         "[Service]\nExecStart=\nExecStart=/usr/local/bin/wrapper /usr/bin/upsinfo-guard\n"
         "RestrictAddressFamilies=AF_INET AF_INET6\nIPAddressDeny=\n",
         {"RestrictAddressFamilies=AF_UNIX", "IPAddressDeny=any", "RestrictAddressFamilies=AF_INET AF_INET6",
          "IPAddressDeny="}},
        {"continued lines, a comment among them",
         "[Service]\nSystemCallFilter=@system-service \\\n# skipped\n  @network-io\nUser=b\n",
         {"SystemCallFilter=@system-service @network-io", "User=b"}},
        {"the service's own running left out",
         "[Service]\nType=notify\nWatchdogSec=30s\nRestart=on-failure\nRuntimeDirectory=upsinfo-guard\n"
         "StandardOutput=journal\nKillMode=mixed\nUMask=0022\n",
         {"UMask=0022"}},
        {"no section, no equals sign", "User=root\n[Service]\nnonsense\n", {}},
    };
    for (const auto& c : cases) {
        // Names the case in a failure, which the shared EXPECT_EQ below could not tell apart.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sandboxProperties(c.text), c.properties);
    }
    EXPECT_EQ(sandboxUser({"User=a", "Group=g", "User=b"}), "b");
    EXPECT_EQ(sandboxUser({"Group=g"}), "");
}

// Paths with blanks, colons, quotes and backslashes stay whole; "-": a missing one is no error.
TEST(BindReadOnly, QuotesEachPath) {
    // The "-" stands inside the quotes. Blanks and colons stay as they are once quoted, while each
    // quote or backslash gets a backslash before it: "events\d" with its quotes becomes
    // \"events\\d\".
    EXPECT_EQ(bindReadOnly({"/tmp/a/guard.conf", "/tmp/a b:c/\"events\\d\""}),
              "BindReadOnlyPaths=\"-/tmp/a/guard.conf\" \"-/tmp/a b:c/\\\"events\\\\d\\\"\"");
}

TEST(SystemdRunCommand, RunsTheProgramOnceWithTheProperties) {
    const std::vector<std::string> command =
        systemdRunCommand({"User=upsinfo-guard", "DeviceAllow=char-usb_device rw"}, "/usr/bin/upsinfo-guard",
                          {"--test-event", "onbattery"});
    // The "--" ends systemd-run's own options; without it, --test-event could be taken for one of
    // them.
    const std::vector<std::string> tail{"--property=User=upsinfo-guard",
                                        "--property=DeviceAllow=char-usb_device rw", "--",
                                        "/usr/bin/upsinfo-guard", "--test-event", "onbattery"};
    // Has to hold before the subtraction below, which would otherwise step to before the first
    // element.
    ASSERT_GT(command.size(), tail.size());
    EXPECT_EQ(command.front(), "/usr/bin/systemd-run");
    EXPECT_EQ(std::vector<std::string>(command.end() - static_cast<std::ptrdiff_t>(tail.size()), command.end()),
              tail);
    // Looked for anywhere in the command, so the order of these options is left free.
    for (const char* option : {"--wait", "--pipe", "--collect", "--setenv=UPSINFO_GUARD_AS_SERVICE=1"}) {
        EXPECT_TRUE(has(command, option)) << option;
    }
}

}  // namespace
