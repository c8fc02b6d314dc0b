/* reference-client: the least a libusb program can do to get the UPS's three answers. It opens
 * the first device with vendor 0xFFFF and product 0x0000, asks for string descriptors 12, 13 and 3
 * exactly as upsinfo does, prints each request's byte count and leaves. No event thread, no
 * decoding, no walk of the other devices' configurations: it is the floor that upsinfo's own run
 * time and memory are measured against (bench/run.sh). Exit status 0 when all three transfers
 * succeeded, 1 otherwise. */

#include <libusb.h>
#include <stdio.h>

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

int main(void) {
    libusb_context* ctx = NULL;
    if (libusb_init(&ctx) != 0) {
        fputs("reference-client: libusb_init failed\n", stderr);
        return 1;
    }
    libusb_device_handle* handle = openUps(ctx);
    if (handle == NULL) {
        fputs("reference-client: no UPS opened\n", stderr);
        libusb_exit(ctx);
        return 1;
    }
    int status = 0;
    unsigned char buf[RESPONSE_SIZE] = {0};
    for (size_t i = 0; i < sizeof stringIndexes; ++i) {
        const uint16_t value = (uint16_t)(0x0300 + stringIndexes[i]);
        const int count = libusb_control_transfer(handle, 0x80, 6, value, 0x0409, buf,
                                                  RESPONSE_SIZE, 0);
        if (count < 0) {
            fprintf(stderr, "reference-client: string %u: %s\n", stringIndexes[i],
                    libusb_error_name(count));
            status = 1;
            break;
        }
        printf("string %u: %d bytes\n", stringIndexes[i], count);
    }
    libusb_close(handle);
    libusb_exit(ctx);
    return status;
}
