/*
 * Serves the latest snapshot of the guard's state as D-Bus objects through sd-bus. openGuardBus
 * connects, registers the tables and callbacks and takes the name last; after that sd-bus calls
 * the getters while the event loop runs, and they read straight from GuardBus::shown. publish
 * swaps in a new snapshot and announces the differences, while sendEvent emits a signal and leaves
 * the snapshot alone. sd-bus statuses are negative errno values on failure, and chains of calls
 * here carry the first one along and skip the rest.
 */
#include "guard/bus.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <systemd/sd-bus.h>

#include "log/log.h"

namespace {

// How long the bus may take to answer the connection's own requests (Hello, RequestName).
constexpr std::uint64_t busCallLimitUsec = 5'000'000;

// The D-Bus type of each kind of property value, indexed like PropertyMember's alternatives.
constexpr std::array<const char*, 7> signatures{"s", "b", "u", "t", "a{sd}", "a{sb}", "a(ss)"};

// A visitor for std::visit: the C++ type of a field picks the overload. Each overload must write
// the very type that `signatures` names for that alternative, or the reply no longer fits what the
// vtable promises.
struct Appender {
    sd_bus_message* m;

    int operator()(const std::string& text) const { return sd_bus_message_append(m, "s", text.c_str()); }
    // sd-bus reads a "b" argument as an int, hence the cast.
    int operator()(bool value) const { return sd_bus_message_append(m, "b", static_cast<int>(value)); }
    int operator()(std::uint32_t value) const { return sd_bus_message_append(m, "u", value); }
    int operator()(std::uint64_t value) const { return sd_bus_message_append(m, "t", value); }

    // Writes an array whose entries are containers. For one entry {"a", 1.5} it opens the array of
    // "{sd}", opens an 'e' entry of "sd", lets `add` append both values, then closes the entry and
    // the array. An empty `entries` still opens and closes the array, which makes a valid empty
    // one.
    template <typename Entry, typename Add>
    int array(const char* contents, const char entryType, const char* entryContents,
              const std::vector<Entry>& entries, Add add) const {
        int status = sd_bus_message_open_container(m, 'a', contents);
        for (auto entry = entries.begin(); status >= 0 && entry != entries.end(); ++entry) {
            status = sd_bus_message_open_container(m, entryType, entryContents);
            status = status < 0 ? status : add(*entry);
            status = status < 0 ? status : sd_bus_message_close_container(m);
        }
        return status < 0 ? status : sd_bus_message_close_container(m);
    }

    int operator()(const NamedNumbers& values) const {
        return array("{sd}", 'e', "sd", values, [this](const auto& entry) {
            return sd_bus_message_append(m, "sd", entry.first.c_str(), entry.second);
        });
    }
    int operator()(const NamedFlags& flags) const {
        return array("{sb}", 'e', "sb", flags, [this](const auto& entry) {
            return sd_bus_message_append(m, "sb", entry.first.c_str(), static_cast<int>(entry.second));
        });
    }
    // An array of structs ('r'), not a dictionary, so the same first text may occur more than
    // once.
    int operator()(const TextPairs& pairs) const {
        return array("(ss)", 'r', "ss", pairs, [this](const auto& entry) {
            return sd_bus_message_append(m, "ss", entry.first.c_str(), entry.second.c_str());
        });
    }
};

// Appends the property `name` of `object` to `reply`.
template <typename Object>
int appendProperty(const std::vector<PropertyRow<Object>>& rows, const Object& object,
                   const char* name, sd_bus_message* reply) {
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const PropertyRow<Object>& r) { return r.name == name; });
    if (row == rows.end()) {
        // The vtable is built from the same rows, so a name that sd-bus asks for should be among
        // them.
        return -ENOENT;
    }
    // The variant holds a pointer to a member; the visit applies it to `object`, and the field's
    // type then selects the Appender overload.
    return std::visit([&](auto member) { return Appender{reply}(object.*member); }, row->member);
}

// The vtable of one interface: its properties as the rows list them, and `extra` entries (the
// signal) before the end. sd-bus keeps a pointer to it, so it must outlive the registration.
template <typename Object>
std::vector<sd_bus_vtable> vtableOf(const std::vector<PropertyRow<Object>>& rows,
                                    sd_bus_property_get_t get,
                                    const std::vector<sd_bus_vtable>& extra = {}) {
    // sd-bus is given no length: it walks the table from the start entry to the end entry, so both
    // must be there.
    std::vector<sd_bus_vtable> table{SD_BUS_VTABLE_START(0)};
    for (const PropertyRow<Object>& row : rows) {
        // The order of `signatures` must follow the variant's: alternative 1, a bool member, gets
        // "b".
        const char* signature = signatures[row.member.index()];
        // The name is handed over as a bare pointer, so it must end in a NUL and outlive the
        // table. sd-bus refuses to announce a change of a property that lacks the EMITS_CHANGE
        // flag, so only rows marked as announced may reach the change signal.
        table.push_back(row.announced ? sd_bus_vtable SD_BUS_PROPERTY(row.name.data(), signature, get, 0,
                                                                      SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE)
                                      : sd_bus_vtable SD_BUS_PROPERTY(row.name.data(), signature, get, 0, 0));
    }
    table.insert(table.end(), extra.begin(), extra.end());
    table.push_back(SD_BUS_VTABLE_END);
    return table;
}

std::string text(std::string_view view) {
    return std::string(view);
}

}  // namespace

// Must stay at one address with its tables unchanged once registered, since sd-bus holds pointers
// to the tables' data and to this object.
struct GuardBus {
    sd_bus* bus = nullptr;
    // Each slot stands for one registration; dropping the reference takes it back.
    std::vector<sd_bus_slot*> slots;
    std::vector<sd_bus_vtable> managerTable;
    std::vector<sd_bus_vtable> upsTable;
    // What the getters answer from, and what the next publish compares with.
    BusSnapshot shown;

    // This body runs before the members are destroyed, so the registrations are gone before the
    // tables and the snapshot they point to.
    ~GuardBus() {
        for (sd_bus_slot* slot : slots) {
            sd_bus_slot_unref(slot);
        }
        // Not flushed: a flush may wait for ever on a bus that does not read. What the guard had
        // to say went out as its loop ran.
        sd_bus_close_unref(bus);
    }
};

// Defined here because GuardBus is complete only in this file; the header's unique_ptr works with
// the bare declaration.
void GuardBusClose::operator()(GuardBus* bus) const {
    delete bus;  // NOLINT(cppcoreguidelines-owning-memory): the unique_ptr's own deleter
}

namespace {

int getManagerProperty(sd_bus*, const char*, const char*, const char* property,
                       sd_bus_message* reply, void* userdata, sd_bus_error*) {
    const auto* guard = static_cast<const GuardBus*>(userdata);
    return appendProperty(managerProperties, guard->shown.manager, property, reply);
}

// Here `userdata` is not the GuardBus but the entry of shown.ups that findUps put into `found`.
int getUpsProperty(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                   void* userdata, sd_bus_error*) {
    return appendProperty(upsProperties, *static_cast<const UpsProperties*>(userdata), property, reply);
}

// The UPS object at `path`, for sd-bus to hand to the property getters.
int findUps(sd_bus*, const char* path, const char*, void* userdata, void** found, sd_bus_error*) {
    auto* guard = static_cast<GuardBus*>(userdata);
    char* label = nullptr;
    // Zero means that the path is not below the prefix; no label is allocated then, so there is
    // nothing to free.
    if (sd_bus_path_decode(path, text(upsPathPrefix).c_str(), &label) <= 0) {
        return 0;
    }
    const std::string name(label);
    std::free(label);  // NOLINT(cppcoreguidelines-no-malloc): sd-bus allocated it
    for (UpsProperties& ups : guard->shown.ups) {
        if (ups.name == name) {
            *found = &ups;
            // A positive result tells sd-bus that the object exists, and zero that it does not.
            return 1;
        }
    }
    return 0;
}

// The paths of every UPS object, as sd-bus wants them: a NULL-ended array that it frees.
int enumerateUps(sd_bus*, const char*, void* userdata, char*** nodes, sd_bus_error*) {
    const auto* guard = static_cast<const GuardBus*>(userdata);
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): sd-bus frees the array and every path
    auto** paths = static_cast<char**>(std::calloc(guard->shown.ups.size() + 1, sizeof(char*)));
    if (paths == nullptr) {
        return -ENOMEM;
    }
    // One slot more than there are UPSes was allocated and zeroed: with two UPSes, slots 0 and 1
    // are filled and slot 2 stays null as the end.
    for (std::size_t i = 0; i < guard->shown.ups.size(); ++i) {
        const std::string path = upsPath(guard->shown.ups[i].name);
        paths[i] = strdup(path.c_str());
    }
    *nodes = paths;
    return 0;
}

// Takes the negative status as sd-bus returned it and turns it round for errorText.
std::optional<Error> busError(std::string_view what, int status) {
    return Error{std::string(what) + ": " + errorText(-status)};
}

// What a refused name means for the one who runs the guard.
std::string nameRefused(int status) {
    const std::string why = "Cannot take the name " + text(guardBusName) + " on the system bus: ";
    switch (-status) {
    case EEXIST:
        return why + "another program has it (is upsinfo-guard already running?)";
    case EACCES:
    case EPERM:
        return why + "the bus's policy gives it only to the service's user";
    default:
        return why + errorText(-status);
    }
}

// On success the caller owns the connection. An empty address means the usual system bus; any
// other is set up by hand.
Result<sd_bus*> connect(const std::string& address) {
    sd_bus* bus = nullptr;
    int status = 0;
    if (address.empty()) {
        status = sd_bus_open_system(&bus);
    } else {
        status = sd_bus_new(&bus);
        status = status < 0 ? status : sd_bus_set_address(bus, address.c_str());
        // Makes sd-bus greet the other end as a message bus, not as a direct peer. Like the
        // address, it must be set before the start.
        status = status < 0 ? status : sd_bus_set_bus_client(bus, 1);
        status = status < 0 ? status : sd_bus_start(bus);
    }
    if (status < 0) {
        // `bus` may still be null here, which sd_bus_unref accepts.
        sd_bus_unref(bus);
        return {nullptr, Error{"Cannot reach the system bus: " + errorText(-status)}};
    }
    return {bus, std::nullopt};
}

}  // namespace

// Characters a path element may not hold are written as "_" and two hex digits, so "usb-1" ends
// the path as "usb_2d1"; findUps decodes it again. If encoding fails, the bare prefix is returned.
std::string upsPath(std::string_view name) {
    char* path = nullptr;
    if (sd_bus_path_encode(text(upsPathPrefix).c_str(), text(name).c_str(), &path) < 0) {
        return text(upsPathPrefix);
    }
    std::string encoded(path);
    std::free(path);  // NOLINT(cppcoreguidelines-no-malloc): sd-bus allocated it
    return encoded;
}

Result<GuardBusPtr> openGuardBus(sd_event* event, const std::string& address) {
    // Not a structured binding: the lambdas below take the connection, which clang 14 would not
    // let them do with a binding.
    Result<sd_bus*> connected = connect(address);
    if (connected.err) {
        return {nullptr, connected.err};
    }
    sd_bus* bus = connected.value;
    GuardBusPtr guard(new GuardBus);
    // From here on the guard owns the connection, so the early returns below close it too.
    guard->bus = bus;
    guard->managerTable = vtableOf(
        managerProperties, getManagerProperty,
        // The arguments' names as SD_BUS_PARAM() writes them, each ended by a NUL.
        {SD_BUS_SIGNAL_WITH_NAMES("Event", "sssss", "name\0ups\0reason\0message\0message_id\0", 0)});
    // Both tables must be complete before they are registered: growing one later could move the
    // data sd-bus points to.
    guard->upsTable = vtableOf(upsProperties, getUpsProperty);
    const std::string manager = text(managerPath);
    const std::string prefix = text(upsPathPrefix);
    // A loop that ends must not wait for the bus either.
    int status = sd_bus_set_close_on_exit(bus, 0);
    status = status < 0 ? status : sd_bus_set_method_call_timeout(bus, busCallLimitUsec);
    // Runs a registration only while `status` is good, so after a failure the later ones do
    // nothing and the first error is kept for the check below.
    const auto add = [&](auto registration) {
        sd_bus_slot* slot = nullptr;
        status = status < 0 ? status : registration(&slot);
        if (slot != nullptr) {
            guard->slots.push_back(slot);
        }
    };
    // guard.get() stays valid after the return, because moving the unique_ptr does not move the
    // object.
    add([&](sd_bus_slot** slot) {
        return sd_bus_add_object_vtable(bus, slot, manager.c_str(), text(managerInterface).c_str(),
                                        guard->managerTable.data(), guard.get());
    });
    // The manager's path lies above upsPathPrefix, so the UPS objects fall under this object
    // manager.
    add([&](sd_bus_slot** slot) { return sd_bus_add_object_manager(bus, slot, manager.c_str()); });
    // A fallback answers for all paths below the prefix, so UPSes can come and go without being
    // registered; findUps decides which exist.
    add([&](sd_bus_slot** slot) {
        return sd_bus_add_fallback_vtable(bus, slot, prefix.c_str(), text(upsInterface).c_str(),
                                          guard->upsTable.data(), findUps, guard.get());
    });
    // The fallback alone cannot list its objects; the enumerator supplies their paths.
    add([&](sd_bus_slot** slot) {
        return sd_bus_add_node_enumerator(bus, slot, prefix.c_str(), enumerateUps, guard.get());
    });
    status = status < 0 ? status : sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
    if (status < 0) {
        return {nullptr, busError("Cannot serve on the system bus", status)};
    }
    // Last, so that whoever sees the name appear finds the objects already there. Flags of 0
    // neither queue for a taken name nor replace its owner: the call fails at once with EEXIST.
    if (status = sd_bus_request_name(bus, text(guardBusName).c_str(), 0); status < 0) {
        return {nullptr, Error{nameRefused(status)}};
    }
    return {std::move(guard), std::nullopt};
}

std::optional<Error> publish(GuardBus& guard, BusSnapshot snapshot) {
    if (sd_bus_is_open(guard.bus) <= 0) {
        return Error{"The connection to the system bus is gone"};
    }
    // Must come before `shown` is replaced, as it needs both the old and the new snapshot.
    const BusChanges changes = busChanges(guard.shown, snapshot);
    int status = 0;
    // A removed object is told of while it can still be found, an added one once it can.
    for (const std::string& name : changes.removed) {
        // std::min keeps the lowest status while the remaining signals are still tried: 0, then
        // -5, then 1 leaves -5.
        status = std::min(status, sd_bus_emit_object_removed(guard.bus, upsPath(name).c_str()));
    }
    guard.shown = std::move(snapshot);
    for (const std::string& name : changes.added) {
        status = std::min(status, sd_bus_emit_object_added(guard.bus, upsPath(name).c_str()));
    }
    const auto announce = [&](const std::string& path, std::string_view interface,
                              const std::vector<std::string_view>& properties) {
        if (properties.empty()) {
            return;
        }
        // Copies, because sd-bus wants NUL-ended strings, which a string_view does not promise.
        // `names` must not change once its pointers are in `strv`.
        std::vector<std::string> names(properties.begin(), properties.end());
        std::vector<char*> strv;
        strv.reserve(names.size() + 1);
        for (std::string& name : names) {
            strv.push_back(name.data());
        }
        strv.push_back(nullptr);
        // Only names are passed: sd-bus calls the getters for the values, which is why `shown`
        // must already hold the new snapshot.
        status = std::min(status, sd_bus_emit_properties_changed_strv(
                                      guard.bus, path.c_str(), text(interface).c_str(), strv.data()));
    };
    for (const ObjectChanges& object : changes.changed) {
        announce(upsPath(object.name), upsInterface, object.properties);
    }
    announce(text(managerPath), managerInterface, changes.manager);
    // `shown` is already the new snapshot even on failure, so publishing the same one again would
    // find no difference; listeners catch up only through a new connection.
    if (status < 0) {
        return busError("Cannot tell the system bus of the changes", status);
    }
    return std::nullopt;
}

// The five texts must keep the order in which openGuardBus declared the signal: name, ups, reason,
// message, message_id. The event's port goes out as ups.
std::optional<Error> sendEvent(GuardBus& guard, const Event& event, const EventInfo& info) {
    const int status = sd_bus_emit_signal(
        guard.bus, text(managerPath).c_str(), text(managerInterface).c_str(), "Event", "sssss",
        text(eventName(event.kind)).c_str(), event.port.c_str(), event.reason.c_str(),
        info.message.c_str(), text(eventMessageId(info.kind)).c_str());
    if (status < 0) {
        return busError("Cannot send the event's signal on the system bus", status);
    }
    return std::nullopt;
}
