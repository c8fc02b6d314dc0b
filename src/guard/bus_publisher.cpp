/*
 * Turns the loop's callbacks into bus connections and messages, all working on one BusPublisher
 * that the lambdas hold by reference. attach stores the loop pointer and connects; it has to run
 * first, as every connect opens on that pointer. changed renews the snapshot after a poll, then
 * publishes it or, with an empty bus pointer, tries to connect once nextTry has come. A failed
 * open or publish ends in off, which drops the connection and sets the next try.
 */
#include "guard/bus_publisher.h"

#include "guard/events.h"

namespace {

using Clock = std::chrono::steady_clock;

void say(Priority priority, const std::string& message) {
    journalEntry({"MESSAGE=" + message, "PRIORITY=" + std::to_string(static_cast<int>(priority)),
                  "SYSLOG_IDENTIFIER=" + std::string(journalIdentifier)},
                 message);
}

// Off the bus now: said the first time, quiet on every later try until the guard is on again.
void off(BusPublisher& p, const std::string& why) {
    p.bus.reset();
    // The wait counts from this failure: with 30 s, a try that fails at 100 s is not repeated
    // before 130 s.
    p.nextTry = Clock::now() + p.retryAfter;
    if (!p.toldOff) {
        say(Priority::notice,
            why + "; other programs cannot read the UPSes from the guard, which protects the "
                  "machine all the same and tries again every " +
                formatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(p.retryAfter)) + ".");
        p.toldOff = true;
    }
}

void connect(BusPublisher& p) {
    auto [opened, err] = openGuardBus(p.loop);
    if (err) {
        off(p, err->text);
        return;
    }
    p.bus = std::move(opened);
    if (p.toldOff) {
        say(Priority::notice, "On the system bus again as " + std::string(guardBusName) + ".");
        p.toldOff = false;
    }
    // A new connection shows everything: whoever listens hears the objects come.
    if (const std::optional<Error> failed = publish(*p.bus, p.snapshot)) {
        off(p, failed->text);
    }
}

}  // namespace

WatchObserver busObserver(BusPublisher& publisher) {
    WatchObserver observer;
    observer.attach = [&publisher](sd_event* loop) {
        publisher.loop = loop;
        connect(publisher);
    };
    observer.changed = [&publisher](const WatchState& state, const GuardConfig& config) {
        BusPublisher& p = publisher;
        const BusSettings settings{p.version, state.dryRun, config};
        // Built before the connection is looked at, and from its own last value, so that values
        // carried over from earlier polls survive a time off the bus.
        p.snapshot = busSnapshot(p.snapshot, state.decision, state.readings, state.summary,
                                 settings, BusClock{state.now, state.wallAtZero}, state.network);
        if (!p.bus) {
            if (Clock::now() >= p.nextTry) {
                connect(p);
            }
            // A connect that succeeded has already published this snapshot.
            return;
        }
        if (const std::optional<Error> failed = publish(*p.bus, p.snapshot)) {
            off(p, failed->text);
        }
    };
    observer.told = [&publisher](const Event& event, const EventInfo& info) {
        if (publisher.bus) {
            // A failed send means the connection is gone, which the next publish finds and says.
            [[maybe_unused]] const std::optional<Error> failed = sendEvent(*publisher.bus, event, info);
        }
    };
    observer.detach = [&publisher] { publisher.bus.reset(); };
    return observer;
}
