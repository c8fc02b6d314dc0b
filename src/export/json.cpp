#include "export/json.h"

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

Json fieldJson(const UpsReading& ups, const AnswerLayout& layout, std::size_t field) {
    const std::string* text = fieldValue(ups, layout, field);
    if (text == nullptr) {
        return nullptr;
    }
    switch (layout.fields[field].kind) {
    case FieldKind::text:
        return *text;
    case FieldKind::number:
        if (const std::optional<double> value = decimalValue(*text)) {
            return *value;
        }
        return nullptr;
    case FieldKind::status:
        if (const auto set = statusFlagBits(*text)) {
            Json flags = Json::object();
            for (std::size_t i = 0; i < statusFlags.size(); ++i) {
                flags[std::string(statusFlags[i].key)] = (*set)[i];
            }
            return flags;
        }
        return nullptr;
    }
    return nullptr;
}

Json upsJson(const UpsReading& ups) {
    Json object = Json::object();
    object["port"] = ups.port;
    object["up"] = ups.up();
    if (ups.error) {
        object["error"] = *ups.error;
    }
    Json raw = Json::object();
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const AnswerLayout& layout = queries[i].layout;
        Json group = Json::object();
        for (std::size_t field = 0; field < layout.fields.size(); ++field) {
            group[std::string(layout.fields[field].key)] = fieldJson(ups, layout, field);
        }
        object[std::string(layout.group)] = std::move(group);
        raw[std::string(layout.name)] = ups.answers[i] ? Json(ups.answers[i]->text) : Json(nullptr);
    }
    object["raw"] = std::move(raw);
    return object;
}

}  // namespace

std::string formatJson(const Readings& readings) {
    // null, not an empty list, when the USB devices could not be looked through at all: the
    // empty list says that no UPS is attached, which nobody knows then.
    if (readings.scanError) {
        return "null\n";
    }
    Json list = Json::array();
    for (const UpsReading& ups : readings.ups) {
        list.push_back(upsJson(ups));
    }
    // The decoder only ever gives valid UTF-8; replacing anything else keeps dump() from throwing.
    return list.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}
