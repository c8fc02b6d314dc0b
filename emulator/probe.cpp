// A small libusb client that the emulator's tests run inside the emulator, to see the emulated
// devices exactly as a program would.
//
//   emulator_probe list          every device libusb lists, with its configuration
//   emulator_probe strings N...  opens the first ffff:0000 device and asks string descriptors
//   emulator_probe idle MS       opens it and handles events for MS milliseconds while an
//                                interrupt transfer waits
//   emulator_probe meddle        opens it and does to it, one after the other, everything a
//                                program that only reads never does: sets the configuration,
//                                claims, sets and releases interface 0, clears a halt, detaches
//                                and attaches the kernel driver, claims with the driver detached
//                                automatically, releases, and resets the device; prints each
//                                call and what libusb returned
//   emulator_probe follow SOCKET N...
//                                keeps one libusb context for the whole run: opens the first
//                                UPS and starts an interrupt transfer on it, then for each N
//                                takes a step through the step socket SOCKET and waits, at most
//                                5 s, until libusb lists N UPSes (and, for none, until the
//                                transfer has ended); then prints the UPSes listed, string 3 of
//                                each through a new handle, and string 3 through the first handle
//
// Results go to standard output, one line each; the exit status is 0 if everything ran.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <libusb.h>

#include "step_client.h"

namespace {

constexpr std::uint16_t upsVendor = 0xffff;
constexpr std::uint16_t upsProduct = 0x0000;
constexpr std::uint16_t usEnglish = 0x0409;
constexpr std::uint16_t queryLength = 102;
constexpr unsigned timeoutMs = 2000;

std::string node(libusb_device* dev) {
    char name[16];
    std::snprintf(name, sizeof name, "%03u/%03u", unsigned{libusb_get_bus_number(dev)},
                  unsigned{libusb_get_device_address(dev)});
    return name;
}

void printConfig(libusb_device* dev) {
    libusb_device_descriptor desc{};
    libusb_get_device_descriptor(dev, &desc);
    std::printf("%s %04x:%04x", node(dev).c_str(), unsigned{desc.idVendor}, unsigned{desc.idProduct});
    libusb_config_descriptor* config = nullptr;
    int rc = libusb_get_config_descriptor(dev, 0, &config);
    if (rc < 0) {
        std::printf(" config error %d\n", rc);
        return;
    }
    std::printf(" config %u", unsigned{config->bConfigurationValue});
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        std::printf(" interface");
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            std::printf(" %u/%u", unsigned{alt.bInterfaceNumber}, unsigned{alt.bAlternateSetting});
        }
    }
    std::printf("\n");
    libusb_free_config_descriptor(config);
}

int list(libusb_context* ctx) {
    libusb_device** devs = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &devs);
    if (count < 0) {
        std::printf("list error %zd\n", count);
        return 1;
    }
    for (ssize_t i = 0; i < count; ++i) printConfig(devs[i]);
    libusb_free_device_list(devs, 1);
    return 0;
}

/// Opens the first UPS in libusb's list, printing why not on failure.
libusb_device_handle* openUps(libusb_context* ctx) {
    libusb_device** devs = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &devs);
    libusb_device_handle* handle = nullptr;
    bool found = false;
    for (ssize_t i = 0; i < count && !found; ++i) {
        libusb_device_descriptor desc{};
        libusb_get_device_descriptor(devs[i], &desc);
        if (desc.idVendor != upsVendor || desc.idProduct != upsProduct) continue;
        found = true;
        int rc = libusb_open(devs[i], &handle);
        if (rc < 0) std::printf("open error %d\n", rc);
    }
    if (!found) std::printf("no device\n");
    if (count >= 0) libusb_free_device_list(devs, 1);
    return handle;
}

/// Asks string descriptor `index` and prints the answer after `prefix`.
void printString(libusb_device_handle* handle, int index, const std::string& prefix = "") {
    unsigned char buffer[queryLength];
    int rc = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                     static_cast<std::uint16_t>(LIBUSB_DT_STRING << 8 | index), usEnglish,
                                     buffer, queryLength, timeoutMs);
    if (rc < 0) {
        std::printf("%sstring %d: error %d\n", prefix.c_str(), index, rc);
        return;
    }
    std::printf("%sstring %d: %d bytes", prefix.c_str(), index, rc);
    for (int b = 0; b < rc; ++b) std::printf(" %02x", unsigned{buffer[b]});
    std::printf("\n");
}

int strings(libusb_context* ctx, int argc, char** argv) {
    libusb_device_handle* handle = openUps(ctx);
    if (!handle) return 1;
    for (int i = 0; i < argc; ++i) printString(handle, std::atoi(argv[i]));
    libusb_close(handle);
    return 0;
}

/// The node names of the UPSes that libusb lists now, in order.
std::vector<std::string> listedUpses(libusb_context* ctx) {
    std::vector<std::string> nodes;
    libusb_device** devs = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &devs);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor desc{};
        libusb_get_device_descriptor(devs[i], &desc);
        if (desc.idVendor == upsVendor && desc.idProduct == upsProduct) nodes.push_back(node(devs[i]));
    }
    if (count >= 0) libusb_free_device_list(devs, 1);
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

/// Opens each listed UPS anew and prints its string 3.
void printListed(libusb_context* ctx) {
    std::vector<std::string> nodes = listedUpses(ctx);
    std::printf("listed");
    for (const std::string& name : nodes) std::printf(" %s", name.c_str());
    std::printf("\n");
    libusb_device** devs = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &devs);
    for (const std::string& name : nodes) {
        for (ssize_t i = 0; i < count; ++i) {
            if (node(devs[i]) != name) continue;
            libusb_device_handle* handle = nullptr;
            if (int rc = libusb_open(devs[i], &handle); rc < 0) {
                std::printf("%s open error %d\n", name.c_str(), rc);
                continue;
            }
            printString(handle, 3, name + " ");
            libusb_close(handle);
        }
    }
    if (count >= 0) libusb_free_device_list(devs, 1);
}

/// Handles libusb's events until `done` holds or `limit` has passed; returns whether it holds.
template <typename Done>
bool handleEventsUntil(libusb_context* ctx, Done done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        timeval tv{0, 20000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    return true;
}

int follow(libusb_context* ctx, const std::string& socket, int argc, char** argv) {
    constexpr auto limit = std::chrono::seconds(5);
    libusb_device_handle* first = openUps(ctx);
    if (!first) return 1;
    unsigned char report[8];
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    bool ended = false;
    bool told = false;
    libusb_fill_interrupt_transfer(
        transfer, first, 0x81, report, sizeof report,
        [](libusb_transfer* t) { *static_cast<bool*>(t->user_data) = true; }, &ended, 0);
    if (int rc = libusb_submit_transfer(transfer); rc < 0) {
        std::printf("interrupt transfer error %d\n", rc);
        ended = told = true;
    }
    printListed(ctx);
    for (int i = 0; i < argc; ++i) {
        auto wanted = static_cast<std::size_t>(std::atoi(argv[i]));
        std::printf("%s\n", takeStep(socket).c_str());
        handleEventsUntil(ctx, [&] { return listedUpses(ctx).size() == wanted && (wanted > 0 || ended); }, limit);
        printListed(ctx);
        if (ended && !told) {
            std::printf("interrupt transfer status %d\n", transfer->status);
            told = true;
        }
        printString(first, 3, "first handle ");
    }
    if (!ended) {
        libusb_cancel_transfer(transfer);
        handleEventsUntil(ctx, [&] { return ended; }, limit);
    }
    if (ended) libusb_free_transfer(transfer);
    libusb_close(first);
    return 0;
}

int idle(libusb_context* ctx, int ms) {
    libusb_device_handle* handle = openUps(ctx);
    if (!handle) return 1;
    unsigned char report[8];
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    bool done = false;
    libusb_fill_interrupt_transfer(
        transfer, handle, 0x81, report, sizeof report,
        [](libusb_transfer* t) { *static_cast<bool*>(t->user_data) = true; }, &done, 0);
    int rc = libusb_submit_transfer(transfer);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    }
    if (rc == 0) {
        libusb_cancel_transfer(transfer);
        if (!handleEventsUntil(ctx, [&] { return done; }, std::chrono::seconds(5))) {
            // Still in libusb's hands: neither the transfer nor its handle may be freed.
            std::printf("interrupt transfer not cancelled\n");
            return 1;
        }
        std::printf("interrupt transfer status %d\n", transfer->status);
    }
    libusb_free_transfer(transfer);
    libusb_close(handle);
    return 0;
}

int meddle(libusb_context* ctx) {
    libusb_device_handle* handle = openUps(ctx);
    if (!handle) return 1;
    const struct {
        const char* name;
        int (*call)(libusb_device_handle*);
    } calls[] = {
        {"set configuration 1", [](libusb_device_handle* h) { return libusb_set_configuration(h, 1); }},
        {"claim interface 0", [](libusb_device_handle* h) { return libusb_claim_interface(h, 0); }},
        {"set interface 0 0", [](libusb_device_handle* h) { return libusb_set_interface_alt_setting(h, 0, 0); }},
        {"clear halt 81", [](libusb_device_handle* h) { return libusb_clear_halt(h, 0x81); }},
        {"release interface 0", [](libusb_device_handle* h) { return libusb_release_interface(h, 0); }},
        {"detach kernel driver 0", [](libusb_device_handle* h) { return libusb_detach_kernel_driver(h, 0); }},
        {"attach kernel driver 0", [](libusb_device_handle* h) { return libusb_attach_kernel_driver(h, 0); }},
        {"claim interface 0, detaching its driver",
         [](libusb_device_handle* h) {
             libusb_set_auto_detach_kernel_driver(h, 1);
             return libusb_claim_interface(h, 0);
         }},
        {"release interface 0, attaching its driver", [](libusb_device_handle* h) { return libusb_release_interface(h, 0); }},
        {"reset", [](libusb_device_handle* h) { return libusb_reset_device(h); }},
    };
    for (const auto& c : calls) std::printf("%s: %d\n", c.name, c.call(handle));
    libusb_close(handle);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: emulator_probe list | strings N... | idle MS | meddle | follow SOCKET N...\n");
        return 2;
    }
    libusb_context* ctx = nullptr;
    if (int rc = libusb_init(&ctx); rc < 0) {
        std::printf("init error %d\n", rc);
        return 1;
    }
    std::string_view action = argv[1];
    int status = 2;
    if (action == "list") status = list(ctx);
    if (action == "strings") status = strings(ctx, argc - 2, argv + 2);
    if (action == "idle" && argc == 3) status = idle(ctx, std::atoi(argv[2]));
    if (action == "meddle" && argc == 2) status = meddle(ctx);
    if (action == "follow" && argc >= 3) status = follow(ctx, argv[2], argc - 3, argv + 3);
    libusb_exit(ctx);
    return status;
}
