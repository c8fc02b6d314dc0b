#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <umockdev.h>

#include "event_log.h"
#include "scenario.h"

// The device node of one emulated device, answering the usbfs ioctls that libusb sends.
//
// The node itself is a FIFO that stands in for usbfs's poll(): it is kept full (no POLLOUT)
// while nothing can be reaped and drained (POLLOUT) while a URB waits to be reaped. With a
// regular file there, poll() would always be ready and libusb would spin on REAPURBNDELAY.

/// Client memory that umockdev resolved for us.
using IoctlData = std::unique_ptr<UMockdevIoctlData, void (*)(gpointer)>;

/// A URB submitted by a client, with its memory resolved so the answer can be written back.
struct Urb {
    IoctlData urb{nullptr, g_object_unref};
    IoctlData buffer{nullptr, g_object_unref};
    int status = 0;
    std::vector<std::uint8_t> bytes;  // The data stage delivered on reap.
};

/// One client of a node (an open of it): its completed URBs wait to be reaped, its pending ones
/// (never answered) for a discard or an unplug.
struct Client {
    std::deque<Urb> completed;
    std::deque<Urb> pending;
    unsigned plugging = 0;  // The node's plugging when the client opened it.
};

/// The state of one node. umockdev's worker thread answers the clients while the main thread
/// changes the device, so everything below `lock` is touched only with it held, except that the
/// main thread, the only writer of `device` and `attached`, may read them without.
struct Node {
    std::mutex lock;
    Device device;
    bool attached = false;
    unsigned plugging = 0;       // Counts the times the device was plugged in.
    const EventLog* log = nullptr;
    int fifo = -1;               // Our end of the FIFO at the node's path.
    std::size_t reapable = 0;    // Completed URBs not yet reaped, over all clients.
    std::map<UMockdevIoctlClient*, Client> clients;
};

/// Makes the FIFO at `fifo` as small as it can be and fills it. Returns false with errno set.
bool prepareFifo(int fifo);

/// Makes `handler` answer every client that opens the node of `node`. Cannot fail.
void serveNode(UMockdevIoctlBase* handler, Node& node);

/// Makes the node answer as an attached device again; clients that opened it before it was
/// unplugged stay without a device, as they would with a new device on real hardware. Cannot fail.
void plugNode(Node& node);

/// Makes the node answer as a detached device: its URBs still waiting end with -ESHUTDOWN, and
/// every request after them fails with ENODEV. Cannot fail.
void unplugNode(Node& node);

/// Replaces the answers to the strings in `strings`, keeping the others, and records `line` in the
/// node's log in the same step: every request the log shows before the line got the old answers,
/// every one after it the new. Cannot fail.
void changeAnswers(Node& node, const std::map<std::uint8_t, StringAnswer>& strings, std::string_view line);
