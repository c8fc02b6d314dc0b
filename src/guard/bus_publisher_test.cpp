#include "guard/bus_publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "private_bus.h"

namespace {

using namespace std::chrono_literals;

// The guard's journal lines, kept here rather than sent to this machine's journal.
std::vector<std::string> said;

void record(const std::vector<std::string>& fields) {
    for (const std::string& field : fields) {
        if (field.starts_with("MESSAGE=")) {
            said.push_back(field.substr(8));
        }
    }
}

std::size_t saidStartingWith(std::string_view start) {
    return static_cast<std::size_t>(std::count_if(
        said.begin(), said.end(), [&](const std::string& line) { return line.starts_with(start); }));
}

class BusPublisherTest : public ::testing::Test {
protected:
    void SetUp() override {
        said.clear();
        sink_ = setJournalSink(record);
        sd_event_new(&loop_);
        // NOLINTNEXTLINE(concurrency-mt-unsafe): the test has one thread
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_.path / "none").string()).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe): one thread
        sd_event_unref(loop_);
        setJournalSink(sink_);
    }

    /// busctl's answer to `args` on `bus`, the loop serving meanwhile (at most 10 s).
    std::string busctl(const PrivateBus& bus, std::vector<std::string> args) {
        std::vector<std::string> argv{"env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address, "busctl", "--system"};
        argv.insert(argv.end(), args.begin(), args.end());
        BackgroundCommand command(argv);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!command.finished() && std::chrono::steady_clock::now() < deadline) {
            sd_event_run(loop_, 20'000);
        }
        return command.output();
    }

    ScratchDir dir_;
    sd_event* loop_ = nullptr;
    JournalSink sink_ = nullptr;
};

// No bus at the start: said once, however many polls follow; a bus that comes later is found at
// the end of a poll once the wait is over, said, and shown what the guard knows.
TEST_F(BusPublisherTest, WithoutABusItSaysSoOnceAndFindsOneLater) {
    BusPublisher publisher;
    publisher.version = "0.1.0-test";
    const WatchObserver observer = busObserver(publisher);
    observer.attach(loop_);
    EXPECT_FALSE(publisher.bus);
    WatchState state;
    state.summary = "1 UPS: on line";
    const GuardConfig config;
    for (int poll = 0; poll < 3; ++poll) {
        observer.changed(state, config);
    }
    EXPECT_FALSE(publisher.bus);
    EXPECT_EQ(saidStartingWith("Cannot reach the system bus: No such file or directory; other "
                               "programs cannot read the UPSes from the guard"), 1u)
        << testing::PrintToString(said);

    PrivateBus bus;
    ASSERT_EQ(bus.error, "");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): one thread
    // Not before the wait is over.
    observer.changed(state, config);
    EXPECT_FALSE(publisher.bus);
    publisher.nextTry = std::chrono::steady_clock::now();
    observer.changed(state, config);
    ASSERT_TRUE(publisher.bus) << testing::PrintToString(said);
    EXPECT_EQ(saidStartingWith("On the system bus again as invalid.noreply.users.upsinfo.Guard1."), 1u);
    EXPECT_EQ(said.size(), 2u) << testing::PrintToString(said);
    EXPECT_EQ(busctl(bus, {"get-property", std::string(guardBusName), std::string(managerPath),
                           std::string(managerInterface), "Summary"}),
              "s \"1 UPS: on line\"\n");
    observer.detach();
    EXPECT_FALSE(publisher.bus);
}

}  // namespace
