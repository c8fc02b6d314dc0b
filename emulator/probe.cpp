// A small libusb client that the emulator's tests run inside the emulator, to see the emulated
// devices exactly as a program would.
//
//   emulator_probe list          every device libusb lists, with its configuration
//   emulator_probe strings N...  opens the first ffff:0000 device and asks string descriptors
//   emulator_probe idle MS       opens it and handles events for MS milliseconds while an
//                                interrupt transfer waits
//
// Results go to standard output, one line each; the exit status is 0 if everything ran.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <libusb.h>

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

int strings(libusb_context* ctx, int argc, char** argv) {
    libusb_device_handle* handle = openUps(ctx);
    if (!handle) return 1;
    for (int i = 0; i < argc; ++i) {
        int index = std::atoi(argv[i]);
        unsigned char buffer[queryLength];
        int rc = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                         static_cast<std::uint16_t>(LIBUSB_DT_STRING << 8 | index),
                                         usEnglish, buffer, queryLength, timeoutMs);
        if (rc < 0) {
            std::printf("string %d: error %d\n", index, rc);
            continue;
        }
        std::printf("string %d: %d bytes", index, rc);
        for (int b = 0; b < rc; ++b) std::printf(" %02x", unsigned{buffer[b]});
        std::printf("\n");
    }
    libusb_close(handle);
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
        while (!done) libusb_handle_events_completed(ctx, nullptr);
        std::printf("interrupt transfer status %d\n", transfer->status);
    }
    libusb_free_transfer(transfer);
    libusb_close(handle);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: emulator_probe list | strings N... | idle MS\n");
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
    libusb_exit(ctx);
    return status;
}
