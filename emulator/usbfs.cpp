#include "usbfs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

#include <linux/ioctl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>

#include "control.h"
#include "descriptors.h"

namespace {

using Data = IoctlData;

void drain(int fifo) {
    char sink[4096];
    while (read(fifo, sink, sizeof sink) > 0) {
    }
}

void fill(int fifo) {
    static const char zeros[4096] = {};
    while (write(fifo, zeros, sizeof zeros) > 0) {
    }
}

void addReapable(Node& node, std::size_t count) {
    if (count == 0) return;
    if (node.reapable == 0) drain(node.fifo);
    node.reapable += count;
}

void removeReapable(Node& node, std::size_t count) {
    node.reapable -= count;
    if (node.reapable == 0) fill(node.fifo);
}

/// Whether `client` opened the device as it is attached now.
bool live(Node& node, UMockdevIoctlClient* client) {
    return node.attached && node.clients[client].plugging == node.plugging;
}

void complete(UMockdevIoctlClient* client, long result, int error = 0) {
    umockdev_ioctl_client_complete(client, result, error);
}

Data resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
    return Data(umockdev_ioctl_data_resolve(data, offset, length, nullptr), g_object_unref);
}

/// The unsigned int the ioctl argument points to, or nothing if it cannot be read.
std::optional<unsigned> uintArg(UMockdevIoctlClient* client) {
    Data value = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(unsigned));
    if (!value) return std::nullopt;
    unsigned out = 0;
    std::memcpy(&out, value->data, sizeof out);
    return out;
}

/// Records that the client did `what` to the device ("claim-interface 0").
void recordChange(Node& node, const std::string& what) {
    record(*node.log, nodeName(node.device) + " " + what);
}

std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x", value);
    return text;
}

void getCapabilities(Node&, UMockdevIoctlClient* client) {
    Data caps = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(__u32));
    if (!caps) return complete(client, -1, EFAULT);
    __u32 value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
    std::memcpy(caps->data, &value, sizeof value);
    complete(client, 0);
}

// What a client changes on the device is recorded, whether it succeeds or not, so that a test
// can prove a program that only reads changes nothing: configuration, interfaces, drivers, resets.

/// An ioctl that takes the number of an interface (claim, release) or an endpoint (clear-halt,
/// reset-endpoint), as `name` in the log.
template <const char* name, bool interface>
void numbered(Node& node, UMockdevIoctlClient* client) {
    std::optional<unsigned> number = uintArg(client);
    if (!number) return complete(client, -1, EFAULT);
    recordChange(node, std::string(name) + " " + (interface ? std::to_string(*number) : hex(*number)));
    if (interface && !hasInterface(node.device, *number)) return complete(client, -1, ENOENT);
    complete(client, 0);
}

constexpr char claimName[] = "claim-interface";
constexpr char releaseName[] = "release-interface";
constexpr char clearHaltName[] = "clear-halt";
constexpr char resetEndpointName[] = "reset-endpoint";

void setConfiguration(Node& node, UMockdevIoctlClient* client) {
    std::optional<unsigned> value = uintArg(client);
    if (!value) return complete(client, -1, EFAULT);
    recordChange(node, "set-configuration " + std::to_string(static_cast<int>(*value)));
    complete(client, 0);
}

void setInterface(Node& node, UMockdevIoctlClient* client) {
    Data setting = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_setinterface));
    if (!setting) return complete(client, -1, EFAULT);
    usbdevfs_setinterface value{};
    std::memcpy(&value, setting->data, sizeof value);
    recordChange(node, "set-interface " + std::to_string(value.interface) + " " + std::to_string(value.altsetting));
    complete(client, 0);
}

void reset(Node& node, UMockdevIoctlClient* client) {
    recordChange(node, "reset");
    complete(client, 0);
}

// No kernel driver is bound to an emulated device, so there is none to name, detach or attach
// again.
void noDriver(Node&, UMockdevIoctlClient* client) {
    complete(client, -1, ENODATA);
}

// USBDEVFS_IOCTL passes a request on to an interface's driver: libusb detaches and attaches
// drivers through it.
void driverRequest(Node& node, UMockdevIoctlClient* client) {
    Data request = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_ioctl));
    if (!request) return complete(client, -1, EFAULT);
    usbdevfs_ioctl value{};
    std::memcpy(&value, request->data, sizeof value);
    const std::string interface = std::to_string(value.ifno);
    if (static_cast<unsigned long>(value.ioctl_code) == USBDEVFS_DISCONNECT) {
        recordChange(node, "detach-driver " + interface);
    } else if (static_cast<unsigned long>(value.ioctl_code) == USBDEVFS_CONNECT) {
        recordChange(node, "attach-driver " + interface);
    } else {
        recordChange(node, "driver-request " + interface + " " + hex(static_cast<unsigned>(value.ioctl_code)));
    }
    complete(client, -1, ENODATA);
}

// Detaches the interface's driver and claims the interface in one.
void disconnectClaim(Node& node, UMockdevIoctlClient* client) {
    Data claim = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_disconnect_claim));
    if (!claim) return complete(client, -1, EFAULT);
    usbdevfs_disconnect_claim value{};
    std::memcpy(&value, claim->data, sizeof value);
    recordChange(node, "detach-driver-and-claim " + std::to_string(value.interface));
    if (!hasInterface(node.device, value.interface)) return complete(client, -1, ENOENT);
    complete(client, 0);
}

void connectInfo(Node& node, UMockdevIoctlClient* client) {
    Data info = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_connectinfo));
    if (!info) return complete(client, -1, EFAULT);
    usbdevfs_connectinfo value{node.device.address, 0};
    std::memcpy(info->data, &value, sizeof value);
    complete(client, 0);
}

void getSpeed(Node&, UMockdevIoctlClient* client) {
    complete(client, USB_SPEED_FULL);
}

void submitControl(Node& node, UMockdevIoctlClient* client, Urb urb, const usbdevfs_urb& fields) {
    if (fields.buffer_length < 8) return complete(client, -1, EINVAL);
    urb.buffer = resolve(urb.urb.get(), offsetof(usbdevfs_urb, buffer),
                         static_cast<std::size_t>(fields.buffer_length));
    if (!urb.buffer) return complete(client, -1, EFAULT);
    SetupPacket setup = setupFrom(urb.buffer->data);
    record(*node.log, controlLine(node.device, setup));
    if (setup.length > fields.buffer_length - 8) return complete(client, -1, EINVAL);
    ControlAnswer reply = answer(node.device, setup);
    if (reply.reply == Reply::gone) return complete(client, -1, ENODEV);
    if (reply.reply == Reply::silent) {
        // Never answered: it waits, like an interrupt transfer, until the client discards it.
        node.clients[client].pending.push_back(std::move(urb));
        return complete(client, 0);
    }
    urb.status = reply.reply == Reply::stall ? -EPIPE : 0;
    urb.bytes = std::move(reply.bytes);
    node.clients[client].completed.push_back(std::move(urb));
    addReapable(node, 1);
    complete(client, 0);
}

// Control requests are answered at once. An interrupt IN transfer waits for a report that a UPS
// with nothing to say never sends, until the client discards it.
void submitUrb(Node& node, UMockdevIoctlClient* client) {
    Urb urb;
    urb.urb = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(usbdevfs_urb));
    if (!urb.urb) return complete(client, -1, EFAULT);
    usbdevfs_urb fields;
    std::memcpy(&fields, urb.urb->data, sizeof fields);
    if (fields.type == USBDEVFS_URB_TYPE_CONTROL && fields.endpoint == 0) {
        return submitControl(node, client, std::move(urb), fields);
    }
    if (fields.type == USBDEVFS_URB_TYPE_INTERRUPT && fields.endpoint == 0x81 &&
        node.device.config.kind != ConfigKind::unreadable) {
        node.clients[client].pending.push_back(std::move(urb));
        return complete(client, 0);
    }
    complete(client, -1, ENOENT);
}

void reapUrb(Node& node, UMockdevIoctlClient* client) {
    Client& urbs = node.clients[client];
    // As usbfs does, a client of a detached device reaps what has ended, then learns it is gone.
    if (urbs.completed.empty()) return complete(client, -1, live(node, client) ? EAGAIN : ENODEV);
    Urb urb = std::move(urbs.completed.front());
    urbs.completed.pop_front();
    auto* fields = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
    fields->status = urb.status;
    fields->actual_length = static_cast<int>(urb.bytes.size());
    if (urb.buffer && !urb.bytes.empty()) {
        std::memcpy(urb.buffer->data + 8, urb.bytes.data(), urb.bytes.size());
    }
    Data target = resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(void*));
    if (!target) {
        removeReapable(node, 1);
        return complete(client, -1, EFAULT);
    }
    umockdev_ioctl_data_set_ptr(target.get(), 0, urb.urb.get());
    complete(client, 0);
    removeReapable(node, 1);
}

void discardUrb(Node& node, UMockdevIoctlClient* client) {
    unsigned long address = 0;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::memcpy(&address, arg->data, std::min(sizeof address, static_cast<std::size_t>(arg->data_len)));
    Client& urbs = node.clients[client];
    for (auto it = urbs.pending.begin(); it != urbs.pending.end(); ++it) {
        if (it->urb->client_addr != address) continue;
        it->status = -ENOENT;
        urbs.completed.push_back(std::move(*it));
        urbs.pending.erase(it);
        addReapable(node, 1);
        return complete(client, 0);
    }
    complete(client, -1, EINVAL);
}

struct Handler {
    unsigned long request;
    void (*handle)(Node&, UMockdevIoctlClient*);
    bool detached;  // Still served once the device is detached.
};

const Handler handlers[] = {
    {USBDEVFS_GET_CAPABILITIES, getCapabilities, false},
    {USBDEVFS_SUBMITURB, submitUrb, false},
    {USBDEVFS_REAPURB, reapUrb, true},
    {USBDEVFS_REAPURBNDELAY, reapUrb, true},
    {USBDEVFS_DISCARDURB, discardUrb, true},
    {USBDEVFS_CLAIMINTERFACE, numbered<claimName, true>, false},
    {USBDEVFS_RELEASEINTERFACE, numbered<releaseName, true>, false},
    {USBDEVFS_DISCONNECT_CLAIM, disconnectClaim, false},
    {USBDEVFS_SETINTERFACE, setInterface, false},
    {USBDEVFS_SETCONFIGURATION, setConfiguration, false},
    {USBDEVFS_CLEAR_HALT, numbered<clearHaltName, false>, false},
    {USBDEVFS_RESETEP, numbered<resetEndpointName, false>, false},
    {USBDEVFS_RESET, reset, false},
    {USBDEVFS_GETDRIVER, noDriver, false},
    {USBDEVFS_IOCTL, driverRequest, false},
    {USBDEVFS_CONNECTINFO, connectInfo, false},
    {USBDEVFS_GET_SPEED, getSpeed, false},
};

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto& node = *static_cast<Node*>(user);
    unsigned long request = umockdev_ioctl_client_get_request(client);
    std::lock_guard hold(node.lock);
    for (const Handler& handler : handlers) {
        if (handler.request != request) continue;
        if (!handler.detached && !live(node, client)) {
            complete(client, -1, ENODEV);
        } else {
            handler.handle(node, client);
        }
        return TRUE;
    }
    complete(client, -1, ENOTTY);
    return TRUE;
}

// umockdev's preload library connects to the node's socket even when the open itself failed. The
// mode of a node that refuses opening fails every open of the child (see child.cpp), and a
// detached device has no node to open, so neither client is a real open; every other one is.
void onConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto& node = *static_cast<Node*>(user);
    std::lock_guard hold(node.lock);
    node.clients[client].plugging = node.plugging;
    if (!node.device.openRefused && node.attached) record(*node.log, nodeName(node.device) + " open");
}

void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto& node = *static_cast<Node*>(user);
    std::lock_guard hold(node.lock);
    auto it = node.clients.find(client);
    if (it == node.clients.end()) return;
    std::size_t unreaped = it->second.completed.size();
    node.clients.erase(it);
    if (unreaped > 0) removeReapable(node, unreaped);
}

}  // namespace

bool prepareFifo(int fifo) {
    // One page is the least a pipe holds; a smaller FIFO costs less to fill and drain.
    if (fcntl(fifo, F_SETPIPE_SZ, 4096) < 0) return false;
    fill(fifo);
    return true;
}

void serveNode(UMockdevIoctlBase* handler, Node& node) {
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(onIoctl), &node);
    g_signal_connect(handler, "client-connected", G_CALLBACK(onConnected), &node);
    g_signal_connect(handler, "client-vanished", G_CALLBACK(onVanished), &node);
}

void plugNode(Node& node) {
    std::lock_guard hold(node.lock);
    node.attached = true;
    ++node.plugging;
}

void unplugNode(Node& node) {
    std::lock_guard hold(node.lock);
    node.attached = false;
    std::size_t ended = 0;
    for (auto& [client, urbs] : node.clients) {
        for (Urb& urb : urbs.pending) {
            urb.status = -ESHUTDOWN;
            urbs.completed.push_back(std::move(urb));
            ++ended;
        }
        urbs.pending.clear();
    }
    addReapable(node, ended);
}

void changeAnswers(Node& node, const std::map<std::uint8_t, StringAnswer>& strings, std::string_view line) {
    std::lock_guard hold(node.lock);
    for (const auto& [index, answer] : strings) node.device.strings[index] = answer;
    record(*node.log, line);
}
