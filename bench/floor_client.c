/* floor-client: the least a program that watches the UPS can do at each poll. It initialises one
 * libusb context, opens the first device with vendor 0xFFFF and product 0x0000 once, and then, every
 * INTERVAL_MS, asks for string descriptors 12, 13 and 3 exactly as upsinfo-guard does and writes
 * one line, "pass N", to standard output (the bench counts passes by it, as it counts the guard's
 * by its sd_notify message). No event thread, no decoding, no walk after the first, no hotplug: it
 * is the floor that a pass of upsinfo-guard is measured against (bench/pass.sh).
 *
 * Usage: floor-client INTERVAL_MS [PASSES]   (PASSES 0 or missing: until a signal ends it)
 * Exit status 0 after PASSES whole passes, 1 when the UPS could not be opened or a request failed. */

#include <errno.h>
#include <libusb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define UPS_VENDOR 0xFFFF
#define UPS_PRODUCT 0x0000
#define RESPONSE_SIZE 102

static const unsigned char stringIndexes[] = {12, 13, 3};

/* Returns the first device with the UPS's IDs opened, or NULL. */
static libusb_device_handle* openUps(libusb_context* ctx) {
    libusb_device** list = NULL;
    libusb_device_handle* handle = NULL;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < count; ++i) {
        struct libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) {
            continue;
        }
        if (descriptor.idVendor == UPS_VENDOR && descriptor.idProduct == UPS_PRODUCT) {
            if (libusb_open(list[i], &handle) != 0) {
                handle = NULL;
            }
            break;
        }
    }
    if (count >= 0) {
        libusb_free_device_list(list, 1);
    }
    return handle;
}

/* The three requests; returns 0 when all three were answered. */
static int askAll(libusb_device_handle* handle, unsigned char* buf) {
    for (size_t i = 0; i < sizeof stringIndexes; ++i) {
        const uint16_t value = (uint16_t)(0x0300 + stringIndexes[i]);
        /* The guard's default limit per request. */
        const int count = libusb_control_transfer(handle, 0x80, 6, value, 0x0409, buf,
                                                  RESPONSE_SIZE, 5000);
        if (count < 0) {
            fprintf(stderr, "floor-client: string %u: %s\n", stringIndexes[i],
                    libusb_error_name(count));
            return 1;
        }
    }
    return 0;
}

/* Adds `ms` to the absolute time `at`. */
static void advance(struct timespec* at, long ms) {
    at->tv_sec += ms / 1000;
    at->tv_nsec += (ms % 1000) * 1000000L;
    if (at->tv_nsec >= 1000000000L) {
        at->tv_sec += 1;
        at->tv_nsec -= 1000000000L;
    }
}

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || atol(argv[1]) <= 0) {
        fputs("usage: floor-client INTERVAL_MS [PASSES]\n", stderr);
        return 2;
    }
    const long interval = atol(argv[1]);
    const long passes = argc == 3 ? atol(argv[2]) : 0;
    libusb_context* ctx = NULL;
    if (libusb_init(&ctx) != 0) {
        fputs("floor-client: libusb_init failed\n", stderr);
        return 1;
    }
    libusb_device_handle* handle = openUps(ctx);
    if (handle == NULL) {
        fputs("floor-client: no UPS opened\n", stderr);
        libusb_exit(ctx);
        return 1;
    }
    int status = 0;
    unsigned char buf[RESPONSE_SIZE] = {0};
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (long pass = 1; passes == 0 || pass <= passes; ++pass) {
        if (askAll(handle, buf) != 0) {
            status = 1;
            break;
        }
        char line[32];
        const int length = snprintf(line, sizeof line, "pass %ld\n", pass);
        if (write(STDOUT_FILENO, line, (size_t)length) != length) {
            status = 1;
            break;
        }
        advance(&next, interval);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL) == EINTR) {
        }
    }
    libusb_close(handle);
    libusb_exit(ctx);
    return status;
}
