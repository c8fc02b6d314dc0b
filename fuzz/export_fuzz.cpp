// Fuzzes the way from a UPS's three answers to upsinfo-export's two outputs. The input is the
// three string descriptors laid end to end, each as long as its length byte says (the last may be
// cut short); they are decoded and cut as the export does, stopping at the first rejection. Both
// outputs must then be well formed whatever the bytes (valid UTF-8 throughout, which
// node_exporter insists on), and must carry exactly what was read: no value from a malformed
// answer, no flag from a status that is not eight 0s and 1s.

#include <algorithm>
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
#include "reading/values.h"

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

// The text of field `field` of `layout` as a machine may read it: valid UTF-8, "" when absent.
std::string textOf(const UpsReading& ups, const AnswerLayout& layout, std::size_t field) {
    const std::string* value = fieldValue(ups, layout, field);
    return value ? validUtf8(*value) : "";
}

// Whether the answer with `layout` was read and splits into exactly its fields: judged here on
// the raw text, apart from the code under test.
bool wellFormed(const UpsReading& ups, const AnswerLayout& layout) {
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (&queries[i].layout != &layout || !ups.answers[i]) {
            continue;
        }
        std::string_view text = ups.answers[i]->text;
        text.remove_prefix(std::min(text.find_first_not_of(layout.marker), text.size()));
        const auto spaces = static_cast<std::size_t>(std::count(text.begin(), text.end(), ' '));
        return !text.empty() && text.front() != ' ' && text.back() != ' ' &&
               text.find("  ") == std::string_view::npos && spaces + 1 == layout.fields.size();
    }
    return false;
}

// The number of field `field` of `layout`, none when its answer is not well formed.
std::optional<double> numberOf(const UpsReading& ups, const AnswerLayout& layout,
                               std::size_t field) {
    const std::string* value = fieldValue(ups, layout, field);
    return value && wellFormed(ups, layout) ? decimalValue(*value) : std::nullopt;
}

void checkPrometheus(const Readings& readings, const UpsReading& ups) {
    const std::string text = formatPrometheus(readings);
    check(!text.empty() && text.back() == '\n', "the text does not end with a line feed", text);
    std::vector<char32_t> decoded;
    check(decodeUtf8(text, decoded), "the text is not valid UTF-8", text);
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
                check(labels.at(std::string(answerI.fields[i].key)) == textOf(ups, answerI, i),
                      "an info label is not the field", line);
            }
        }
        if (current == "upsinfo_battery_voltage_volts") {
            check(numberOf(ups, answerQ1, 5) == number, "a reading is not the field", line);
        }
        if (current == "upsinfo_status_flag") {
            const std::string* bits = fieldValue(ups, answerQ1, 7);
            check(bits && bits->size() == statusBits &&
                      bits->find_first_not_of("01") == std::string::npos && wellFormed(ups, answerQ1),
                  "a flag from a status that is not eight 0s and 1s, or a malformed answer", line);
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
    const std::optional<double> number = numberOf(ups, answerQ1, 6);
    const Json& value = object["status"]["temperature"];
    check(number ? value == *number : value.is_null(), "a number is made up or lost", text);
    const Json& company = object["identity"]["company"];
    check(fieldValue(ups, answerI, 0) ? company == textOf(ups, answerI, 0) : company.is_null(),
          "the company is not the field as valid text", text);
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
