#pragma once

#include <cstddef>

#include <umockdev.h>

#include "event_log.h"
#include "scenario.h"

// The device node of one emulated device, answering the usbfs ioctls that libusb sends.
//
// The node itself is a FIFO that stands in for usbfs's poll(): it is kept full (no POLLOUT)
// while nothing can be reaped and drained (POLLOUT) while a URB waits to be reaped. With a
// regular file there, poll() would always be ready and libusb would spin on REAPURBNDELAY.

/// The state of one node; all of it is touched only on umockdev's worker thread.
struct Node {
    const Device* device = nullptr;
    const EventLog* log = nullptr;
    int fifo = -1;              // Our end of the FIFO at the node's path.
    std::size_t reapable = 0;   // Completed URBs not yet reaped, over all clients.
};

/// Makes the FIFO at `fifo` as small as it can be and fills it. Returns false with errno set.
bool prepareFifo(int fifo);

/// Makes `handler` answer every client that opens the node of `node`. Cannot fail.
void serveNode(UMockdevIoctlBase* handler, Node& node);
