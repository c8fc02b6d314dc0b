#include "usb/usb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

TEST(UsbError, TextNamesTheCode) {
    const std::vector<std::pair<int, std::string>> cases{
        {0, "libusb: success [code 0]"},
        {-1, "libusb: i/o error [code -1]"},
        {-3, "libusb: bad access [code -3]"},
        {-4, "libusb: no device [code -4]"},
        {-6, "libusb: device or resource busy [code -6]"},
        {-9, "libusb: pipe error [code -9]"},
        {-10, "libusb: interrupted [code -10]"},
        {-12, "libusb: not supported [code -12]"},
        {-99, "libusb: unknown error [code -99]"},
        {-13, "libusb:  [code -13]"},
        {7, "libusb:  [code 7]"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(UsbError{code}.text(), text);
    }
}

// Standard error redirected into a file for the life of the object.
struct CapturedStderr {
    std::FILE* file = std::tmpfile();
    int saved = dup(STDERR_FILENO);
    CapturedStderr() { dup2(fileno(file), STDERR_FILENO); }
    ~CapturedStderr() {
        restore();
        std::fclose(file);
    }
    void restore() {
        if (saved >= 0) {
            dup2(saved, STDERR_FILENO);
            close(saved);
            saved = -1;
        }
    }
    std::vector<std::string> lines() {
        std::fflush(file);
        std::rewind(file);
        std::vector<std::string> out;
        char buf[512];
        while (std::fgets(buf, sizeof buf, file) != nullptr) {
            out.emplace_back(buf);
        }
        return out;
    }
};

// Each pass of this handler returns the next scripted status; once the script is used up it
// idles like libusb with nothing to do.
const std::vector<int> scriptedStatus{-1, -10, -4, -99, 0, -10};
std::atomic<std::size_t> passes{0};

int scriptedHandler(libusb_context*, timeval*, int*) {
    const std::size_t pass = passes.fetch_add(1);
    if (pass < scriptedStatus.size()) {
        return scriptedStatus[pass];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

TEST(UsbContext, EventTaskLogsEveryFailureButInterrupted) {
    CapturedStderr captured;
    passes = 0;
    auto [context, err] = openUsbContext(scriptedHandler);
    ASSERT_FALSE(err.has_value()) << err->text();
    // A task that stalls or dies must fail the test, not hold it until ctest's own limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (passes.load() <= scriptedStatus.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::size_t passesBeforeClose = passes.load();
    EXPECT_FALSE(closeUsbContext(*context).has_value());
    const std::size_t passesAtClose = passes.load();
    captured.restore();
    ASSERT_GT(passesBeforeClose, scriptedStatus.size()) << "the event task stopped after "
                                                        << passesBeforeClose << " passes";

    const std::vector<std::string> expected{
        "handle_events: error: libusb: i/o error [code -1]\n",
        "handle_events: error: libusb: no device [code -4]\n",
        "handle_events: error: libusb: unknown error [code -99]\n",
    };
    const std::vector<std::string> lines = captured.lines();
    ASSERT_EQ(lines.size(), expected.size());
    const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_search(lines[i], stamp)) << lines[i];
        EXPECT_EQ(lines[i].substr(20), expected[i]);
    }
    // Closing took the task down: no pass runs after it.
    EXPECT_EQ(passes.load(), passesAtClose);
    EXPECT_EQ(context->ctx, nullptr);
    EXPECT_FALSE(closeUsbContext(*context).has_value()) << "a second close does nothing";
}

// Without an event task nothing handles events behind the owner's back: each takeUsbEvents is
// one pass that must not wait, and its failure comes back to the caller instead of a log line.
std::atomic<std::size_t> ownerPasses{0};
std::atomic<long> longestWaitUsec{0};

int ownerHandler(libusb_context*, timeval* limit, int*) {
    const long usec = limit->tv_sec * 1000000L + limit->tv_usec;
    longestWaitUsec = std::max(longestWaitUsec.load(), usec);
    return ownerPasses.fetch_add(1) == 1 ? -1 : 0;
}

TEST(UsbContext, WithoutATaskOnlyTheOwnerTakesEvents) {
    CapturedStderr captured;
    ownerPasses = 0;
    longestWaitUsec = 0;
    auto [context, err] = openUsbContext(ownerHandler, EventTask::none);
    ASSERT_FALSE(err.has_value()) << err->text();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ownerPasses.load(), 0u) << "a pass ran without being asked for";
    EXPECT_FALSE(takeUsbEvents(*context).has_value());
    const std::optional<UsbError> failed = takeUsbEvents(*context);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->code, -1);
    EXPECT_EQ(ownerPasses.load(), 2u);
    EXPECT_EQ(longestWaitUsec.load(), 0) << "taking events waited";
    EXPECT_FALSE(closeUsbContext(*context).has_value());
    EXPECT_EQ(ownerPasses.load(), 2u);
    captured.restore();
    EXPECT_TRUE(captured.lines().empty());
}

TEST(UsbContext, RefusesToCloseWhileADeviceIsOpen) {
    auto [context, err] = openUsbContext();
    ASSERT_FALSE(err.has_value()) << err->text();
    UsbDevice device;  // stands for a device opened through the context; it has no handle
    context->openDevices.insert(&device);
    const std::optional<UsbError> refused = closeUsbContext(*context);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code, -6);
    EXPECT_NE(context->ctx, nullptr);
    context->openDevices.erase(&device);
    EXPECT_FALSE(closeUsbContext(*context).has_value());
    EXPECT_EQ(context->ctx, nullptr);
}

}  // namespace
