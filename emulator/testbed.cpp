#include "testbed.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <umockdev.h>

#include "descriptors.h"
#include "usbfs.h"

extern char** environ;

struct Testbed {
    UMockdevTestbed* bed = nullptr;
    std::string root;  // The test bed's directory.
    std::vector<UMockdevIoctlBase*> handlers;
    std::deque<Node> nodes;  // One per device, in the scenario's order; the handlers point to them.
    std::optional<std::string> tmpdir;  // TMPDIR as we were given it.
};

namespace {

constexpr char preload[] = "libumockdev-preload.so.0";

// A Unix socket path holds at most 107 bytes, and umockdev puts one per node at
// $TMPDIR/umockdev.XXXXXX/ioctl/dev/bus/usb/BBB/AAA; past that, the child cannot open the node.
void keepSocketPathsShort() {
    constexpr std::size_t longestPath = 107;
    constexpr std::size_t socketTail = sizeof "/umockdev.XXXXXX/ioctl/dev/bus/usb/001/002" - 1;
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && *tmpdir && std::strlen(tmpdir) + socketTail > longestPath) {
        setenv("TMPDIR", "/tmp", 1);
    }
}

std::string gerror(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

std::string devicePath(const Testbed& testbed, const Node& node) {
    return testbed.root + "/dev/bus/usb/" + nodeName(node.device);
}

// While its device is detached, the node's FIFO waits outside /dev, so that clients still holding
// it open keep the same FIFO when the device comes back.
std::string parkedPath(const Testbed& testbed, const Node& node) {
    return testbed.root + "/unplugged-" + std::to_string(node.device.bus) + "-" +
           std::to_string(node.device.address);
}

std::string failed(const char* what, const std::string& path) {
    return std::string("cannot ") + what + " " + path + ": " + std::strerror(errno);
}

/// Makes the FIFO that stands in for the node, in its parked place.
std::optional<std::string> makeFifoNode(const Testbed& testbed, Node& node) {
    std::string path = parkedPath(testbed, node);
    if (mkfifo(path.c_str(), 0600) < 0) return failed("make FIFO", path);
    node.fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (node.fifo < 0) return failed("open", path);
    if (!prepareFifo(node.fifo)) return failed("fill", path);
    // Opening is refused by the mode alone for users, and for root without CAP_DAC_OVERRIDE.
    if (chmod(path.c_str(), node.device.openRefused ? 0 : 0666) < 0) return failed("chmod", path);
    return std::nullopt;
}

std::optional<std::string> plug(Testbed& testbed, Node& node) {
    // The node is in place and answering before sysfs shows the device and umockdev sends the
    // "add" uevent, so a client that opens it on that uevent finds it.
    std::string path = devicePath(testbed, node);
    std::string folder = path.substr(0, path.rfind('/'));
    if (g_mkdir_with_parents(folder.c_str(), 0755) < 0) return failed("make", folder);
    if (rename(parkedPath(testbed, node).c_str(), path.c_str()) < 0) return failed("plug in", path);
    plugNode(node);
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed.bed, sysfsRecord(node.device).c_str(), &error)) {
        return "cannot add " + node.device.path + ": " + gerror(error);
    }
    return std::nullopt;
}

std::optional<std::string> unplug(Testbed& testbed, Node& node) {
    unplugNode(node);
    std::string sysPath = "/sys" + node.device.path;
    umockdev_testbed_uevent(testbed.bed, sysPath.c_str(), "remove");
    std::string path = devicePath(testbed, node);
    if (rename(path.c_str(), parkedPath(testbed, node).c_str()) < 0) return failed("unplug", path);
    umockdev_testbed_remove_device(testbed.bed, sysPath.c_str());
    return std::nullopt;
}

std::optional<std::string> changeStrings(Testbed&, Node& node, const Change& change, std::string_view line) {
    changeAnswers(node, change.strings, line);
    return std::nullopt;
}

/// Records `line` once `apply` has unplugged or plugged the device in.
template <std::optional<std::string> (*apply)(Testbed&, Node&)>
std::optional<std::string> thenRecord(Testbed& testbed, Node& node, const Change&, std::string_view line) {
    if (auto err = apply(testbed, node)) return err;
    record(*node.log, line);
    return std::nullopt;
}

struct Action {
    ChangeKind kind;
    std::optional<std::string> (*apply)(Testbed&, Node&, const Change&, std::string_view line);
};

constexpr Action actions[] = {
    {ChangeKind::answers, changeStrings},
    {ChangeKind::unplug, thenRecord<unplug>},
    {ChangeKind::plug, thenRecord<plug>},
};

std::optional<std::string> attach(Testbed& testbed, const Device& device, const EventLog& log) {
    Node& node = testbed.nodes.emplace_back();
    node.device = device;
    node.log = &log;
    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    testbed.handlers.push_back(handler);
    serveNode(handler, node);
    std::string devnode = "/dev/bus/usb/" + nodeName(device);
    GError* error = nullptr;
    // The handler goes first, so the node can be used the moment it appears.
    if (!umockdev_testbed_attach_ioctl(testbed.bed, devnode.c_str(), handler, &error)) {
        return "cannot attach " + devnode + ": " + gerror(error);
    }
    if (auto err = makeFifoNode(testbed, node)) return err;
    if (device.unplugged) return std::nullopt;
    return plug(testbed, node);
}

}  // namespace

void TestbedStop::operator()(Testbed* testbed) const {
    // The test bed goes first: it stops the worker thread that calls into the handlers and nodes,
    // and removes its directory.
    if (testbed->bed) g_object_unref(testbed->bed);
    for (UMockdevIoctlBase* handler : testbed->handlers) g_object_unref(handler);
    for (const Node& node : testbed->nodes) {
        if (node.fifo >= 0) close(node.fifo);
    }
    delete testbed;
}

TestbedResult startTestbed(const Scenario& scenario, const EventLog& log) {
    TestbedPtr testbed(new Testbed);
    if (const char* tmpdir = std::getenv("TMPDIR")) testbed->tmpdir = tmpdir;
    keepSocketPathsShort();
    testbed->bed = umockdev_testbed_new();
    gchar* rootDir = umockdev_testbed_get_root_dir(testbed->bed);
    testbed->root = rootDir;
    g_free(rootDir);
    for (const Device& device : scenario.devices) {
        if (auto err = attach(*testbed, device, log)) return {nullptr, err};
    }
    return {std::move(testbed), std::nullopt};
}

std::optional<std::string> applyChange(Testbed& testbed, const Change& change, std::string_view line) {
    Node& node = testbed.nodes[change.device];
    // Timed changes and steps are checked each on its own; together they can still unplug twice.
    // Reading `attached` needs no lock here: only this thread writes it.
    std::string name(portName(node.device));
    if (change.kind == ChangeKind::unplug && !node.attached) return name + " is unplugged already";
    if (change.kind == ChangeKind::plug && node.attached) return name + " is plugged in already";
    for (const Action& action : actions) {
        if (action.kind == change.kind) return action.apply(testbed, node, change, line);
    }
    return std::nullopt;
}

bool preloaded() {
    void* library = dlopen(preload, RTLD_LAZY | RTLD_NOLOAD);
    if (!library) return false;
    dlclose(library);
    return true;
}

std::string withPreload(std::string_view before) {
    for (std::string_view rest = before; !rest.empty();) {
        std::size_t end = rest.find_first_of(": ");
        if (rest.substr(0, end) == preload) return std::string(before);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    // Whatever was preloaded before (a sanitizer runtime, valgrind) must stay first.
    return before.empty() ? std::string(preload) : std::string(before) + ":" + preload;
}

std::vector<std::string> childEnvironment(const Testbed& testbed) {
    std::vector<std::string> env;
    std::string libraries = preload;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text = *entry;
        if (text.starts_with("TMPDIR=")) continue;
        // The service's watchdog is the child's, which becomes its main process (runChild);
        // systemd named our PID in WATCHDOG_PID, and sd_watchdog_enabled() checks it.
        if (text.starts_with("WATCHDOG_PID=") && std::getenv("NOTIFY_SOCKET") != nullptr) continue;
        if (text.starts_with("LD_PRELOAD=")) {
            libraries = withPreload(text.substr(sizeof "LD_PRELOAD=" - 1));
            continue;
        }
        env.emplace_back(text);
    }
    env.push_back("LD_PRELOAD=" + libraries);
    if (testbed.tmpdir) env.push_back("TMPDIR=" + *testbed.tmpdir);
    return env;
}
