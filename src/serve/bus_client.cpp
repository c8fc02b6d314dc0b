/*
 * Keeps a live copy of the state that upsinfo-guard publishes on the system bus, driven by the
 * caller's sd-event loop. Connecting subscribes to the guard's signals and then asks who owns its
 * name; an owner starts a refresh, two asynchronous calls whose replies gather in a separate copy
 * that replaces the live one when both are in. Signals after that patch the live copy and the
 * listener is told. A generation number, raised whenever a refresh starts or is given up, lets
 * late replies be recognised and dropped. Failures to connect or to refresh share one retry timer.
 */
#include "serve/bus_client.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "log/log.h"

namespace {

// How long after a failure the bus, or the guard's state, is tried again.
constexpr std::uint64_t retryDelay = 5'000'000;  // µs

// Ties a property's name to the snapshot member that holds it, so one loop in applyUpsProperty
// serves all the plain text properties.
struct UpsText {
    std::string_view name;
    std::string UpsSnapshot::*member;
};

// A further text property of a UPS needs only a row here, as long as it arrives with type "s".
constexpr std::array upsTexts{
    UpsText{"Name", &UpsSnapshot::name},       UpsText{"Company", &UpsSnapshot::company},
    UpsText{"Model", &UpsSnapshot::model},     UpsText{"Version", &UpsSnapshot::version},
    UpsText{"Status", &UpsSnapshot::status},   UpsText{"CriticalBecause", &UpsSnapshot::criticalBecause},
};

// One row serves two properties: "OnBattery", a boolean, goes to the member's `value`, and
// "OnBatterySince", a time, to its `since`.
struct UpsState {
    std::string_view name;  // the boolean; the time is NAME + "Since"
    ConfirmedState UpsSnapshot::*member;
};

constexpr std::array upsStates{
    UpsState{"OnBattery", &UpsSnapshot::onBattery},   UpsState{"BatteryLow", &UpsSnapshot::batteryLow},
    UpsState{"Failed", &UpsSnapshot::failed},         UpsState{"Overloaded", &UpsSnapshot::overloaded},
    UpsState{"Bypass", &UpsSnapshot::bypass},         UpsState{"InContact", &UpsSnapshot::inContact},
};

// Reads the value of the variant the message is in, for the types BusValue holds; skips others.
int readValue(sd_bus_message* m, const char* contents, BusValue& value) {
    const std::string_view type(contents);
    int r = 0;
    if (type == "s") {
        const char* text = nullptr;
        r = sd_bus_message_read(m, "s", &text);
        // The pointer is still null when the read failed, and a string must not be assigned from
        // null.
        value.text = text != nullptr ? text : "";
        value.kind = 's';
    } else if (type == "b") {
        // sd-bus stores a boolean through a pointer to int, so a bool variable here would be
        // written past its end.
        int flag = 0;
        r = sd_bus_message_read(m, "b", &flag);
        value.boolean = flag != 0;
        value.kind = 'b';
    } else if (type == "t") {
        std::uint64_t number = 0;
        r = sd_bus_message_read(m, "t", &number);
        value.number = number;
        value.kind = 't';
    } else if (type == "u") {
        // The variable must be exactly 32 bits wide for "u"; the value is widened afterwards.
        std::uint32_t number = 0;
        r = sd_bus_message_read(m, "u", &number);
        value.number = number;
        value.kind = 'u';
    } else if (type == "a{sd}" || type == "a{sb}") {
        // The two dictionary types differ only in their value, so they share the loop and this
        // flag picks the signature and the target map.
        const bool numbers = type == "a{sd}";
        if ((r = sd_bus_message_enter_container(m, 'a', numbers ? "{sd}" : "{sb}")) < 0) {
            return r;
        }
        for (;;) {
            const char* key = nullptr;
            double number = 0;
            int flag = 0;
            r = numbers ? sd_bus_message_read(m, "{sd}", &key, &number)
                        : sd_bus_message_read(m, "{sb}", &key, &flag);
            // A positive result is one entry read, 0 is the end of the array, and a negative one
            // is an error, which is told apart after the loop.
            if (r <= 0) {
                break;
            }
            if (numbers) {
                value.numbers[key] = number;
            } else {
                value.booleans[key] = flag != 0;
            }
        }
        // The array has to be left here, or the caller could not leave the variant around it.
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
            return r;
        }
        // Set only once the whole array has been read, so a dictionary that broke off is not
        // marked as one.
        value.kind = numbers ? 'd' : 'B';
    } else if (type == "a(ss)") {
        if ((r = sd_bus_message_enter_container(m, 'a', "(ss)")) < 0) {
            return r;
        }
        for (;;) {
            const char* first = nullptr;
            const char* second = nullptr;
            if ((r = sd_bus_message_read(m, "(ss)", &first, &second)) <= 0) {
                break;
            }
            // Pairs go into a list rather than a map, which keeps their order and any repeated
            // first part.
            value.pairs.emplace_back(first, second);
        }
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
            return r;
        }
        value.kind = 'S';
    } else {
        // Stepping over a type that is not handled leaves the message at the end of the variant,
        // so the properties after it can still be read.
        r = sd_bus_message_skip(m, contents);
    }
    return r;
}

// Reads an a{sv} of properties, handing each to `apply`.
template <typename Apply>
int readProperties(sd_bus_message* m, Apply apply) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) {
        return r;
    }
    // Gives 0 at the end of the array, which ends the loop normally; a negative result is returned
    // below.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* name = nullptr;
        const char* contents = nullptr;
        // The order follows the message: the name comes first, then the variant, whose content
        // type has to be peeked at because entering it requires that type.
        if ((r = sd_bus_message_read(m, "s", &name)) < 0 ||
            (r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0 ||
            (r = sd_bus_message_enter_container(m, 'v', contents)) < 0) {
            return r;
        }
        BusValue value;
        // The first exit leaves the variant, the second the dictionary entry; both are needed
        // before the next entry can be entered.
        if ((r = readValue(m, contents, value)) < 0 || (r = sd_bus_message_exit_container(m)) < 0 ||
            (r = sd_bus_message_exit_container(m)) < 0) {
            return r;
        }
        // Called as soon as an entry is complete, so properties ahead of a later read error have
        // already been applied. The name points into the message: a callback that keeps it must
        // copy it.
        apply(std::string_view(name), value);
    }
    if (r < 0) {
        return r;
    }
    return sd_bus_message_exit_container(m);
}

}  // namespace

// Takes a property only when both its name and its type fit, and ignores anything else. A property
// the guard adds, or one sent with another type, therefore leaves the snapshot as it was.
void applyUpsProperty(UpsSnapshot& ups, std::string_view name, const BusValue& value) {
    for (const UpsText& text : upsTexts) {
        if (text.name == name && value.kind == 's') {
            ups.*text.member = value.text;
            return;
        }
    }
    for (const UpsState& state : upsStates) {
        if (state.name == name && value.kind == 'b') {
            (ups.*state.member).value = value.boolean;
            return;
        }
        // For "OnBatterySince" the row "OnBattery" matches the start and leaves exactly "Since".
        // Comparing the whole remainder keeps longer names that merely begin alike from matching.
        if (name.starts_with(state.name) && name.substr(state.name.size()) == "Since" &&
            value.kind == 't') {
            (ups.*state.member).since = value.number;
            return;
        }
    }
    // The dictionaries are replaced whole, not merged, so a key missing from the new value
    // disappears from the snapshot.
    if (name == "Rating" && value.kind == 'd') {
        ups.rating = value.numbers;
    } else if (name == "Readings" && value.kind == 'd') {
        ups.readings = value.numbers;
    } else if (name == "Flags" && value.kind == 'B') {
        ups.flags = value.booleans;
    } else if (name == "Critical" && value.kind == 'b') {
        ups.critical = value.boolean;
    } else if (name == "LastReading" && value.kind == 't') {
        ups.lastReading = value.number;
    } else if (name == "Malformed" && value.kind == 'b') {
        ups.malformed = value.boolean;
    }
}

// Matches name and type as applyUpsProperty does. It leaves `running` and the list of UPSes alone:
// the first is set by refreshDone and cleared by guardGone, the second is built by publish.
void applyManagerProperty(GuardSnapshot& guard, std::string_view name, const BusValue& value) {
    if (name == "Version" && value.kind == 's') {
        guard.version = value.text;
    } else if (name == "ShutdownDecided" && value.kind == 'b') {
        guard.shutdownDecided = value.boolean;
    } else if (name == "ShutdownTime" && value.kind == 't') {
        guard.shutdownTime = value.number;
    } else if (name == "ShutdownReason" && value.kind == 's') {
        guard.shutdownReason = value.text;
    } else if (name == "CriticalUpses" && value.kind == 'S') {
        guard.criticalUpses = value.pairs;
    } else if (name == "DryRun" && value.kind == 'b') {
        guard.dryRun = value.boolean;
    } else if (name == "Poll" && value.kind == 't') {
        guard.poll = value.number;
    } else if (name == "PollOnBattery" && value.kind == 't') {
        guard.pollOnBattery = value.number;
    }
}

// Holds two copies of the guard's state: `snapshot` with `upses` is live, `fresh` with
// `freshUpses` is being gathered. The bus handlers and timers get a bare pointer to this object,
// directly or inside a call's userdata, so it must stay at one address, and its destructor has to
// cancel them.
class BusClient {
public:
    sd_event* event = nullptr;
    GuardListener listener;
    sd_bus* bus = nullptr;
    // The signal subscriptions and the GetNameOwner call. Releasing them cancels them; the calls
    // of refresh and askLastReadings are not listed, as the bus owns their slots.
    std::vector<sd_bus_slot*> slots;
    // Shared by both kinds of retry, so at most one is pending.
    sd_event_source* retry = nullptr;
    sd_event_source* readingTimer = nullptr;  // asks for LastReading, which the guard never announces
    // Its own list of UPSes is brought up to date only by publish; between publishes the map
    // `upses` is ahead of it.
    GuardSnapshot snapshot;
    std::map<std::string, UpsSnapshot> upses;  // by object path
    unsigned generation = 0;                   // of the refresh under way
    int awaited = 0;                           // its replies still to come
    GuardSnapshot fresh;                       // what it has read so far
    std::map<std::string, UpsSnapshot> freshUpses;
    bool unreachableTold = false;  // the bus could not be reached, and the journal knows

    // The bus goes first, which ends its callbacks, then the timers, whose handlers would
    // otherwise be called with a deleted client.
    ~BusClient() {
        disconnect();
        if (retry != nullptr) {
            sd_event_source_disable_unref(retry);
        }
        if (readingTimer != nullptr) {
            sd_event_source_disable_unref(readingTimer);
        }
    }

    void disconnect() {
        // These slots hold references to the bus, so they are released before it; otherwise the
        // bus object would outlive the unref below.
        for (sd_bus_slot* slot : slots) {
            sd_bus_slot_unref(slot);
        }
        slots.clear();
        if (bus != nullptr) {
            sd_bus_flush_close_unref(bus);
            bus = nullptr;
        }
        // Any reply still tied to the old connection is now stale. Clearing `awaited` also stops
        // toBoth from writing to a refresh that will not finish.
        ++generation;
        awaited = 0;
    }

    // Rebuilds the list the listener sees, in order of object path because the map is sorted, and
    // then reports the change. It does not compare old with new, so `changed` may be called when
    // nothing differs.
    void publish() {
        snapshot.upses.clear();
        for (const auto& [path, ups] : upses) {
            snapshot.upses.push_back(ups);
        }
        if (listener.changed) {
            listener.changed();
        }
    }

    // Forgets everything read from the guard and gives up a refresh under way. The listener hears
    // of the change even if the guard was not running before, which is how it learns at startup
    // that there is none.
    void guardGone() {
        ++generation;
        awaited = 0;
        // Saved before the reset clears it, so the note is written once when the guard goes and
        // not again while it stays away.
        const bool wasRunning = snapshot.running;
        snapshot = GuardSnapshot{};
        upses.clear();
        if (wasRunning && listener.note) {
            listener.note("upsinfo-guard has left the system bus: no readings until it is back.");
        }
        publish();
    }

    void later(sd_event_time_handler_t handler) {
        // The source of an earlier retry stays referenced after it has fired, so it is released
        // here before the pointer is overwritten. A retry still pending is replaced, whichever
        // handler it had.
        if (retry != nullptr) {
            sd_event_source_disable_unref(retry);
            retry = nullptr;
        }
        // A new time source fires once, so a handler that fails again has to call this again.
        sd_event_add_time_relative(event, &retry, CLOCK_MONOTONIC, retryDelay, 0, handler, this);
    }

    void connect();
    void refresh();
    void refreshDone();
    void askLastReadings();
};

namespace {

int onRetryConnect(sd_event_source* /*source*/, std::uint64_t /*usec*/, void* userdata) {
    static_cast<BusClient*>(userdata)->connect();
    return 0;
}

int onRetryRefresh(sd_event_source* /*source*/, std::uint64_t /*usec*/, void* userdata) {
    static_cast<BusClient*>(userdata)->refresh();
    return 0;
}

// The guard does not announce LastReading (it changes at every poll), so it is asked for once a
// poll: a value read this way is at most a poll older than the guard's own.
int onReadingTimer(sd_event_source* source, std::uint64_t /*usec*/, void* userdata) {
    auto& client = *static_cast<BusClient*>(userdata);
    client.askLastReadings();
    // In microseconds. A poll of 5'000'000 gives 5 s; one of 0 or below a second becomes 1 s,
    // which keeps the timer from firing without pause.
    const std::uint64_t interval = std::max<std::uint64_t>(client.snapshot.poll, 1'000'000);
    std::uint64_t now = 0;
    sd_event_now(client.event, CLOCK_MONOTONIC, &now);
    // Counted from now rather than from the missed deadline, so a delayed loop does not fire
    // several times in a row to catch up.
    sd_event_source_set_time(source, now + interval);
    // A one-shot source switches itself off when it fires and stays off until it is enabled again,
    // even with a new time.
    sd_event_source_set_enabled(source, SD_EVENT_ONESHOT);
    return 0;
}

// Userdata of a LastReading call: the client, the refresh it belongs to, and the object.
struct ReadingCall {
    BusClient* client;
    unsigned generation;
    // A copy, because the map entry it came from may be gone when the reply arrives.
    std::string path;
};

// Runs when the call's slot is destroyed, with or without a reply, so onLastReading must not
// delete its userdata itself.
void freeReadingCall(void* userdata) {
    delete static_cast<ReadingCall*>(userdata);
}

int onLastReading(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    auto* call = static_cast<ReadingCall*>(userdata);
    BusClient& client = *call->client;
    std::uint64_t lastReading = 0;
    // The generation is checked first: a refresh started after this question was asked reads
    // LastReading too, and an older answer must not overwrite it.
    if (call->generation != client.generation || sd_bus_message_is_method_error(reply, nullptr) != 0 ||
        sd_bus_message_read(reply, "v", "t", &lastReading) < 0) {
        return 0;  // a UPS that went meanwhile, or a guard that did
    }
    bool changed = false;
    // A question asked during a refresh carries that refresh's generation, so its answer belongs
    // in the copy being gathered as well.
    for (auto* upses : {&client.upses, &client.freshUpses}) {
        // Looked up with find, since indexing would bring back a UPS that has been removed
        // meanwhile.
        const auto found = upses->find(call->path);
        if (found != upses->end() && found->second.lastReading != lastReading) {
            found->second.lastReading = lastReading;
            changed = true;
        }
    }
    if (changed && client.snapshot.running) {
        client.publish();
    }
    return 0;
}

// The errors that usableReply takes to mean that the guard is absent, rather than that reading it
// failed.
bool noOwner(const sd_bus_error* error) {
    return sd_bus_error_has_names(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER, SD_BUS_ERROR_SERVICE_UNKNOWN,
                                  SD_BUS_ERROR_UNKNOWN_OBJECT);
}

// The reply to a call of the refresh, checked: false when it is stale or an error (handled).
bool usableReply(BusClient& client, sd_bus_message* reply, unsigned generation) {
    // Comes before the error check, so a failed reply of an abandoned refresh neither writes a
    // note nor starts a retry.
    if (generation != client.generation) {
        return false;
    }
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    if (error == nullptr) {
        return true;
    }
    if (noOwner(error)) {
        client.guardGone();
    } else {
        if (client.listener.note) {
            // A D-Bus error may come without a message; its name is then shown instead.
            client.listener.note(std::string("Cannot read upsinfo-guard's state: ") +
                                 (error->message != nullptr ? error->message : error->name));
        }
        // Makes the refresh's other reply stale. If GetAll fails in generation 7, the number
        // becomes 8, and the GetManagedObjects reply, still carrying 7, is dropped silently. The
        // live snapshot is kept until the retry.
        ++client.generation;
        client.later(onRetryRefresh);
    }
    return false;
}

// Userdata of the refresh's calls: the client and the refresh they belong to.
struct RefreshCall {
    BusClient* client;
    unsigned generation;
};

// Frees a refresh call's userdata when its slot goes: after the reply, or with the bus.
void freeRefreshCall(void* userdata) {
    delete static_cast<RefreshCall*>(userdata);
}

int onManagerProperties(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    auto* call = static_cast<RefreshCall*>(userdata);
    BusClient& client = *call->client;
    if (usableReply(client, reply, call->generation)) {
        const int r = readProperties(reply, [&](std::string_view name, const BusValue& value) {
            applyManagerProperty(client.fresh, name, value);
        });
        // A state that breaks off is reported but still used: what was read before the error stays
        // in `fresh`, and the reply is counted, since `awaited` would otherwise not reach zero.
        if (r < 0 && client.listener.note) {
            client.listener.note(std::string("upsinfo-guard's state does not read as expected: ") +
                                 errorText(-r));
        }
        client.refreshDone();
    }
    return 0;
}

int onManagedObjects(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    auto* call = static_cast<RefreshCall*>(userdata);
    BusClient& client = *call->client;
    if (!usableReply(client, reply, call->generation)) {
        return 0;
    }
    // The reply nests three levels: objects by path, in each its interfaces by name, in each of
    // those its properties. Each loop below enters one entry, reads it and must leave it before
    // entering the next.
    int r = sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
    while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        if ((r = sd_bus_message_read(reply, "o", &path)) < 0 ||
            (r = sd_bus_message_enter_container(reply, 'a', "{sa{sv}}")) < 0) {
            break;
        }
        while ((r = sd_bus_message_enter_container(reply, 'e', "sa{sv}")) > 0) {
            const char* interface = nullptr;
            if ((r = sd_bus_message_read(reply, "s", &interface)) < 0) {
                break;
            }
            if (interface == guardUpsInterface) {
                // Indexing creates the UPS on first sight of its path, so it is listed even if
                // none of its properties is recognised.
                UpsSnapshot& ups = client.freshUpses[path];
                r = readProperties(reply, [&ups](std::string_view name, const BusValue& value) {
                    applyUpsProperty(ups, name, value);
                });
            } else {
                // Properties of other interfaces are stepped over; the entry cannot be left while
                // part of it is unread.
                r = sd_bus_message_skip(reply, "a{sv}");
            }
            if (r < 0 || (r = sd_bus_message_exit_container(reply)) < 0) {
                break;
            }
        }
        // An error in the inner loop arrives here in `r` and ends the outer loop too. Otherwise
        // the array of interfaces is left first, then the object's entry.
        if (r < 0 || (r = sd_bus_message_exit_container(reply)) < 0 ||
            (r = sd_bus_message_exit_container(reply)) < 0) {
            break;
        }
    }
    if (r < 0 && client.listener.note) {
        client.listener.note(std::string("upsinfo-guard's UPSes do not read as expected: ") +
                             errorText(-r));
    }
    // Called after a read error as well, so that the refresh completes with the UPSes read so far.
    client.refreshDone();
    return 0;
}

// The signal carries the name, its old owner and its new one. When the guard restarts, the new
// owner has state of its own, so everything is read again rather than patched.
int onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto& client = *static_cast<BusClient*>(userdata);
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0 || name != guardBusName) {
        return 0;
    }
    // An empty new owner means that the name has been given up.
    if (after != nullptr && after[0] != '\0') {
        client.refresh();
    } else {
        client.guardGone();
    }
    return 0;
}

// Settles the state at connection time, because NameOwnerChanged tells only of later changes. An
// error reply is taken to mean that nobody owns the name.
int onGetNameOwner(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    auto& client = *static_cast<BusClient*>(userdata);
    if (sd_bus_message_is_method_error(reply, nullptr) == 0) {
        client.refresh();
    } else {
        client.guardGone();
    }
    return 0;
}

// Applies `apply` to the live snapshot and to the refresh's, so that a change heard while a
// refresh is under way is not lost when it completes.
template <typename Apply>
void toBoth(BusClient& client, Apply apply) {
    apply(client.snapshot, client.upses);
    // With the GetAll reply in and GetManagedObjects still awaited, a change of Poll has to reach
    // `fresh` too, or refreshDone would put the older value back. With nothing awaited, `fresh` is
    // left alone, as refresh clears it before use.
    if (client.awaited > 0) {
        apply(client.fresh, client.freshUpses);
    }
}

int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto& client = *static_cast<BusClient*>(userdata);
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0) {
        return 0;
    }
    // The path can be null, and a string must not be built from null.
    const std::string path = sd_bus_message_get_path(m) != nullptr ? sd_bus_message_get_path(m) : "";
    // Collected first because the message is read through once, while the changes may have to be
    // applied to two copies. Nothing is applied if the reading fails part of the way.
    std::vector<std::pair<std::string, BusValue>> changes;
    if (readProperties(m, [&changes](std::string_view name, const BusValue& value) {
            changes.emplace_back(name, value);
        }) < 0) {
        return 0;
    }
    // The subscription covers the manager's path and everything below it, so the interface and the
    // path together decide whose properties these are.
    if (interface == guardManagerInterface && path == guardManagerPath) {
        toBoth(client, [&changes](GuardSnapshot& guard, std::map<std::string, UpsSnapshot>&) {
            for (const auto& [name, value] : changes) {
                applyManagerProperty(guard, name, value);
            }
        });
    } else if (interface == guardUpsInterface) {
        toBoth(client, [&](GuardSnapshot&, std::map<std::string, UpsSnapshot>& upses) {
            const auto found = upses.find(path);
            // Changes for an unknown path are dropped rather than starting a half-filled UPS;
            // onInterfacesAdded and the refresh bring in the full set of properties.
            if (found != upses.end()) {
                for (const auto& [name, value] : changes) {
                    applyUpsProperty(found->second, name, value);
                }
            }
        });
    } else {
        return 0;
    }
    // The guard sends every value that changes; one it only invalidates is read afresh.
    if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
        const char* invalidated = nullptr;
        // One invalidated name is enough, as the refresh reads everything again. Publishing is
        // then left to refreshDone.
        if (sd_bus_message_read(m, "s", &invalidated) > 0) {
            client.refresh();
            return 0;
        }
    }
    // Until the first refresh has completed the live copy is not a full state, so it is not shown;
    // the change is waiting in `fresh`.
    if (client.snapshot.running) {
        client.publish();
    }
    return 0;
}

int onInterfacesAdded(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto& client = *static_cast<BusClient*>(userdata);
    const char* path = nullptr;
    if (sd_bus_message_read(m, "o", &path) < 0 ||
        sd_bus_message_enter_container(m, 'a', "{sa{sv}}") < 0) {
        return 0;
    }
    while (sd_bus_message_enter_container(m, 'e', "sa{sv}") > 0) {
        const char* interface = nullptr;
        if (sd_bus_message_read(m, "s", &interface) < 0) {
            return 0;
        }
        if (interface == guardUpsInterface) {
            // Filled completely before it is stored, so a message that fails to read adds no
            // partial UPS.
            UpsSnapshot ups;
            if (readProperties(m, [&ups](std::string_view name, const BusValue& value) {
                    applyUpsProperty(ups, name, value);
                }) < 0) {
                return 0;
            }
            toBoth(client, [&](GuardSnapshot&, std::map<std::string, UpsSnapshot>& upses) {
                // Replaces an entry already there under this path, which drops any values the new
                // announcement does not contain.
                upses[path] = ups;
            });
        } else if (sd_bus_message_skip(m, "a{sv}") < 0) {
            return 0;
        }
        if (sd_bus_message_exit_container(m) < 0) {
            return 0;
        }
    }
    if (client.snapshot.running) {
        client.publish();
    }
    return 0;
}

int onInterfacesRemoved(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto& client = *static_cast<BusClient*>(userdata);
    const char* path = nullptr;
    if (sd_bus_message_read(m, "o", &path) < 0 || sd_bus_message_enter_container(m, 'a', "s") < 0) {
        return 0;
    }
    const char* interface = nullptr;
    bool ups = false;
    while (sd_bus_message_read(m, "s", &interface) > 0) {
        // An object can lose other interfaces and stay; the UPS is dropped only if its own
        // interface is in the list.
        ups = ups || interface == guardUpsInterface;
    }
    if (ups) {
        toBoth(client, [&](GuardSnapshot&, std::map<std::string, UpsSnapshot>& upses) {
            // Erasing a path that is not in the map does nothing, so the two copies need not hold
            // the same UPSes.
            upses.erase(path);
        });
        if (client.snapshot.running) {
            client.publish();
        }
    }
    return 0;
}

int onEvent(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto& client = *static_cast<BusClient*>(userdata);
    const char* name = nullptr;
    const char* ups = nullptr;
    const char* reason = nullptr;
    const char* message = nullptr;
    const char* messageId = nullptr;
    // All five strings are read to match the signal's signature, though three are passed on.
    // Events go to the listener whether or not a refresh has completed, and do not touch the
    // snapshot.
    if (sd_bus_message_read(m, "sssss", &name, &ups, &reason, &message, &messageId) >= 0 &&
        client.listener.event) {
        client.listener.event(name, ups, message);
    }
    return 0;
}

// The closed bus is let go outside its own callback.
int onDisconnectedLater(sd_event_source* /*source*/, void* userdata) {
    auto& client = *static_cast<BusClient*>(userdata);
    // Leaves `bus` null until the retry connects, which is why refresh and askLastReadings check
    // for it.
    client.disconnect();
    client.later(onRetryConnect);
    return 0;
}

int onDisconnected(sd_bus_message* /*m*/, void* userdata, sd_bus_error* /*error*/) {
    auto& client = *static_cast<BusClient*>(userdata);
    if (client.listener.note) {
        client.listener.note("Lost the system bus; trying again in 5 s.");
    }
    // Clears the readings at once, so none are shown as current during the wait for the new
    // connection.
    client.guardGone();
    // Runs once, on a later dispatch of the loop. With no pointer asked for, the event loop owns
    // the source and there is nothing to release here.
    sd_event_add_defer(client.event, nullptr, onDisconnectedLater, &client);
    return 0;
}

}  // namespace

void BusClient::connect() {
    // Starting from nothing makes this usable for the first connection and for each retry.
    disconnect();
    int r = sd_bus_open_system(&bus);
    // From here on each step runs only if those before it succeeded, and `r` carries the first
    // error down to the single check at the end.
    if (r >= 0) {
        r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
    }
    const std::string sender = "sender='" + std::string(guardBusName) + "'";
    const std::string path = std::string(guardManagerPath);
    // Each rule is paired with its handler. The first listens to the bus daemon for changes of the
    // guard's name; the other four accept signals from the owner of that name only.
    const std::array<std::pair<std::string, sd_bus_message_handler_t>, 5> matches{{
        {"type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
             std::string(guardBusName) + "'",
         onNameOwnerChanged},
        {"type='signal'," + sender + ",interface='org.freedesktop.DBus.Properties',"
                                     "member='PropertiesChanged',path_namespace='" + path + "'",
         onPropertiesChanged},
        {"type='signal'," + sender + ",interface='org.freedesktop.DBus.ObjectManager',"
                                     "member='InterfacesAdded',path='" + path + "'",
         onInterfacesAdded},
        {"type='signal'," + sender + ",interface='org.freedesktop.DBus.ObjectManager',"
                                     "member='InterfacesRemoved',path='" + path + "'",
         onInterfacesRemoved},
        {"type='signal'," + sender + ",interface='" + std::string(guardManagerInterface) +
             "',member='Event',path='" + path + "'",
         onEvent},
    }};
    for (const auto& [rule, handler] : matches) {
        if (r < 0) {
            break;
        }
        sd_bus_slot* slot = nullptr;
        r = sd_bus_add_match_async(bus, &slot, rule.c_str(), handler, nullptr, this);
        // Stored even when the call failed and the slot is null; releasing a null slot does
        // nothing.
        slots.push_back(slot);
    }
    if (r >= 0) {
        sd_bus_slot* slot = nullptr;
        // This signal is made by sd-bus itself on the local side when the connection ends, so it
        // does not come from the daemon and is matched by its own path and interface.
        r = sd_bus_match_signal_async(bus, &slot, "org.freedesktop.DBus.Local", nullptr,
                                      "org.freedesktop.DBus.Local", "Disconnected", onDisconnected,
                                      nullptr, this);
        slots.push_back(slot);
    }
    // Asked after the subscriptions, so that a guard that appears just after the answer is still
    // noticed through its signal.
    if (r >= 0) {
        sd_bus_slot* slot = nullptr;
        r = sd_bus_call_method_async(bus, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetNameOwner", onGetNameOwner, this,
                                     "s", std::string(guardBusName).c_str());
        slots.push_back(slot);
    }
    if (r < 0) {
        // Once: the bus is tried again every few seconds, and one line says enough.
        if (listener.note && !unreachableTold) {
            listener.note("Cannot reach the system bus: " + errorText(-r) +
                          "; trying again every 5 s.");
        }
        unreachableTold = true;
        // Drops whatever was set up before the failing step, so the retry does not add a second
        // set of subscriptions.
        disconnect();
        later(onRetryConnect);
    } else if (unreachableTold) {
        unreachableTold = false;
        if (listener.note) {
            listener.note("Reached the system bus.");
        }
    }
}

void BusClient::refresh() {
    if (bus == nullptr) {
        return;
    }
    // A refresh already under way is overtaken: its replies carry the old number and are ignored,
    // and the gathering starts again from empty.
    ++generation;
    // One for GetAll and one for GetManagedObjects; refreshDone counts them down.
    awaited = 2;
    fresh = GuardSnapshot{};
    freshUpses.clear();
    const std::string name(guardBusName);
    const std::string path(guardManagerPath);
    const std::string interface(guardManagerInterface);
    // Each call's slot floats: the bus owns it, and frees its userdata with it.
    const auto floating = [](sd_bus_slot* slot, RefreshCall* call) {
        sd_bus_slot_set_destroy_callback(slot, freeRefreshCall);
        // The order matters: the bus has to take over the slot before this function's reference is
        // dropped, since dropping the last reference would cancel the call.
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
        (void)call;
    };
    // Owned here until the call is accepted. If it is not, there is no slot to free it, hence the
    // explicit delete; afterwards the slot's destroy callback does so.
    auto* managerCall = new RefreshCall{this, generation};
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_call_method_async(bus, &slot, name.c_str(), path.c_str(),
                                     "org.freedesktop.DBus.Properties", "GetAll",
                                     onManagerProperties, managerCall, "s", interface.c_str());
    if (r < 0) {
        delete managerCall;
    } else {
        floating(slot, managerCall);
        auto* objectsCall = new RefreshCall{this, generation};
        r = sd_bus_call_method_async(bus, &slot, name.c_str(), path.c_str(),
                                     "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                                     onManagedObjects, objectsCall, "");
        if (r < 0) {
            delete objectsCall;
        } else {
            floating(slot, objectsCall);
        }
    }
    if (r < 0) {
        // When only the second call failed, the first is already on its way; the new number makes
        // its reply stale, so half a refresh cannot be taken for a whole one.
        ++generation;
        awaited = 0;
        later(onRetryRefresh);
    }
}

void BusClient::askLastReadings() {
    // The timer keeps firing while there is no bus or no guard, and these rounds ask nothing.
    if (bus == nullptr || !snapshot.running) {
        return;
    }
    for (const auto& [path, ups] : upses) {
        auto* call = new ReadingCall{this, generation, path};
        sd_bus_slot* slot = nullptr;
        if (sd_bus_call_method_async(bus, &slot, std::string(guardBusName).c_str(), path.c_str(),
                                     "org.freedesktop.DBus.Properties", "Get", onLastReading, call,
                                     "ss", std::string(guardUpsInterface).c_str(), "LastReading") < 0) {
            // A call that could not be sent is skipped without a retry, as the next round of the
            // timer asks again; the other UPSes are still asked.
            delete call;
            continue;
        }
        sd_bus_slot_set_destroy_callback(slot, freeReadingCall);
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
    }
}

void BusClient::refreshDone() {
    // The first reply takes the count from 2 to 1 and returns; the second takes it to 0 and goes
    // on. The replies may come in either order.
    if (--awaited > 0) {
        return;
    }
    const bool wasRunning = snapshot.running;
    snapshot = fresh;
    // Set after the copy, because `fresh` started as an empty snapshot and nothing in the refresh
    // sets this.
    snapshot.running = true;
    upses = freshUpses;
    if (!wasRunning && listener.note) {
        // Written when the guard is first followed or comes back, not for a refresh while it runs.
        // The count reads "1 UPS", "2 UPSes" or "0 UPSes".
        listener.note("Following upsinfo-guard " + snapshot.version + " on the system bus (" +
                      std::to_string(upses.size()) + " UPS" + (upses.size() == 1 ? "" : "es") + ").");
    }
    publish();
}

void BusClientFree::operator()(BusClient* client) const {
    // The class is defined in this file, so the delete stands here, where the destructor is known.
    delete client;
}

BusClientPtr followGuard(sd_event* event, GuardListener listener) {
    BusClientPtr client(new BusClient);
    client->event = event;
    client->listener = std::move(listener);
    // The first round comes after a second; from then on onReadingTimer sets its own next time.
    sd_event_add_time_relative(event, &client->readingTimer, CLOCK_MONOTONIC, 1'000'000, 0,
                               onReadingTimer, client.get());
    // A failure here is not returned: the caller gets a client either way, and the connection is
    // retried from the event loop. The listener's `note` may therefore be called before this
    // function returns.
    client->connect();
    return client;
}

const GuardSnapshot& guardSnapshot(const BusClient& client) {
    // A reference to the live snapshot, not a copy: its contents change as the event loop runs,
    // and it ends with the client.
    return client.snapshot;
}
