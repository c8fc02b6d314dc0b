// Fuzzes the way from a UPS's three answers to upsinfo-export's two outputs. The input is the
// three string descriptors laid end to end, each as long as its length byte says (the last may be
// cut short); they are decoded and cut as the export does, stopping at the first rejection. Both
// outputs must then be well formed whatever the bytes, and must carry exactly what was read.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "descriptor/string_descriptor.h"
#include "export/json.h"
#include "export/prometheus.h"

namespace {

using Json = nlohmann::json;

// Reads the label set of a sample line from just after its "{"; returns the labels, unescaped,
// and moves `at` past the closing "}".
std::map<std::string, std::string> readLabels(std::string_view line, std::size_t& at) {
    std::map<std::string, std::string> labels;
    while (at < line.size() && line[at] != '}') {
        const std::size_t equals = line.find('=', at);
        check(equals != std::string_view::npos && equals + 1 < line.size() && line[equals + 1] == '"',
              "label without =\"", line);
        const std::string name(line.substr(at, equals - at));
        std::string value;
        at = equals + 2;
        for (;; ++at) {
            check(at < line.size(), "label value runs to the end of the line", line);
            const char c = line[at];
            if (c == '"') {
                break;
            }
            check(c != '\n', "line feed inside a line", line);
            if (c == '\\') {
                check(at + 1 < line.size(), "backslash at the end of the line", line);
                const char next = line[++at];
                check(next == '\\' || next == '"' || next == 'n', "unknown escape", line);
                value.push_back(next == 'n' ? '\n' : next);
            } else {
                value.push_back(c);
            }
        }
        check(labels.emplace(name, value).second, "a label twice", line);
        ++at;
        if (at < line.size() && line[at] == ',') {
            ++at;
        }
    }
    check(at < line.size(), "no closing brace", line);
    ++at;
    return labels;
}

void checkPrometheus(const Readings& readings, const UpsReading& ups) {
    const std::string text = formatPrometheus(readings);
    check(!text.empty() && text.back() == '\n', "the text does not end with a line feed", text);
    std::set<std::string> finished;  // families whose samples are over
    std::string current;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
            const std::string_view rest = line.substr(7);
            const std::string name(rest.substr(0, rest.find(' ')));
            if (name != current) {
                check(!finished.contains(name), "a family in two places", text);
                if (!current.empty()) {
                    finished.insert(current);
                }
                current = name;
            }
            continue;
        }
        std::size_t at = line.find_first_of("{ ");
        check(at != std::string_view::npos, "a sample without a value", line);
        check(line.substr(0, at) == current, "a sample outside its family", line);
        std::map<std::string, std::string> labels;
        if (line[at] == '{') {
            ++at;
            labels = readLabels(line, at);
        }
        check(at < line.size() && line[at] == ' ', "no space before the value", line);
        const std::string value(line.substr(at + 1));
        char* valueEnd = nullptr;
        const double number = std::strtod(value.c_str(), &valueEnd);
        check(!value.empty() && *valueEnd == '\0' && std::isfinite(number), "not a number", line);
        if (current == "upsinfo_info") {
            for (std::size_t i = 0; i < answerI.fields.size(); ++i) {
                const std::string* field = fieldValue(ups, answerI, i);
                check(labels.at(std::string(answerI.fields[i].key)) == (field ? *field : ""),
                      "an info label is not the field", line);
            }
        }
        if (current == "upsinfo_battery_voltage_volts") {
            const std::string* field = fieldValue(ups, answerQ1, 5);
            check(field && decimalValue(*field) == number, "a reading is not the field", line);
        }
    }
}

void checkJson(const Readings& readings, const UpsReading& ups) {
    const std::string text = formatJson(readings);
    const Json list = Json::parse(text, nullptr, false);
    check(!list.is_discarded() && list.size() == 1, "not a list of one object", text);
    const Json& object = list[0];
    check(object["up"] == ups.up(), "up is wrong", text);
    check(object.contains("error") == !ups.up(), "error where it does not belong", text);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const Json& raw = object["raw"][std::string(queries[i].layout.name)];
        check(ups.answers[i] ? raw == ups.answers[i]->text : raw.is_null(),
              "a raw text does not round-trip", text);
    }
    const std::string* temperature = fieldValue(ups, answerQ1, 6);
    const std::optional<double> number = temperature ? decimalValue(*temperature) : std::nullopt;
    const Json& value = object["status"]["temperature"];
    check(number ? value == *number : value.is_null(), "a number is made up or lost", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::span<const std::uint8_t> input(bytes, size);
    Readings readings;
    readings.devices = 1;
    UpsReading& ups = readings.ups.emplace_back();
    ups.port = "1-1";
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const std::size_t length = input.empty() ? 0 : std::min<std::size_t>(input[0], input.size());
        const std::span<const std::uint8_t> descriptor = input.first(std::max<std::size_t>(length, std::min<std::size_t>(2, input.size())));
        input = input.subspan(descriptor.size());
        auto [text, err] = ParseStringDescriptor(descriptor);
        if (err) {
            ups.error = err->text;
            break;
        }
        ups.answers[i] = AnswerReading{text, cutAnswer(queries[i].layout, text).value};
    }
    checkPrometheus(readings, ups);
    checkJson(readings, ups);
    return 0;
}
