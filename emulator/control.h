#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scenario.h"

// What an emulated device answers to a control request on endpoint 0.

/// The eight-byte setup packet of a control request.
struct SetupPacket {
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
};

/// What the device does with a request: the reply, and for Reply::bytes the data it delivers.
struct ControlAnswer {
    Reply reply = Reply::stall;
    std::vector<std::uint8_t> bytes;
};

/// The setup packet in the eight bytes at `bytes` (little endian, as on the wire). Cannot fail.
SetupPacket setupFrom(const std::uint8_t* bytes);

/// How `device` answers `setup`; the data never exceeds wLength. Requests the device does not
/// understand stall, as they would on a real device.
ControlAnswer answer(const Device& device, const SetupPacket& setup);

/// The log line for `setup` received by `device`, e.g. "001/002 control 80 06 030c 0409 102".
std::string controlLine(const Device& device, const SetupPacket& setup);
