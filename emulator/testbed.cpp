#include "testbed.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <umockdev.h>

#include "descriptors.h"
#include "usbfs.h"

extern char** environ;

struct Testbed {
    UMockdevTestbed* bed = nullptr;
    std::vector<UMockdevIoctlBase*> handlers;
    std::deque<Node> nodes;  // A deque, since the handlers keep pointers to the nodes.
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

/// Puts a FIFO in place of the regular file umockdev made for the node at `path`.
std::optional<std::string> makeFifoNode(Node& node, const std::string& path) {
    auto failed = [&](const char* what) {
        return std::string("cannot ") + what + " " + path + ": " + std::strerror(errno);
    };
    if (unlink(path.c_str()) < 0) return failed("remove");
    if (mkfifo(path.c_str(), 0600) < 0) return failed("make FIFO");
    node.fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (node.fifo < 0) return failed("open");
    if (!prepareFifo(node.fifo)) return failed("fill");
    // Opening is refused by the mode alone for users, and for root without CAP_DAC_OVERRIDE.
    if (chmod(path.c_str(), node.device->openRefused ? 0 : 0666) < 0) return failed("chmod");
    return std::nullopt;
}

std::optional<std::string> attach(Testbed& testbed, const std::string& root, const Device& device,
                                  const EventLog& log) {
    Node& node = testbed.nodes.emplace_back();
    node.device = &device;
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
    if (!umockdev_testbed_add_from_string(testbed.bed, sysfsRecord(device).c_str(), &error)) {
        return "cannot add " + device.path + ": " + gerror(error);
    }
    std::string sysPath = "/sys" + device.path;
    for (const Attribute& attribute : textAttributes(device)) {
        umockdev_testbed_set_attribute(testbed.bed, sysPath.c_str(), attribute.name.c_str(),
                                       attribute.value.c_str());
    }
    return makeFifoNode(node, root + devnode);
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
    std::string root = rootDir;
    g_free(rootDir);
    for (const Device& device : scenario.devices) {
        if (auto err = attach(*testbed, root, device, log)) return {nullptr, err};
    }
    return {std::move(testbed), std::nullopt};
}

std::vector<std::string> childEnvironment(const Testbed& testbed) {
    std::vector<std::string> env;
    std::string libraries = preload;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text = *entry;
        if (text.starts_with("TMPDIR=")) continue;
        if (text.starts_with("LD_PRELOAD=")) {
            // Whatever was preloaded before (a sanitizer runtime, valgrind) must stay first.
            std::string_view before = text.substr(sizeof "LD_PRELOAD=" - 1);
            if (!before.empty()) libraries = std::string(before) + ":" + preload;
            continue;
        }
        env.emplace_back(text);
    }
    env.push_back("LD_PRELOAD=" + libraries);
    if (testbed.tmpdir) env.push_back("TMPDIR=" + *testbed.tmpdir);
    return env;
}
