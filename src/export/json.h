#pragma once

#include <string>

#include "reading/readings.h"

/// The readings as a JSON array, one object per UPS: port, up, error (only when not up),
/// identity, rating, status with its flags, which answers were malformed, and the raw answer
/// texts. A field that holds no usable value, and anything not read, is null. Cannot fail.
std::string formatJson(const Readings& readings);
