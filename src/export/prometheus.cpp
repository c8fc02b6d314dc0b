/*
 * Turns one pass's readings into Prometheus text. formatPrometheus first has upsValues work out
 * the values of every UPS, then fills a Family per metric and appends it to the output, so that a
 * family's samples stay together under one header and a family without samples leaves no trace.
 * Gauges that come from a single numeric field are driven by the fieldGauges table; the others are
 * put together by hand. Label values pass through labelValue and field values through number on
 * their way into a sample.
 */
#include "export/prometheus.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "reading/values.h"

namespace {

/// A metric made of one numeric field of an answer.
struct FieldGauge {
    // A reference, not a copy: the layout object has to outlive the table.
    const AnswerLayout& layout;
    // Must be the key of a field in `layout`, because formatPrometheus uses what fieldIndex
    // returns as an index without checking it.
    std::string_view key;
    std::string_view name;
    // Written to the HELP line as it stands, so it must hold no line feed.
    std::string_view help;
};

// The order here is the order in the output. A key alone does not name a field: "battery_voltage"
// is in both the F and the Q1 answer, so each entry carries its layout too.
const std::array fieldGauges{
    FieldGauge{answerF, "voltage", "upsinfo_rating_voltage_volts",
               "Rated voltage of the UPS (F answer)."},
    FieldGauge{answerF, "current", "upsinfo_rating_current_amperes",
               "Rated current of the UPS (F answer)."},
    FieldGauge{answerF, "battery_voltage", "upsinfo_rating_battery_voltage_volts",
               "Rated battery voltage of the UPS (F answer)."},
    FieldGauge{answerF, "frequency", "upsinfo_rating_frequency_hertz",
               "Rated frequency of the UPS (F answer)."},
    FieldGauge{answerQ1, "input_voltage", "upsinfo_input_voltage_volts",
               "Input (mains) voltage (Q1 answer)."},
    FieldGauge{answerQ1, "input_fault_voltage", "upsinfo_input_fault_voltage_volts",
               "Input fault voltage (Q1 answer)."},
    FieldGauge{answerQ1, "output_voltage", "upsinfo_output_voltage_volts",
               "Output voltage (Q1 answer)."},
    FieldGauge{answerQ1, "output_current", "upsinfo_output_current",
               "Output current as the UPS reports it, usually the load in percent (Q1 answer)."},
    FieldGauge{answerQ1, "input_frequency", "upsinfo_input_frequency_hertz",
               "Input frequency (Q1 answer)."},
    FieldGauge{answerQ1, "battery_voltage", "upsinfo_battery_voltage_volts",
               "Battery voltage (Q1 answer)."},
    FieldGauge{answerQ1, "temperature", "upsinfo_temperature_celsius",
               "Temperature inside the UPS (Q1 answer)."},
};

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

/// The samples of one metric family, written only when it has any.
struct Family {
    std::string_view name;
    std::string_view help;
    // Finished sample lines. While this is empty, writeTo writes no HELP or TYPE line either.
    std::string samples;

    // Appends one line: for the label port with value 1-3 and the value "4" it is the name, then
    // {port="1-3"} 4. Label names and `value` go in unescaped; labelValue supplies the quotes and
    // escapes. The views in `labels` need to live only until the call returns.
    void add(const Labels& labels, std::string_view value) {
        samples.append(name);
        if (!labels.empty()) {
            samples.push_back('{');
            for (std::size_t i = 0; i < labels.size(); ++i) {
                samples.append(i == 0 ? "" : ",").append(labels[i].first).append("=");
                samples.append(labelValue(labels[i].second));
            }
            samples.push_back('}');
        }
        samples.push_back(' ');
        samples.append(value);
        samples.push_back('\n');
    }

    void writeTo(std::string& out) const {
        if (samples.empty()) {
            return;
        }
        out.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out.append("# TYPE ").append(name).append(" gauge\n");
        out.append(samples);
    }
};

// The shortest text that reads back as `value` ("228.4", not "228.40000000000001"), without an
// exponent unless the number needs more than 17 digits ("230", not "2.3e+02"). snprintf and
// strtod, not std::to_chars, for the reason given in decimal_value.cpp.
std::string number(double value) {
    // The first text that reads back but has an exponent, kept in case no plain one turns up.
    std::string shortest;
    std::array<char, 40> text{};
    // 17 significant digits are enough for any finite double to read back. For 230, one digit
    // gives 2e+02, which is 200; two give 2.3e+02, which is right but has an exponent and is kept;
    // three give 230, which is returned. Below 0.0001 %g uses an exponent at every precision, so
    // 0.00001 ends as 1e-05.
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text.data(), text.size(), "%.*g", digits, value);
        if (std::strtod(text.data(), nullptr) != value) {
            continue;
        }
        if (std::string_view(text.data()).find('e') == std::string_view::npos) {
            return text.data();
        }
        if (shortest.empty()) {
            shortest = text.data();
        }
    }
    // NaN equals nothing, itself included, so no round accepts it and the last text is returned.
    return shortest.empty() ? text.data() : shortest;
}

// Returns layout.fields.size() when no field has the key.
std::size_t fieldIndex(const AnswerLayout& layout, std::string_view key) {
    std::size_t i = 0;
    while (i < layout.fields.size() && layout.fields[i].key != key) {
        ++i;
    }
    return i;
}

}  // namespace

// Works byte by byte: the bytes of a multi-byte UTF-8 character are all above the ASCII range, so
// they never match an escaped character and pass through whole.
std::string labelValue(std::string_view value) {
    std::string quoted = "\"";
    // The last guard: node_exporter rejects the whole file for one label that is not UTF-8.
    for (const char c : validUtf8(value)) {
        if (c == '\\' || c == '"') {
            quoted.push_back('\\');
            quoted.push_back(c);
        } else if (c == '\n') {
            quoted.append("\\n");
        } else {
            quoted.push_back(c);
        }
    }
    quoted.push_back('"');
    return quoted;
}

std::string formatPrometheus(const Readings& readings) {
    // values[u] belongs to readings.ups[u]; the loops below depend on the two staying parallel.
    std::vector<UpsValues> values;
    for (const UpsReading& ups : readings.ups) {
        values.push_back(upsValues(ups));
    }
    std::string out;
    Family scan{"upsinfo_scan_error",
                "1 when the USB devices could not be looked through at all, else 0.", {}};
    scan.add({}, readings.scanError ? "1" : "0");
    scan.writeTo(out);
    // A scan that failed found nothing, which is not the same as finding no UPS: no count then.
    Family devices{"upsinfo_devices", "USB devices with the UPS's ID ffff:0000 that were found.", {}};
    if (!readings.scanError) {
        devices.add({}, std::to_string(readings.devices));
    }
    // Writes nothing after a failed scan, since the family then has no sample.
    devices.writeTo(out);

    // These three are filled in one loop over the UPSes but written only after it, because the
    // format wants all lines of a family in one group.
    Family up{"upsinfo_up", "1 when the UPS's three answers were read and decoded, else 0.", {}};
    Family info{"upsinfo_info", "The UPS's company, model and version (I answer); always 1.", {}};
    Family malformed{"upsinfo_answer_malformed",
                     "1 when the UPS's F or Q1 answer does not split into its fields, so that no "
                     "value is taken from it, else 0.",
                     {}};
    for (std::size_t u = 0; u < readings.ups.size(); ++u) {
        const std::string& port = readings.ups[u].port;
        up.add({{"port", port}}, readings.ups[u].up() ? "1" : "0");
        const AnswerValues& identity = answerValues(values[u], answerI);
        if (identity.read) {
            Labels labels{{"port", port}};
            for (std::size_t i = 0; i < answerI.fields.size(); ++i) {
                const std::optional<std::string>& text = identity.fields[i].text;
                // A field without text becomes an empty label, as in model="", so every
                // upsinfo_info sample has the same label names.
                labels.emplace_back(answerI.fields[i].key, text ? *text : std::string_view{});
            }
            info.add(labels, "1");
        }
        for (std::size_t i = 0; i < queries.size(); ++i) {
            if (values[u][i].read && !queries[i].layout.columns) {
                malformed.add({{"port", port}, {"answer", queries[i].layout.name}},
                              values[u][i].malformed ? "1" : "0");
            }
        }
    }
    up.writeTo(out);
    info.writeTo(out);
    malformed.writeTo(out);

    for (const FieldGauge& gauge : fieldGauges) {
        Family family{gauge.name, gauge.help, {}};
        const std::size_t field = fieldIndex(gauge.layout, gauge.key);
        for (std::size_t u = 0; u < readings.ups.size(); ++u) {
            const AnswerValues& answer = answerValues(values[u], gauge.layout);
            // `read` is not checked here: an unread answer must still have an entry for each field
            // of its layout, with no number in it.
            if (const std::optional<double> value = answer.fields[field].number) {
                family.add({{"port", readings.ups[u].port}}, number(*value));
            }
        }
        family.writeTo(out);
    }

    Family flags{"upsinfo_status_flag",
                 "1 when the UPS's status field (Q1 answer) sets the flag, else 0.", {}};
    const std::size_t statusField = fieldIndex(answerQ1, "flags");
    for (std::size_t u = 0; u < readings.ups.size(); ++u) {
        const auto& set = answerValues(values[u], answerQ1).fields[statusField].flags;
        // Without a decoded status field the UPS gets no flag samples at all, rather than a row of
        // zeros.
        for (std::size_t i = 0; set && i < statusFlags.size(); ++i) {
            flags.add({{"port", readings.ups[u].port}, {"flag", statusFlags[i].key}},
                      (*set)[i] ? "1" : "0");
        }
    }
    flags.writeTo(out);
    return out;
}
