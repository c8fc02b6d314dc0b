#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scenario.h"

// The bytes a device holds about itself, as the kernel shows them in sysfs and as the device
// answers GET_DESCRIPTOR with them.

/// The 18-byte device descriptor of `device`. Cannot fail.
std::vector<std::uint8_t> deviceDescriptor(const Device& device);

/// The configuration descriptor of `device` with everything that follows it. Cannot fail.
std::vector<std::uint8_t> configuration(const Device& device);

/// Whether the configuration of `device` has an interface numbered `number`. Cannot fail.
bool hasInterface(const Device& device, unsigned number);

/// The node name "BBB/AAA" of `device` under /dev/bus/usb. Cannot fail.
std::string nodeName(const Device& device);

/// A sysfs attribute of a device: its file name and contents.
struct Attribute {
    std::string name;
    std::string value;
};

/// The text attributes the kernel adds for the strings the device descriptor names
/// ("manufacturer", "product"), UTF-8 with a line feed. Cannot fail.
std::vector<Attribute> textAttributes(const Device& device);

/// The umockdev record (P:, E:, A: and H: lines, the text attributes among them) that adds
/// `device` to sysfs. It has no N: line: the node is ours (see usbfs.h). Cannot fail.
std::string sysfsRecord(const Device& device);
