/*
 * Builds a metrics page as one growing string. A caller opens a family, then adds its samples;
 * each sample is written as name, labels, one space, value and newline. Histogram counts
 * observations on its own and writes itself through a MetricsText as one such family.
 */
#include "server/party/metrics_text.h"

#include <charconv>
#include <cmath>

namespace wvl::party {

namespace {

// One pass over the input, so a backslash added here is not escaped again. Quotes need escaping
// only inside label values, which are quoted; help text is not.
void append_escaped(std::string& out, std::string_view text, bool quote_too) {
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '"' && quote_too) out += "\\\"";
        else out += c;
    }
}

void append_number(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
    } else {
        char digits[32];
        // The shortest text that reads back as the same double.
        auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out.append(digits, end);
    }
}

}  // namespace

void MetricsText::family(std::string_view name, std::string_view type, std::string_view help) {
    _text += "# HELP ";
    _text += name;
    _text += ' ';
    append_escaped(_text, help, false);
    _text += "\n# TYPE ";
    _text += name;
    _text += ' ';
    _text += type;
    _text += '\n';
}

void MetricsText::name_and_labels(std::string_view name, Labels labels) {
    _text += name;
    if (labels.size() == 0) {
        _text += ' ';
        return;
    }
    _text += '{';
    bool first = true;
    for (const auto& [label, value] : labels) {
        if (!first) _text += ',';
        first = false;
        _text += label;
        _text += "=\"";
        append_escaped(_text, value, true);
        _text += '"';
    }
    _text += "} ";
}

void MetricsText::sample(std::string_view name, double value, Labels labels) {
    name_and_labels(name, labels);
    append_number(_text, value);
    _text += '\n';
}

void MetricsText::sample(std::string_view name, std::uint64_t value, Labels labels) {
    name_and_labels(name, labels);
    _text += std::to_string(value);
    _text += '\n';
}

// Adds the value to the first bucket whose bound is not below it, so the bounds must be ascending.
// A value above the last bound is in no bucket and shows only in the count and sum.
void Histogram::observe(double value) {
    for (std::size_t i = 0; i < _bounds.size(); ++i) {
        if (value <= _bounds[i]) {
            ++_counts[i];
            break;
        }
    }
    ++_count;
    _sum += value;
}

void Histogram::write(MetricsText& out, std::string_view name, std::string_view help) const {
    const std::string base(name);
    out.family(base, "histogram", help);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < _bounds.size(); ++i) {
        // The format wants each bucket to include the smaller ones: counts 2, 0, 3 are written as
        // 2, 2, 5.
        cumulative += _counts[i];
        std::string bound;
        char digits[32];
        bound.assign(digits, std::to_chars(digits, digits + sizeof digits, _bounds[i]).ptr);
        out.sample(base + "_bucket", cumulative, {{"le", bound}});
    }
    // Uses the full count, so values above the last bound appear here.
    out.sample(base + "_bucket", _count, {{"le", "+Inf"}});
    out.sample(base + "_sum", _sum);
    out.sample(base + "_count", _count);
}

}  // namespace wvl::party
