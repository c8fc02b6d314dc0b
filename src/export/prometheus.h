#pragma once

#include <string>
#include <string_view>

#include "reading/readings.h"

/// The readings in Prometheus's text exposition format: every metric a gauge with its HELP and
/// TYPE lines, one sample per UPS labelled with its port. Fields that hold no usable value are
/// left out rather than shown as 0. Cannot fail.
std::string formatPrometheus(const Readings& readings);

/// `value` as a label value between double quotes: made valid UTF-8, backslash, double quote and
/// line feed escaped.
std::string labelValue(std::string_view value);
