#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scenario.h"
#include "testbed.h"

// When a scenario's changes happen: the timed ones on a timer that starts with the command, the
// steps one at a time when a client of the step socket asks. Both run on GLib's default main
// context, which the emulator runs while it waits for the command, so changes never overlap.
//
// The step socket is a Unix stream socket. A client writes "step\n"; once the next step has
// taken effect the answer is "step N\n" (N counts from 1), or "error: no step left\n" when every
// step was taken, or "error: ...\n" when the step could not be applied.

struct Timeline;

/// Removes the timer and the step socket, and the socket's file.
struct TimelineStop {
    void operator()(Timeline* timeline) const;
};

using TimelinePtr = std::unique_ptr<Timeline, TimelineStop>;

/// A timeline ready to start, or the error that kept its step socket from being opened.
struct TimelineResult {
    TimelinePtr timeline;
    std::optional<std::string> err;
};

/// Prepares the changes of `scenario` for `testbed` and, if `socketPath` is not empty, listens
/// there for step requests. Each applied change is recorded in the test bed's log; a change that
/// fails goes to `warn`. All of them must outlive the timeline. Failure comes back in `err`.
TimelineResult openTimeline(const Scenario& scenario, Testbed& testbed, const std::string& socketPath,
                            std::function<void(std::string_view)> warn);

/// Starts the clock of the timed changes: each is applied once its time after now has passed.
/// Cannot fail.
void startTimeline(Timeline& timeline);
