#pragma once

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "result.h"

struct libusb_context;
struct libusb_device_handle;

/// libusb's status for a transfer that ran out of time.
inline constexpr std::int32_t usbTimeoutCode = -7;

/// A failed libusb call: the status code it returned.
struct UsbError {
    std::int32_t code;

    /// "libusb: NAME [code N]", NAME from libusb's list of status names (empty when unknown).
    std::string text() const;
};

/// One pass of event handling, shaped like libusb_handle_events_timeout_completed.
using EventHandler = int (*)(libusb_context*, struct timeval*, int*);

struct UsbDevice;

/// Who handles a context's libusb events: a background task of its own from opening to closing,
/// or its owner's thread, through its transfers and takeUsbEvents.
enum class EventTask { background, none };

/// A libusb context and, unless opened without one, the background task that handles its
/// events from opening to closing.
struct UsbContext {
    libusb_context* ctx = nullptr;
    EventHandler handleEvents = nullptr;
    std::thread eventTask;

    // Everything below is guarded by `mutex`.
    std::mutex mutex;
    std::condition_variable stopTaken;
    bool stopOffered = false;
    bool stopped = false;
    std::set<UsbDevice*> openDevices;

    // Set by watchUsbBus: whether libusb tells of devices coming and going, and how many times
    // it did so far (counted on the event task, read by whoever walks the bus).
    bool hotplug = false;
    int hotplugHandle = 0;
    std::atomic<unsigned> busChanges{0};

    UsbContext() = default;
    UsbContext(const UsbContext&) = delete;
    UsbContext& operator=(const UsbContext&) = delete;
    ~UsbContext();
};

/// An open USB device; closed when it goes out of scope unless closed before.
struct UsbDevice {
    libusb_device_handle* handle = nullptr;
    UsbContext* context = nullptr;
    std::uint16_t idVendor = 0;
    std::uint16_t idProduct = 0;
    unsigned int timeoutMs = 0;  // per transfer; 0: libusb waits without a limit
    bool gone = false;           // a transfer found the device no longer there

    UsbDevice() = default;
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;
    ~UsbDevice();
};

/// Initialises libusb and, with EventTask::background, starts the event task, which calls
/// `handleEvents` (libusb's own handler unless a test gives another). Returns libusb_init's
/// status as the error on failure.
Result<std::unique_ptr<UsbContext>, UsbError> openUsbContext(EventHandler handleEvents = nullptr,
                                                             EventTask task = EventTask::background);

/// Handles the libusb events already pending on a context without an event task (hotplug's
/// news above all), without waiting; does nothing where the event task runs. Returns libusb's
/// error when handling failed.
std::optional<UsbError> takeUsbEvents(UsbContext& context);

/// Makes the context count, in `busChanges`, every arrival and departure of a device with these
/// IDs, as libusb's hotplug tells of them on the event task. Returns libusb's error when it cannot
/// tell of them here (then only a new walk shows what changed); a second call does nothing.
std::optional<UsbError> watchUsbBus(UsbContext& context, std::uint16_t idVendor,
                                    std::uint16_t idProduct);

/// Stops the event task if there is one (waiting until it has taken the stop signal) and exits
/// libusb. Refuses
/// with a busy error while devices are open; a second close does nothing.
std::optional<UsbError> closeUsbContext(UsbContext& context);

/// A device with the wanted IDs that a walk came upon, and what became of opening it.
struct FoundDevice {
    std::string port;                   // where it is plugged in, as the kernel names it: "1-1.2"
    std::unique_ptr<UsbDevice> device;  // none when opening failed
    std::optional<UsbError> openErr;
};

/// What a walk over the attached devices found.
struct DeviceWalk {
    std::vector<FoundDevice> found;     // in the library's list order
    std::vector<FoundDevice> unreadable;  // wanted IDs, but a configuration could not be read
    std::optional<UsbError> lastError;  // the walk's last failure: a read or an open
};

/// Walks every attached device, reading its descriptors, and opens the first `most` whose IDs
/// match, in list order; later matches are not counted. A device with the wanted IDs whose
/// configuration cannot be read is not offered for matching but listed in `unreadable`. With
/// `warn` false the walk keeps its repeated-setting warnings to itself (a daemon walks every few
/// seconds). A match that is still open in `reuse` (found by an earlier walk) is taken from there
/// instead of opened again; what the walk did not take stays in `reuse` for the caller to close.
/// Returns what it found, or the error of reading the device list.
Result<DeviceWalk, UsbError> walkUsbDevices(UsbContext& context, std::uint16_t idVendor,
                                            std::uint16_t idProduct, std::size_t most,
                                            bool warn = true,
                                            std::vector<FoundDevice>* reuse = nullptr);

/// Walks every attached device and opens the first whose IDs match. Returns the device, or no
/// device and the last error met during the walk (none when nothing failed and nothing matched).
Result<std::unique_ptr<UsbDevice>, UsbError> openUsbDevice(UsbContext& context,
                                                           std::uint16_t idVendor,
                                                           std::uint16_t idProduct);

/// Makes a control transfer with the buffer as its data stage (wLength = the buffer's size).
/// Returns the number of bytes transferred, or the libusb error; "no device" also sets `gone`.
Result<int, UsbError> controlTransfer(UsbDevice& device, std::uint8_t requestType,
                                      std::uint8_t request, std::uint16_t value,
                                      std::uint16_t index, std::span<std::uint8_t> buffer);

/// Closes the device and forgets its handle; a second close does nothing.
void closeUsbDevice(UsbDevice& device);
