#include "export/json.h"

#include <nlohmann/json.hpp>

#include "reading/values.h"

namespace {

using Json = nlohmann::ordered_json;

Json fieldJson(const FieldValue& value) {
    if (value.text) {
        return *value.text;
    }
    if (value.number) {
        return *value.number;
    }
    if (value.flags) {
        Json flags = Json::object();
        for (std::size_t i = 0; i < statusFlags.size(); ++i) {
            flags[std::string(statusFlags[i].key)] = (*value.flags)[i];
        }
        return flags;
    }
    return nullptr;
}

Json upsJson(const UpsReading& ups) {
    const UpsValues values = upsValues(ups);
    Json object = Json::object();
    object["port"] = ups.port;
    object["up"] = ups.up();
    if (ups.error) {
        object["error"] = *ups.error;
    }
    Json malformed = Json::object();
    Json raw = Json::object();
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const AnswerLayout& layout = queries[i].layout;
        Json group = Json::object();
        for (std::size_t field = 0; field < layout.fields.size(); ++field) {
            group[std::string(layout.fields[field].key)] = fieldJson(values[i].fields[field]);
        }
        object[std::string(layout.group)] = std::move(group);
        if (!layout.columns) {
            malformed[std::string(layout.name)] =
                values[i].read ? Json(values[i].malformed) : Json(nullptr);
        }
        raw[std::string(layout.name)] = ups.answers[i] ? Json(ups.answers[i]->text) : Json(nullptr);
    }
    object["malformed"] = std::move(malformed);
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
    // Every string is valid UTF-8 (values.h, and the decoder's raw texts); replacing anything else
    // keeps dump() from throwing and the output valid all the same.
    return list.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}
