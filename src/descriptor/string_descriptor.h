#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "result.h"

/// Decodes a USB string descriptor (length byte, type 3, UTF-16LE text) into UTF-8 text with its
/// carriage returns removed. Returns an error with the rejection message instead when the bytes
/// are too few, the length byte is out of range, the type is not 3, or the text is "UPS No Ack".
Result<std::string> ParseStringDescriptor(std::span<const std::uint8_t> data);
