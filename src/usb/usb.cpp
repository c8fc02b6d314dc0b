#include "usb/usb.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"

namespace {

struct StatusName {
    int code;
    std::string_view name;
};

constexpr std::array statusNames{
    StatusName{0, "success"},
    StatusName{LIBUSB_ERROR_IO, "i/o error"},
    StatusName{LIBUSB_ERROR_INVALID_PARAM, "invalid param"},
    StatusName{LIBUSB_ERROR_ACCESS, "bad access"},
    StatusName{LIBUSB_ERROR_NO_DEVICE, "no device"},
    StatusName{LIBUSB_ERROR_NOT_FOUND, "not found"},
    StatusName{LIBUSB_ERROR_BUSY, "device or resource busy"},
    StatusName{LIBUSB_ERROR_TIMEOUT, "timeout"},
    StatusName{LIBUSB_ERROR_OVERFLOW, "overflow"},
    StatusName{LIBUSB_ERROR_PIPE, "pipe error"},
    StatusName{LIBUSB_ERROR_INTERRUPTED, "interrupted"},
    StatusName{LIBUSB_ERROR_NO_MEM, "out of memory"},
    StatusName{LIBUSB_ERROR_NOT_SUPPORTED, "not supported"},
    StatusName{LIBUSB_ERROR_OTHER, "unknown error"},
};

// One pass of event handling waits at most this long. The stop does not depend on it:
// closeUsbContext interrupts the pass, and an interruption that comes while the task is not
// waiting stays pending until it does. A short limit would only wake an idle task, and a daemon
// that keeps its context open for months, again and again for nothing.
constexpr timeval eventPassLimit{60, 0};

void runEventTask(UsbContext* context) {
    for (;;) {
        {
            std::lock_guard lock(context->mutex);
            if (context->stopOffered) {
                context->stopped = true;
                context->stopTaken.notify_all();
                return;
            }
        }
        timeval limit = eventPassLimit;
        const int status = context->handleEvents(context->ctx, &limit, nullptr);
        if (status < 0 && status != LIBUSB_ERROR_INTERRUPTED) {
            logLine("handle_events: error: " + UsbError{status}.text());
        }
    }
}

// Reads one configuration and warns about every interface number and alternate setting pair that
// it lists a second time: libusb keeps both entries, and any user of the device sees the first.
void warnAboutRepeatedSettings(const libusb_config_descriptor& config, int bus, int address) {
    std::vector<std::pair<int, int>> seen;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& entry = config.interface[i];
        for (int j = 0; j < entry.num_altsetting; ++j) {
            const libusb_interface_descriptor& setting = entry.altsetting[j];
            const std::pair pair{int{setting.bInterfaceNumber}, int{setting.bAlternateSetting}};
            if (std::find(seen.begin(), seen.end(), pair) == seen.end()) {
                seen.push_back(pair);
                continue;
            }
            char line[320];
            std::snprintf(line, sizeof line,
                          "Device on bus %d address %d offered a descriptor for config %d with two "
                          "different entries with the same interface number (%d) and the same "
                          "alternate setting number (%d). Only the first of them will be used.",
                          bus, address, config.bConfigurationValue, pair.first, pair.second);
            logLine(line);
        }
    }
}

// Reads every configuration descriptor of `device`, which has `count` of them, warning about
// repeated settings when `warn`. Returns the error of the first read that failed.
std::optional<UsbError> readConfigs(libusb_device* device, std::uint8_t count, bool warn) {
    const int bus = libusb_get_bus_number(device);
    const int address = libusb_get_device_address(device);
    for (std::uint8_t index = 0; index < count; ++index) {
        libusb_config_descriptor* config = nullptr;
        if (const int status = libusb_get_config_descriptor(device, index, &config); status != 0) {
            return UsbError{status};
        }
        if (warn) {
            warnAboutRepeatedSettings(*config, bus, address);
        }
        libusb_free_config_descriptor(config);
    }
    return std::nullopt;
}

// Where the device is plugged in, as the kernel names it in sysfs: the bus, a dash, then the port
// on each hub from the root down, joined by dots ("1-1.2"). A device without ports (a root hub)
// is named after its bus alone ("usb1").
std::string portPath(libusb_device* device) {
    std::array<std::uint8_t, 8> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    std::string path = std::to_string(libusb_get_bus_number(device));
    if (depth <= 0) {
        return "usb" + path;
    }
    for (int i = 0; i < depth; ++i) {
        path.push_back(i == 0 ? '-' : '.');
        path.append(std::to_string(ports[static_cast<std::size_t>(i)]));
    }
    return path;
}

// Runs on the event task, where libusb delivers hotplug events; libusb's own calls are not
// allowed here, so it only counts.
int countBusChange(libusb_context*, libusb_device*, libusb_hotplug_event, void* user) {
    static_cast<UsbContext*>(user)->busChanges.fetch_add(1);
    return 0;  // stay registered
}

}  // namespace

std::string UsbError::text() const {
    std::string_view name;
    for (const StatusName& entry : statusNames) {
        if (entry.code == code) {
            name = entry.name;
        }
    }
    std::string line = "libusb: ";
    line.append(name);
    line.append(" [code ");
    line.append(std::to_string(code));
    line.push_back(']');
    return line;
}

UsbContext::~UsbContext() {
    while (!openDevices.empty()) {
        closeUsbDevice(**openDevices.begin());
    }
    closeUsbContext(*this);
}

UsbDevice::~UsbDevice() { closeUsbDevice(*this); }

Result<std::unique_ptr<UsbContext>, UsbError> openUsbContext(EventHandler handleEvents,
                                                             EventTask task) {
    Result<std::unique_ptr<UsbContext>, UsbError> result;
    libusb_context* ctx = nullptr;
    if (const int status = libusb_init(&ctx); status != 0) {
        result.err = UsbError{status};
        return result;
    }
    result.value = std::make_unique<UsbContext>();
    result.value->ctx = ctx;
    result.value->handleEvents =
        handleEvents != nullptr ? handleEvents : libusb_handle_events_timeout_completed;
    if (task == EventTask::background) {
        result.value->eventTask = std::thread(runEventTask, result.value.get());
    }
    return result;
}

std::optional<UsbError> takeUsbEvents(UsbContext& context) {
    if (context.ctx == nullptr || context.eventTask.joinable()) {
        return std::nullopt;
    }
    timeval now{0, 0};
    if (const int status = context.handleEvents(context.ctx, &now, nullptr); status < 0) {
        return UsbError{status};
    }
    return std::nullopt;
}

std::optional<UsbError> watchUsbBus(UsbContext& context, std::uint16_t idVendor,
                                    std::uint16_t idProduct) {
    if (context.hotplug) {
        return std::nullopt;
    }
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0) {
        return UsbError{LIBUSB_ERROR_NOT_SUPPORTED};
    }
    libusb_hotplug_callback_handle handle = 0;
    const int status = libusb_hotplug_register_callback(
        context.ctx,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), idVendor, idProduct, LIBUSB_HOTPLUG_MATCH_ANY,
        countBusChange, &context, &handle);
    if (status != LIBUSB_SUCCESS) {
        return UsbError{status};
    }
    context.hotplugHandle = handle;
    context.hotplug = true;
    return std::nullopt;
}

std::optional<UsbError> closeUsbContext(UsbContext& context) {
    if (context.ctx == nullptr) {
        return std::nullopt;
    }
    {
        std::lock_guard lock(context.mutex);
        if (!context.openDevices.empty()) {
            return UsbError{LIBUSB_ERROR_BUSY};
        }
        context.stopOffered = true;
    }
    if (context.hotplug) {
        libusb_hotplug_deregister_callback(context.ctx, context.hotplugHandle);
        context.hotplug = false;
    }
    if (context.eventTask.joinable()) {
        // Cut the task's current pass short instead of waiting out its time limit.
        libusb_interrupt_event_handler(context.ctx);
        {
            std::unique_lock lock(context.mutex);
            context.stopTaken.wait(lock, [&context] { return context.stopped; });
        }
        context.eventTask.join();
    }
    libusb_exit(context.ctx);
    context.ctx = nullptr;
    return std::nullopt;
}

Result<DeviceWalk, UsbError> walkUsbDevices(UsbContext& context, std::uint16_t idVendor,
                                            std::uint16_t idProduct, std::size_t most, bool warn,
                                            std::vector<FoundDevice>* reuse) {
    Result<DeviceWalk, UsbError> result;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context.ctx, &list);
    if (count < 0) {
        result.err = UsbError{static_cast<std::int32_t>(count)};
        return result;
    }
    // The list goes at once; the references it held stay ours until the walk is over.
    const std::vector<libusb_device*> devices(list, list + count);
    libusb_free_device_list(list, 0);

    // Every device is read, even after the last match: a device whose descriptors cannot be read
    // explains a missing UPS better than "not found" does.
    DeviceWalk& walk = result.value;
    for (libusb_device* device : devices) {
        libusb_device_descriptor descriptor{};
        if (const int status = libusb_get_device_descriptor(device, &descriptor); status != 0) {
            walk.lastError = UsbError{status};
            continue;
        }
        const bool wanted = descriptor.idVendor == idVendor && descriptor.idProduct == idProduct;
        if (auto readErr = readConfigs(device, descriptor.bNumConfigurations, warn)) {
            walk.lastError = readErr;
            if (wanted) {
                walk.unreadable.push_back(FoundDevice{portPath(device), nullptr, readErr});
            }
            continue;
        }
        if (walk.found.size() >= most || !wanted) {
            continue;
        }
        FoundDevice& found = walk.found.emplace_back();
        found.port = portPath(device);
        if (reuse != nullptr) {
            // libusb keeps one libusb_device per attached device: the same one means the device
            // stayed where it was, and its open handle still reaches it.
            auto open = std::find_if(reuse->begin(), reuse->end(), [device](const FoundDevice& kept) {
                return kept.device && kept.device->handle != nullptr &&
                       libusb_get_device(kept.device->handle) == device;
            });
            if (open != reuse->end()) {
                found.device = std::move(open->device);
                reuse->erase(open);
                continue;
            }
        }
        libusb_device_handle* handle = nullptr;
        if (const int status = libusb_open(device, &handle); status != 0) {
            found.openErr = walk.lastError = UsbError{status};
            continue;
        }
        found.device = std::make_unique<UsbDevice>();
        found.device->handle = handle;
        found.device->context = &context;
        found.device->idVendor = idVendor;
        found.device->idProduct = idProduct;
        std::lock_guard lock(context.mutex);
        context.openDevices.insert(found.device.get());
    }
    for (auto device = devices.rbegin(); device != devices.rend(); ++device) {
        libusb_unref_device(*device);
    }
    return result;
}

Result<std::unique_ptr<UsbDevice>, UsbError> openUsbDevice(UsbContext& context,
                                                           std::uint16_t idVendor,
                                                           std::uint16_t idProduct) {
    auto [walk, listErr] = walkUsbDevices(context, idVendor, idProduct, 1);
    if (listErr) {
        return {nullptr, listErr};
    }
    // An opened device wins over every error of the walk; else the last error stands.
    if (!walk.found.empty() && walk.found.front().device) {
        return {std::move(walk.found.front().device), std::nullopt};
    }
    return {nullptr, walk.lastError};
}

Result<int, UsbError> controlTransfer(UsbDevice& device, std::uint8_t requestType,
                                      std::uint8_t request, std::uint16_t value,
                                      std::uint16_t index, std::span<std::uint8_t> buffer) {
    const int status = libusb_control_transfer(device.handle, requestType, request, value, index,
                                               buffer.data(),
                                               static_cast<std::uint16_t>(buffer.size()),
                                               device.timeoutMs);
    if (status < 0) {
        device.gone = device.gone || status == LIBUSB_ERROR_NO_DEVICE;
        return {0, UsbError{status}};
    }
    return {status, std::nullopt};
}

void closeUsbDevice(UsbDevice& device) {
    if (device.handle == nullptr) {
        return;
    }
    std::lock_guard lock(device.context->mutex);
    libusb_close(device.handle);
    device.context->openDevices.erase(&device);
    device.handle = nullptr;
}
