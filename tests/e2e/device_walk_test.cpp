// The walk over every attached device: which device is opened, and what other devices' faults
// change about the run.

#include <gtest/gtest.h>

#include "emulated_run.h"
#include "typical_answers.h"

namespace {

const std::string ups = device("2", 3, "ffff:0000", typical::strings());
const std::string unreadable = device("1", 2, "046d:c077", "  config unreadable");
const std::string unreadableMessage = "Gagal membuka device: libusb: i/o error [code -1]";

TEST(DeviceWalk, OtherDeviceUnreadableWithoutMatchIsReported) {
    const EmulatedRun run = runUpsinfo(unreadable);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(isDatedLine(run.err, unreadableMessage)) << run.err;
    EXPECT_EQ(run.status, 1);
}

TEST(DeviceWalk, OtherDeviceUnreadableWithMatchIsSilent) {
    // Listed before and after the UPS: the walk reads every device either way.
    for (const std::string port : {"1", "3"}) {
        SCOPED_TRACE("unreadable device at 1-" + port);
        const EmulatedRun run =
            runUpsinfo(ups + device(port, port == "1" ? 2 : 4, "046d:c077", "  config unreadable"));
        EXPECT_EQ(run.out, typical::report);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.status, 0);
    }
}

// The UPS (1-2) is listed before the unreadable device (1-1): libusb lists devices in reverse
// order of their sysfs paths. The last error of the walk wins over the refused open.
TEST(DeviceWalk, RefusedOpenThenUnreadableDeviceReportsTheLaterError) {
    const std::string refused =
        device("2", 3, "ffff:0000", "  open refused\n" + typical::strings());
    const EmulatedRun run = runUpsinfo(refused + unreadable);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(isDatedLine(run.err, unreadableMessage)) << run.err;
    EXPECT_EQ(run.status, 1);
}

// libusb lists devices in reverse order of their sysfs paths, so the first UPS in its list is the
// one at 1-2 (address 3): upsinfo opens that one alone, asks it all three questions, and the
// report is its own. Opening another, or more than one, changes which UPS a user sees.
TEST(DeviceWalk, OnlyTheFirstOfTwoMatchingDevicesIsOpened) {
    const std::string first = "#FIRST          UPS-1000VA  V1.00";
    const std::string second = "#SECOND         UPS-1000VA  V1.00";
    const EmulatedRun run = runUpsinfo(
        device("1", 2, "ffff:0000", typical::strings(12, "string 12 \"" + first + "\"")) +
        device("2", 3, "ffff:0000", typical::strings(12, "string 12 \"" + second + "\"")));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.log, (std::vector<std::string>{
                           "001/003 open",
                           "001/003 control 80 06 030c 0409 102",
                           "001/003 control 80 06 030d 0409 102",
                           "001/003 control 80 06 0303 0409 102",
                       }));
    EXPECT_NE(run.out.find("Raw data I        : " + second + "\n"), std::string::npos) << run.out;
}

TEST(DeviceWalk, RepeatedSettingWarnsBeforeTheReport) {
    const std::string warning =
        "Device on bus 1 address 4 offered a descriptor for config 2 with two different entries "
        "with the same interface number (1) and the same alternate setting number (0). Only the "
        "first of them will be used.";
    const std::string other =
        device("3", 4, "046d:c077", "  config repeated-setting 2 1 0");
    const EmulatedRun run = runUpsinfo(ups + other, true);
    EXPECT_EQ(run.status, 0);
    const std::size_t lineEnd = run.merged.find('\n') + 1;
    EXPECT_TRUE(isDatedLine(run.merged.substr(0, lineEnd), warning)) << run.merged;
    EXPECT_EQ(run.merged.substr(lineEnd), typical::report);
}

}  // namespace
