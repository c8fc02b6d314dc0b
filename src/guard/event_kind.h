#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

/// What happened to a UPS or to the machine, as the guard tells it.
enum class EventKind { onbattery, online, lowbattery, failed, overloaded, lostcontact, contact, shutdown };

/// Every event's fixed name, indexed by the EventKind's value: hooks, the journal and
/// --test-event all use these names, so they never change.
inline constexpr std::array<std::string_view, 8> eventNames{
    "onbattery", "online", "lowbattery", "failed", "overloaded", "lostcontact", "contact", "shutdown"};

/// The fixed name of `kind` ("onbattery").
constexpr std::string_view eventName(EventKind kind) {
    return eventNames[static_cast<std::size_t>(kind)];
}

/// The event named `name`; nothing for a name that is not an event's.
constexpr std::optional<EventKind> eventFromName(std::string_view name) {
    for (std::size_t i = 0; i < eventNames.size(); ++i) {
        if (eventNames[i] == name) {
            return static_cast<EventKind>(i);
        }
    }
    return std::nullopt;
}
