#pragma once

#include <chrono>
#include <string>

/// Asks the emulator listening on the step socket at `socketPath` (emulated-ups --control) for
/// its next step and waits until the step has taken effect. Returns the answer without its line
/// feed: "step N", or "error: ..." from the emulator, or "error: ..." from here when the socket
/// cannot be reached (it is retried while it does not exist yet) or gives no answer within
/// `limit`.
std::string takeStep(const std::string& socketPath, std::chrono::milliseconds limit = std::chrono::seconds(10));
