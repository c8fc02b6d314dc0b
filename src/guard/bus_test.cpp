#include "guard/bus.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "private_bus.h"

namespace {

using Properties = std::map<std::string, std::string>;

std::string str(std::string_view view) {
    return std::string(view);
}

// One value of a message as text: dictionaries as {k=v, ...} in the order sent, arrays as
// [a, b], structures as (a, b), variants as what they hold. Reads it off the message.
// NOLINTNEXTLINE(misc-no-recursion): as deep as the value's type nests, a few levels here
std::string readValue(sd_bus_message* m) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0) {
        return "(nothing)";
    }
    switch (type) {
    case 's':
    case 'o':
    case 'g': {
        const char* text = nullptr;
        sd_bus_message_read_basic(m, type, &text);
        return text;
    }
    case 'b': {
        int value = 0;
        sd_bus_message_read_basic(m, type, &value);
        return value != 0 ? "true" : "false";
    }
    case 'u': {
        std::uint32_t value = 0;
        sd_bus_message_read_basic(m, type, &value);
        return std::to_string(value);
    }
    case 't': {
        std::uint64_t value = 0;
        sd_bus_message_read_basic(m, type, &value);
        return std::to_string(value);
    }
    case 'd': {
        double value = 0;
        sd_bus_message_read_basic(m, type, &value);
        std::ostringstream out;
        out << value;
        return out.str();
    }
    case 'a':
    case 'r':
    case 'e':
    case 'v': {
        sd_bus_message_enter_container(m, type, contents);
        std::vector<std::string> parts;
        while (sd_bus_message_at_end(m, 0) == 0) {
            parts.push_back(readValue(m));
        }
        sd_bus_message_exit_container(m);
        if (type == 'v') {
            return parts.empty() ? "" : parts[0];
        }
        if (type == 'e') {
            return parts.size() == 2 ? parts[0] + "=" + parts[1] : "(odd entry)";
        }
        std::string text;
        for (const std::string& part : parts) {
            text += (text.empty() ? "" : ", ") + part;
        }
        const bool dict = type == 'a' && contents[0] == '{';
        return (dict ? "{" : type == 'a' ? "[" : "(") + text + (dict ? "}" : type == 'a' ? "]" : ")");
    }
    default:
        return std::string("(type ") + type + ")";
    }
}

// A dictionary of properties, a{sv}, read off the message.
Properties readProperties(sd_bus_message* m) {
    Properties properties;
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* name = nullptr;
        sd_bus_message_read_basic(m, 's', &name);
        properties[name] = readValue(m);
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return properties;
}

// Interfaces and their properties, a{sa{sv}}, read off the message.
std::map<std::string, Properties> readInterfaces(sd_bus_message* m) {
    std::map<std::string, Properties> interfaces;
    sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
    while (sd_bus_message_enter_container(m, 'e', "sa{sv}") > 0) {
        const char* name = nullptr;
        sd_bus_message_read_basic(m, 's', &name);
        interfaces[name] = readProperties(m);
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return interfaces;
}

// A signal as a client saw it: who sent it, where from, and its arguments as text.
struct Signal {
    std::string member;
    std::string path;
    std::string args;  // every argument, as readValue writes them, joined by " | "
};

struct Reply {
    bool done = false;
    std::string error;  // the D-Bus error's name
    sd_bus_message* message = nullptr;
};

// A client connection on the test's loop: it calls the guard without blocking the loop the guard
// runs on, and records every signal the guard sends.
class Client {
public:
    Client(sd_event* event, const std::string& address) {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, address.c_str());
        sd_bus_set_bus_client(bus_, 1);
        started_ = sd_bus_start(bus_) >= 0 &&
                   sd_bus_attach_event(bus_, event, SD_EVENT_PRIORITY_NORMAL) >= 0 &&
                   sd_bus_add_match(bus_, nullptr,
                                    ("type='signal',sender='" + str(guardBusName) + "'").c_str(),
                                    onSignal, this) >= 0;
    }
    ~Client() {
        for (Reply& reply : replies_) {
            sd_bus_message_unref(reply.message);
        }
        sd_bus_flush_close_unref(bus_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool started() const { return started_; }

    /// Sends a call to the guard; the reply comes in as the loop runs.
    Reply& call(const std::string& path, std::string_view interface, const char* member,
                const std::function<void(sd_bus_message*)>& arguments = {}) {
        Reply& reply = replies_.emplace_back();
        sd_bus_message* call = nullptr;
        sd_bus_message_new_method_call(bus_, &call, str(guardBusName).c_str(), path.c_str(),
                                       str(interface).c_str(), member);
        if (arguments) {
            arguments(call);
        }
        if (sd_bus_call_async(bus_, nullptr, call, onReply, &reply, 5'000'000) < 0) {
            reply.done = true;
            reply.error = "(not sent)";
        }
        sd_bus_message_unref(call);
        return reply;
    }

    std::vector<Signal> signals;

private:
    static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* client = static_cast<Client*>(userdata);
        Signal& signal = client->signals.emplace_back();
        signal.member = sd_bus_message_get_member(m);
        signal.path = sd_bus_message_get_path(m);
        while (sd_bus_message_at_end(m, 1) == 0) {
            signal.args += (signal.args.empty() ? "" : " | ") + readValue(m);
        }
        return 0;
    }
    static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* reply = static_cast<Reply*>(userdata);
        reply->done = true;
        if (const sd_bus_error* error = sd_bus_message_get_error(m)) {
            reply->error = error->name;
        } else {
            reply->message = sd_bus_message_ref(m);
        }
        return 1;
    }

    sd_bus* bus_ = nullptr;
    bool started_ = false;
    std::deque<Reply> replies_;  // a deque: replies stay where they are as more come
};

// A test with its own loop, on which the guard and every client of the test run.
class LoopTest : public ::testing::Test {
protected:
    LoopTest() { sd_event_new(&event_); }
    ~LoopTest() override { sd_event_unref(event_); }

    /// Runs the loop until `done`, for at most five seconds; returns done().
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            sd_event_run(event_, 20'000);
        }
        return done();
    }

    sd_event* event_ = nullptr;
};

class GuardBusTest : public LoopTest {
protected:
    void SetUp() override {
        ASSERT_EQ(bus_.error, "");
        auto [opened, err] = openGuardBus(event_, bus_.address);
        ASSERT_FALSE(err) << err->text;
        guard_ = std::move(opened);
        client_ = std::make_unique<Client>(event_, bus_.address);
        ASSERT_TRUE(client_->started());
    }
    void TearDown() override {
        client_.reset();
        guard_.reset();
    }

    /// Calls the guard and waits for the reply.
    Reply& call(const std::string& path, std::string_view interface, const char* member,
                const std::function<void(sd_bus_message*)>& arguments = {}) {
        Reply& reply = client_->call(path, interface, member, arguments);
        EXPECT_TRUE(runUntil([&] { return reply.done; })) << member << " got no reply";
        return reply;
    }

    /// Every signal the guard sent since the last take. A call to the guard answered means that
    /// whatever it sent before has arrived.
    std::vector<Signal> takeSignals() {
        call(str(managerPath), "org.freedesktop.DBus.Peer", "Ping");
        std::vector<Signal> taken;
        taken.swap(client_->signals);
        return taken;
    }

    /// Every UPS object and its properties, from GetManagedObjects.
    std::map<std::string, Properties> managedObjects() {
        Reply& reply = call(str(managerPath), "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
        std::map<std::string, Properties> objects;
        if (reply.message == nullptr) {
            return objects;
        }
        sd_bus_message_enter_container(reply.message, 'a', "{oa{sa{sv}}}");
        while (sd_bus_message_enter_container(reply.message, 'e', "oa{sa{sv}}") > 0) {
            const char* path = nullptr;
            sd_bus_message_read_basic(reply.message, 'o', &path);
            objects[path] = readInterfaces(reply.message)[str(upsInterface)];
            sd_bus_message_exit_container(reply.message);
        }
        return objects;
    }

    /// The properties of `interface` at `path`, from GetAll.
    Properties getAll(const std::string& path, std::string_view interface) {
        Reply& reply = call(path, "org.freedesktop.DBus.Properties", "GetAll", [&](sd_bus_message* m) {
            sd_bus_message_append(m, "s", str(interface).c_str());
        });
        return reply.message != nullptr ? readProperties(reply.message) : Properties{};
    }

    PrivateBus bus_;
    GuardBusPtr guard_;
    std::unique_ptr<Client> client_;
};

UpsProperties ups(const std::string& name) {
    UpsProperties ups;
    ups.name = name;
    ups.company = "ACME POWER";
    ups.model = "UPS-1000VA";
    ups.version = "V1.00";
    ups.rating = {{"voltage", 230}, {"battery_voltage", 24}, {"frequency", 50}};
    ups.readings = {{"input_voltage", 228.4}, {"battery_voltage", 27.3}};
    ups.flags = {{"utility_fail", false}, {"line_mode", true}};
    ups.status = "00100000";
    ups.inContact = true;
    ups.inContactSince = 1'700'000'000'000'000;
    ups.lastReading = 1'700'000'005'000'000;
    return ups;
}

BusSnapshot twoUpses() {
    BusSnapshot snapshot;
    snapshot.manager.version = "0.1.0";
    snapshot.manager.summary = "2 UPSes: on line";
    snapshot.manager.action = "poweroff";
    snapshot.manager.poll = 5'000'000;
    snapshot.manager.confirm = 2;
    snapshot.ups = {ups("1-1"), ups("1-2.3")};
    return snapshot;
}

const std::string path11 = "/invalid/noreply/users/upsinfo/Guard1/ups/_31_2d1";
const std::string path123 = "/invalid/noreply/users/upsinfo/Guard1/ups/_31_2d2_2e3";

// One call returns every UPS with its readings, at the agreed paths; a number the UPS did not
// give is not in the dictionary at all.
TEST_F(GuardBusTest, GetManagedObjectsShowsEveryUpsWithItsReadings) {
    EXPECT_EQ(upsPath("1-1"), path11);
    EXPECT_EQ(upsPath("1-2.3"), path123);
    EXPECT_TRUE(managedObjects().empty());

    ASSERT_FALSE(publish(*guard_, twoUpses()));
    const auto objects = managedObjects();
    ASSERT_EQ(objects.size(), 2u);
    const Properties& first = objects.at(path11);
    EXPECT_EQ(first.at("Name"), "1-1");
    EXPECT_EQ(first.at("Company"), "ACME POWER");
    EXPECT_EQ(first.at("Rating"), "{voltage=230, battery_voltage=24, frequency=50}");
    EXPECT_EQ(first.at("Readings"), "{input_voltage=228.4, battery_voltage=27.3}");
    EXPECT_EQ(first.at("Flags"), "{utility_fail=false, line_mode=true}");
    EXPECT_EQ(first.at("InContact"), "true");
    EXPECT_EQ(first.at("OnBatterySince"), "0");
    EXPECT_EQ(first.at("LastReading"), "1700000005000000");
    EXPECT_EQ(first.size(), upsProperties.size());
    EXPECT_EQ(objects.at(path123).at("Name"), "1-2.3");

    const Properties manager = getAll(str(managerPath), managerInterface);
    EXPECT_EQ(manager.at("Summary"), "2 UPSes: on line");
    EXPECT_EQ(manager.at("Poll"), "5000000");
    EXPECT_EQ(manager.at("CriticalUpses"), "[]");
    EXPECT_EQ(manager.size(), managerProperties.size());
}

// The interface files that are installed say what the guard serves: every property with its
// type and whether it announces its changes, and the signal with its arguments.
TEST_F(GuardBusTest, ServesWhatTheInstalledInterfaceFilesSay) {
    ASSERT_FALSE(publish(*guard_, twoUpses()));
    // The elements that describe an interface, in order, each as its name and its attributes
    // sorted; comments, closing tags and layout left out.
    const auto described = [](const std::string& xml, std::string_view interface) {
        const std::string start = "<interface name=\"" + str(interface) + "\">";
        const std::size_t from = xml.find(start);
        const std::size_t to = xml.find("</interface>", from);
        if (from == std::string::npos || to == std::string::npos) {
            return std::string("(no interface)");
        }
        const std::string part = xml.substr(from, to - from);
        const std::regex element("<([a-z]+)([^>]*)>");
        const std::regex attribute("([A-Za-z_.]+)=\"([^\"]*)\"");
        std::string elements;
        for (auto e = std::sregex_iterator(part.begin(), part.end(), element); e != std::sregex_iterator(); ++e) {
            const std::string attributes = (*e)[2];
            std::vector<std::string> sorted;
            for (auto a = std::sregex_iterator(attributes.begin(), attributes.end(), attribute);
                 a != std::sregex_iterator(); ++a) {
                sorted.push_back((*a)[0]);
            }
            std::sort(sorted.begin(), sorted.end());
            elements += (*e)[1].str();
            for (const std::string& a : sorted) {
                elements += " " + a;
            }
            elements += "\n";
        }
        return elements;
    };
    const std::pair<std::string, std::string_view> objects[] = {{str(managerPath), managerInterface},
                                                               {path11, upsInterface}};
    for (const auto& [path, interface] : objects) {
        SCOPED_TRACE(path);
        Reply& reply = call(path, "org.freedesktop.DBus.Introspectable", "Introspect");
        ASSERT_NE(reply.message, nullptr) << reply.error;
        const std::string served = readValue(reply.message);
        const std::string file = readFile(std::string(UPSINFO_SOURCE_DIR) +
                                                     "/packaging/" + str(interface) + ".xml");
        EXPECT_EQ(described(file, interface), described(served, interface)) << served;
    }
}

// An unplugged UPS's object goes with InterfacesRemoved and cannot be read any more; plugged back
// in, it comes again with InterfacesAdded and its properties.
TEST_F(GuardBusTest, AnObjectGoesWithItsUpsAndComesBack) {
    BusSnapshot both = twoUpses();
    ASSERT_FALSE(publish(*guard_, both));
    takeSignals();

    BusSnapshot one = both;
    one.ups.pop_back();
    ASSERT_FALSE(publish(*guard_, one));
    std::vector<Signal> signals = takeSignals();
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].member, "InterfacesRemoved");
    EXPECT_EQ(signals[0].path, str(managerPath));
    EXPECT_TRUE(signals[0].args.starts_with(path123 + " | [")) << signals[0].args;
    EXPECT_NE(signals[0].args.find(str(upsInterface)), std::string::npos) << signals[0].args;
    EXPECT_EQ(managedObjects().count(path123), 0u);
    Reply& gone = call(path123, "org.freedesktop.DBus.Properties", "Get", [](sd_bus_message* m) {
        sd_bus_message_append(m, "ss", str(upsInterface).c_str(), "Name");
    });
    EXPECT_EQ(gone.error, "org.freedesktop.DBus.Error.UnknownObject");

    ASSERT_FALSE(publish(*guard_, both));
    signals = takeSignals();
    ASSERT_EQ(signals.size(), 1u);
    EXPECT_EQ(signals[0].member, "InterfacesAdded");
    EXPECT_NE(signals[0].args.find(path123 + " | {"), std::string::npos) << signals[0].args;
    EXPECT_NE(signals[0].args.find("Name=1-2.3"), std::string::npos) << signals[0].args;
    EXPECT_EQ(managedObjects().size(), 2u);
}

// A change sends one PropertiesChanged per object that changed, naming only what changed and
// carrying the new values; a UPS whose readings stay the same makes no traffic at all, also while
// its LastReading moves at every poll.
TEST_F(GuardBusTest, TellsOnlyOfWhatChanged) {
    BusSnapshot snapshot = twoUpses();
    ASSERT_FALSE(publish(*guard_, snapshot));
    takeSignals();

    snapshot.manager.summary = "2 UPSes: 1-1 on battery; 1-2.3 on line";
    snapshot.ups[0].onBattery = true;
    snapshot.ups[0].onBatterySince = 1'700'000'010'000'000;
    snapshot.ups[0].readings = {{"input_voltage", 0}, {"battery_voltage", 25.1}};
    snapshot.ups[0].lastReading += 5'000'000;
    snapshot.ups[1].lastReading += 5'000'000;
    ASSERT_FALSE(publish(*guard_, snapshot));
    const std::vector<Signal> signals = takeSignals();
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0].member, "PropertiesChanged");
    EXPECT_EQ(signals[0].path, path11);
    EXPECT_EQ(signals[0].args,
              str(upsInterface) +
                  " | {Readings={input_voltage=0, battery_voltage=25.1}, OnBattery=true, "
                  "OnBatterySince=1700000010000000} | []");
    EXPECT_EQ(signals[1].path, str(managerPath));
    EXPECT_EQ(signals[1].args, str(managerInterface) +
                                   " | {Summary=2 UPSes: 1-1 on battery; 1-2.3 on line} | []");

    for (int poll = 0; poll < 10; ++poll) {
        for (UpsProperties& ups : snapshot.ups) {
            ups.lastReading += 5'000'000;
        }
        ASSERT_FALSE(publish(*guard_, snapshot));
    }
    EXPECT_EQ(takeSignals().size(), 0u);
    // What is not announced is still read afresh.
    Reply& reply = call(path11, "org.freedesktop.DBus.Properties", "Get", [](sd_bus_message* m) {
        sd_bus_message_append(m, "ss", str(upsInterface).c_str(), "LastReading");
    });
    ASSERT_NE(reply.message, nullptr) << reply.error;
    EXPECT_EQ(readValue(reply.message), "1700000060000000");
}

// One signal per event, in the order sent, with the journal entry's message and MESSAGE_ID.
TEST_F(GuardBusTest, SendsEventsInOrder) {
    const std::vector<Event> events{{EventKind::onbattery, "1-1", "utility fail"},
                                    {EventKind::lowbattery, "1-1", "Battery Low, on battery"},
                                    {EventKind::shutdown, "", "1-1: battery low on battery"}};
    for (const Event& event : events) {
        EventInfo info;
        info.kind = event.kind;
        info.port = event.port;
        info.message = "message of " + std::string(eventName(event.kind));
        ASSERT_FALSE(sendEvent(*guard_, event, info));
    }
    const std::vector<Signal> signals = takeSignals();
    ASSERT_EQ(signals.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(signals[i].member, "Event");
        EXPECT_EQ(signals[i].path, str(managerPath));
        const std::string name(eventName(events[i].kind));
        std::string expected = name;
        expected.append(" | ").append(events[i].port).append(" | ").append(events[i].reason);
        expected.append(" | message of ").append(name).append(" | ").append(eventMessageId(events[i].kind));
        EXPECT_EQ(signals[i].args, expected);
    }
}

// Without a bus, or once it is gone, the guard hears why and goes on without it.
TEST(GuardBus, SaysWhenThereIsNoBus) {
    ScratchDir dir;
    sd_event* event = nullptr;
    ASSERT_GE(sd_event_new(&event), 0);
    auto [none, noneErr] = openGuardBus(event, "unix:path=" + (dir.path / "none").string());
    ASSERT_TRUE(noneErr);
    EXPECT_EQ(noneErr->text, "Cannot reach the system bus: No such file or directory");

    PrivateBus bus;
    ASSERT_EQ(bus.error, "");
    auto [guard, err] = openGuardBus(event, bus.address);
    ASSERT_FALSE(err) << err->text;
    ASSERT_FALSE(publish(*guard, twoUpses()));
    bus.stop();
    // The loop sees the connection close.
    for (int i = 0; i < 10; ++i) {
        sd_event_run(event, 20'000);
    }
    const std::optional<Error> gone = publish(*guard, BusSnapshot{});
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->text, "The connection to the system bus is gone");
    guard.reset();
    sd_event_unref(event);
}


// The policy file that is installed, on a bus with the system bus's rules, and clients of other
// users run as `nobody` (which needs root).
class PolicyTest : public LoopTest {
protected:
    void SetUp() override {
        shipped_ = readFile(std::string(UPSINFO_SOURCE_DIR) + "/packaging/" + str(guardBusName) + ".conf");
        ASSERT_NE(shipped_, "");
    }

    /// Whether clients can run as nobody here, which takes root.
    bool nobodyCanRun() {
        const passwd* nobody = getpwnam("nobody");  // NOLINT(concurrency-mt-unsafe): one thread
        if (geteuid() != 0 || nobody == nullptr) {
            return false;
        }
        nobodyGid_ = nobody->pw_gid;
        return true;
    }

    /// Starts a bus with the system's rules and `policy` as its policy file.
    void startBus(const std::string& policy) {
        const std::filesystem::path file = dir_.path / "policy.conf";
        std::ofstream(file) << policy;
        bus_ = std::make_unique<PrivateBus>(BusPolicy::system, std::vector{file});
        ASSERT_EQ(bus_->error, "");
    }

    /// Runs `argv` as nobody while the loop serves the guard.
    CommandRun asNobody(std::vector<std::string> argv) {
        std::vector<std::string> full{"setpriv", "--reuid=nobody",
                                      "--regid=" + std::to_string(nobodyGid_), "--clear-groups", "--"};
        full.insert(full.end(), argv.begin(), argv.end());
        BackgroundCommand command(full);
        CommandRun run;
        run.timedOut = !runUntil([&] { return command.finished(); });
        command.stop();
        run.status = command.status;
        run.out = command.output();
        return run;
    }

    ScratchDir dir_;
    std::string shipped_;
    gid_t nobodyGid_ = 0;
    std::unique_ptr<PrivateBus> bus_;
};

// The shipped file, with the user the guard runs as here in place of the service's user: the
// guard takes its name, and another user cannot, but may read everything and hear the signals.
TEST_F(PolicyTest, OnlyTheServiceUserOwnsTheNameAndEveryoneMayRead) {
    if (!nobodyCanRun()) {
        GTEST_SKIP() << "needs root, to run clients as the user nobody";
    }
    const std::string serviceUser = "user=\"upsinfo-guard\"";
    const std::size_t at = shipped_.find(serviceUser);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(shipped_.find(serviceUser, at + 1), std::string::npos);
    std::string policy = shipped_;
    const std::string me = getpwuid(geteuid())->pw_name;  // NOLINT(concurrency-mt-unsafe): one thread
    policy.replace(at, serviceUser.size(), "user=\"" + me + "\"");
    startBus(policy);
    auto [guard, err] = openGuardBus(event_, bus_->address);
    ASSERT_FALSE(err) << err->text;
    ASSERT_FALSE(publish(*guard, twoUpses()));

    const std::string name = str(guardBusName);
    const std::string manager = str(managerPath);
    // dbus-send, as the system bus's client, shows the whole answer, errors included.
    const auto send = [&](const std::string& path, const std::string& method,
                          std::vector<std::string> arguments = {}) {
        std::vector<std::string> argv{"env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address,
                                      "dbus-send", "--system", "--print-reply", "--dest=" + name,
                                      path, method};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    };
    struct Row {
        const char* what;
        std::vector<std::string> argv;
        bool allowed;
        std::string output;  // a part of what it writes
    };
    const std::vector<Row> rows{
        {"Get",
         send(manager, "org.freedesktop.DBus.Properties.Get",
              {"string:" + str(managerInterface), "string:Summary"}),
         true, "string \"2 UPSes: on line\""},
        {"GetAll", send(path11, "org.freedesktop.DBus.Properties.GetAll", {"string:" + str(upsInterface)}),
         true, "string \"ACME POWER\""},
        {"GetManagedObjects", send(manager, "org.freedesktop.DBus.ObjectManager.GetManagedObjects"),
         true, "object path \"" + path123 + "\""},
        {"Introspect", send(path11, "org.freedesktop.DBus.Introspectable.Introspect"), true,
         "<property name=\"Readings\""},
        {"Set",
         send(manager, "org.freedesktop.DBus.Properties.Set",
              {"string:" + str(managerInterface), "string:DryRun", "variant:boolean:false"}),
         false, "AccessDenied"},
        {"RequestName",
         {"env", "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address, "dbus-send", "--system",
          "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus.RequestName", "string:" + name, "uint32:0"},
         false, "is not allowed to own the service \"" + name + "\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const CommandRun run = asNobody(row.argv);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status == 0, row.allowed) << run.out;
        EXPECT_NE(run.out.find(row.output), std::string::npos) << run.out;
    }

    // gdbus says it is watching once it has subscribed to the guard's signals.
    BackgroundCommand monitor({"setpriv", "--reuid=nobody", "--regid=" + std::to_string(nobodyGid_),
                               "--clear-groups", "--", "gdbus", "monitor", "--address",
                               bus_->address, "--dest", name});
    ASSERT_TRUE(runUntil([&] { return monitor.output().find("is owned by") != std::string::npos; }))
        << monitor.output();
    EventInfo info;
    info.message = "UPS 1-1 is on battery";
    ASSERT_FALSE(sendEvent(*guard, {EventKind::onbattery, "1-1", "utility fail"}, info));
    EXPECT_TRUE(runUntil([&] { return monitor.output().find(".Manager.Event") != std::string::npos; }))
        << monitor.output();
    EXPECT_NE(monitor.output().find("('onbattery', '1-1', 'utility fail', 'UPS 1-1 is on battery', '" +
                                    str(eventMessageId(EventKind::onbattery)) + "')"),
              std::string::npos)
        << monitor.output();
}

// As shipped, the name is for the service's user alone: the guard run by anyone else hears why
// it cannot have it.
TEST_F(PolicyTest, TheShippedPolicyKeepsTheNameFromOtherUsers) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): one thread
    ASSERT_EQ(getpwnam("upsinfo-guard"), nullptr) << "this machine has the service's user";
    startBus(shipped_);
    auto [guard, err] = openGuardBus(event_, bus_->address);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text, "Cannot take the name " + str(guardBusName) +
                             " on the system bus: the bus's policy gives it only to the service's user");
}

}  // namespace
