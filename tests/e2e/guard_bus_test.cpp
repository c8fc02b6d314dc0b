// upsinfo-guard against emulated UPSes on a D-Bus daemon of the test's own, read by busctl as any
// other program would read it: what GetManagedObjects shows, objects that go and come with the
// UPS, the event's signal in the poll that confirms the change, and silence while nothing
// changes. The shutdown is a harmless command and wall is off: this machine is shared.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulated_run.h"
#include "guard_run.h"
#include "private_bus.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string busName = "invalid.noreply.users.upsinfo.Guard1";
const std::string managerPath = "/invalid/noreply/users/upsinfo/Guard1";
const std::string managerInterface = "invalid.noreply.users.upsinfo.Guard1.Manager";
const std::string upsInterface = "invalid.noreply.users.upsinfo.Guard1.Ups";

// Q1 answers; the status flags from the left: battery test, battery mode, line mode, overloaded,
// UPS failed, bypass, battery low, utility fail.
const std::string onLine = "(228.4 228.4 228.4 015 50.0 27.3 29.0 00100000";
const std::string mainsFailed = "(000.0 000.0 220.0 016 50.0 25.6 29.2 01000001";

/// A scenario device: the UPS at port 1-PORT (address PORT + 1) answering `q1`.
std::string ups(int port, const std::string& q1) {
    return device(std::to_string(port), port + 1, "ffff:0000",
                  "  string 12 \"#ACME POWER     UPS-1000VA V1.00\"\n"
                  "  string 13 \"#230.0 004 24.0 50.0\"\n"
                  "  string 3 \"" + q1 + "\"");
}

/// The device node of the UPS at port 1-PORT, as the emulator's log names it.
std::string node(int port) { return "001/00" + std::to_string(port + 1); }

/// The object path of the UPS at port 1-PORT.
std::string upsPath(int port) { return managerPath + "/ups/_31_2d" + std::to_string(port); }

/// guard.conf with quick polls, no hooks, no wall and a harmless command, in a root-only folder.
struct GuardFiles {
    ScratchDir scratch;
    fs::path config = scratch.path / "guard.conf";

    GuardFiles() {
        fs::permissions(scratch.path, fs::perms(0700));
        fs::create_directory(scratch.path / "events.d");
        fs::permissions(scratch.path / "events.d", fs::perms(0755));
        std::ofstream(config) << "poll = 200ms\npoll_on_battery = 200ms\nconfirm = 2\nwall = no\n"
                              << "hooks = " << (scratch.path / "events.d").string() << "\n"
                              << "action = command\ncommand = /bin/true\n";
    }
};

class GuardOnBus : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "upsinfo-guard trusts only settings that root owns: run as root";
        }
        ASSERT_EQ(bus_.error, "");
    }

    /// The guard under the emulator with `scenario`, on this test's bus.
    std::unique_ptr<GuardRun> start(const std::string& scenario) {
        auto guard = std::make_unique<GuardRun>(files_.scratch.path, scenario,
                                                std::vector<std::string>{"--config", files_.config},
                                                std::vector<std::string>{busEnv()});
        EXPECT_TRUE(awaitCondition([&] { return !owner().empty(); }, 10s))
            << "the guard never took its name\n" << readFile(guard->dir / "err");
        return guard;
    }

    std::string busEnv() const { return "DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address; }

    /// busctl --json=short with `args` on this test's bus; its answer's data, or null.
    json busctl(std::vector<std::string> args) const {
        std::vector<std::string> argv{"busctl", "--system", "--json=short"};
        argv.insert(argv.end(), args.begin(), args.end());
        const CommandRun run = runCommand(argv, {busEnv()}, "", false, 10s);
        if (run.status != 0) {
            return nullptr;
        }
        const json answer = json::parse(run.out, nullptr, false);
        return answer.is_object() ? answer["data"] : nullptr;
    }

    /// The unique name of whoever owns the guard's name; empty for no one.
    std::string owner() const {
        const json data = busctl({"call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetNameOwner", "s", busName});
        return data.is_array() && !data.empty() ? data[0].get<std::string>() : "";
    }

    /// Every UPS object and its properties: path -> property -> {type, data}.
    json managedObjects() const {
        const json data = busctl({"call", busName, managerPath, "org.freedesktop.DBus.ObjectManager",
                                  "GetManagedObjects"});
        json objects = json::object();
        if (data.is_array() && !data.empty()) {
            for (const auto& [path, interfaces] : data[0].items()) {
                objects[path] = interfaces.value(upsInterface, json::object());
            }
        }
        return objects;
    }

    /// `property` of `interface` at `path`, as busctl gives it: {type, data}.
    json property(const std::string& path, const std::string& interface, const std::string& name) const {
        std::vector<std::string> argv{"busctl", "--system", "--json=short", "get-property", busName,
                                      path, interface, name};
        const CommandRun run = runCommand(argv, {busEnv()}, "", false, 10s);
        const json answer = json::parse(run.out, nullptr, false);
        return run.status == 0 && answer.is_object() ? answer : json();
    }

    PrivateBus bus_;
    GuardFiles files_;
};

/// `busctl monitor` of the guard's name on the test's bus: every message to and from the guard.
class Monitor {
public:
    explicit Monitor(const std::string& busEnv)
        : command_({"env", busEnv, "busctl", "--system", "--json=short", "monitor", busName}) {
        // busctl says so once it watches.
        awaitCondition([&] { return command_.output().find("Monitoring") != std::string::npos; }, 10s);
    }

    /// The messages seen so far, each as busctl shows it.
    std::vector<json> messages() const {
        std::vector<json> found;
        for (const std::string& line : lines(command_.output())) {
            json message = json::parse(line, nullptr, false);
            if (message.is_object()) {
                found.push_back(std::move(message));
            }
        }
        return found;
    }

    /// The signals named `member` seen so far.
    std::vector<json> signals(const std::string& member) const {
        std::vector<json> found;
        for (json& message : messages()) {
            if (message.value("type", "") == "signal" && message.value("member", "") == member) {
                found.push_back(std::move(message));
            }
        }
        return found;
    }

private:
    BackgroundCommand command_;
};

// One call shows every UPS with its readings, and the manager what the guard makes of them.
TEST_F(GuardOnBus, GetManagedObjectsShowsEveryUpsWithItsReadings) {
    const auto guard = start(ups(1, onLine) + ups(2, mainsFailed));
    ASSERT_TRUE(guard->awaitPolls(node(1), 3) && guard->awaitPolls(node(2), 3))
        << readFile(guard->dir / "err");
    const json objects = managedObjects();
    ASSERT_EQ(objects.size(), 2u) << objects.dump(1);
    const json& first = objects[upsPath(1)];
    EXPECT_EQ(first["Name"]["data"], "1-1");
    EXPECT_EQ(first["Company"]["data"], "ACME POWER");
    EXPECT_EQ(first["Model"]["data"], "UPS-1000VA");
    EXPECT_EQ(first["Rating"]["data"],
              (json{{"voltage", 230}, {"current", 4}, {"battery_voltage", 24}, {"frequency", 50}}));
    EXPECT_EQ(first["Readings"]["data"]["input_voltage"], 228.4);
    EXPECT_EQ(first["Readings"]["data"]["temperature"], 29.0);
    EXPECT_EQ(first["Flags"]["data"]["line_mode"], true);
    EXPECT_EQ(first["OnBattery"]["data"], false);
    EXPECT_EQ(first["InContact"]["data"], true);
    EXPECT_GT(first["LastReading"]["data"].get<std::uint64_t>(), 0u);
    const json& second = objects[upsPath(2)];
    EXPECT_EQ(second["OnBattery"]["data"], true);
    EXPECT_GT(second["OnBatterySince"]["data"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(second["Readings"]["data"]["battery_voltage"], 25.6);
    EXPECT_EQ(second["Flags"]["data"]["utility_fail"], true);

    EXPECT_EQ(property(managerPath, managerInterface, "Summary")["data"],
              "2 UPSes: 1-2 on battery; 1-1 on line");
    EXPECT_EQ(property(managerPath, managerInterface, "Poll")["data"], 200000);
    EXPECT_EQ(property(managerPath, managerInterface, "Action")["data"], "command");
    EXPECT_EQ(guard->stop(), 0);
}

// An unplugged UPS's object goes with InterfacesRemoved; plugged back in, it comes again.
TEST_F(GuardOnBus, AnUnplugRemovesTheObjectAndAReplugBringsItBack) {
    const auto guard = start(ups(1, onLine) + ups(2, onLine) + "step unplug 1-1\nstep plug 1-1\n");
    ASSERT_TRUE(guard->awaitPolls(node(1), 2)) << readFile(guard->dir / "err");
    ASSERT_TRUE(awaitCondition([&] { return managedObjects().size() == 2; }, 10s));
    Monitor monitor(busEnv());

    ASSERT_EQ(guard->step(), "step 1");
    ASSERT_TRUE(awaitCondition([&] { return !monitor.signals("InterfacesRemoved").empty(); }, 10s))
        << readFile(guard->dir / "err");
    EXPECT_EQ(monitor.signals("InterfacesRemoved")[0]["payload"]["data"][0], upsPath(1));
    EXPECT_EQ(managedObjects().count(upsPath(1)), 0u);
    EXPECT_EQ(managedObjects().count(upsPath(2)), 1u);

    ASSERT_EQ(guard->step(), "step 2");
    ASSERT_TRUE(awaitCondition([&] { return !monitor.signals("InterfacesAdded").empty(); }, 10s))
        << readFile(guard->dir / "err");
    EXPECT_EQ(monitor.signals("InterfacesAdded")[0]["payload"]["data"][0], upsPath(1));
    EXPECT_EQ(managedObjects()[upsPath(1)]["Name"]["data"], "1-1");
    EXPECT_EQ(guard->stop(), 0);
}

// The onbattery signal goes out in the poll that confirms the mains failure, with the journal
// entry's message ID; the property says so too.
TEST_F(GuardOnBus, TheOnbatterySignalComesWithinOnePollOfTheChange) {
    const auto guard = start(ups(1, onLine) + "step device 1-1\n  string 3 \"" + mainsFailed + "\"\n");
    ASSERT_TRUE(guard->awaitPolls(node(1), 3)) << readFile(guard->dir / "err");
    Monitor monitor(busEnv());
    ASSERT_EQ(guard->step(), "step 1");
    ASSERT_TRUE(awaitCondition([&] { return !monitor.signals("Event").empty(); }, 10s))
        << readFile(guard->dir / "err");
    // Two readings confirm it (confirm = 2); the signal is there before a third poll ends.
    EXPECT_LE(guard->pollsSinceStep(node(1)), 3u);
    const json event = monitor.signals("Event")[0];
    EXPECT_EQ(event["path"], managerPath);
    const json& args = event["payload"]["data"];
    EXPECT_EQ(args[0], "onbattery");
    EXPECT_EQ(args[1], "1-1");
    EXPECT_NE(args[2], "");
    // The journal entry's own message, which ends with the reason.
    const std::string message = args[3];
    EXPECT_EQ(startingWith(guard->messages(), message).size(), 1u) << message;
    EXPECT_TRUE(message.ends_with("(" + args[2].get<std::string>() + ")")) << message;
    EXPECT_EQ(args[4], "887a127e69a14400a7ca432b01f9c1dd");
    EXPECT_EQ(property(upsPath(1), upsInterface, "OnBattery")["data"], true);
    EXPECT_EQ(guard->stop(), 0);
}

// Ten polls on line with the same answers: not one message from the guard.
TEST_F(GuardOnBus, TenPollsWithTheSameAnswersSendNothing) {
    const auto guard = start(ups(1, onLine));
    // Settled: its states are confirmed, so nothing is left to change.
    ASSERT_TRUE(awaitCondition(
        [&] { return property(upsPath(1), upsInterface, "InContact")["data"] == true; }, 10s))
        << readFile(guard->dir / "err");
    ASSERT_TRUE(guard->awaitPolls(node(1), 4));
    Monitor monitor(busEnv());
    const std::size_t before = guard->pollsSinceStep(node(1));
    ASSERT_TRUE(guard->awaitPolls(node(1), before + 11)) << readFile(guard->dir / "err");
    EXPECT_EQ(monitor.messages().size(), 0u) << monitor.messages()[0].dump();
    EXPECT_EQ(guard->stop(), 0);
}

// Without a system bus the guard says so once and goes on watching: the mains failure is told.
TEST_F(GuardOnBus, WithoutABusItSaysSoOnceAndGoesOn) {
    // GuardRun gives the guard no bus unless asked to.
    GuardRun guard(files_.scratch.path, ups(1, onLine) + "step device 1-1\n  string 3 \"" + mainsFailed + "\"\n",
                   {"--config", files_.config});
    ASSERT_TRUE(guard.awaitPolls(node(1), 3)) << readFile(guard.dir / "err");
    ASSERT_EQ(guard.step(), "step 1");
    ASSERT_TRUE(guard.awaitMessage("UPS 1-1 is on battery")) << readFile(guard.dir / "err");
    EXPECT_EQ(startingWith(guard.messages(), "Cannot reach the system bus").size(), 1u)
        << readFile(guard.dir / "err");
    EXPECT_EQ(guard.stop(), 0);
}

// A network UPS's server on loopback, as small as the guard needs: it answers the status
// request with `status` and everything else with OK, until the object goes.
class StatusServer {
public:
    explicit StatusServer(std::string status) : status_(std::move(status)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(listener_, 4) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~StatusServer() {
        stop_ = true;
        thread_.join();
        close(listener_);
    }
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    int port = 0;

private:
    void serve() {
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        std::vector<std::string> pending{""};
        while (!stop_) {
            if (poll(fds.data(), fds.size(), 100) <= 0) {
                continue;
            }
            for (std::size_t i = fds.size(); i-- > 0;) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                if (i == 0) {
                    fds.push_back({accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
                    pending.emplace_back();
                    continue;
                }
                char buffer[512];
                const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
                if (got <= 0) {
                    close(fds[i].fd);
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                pending[i].append(buffer, static_cast<std::size_t>(got));
                for (std::size_t end; (end = pending[i].find('\n')) != std::string::npos;) {
                    const std::string line = pending[i].substr(0, end);
                    pending[i].erase(0, end + 1);
                    const std::string reply = line.starts_with("GET VAR rack ups.status")
                                                  ? "VAR rack ups.status \"" + status_ + "\"\n"
                                                  : "OK\n";
                    (void)!write(fds[i].fd, reply.data(), reply.size());
                }
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            close(fds[i].fd);
        }
    }

    std::string status_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A network UPS has its object beside the USB ones, named and encoded the same way, with what its
// status answer gives.
TEST_F(GuardOnBus, ANetworkUpsHasItsObjectBesideTheUsbOnes) {
    const StatusServer server("OB");
    ASSERT_NE(server.port, 0);
    const std::string label = "rack@127.0.0.1:" + std::to_string(server.port);
    std::ofstream(files_.config, std::ios::app) << "ups = all " << label << "\ntls = off\n";
    const auto guard = start(ups(1, onLine));
    std::string encoded = "rack_40127_2e0_2e0_2e1_3a";
    for (const char digit : std::to_string(server.port)) {
        encoded += digit;
    }
    const std::string path = managerPath + "/ups/" + encoded;
    ASSERT_TRUE(awaitCondition(
        [&] { return property(path, upsInterface, "OnBattery")["data"] == true; }, 10s))
        << managedObjects().dump(1) << readFile(guard->dir / "err");
    const json objects = managedObjects();
    ASSERT_EQ(objects.size(), 2u) << objects.dump(1);
    const json& network = objects[path];
    EXPECT_EQ(network["Name"]["data"], label);
    EXPECT_EQ(network["Status"]["data"], "OB");
    EXPECT_EQ(network["Flags"]["data"]["battery_mode"], true);
    EXPECT_EQ(network["InContact"]["data"], true);
    EXPECT_EQ(network["Company"]["data"], "");
    EXPECT_EQ(network["Readings"]["data"], json::object());
    EXPECT_GT(network["LastReading"]["data"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(objects[upsPath(1)]["OnBattery"]["data"], false);
    EXPECT_EQ(guard->stop(), 0);
}

}  // namespace
