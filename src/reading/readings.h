#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "query/query.h"

/// One answer as the UPS gave it: the decoded text, and its field values cut by the answer's
/// layout (as many as the text holds, in field order).
struct AnswerReading {
    std::string text;
    std::vector<std::string> values;
};

/// What one UPS said, as far as reading it got.
struct UpsReading {
    std::string port;                                     // "1-1.2"
    std::optional<std::string> error;                     // why reading it failed
    std::array<std::optional<AnswerReading>, queries.size()> answers;  // indexed like `queries`

    /// Whether all three answers were read and decoded.
    bool up() const { return !error; }
};

/// Everything one pass over the attached devices found.
struct Readings {
    std::optional<std::string> scanError;  // the USB context or the device list could not be had
    std::size_t devices = 0;            // devices with the UPS's IDs, read or not
    std::vector<UpsReading> ups;        // one per such device, in the library's order
    std::vector<std::string> failures;  // what went wrong, one line each, in order
};

/// How long a pass may take.
struct ReadLimits {
    unsigned transferMs = 5000;  // each request to a UPS
    unsigned passMs = 20000;     // the whole pass, from its start; what is read by then is kept
    bool keepAsking = false;     // ask every question even after one failed (the guard needs only
                                 // the status answer); the first failure is the UPS's error
};

/// Reads every attached UPS through the open `context`, several of them side by side, so that a
/// pass takes about as long as its slowest UPS and never much longer than `limits.passMs`.
/// Failures come back as lines in `failures` (each naming the UPS's port where there is one): no
/// device found, a device that could not be opened or read, the device list that could not be
/// had (then also `scanError`). With `warn` false the device walk's repeated-setting warnings are
/// not logged. Every device it opened is closed again before it returns.
Readings readUpses(UsbContext& context, const ReadLimits& limits, bool warn = true);

/// The UPSes a watching program keeps open from one pass to the next, as the latest walk of the
/// bus found them.
struct KeptUpses {
    DeviceWalk walk;
    unsigned busChanges = 0;  // the context's count of hotplug events when the walk began
    bool trusted = false;     // the latest pass read every UPS of the walk without a failure
};

/// Reads every attached UPS as readUpses does, but keeps the devices in `kept` open for the next
/// pass, and walks the bus again only when it must: when the context's hotplug counted a UPS
/// coming or going since the latest walk (on a context without an event task, the pass first
/// takes libusb's pending events), when the context has no hotplug (then at every pass), and
/// after a pass with any failure. A kept device that answers "no device" is closed and the
/// bus walked again in the same pass. Failures come back in the readings as readUpses returns them.
Readings readKeptUpses(UsbContext& context, KeptUpses& kept, const ReadLimits& limits,
                       bool warn = true);

/// Closes every device kept in `kept` and forgets them: the next pass walks the bus. Cannot fail.
void closeKeptUpses(KeptUpses& kept);

/// Opens the USB context, reads every attached UPS as readUpses does, and closes it again. A
/// context that cannot be opened is a scan error.
Readings readEveryUps(const ReadLimits& limits);

/// The value of field `field` of `layout` in `ups`: none when its answer was not read or the
/// answer was too short to hold it.
const std::string* fieldValue(const UpsReading& ups, const AnswerLayout& layout, std::size_t field);
