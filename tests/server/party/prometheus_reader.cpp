/*
 * Reads a metrics page line by line into a PrometheusPage and throws at the first line that breaks
 * a rule. HELP and TYPE lines choose the current family, and a sample is accepted only while its
 * family is current and already typed. The histogram checks carry bucket values from line to line,
 * so a series' buckets have to come before its _count. Lookups afterwards go through the rebuilt
 * series text.
 */
#include "tests/server/party/prometheus_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

namespace wvl::test {

namespace {

[[noreturn]] void fail(std::size_t number, const std::string& line, const std::string& why) {
    throw std::runtime_error("line " + std::to_string(number) + " (" + line + "): " + why);
}

// regex_match has to cover the whole string, so an empty name fails too.
bool metric_name(const std::string& name) {
    static const std::regex pattern("[a-zA-Z_:][a-zA-Z0-9_:]*");
    return std::regex_match(name, pattern);
}

// Unescapes \\, \n (and \" when `quotes`); any other escape is an error.
std::string unescape(const std::string& text, bool quotes, bool& ok) {
    std::string out;
    ok = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // The comma operator clears ok before returning what was decoded so far. A backslash as
        // the last character ends up here.
        if (++i >= text.size()) return ok = false, out;
        if (text[i] == '\\') out += '\\';
        else if (text[i] == 'n') out += '\n';
        else if (text[i] == '"' && quotes) out += '"';
        else return ok = false, out;
    }
    return out;
}

bool read_value(const std::string& text, double& value) {
    if (text == "+Inf" || text == "Inf") return value = INFINITY, true;
    if (text == "-Inf") return value = -INFINITY, true;
    if (text == "NaN") return value = NAN, true;
    // The pattern guards strtod, which would also take hex, leading blanks and trailing junk.
    static const std::regex number(R"([+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?)");
    if (!std::regex_match(text, number)) return false;
    value = std::strtod(text.c_str(), nullptr);
    return true;
}

// Maps a sample name to the family that declared it: with x typed histogram, x_count gives x. If x
// is missing or is a counter, x_count stays its own family. The size test keeps a bare suffix such
// as _sum from yielding an empty base.
std::string family_of(const std::string& name, const std::map<std::string, std::string>& types) {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
        const std::string s = suffix;
        if (name.size() > s.size() && name.ends_with(s)) {
            const std::string base = name.substr(0, name.size() - s.size());
            auto it = types.find(base);
            if (it != types.end() && (it->second == "histogram" || it->second == "summary")) return base;
        }
    }
    return name;
}

}  // namespace

// The key must match the stored text exactly, label order included; a missing series throws
// instead of reading as zero.
double PrometheusPage::at(const std::string& series) const {
    auto it = samples.find(series);
    if (it == samples.end()) throw std::runtime_error("no series " + series);
    return it->second;
}

PrometheusPage read_prometheus(const std::string& text) {
    PrometheusPage page;
    // getline would hide a missing final line feed, so it is checked first. An empty text passes
    // and gives an empty page.
    if (!text.empty() && text.back() != '\n') throw std::runtime_error("the page does not end with a line feed");
    std::set<std::string> closed_families;
    std::string current;
    // Per histogram series (labels but le): its cumulative buckets.
    std::map<std::string, std::vector<double>> buckets;
    std::map<std::string, double> inf_buckets;
    std::istringstream in(text);
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.empty()) fail(number, line, "empty line");
        if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
            const std::string rest = line.substr(7);
            // Without a second space the name is the whole rest and the value is empty: allowed
            // for HELP, refused for TYPE as an unknown type.
            const auto space = rest.find(' ');
            const std::string name = rest.substr(0, space);
            if (!metric_name(name)) fail(number, line, "bad metric name");
            const std::string value = space == std::string::npos ? "" : rest.substr(space + 1);
            if (line[2] == 'H') {
                bool ok = false;
                if (page.help.count(name)) fail(number, line, "HELP twice");
                page.help[name] = unescape(value, false, ok);
                if (!ok) fail(number, line, "bad escape in HELP");
            } else {
                static const std::set<std::string> kinds = {"counter", "gauge", "histogram", "summary", "untyped"};
                if (!kinds.count(value)) fail(number, line, "unknown type");
                if (page.types.count(name)) fail(number, line, "TYPE twice");
                page.types[name] = value;
            }
            // Moving to another name closes the previous family for good. With A, B, A, the second
            // A is refused because B's first line closed it.
            if (name != current) {
                if (closed_families.count(name)) fail(number, line, "family split in two");
                if (!current.empty()) closed_families.insert(current);
                current = name;
            }
            continue;
        }
        if (line[0] == '#') continue;  // a comment
        // name{labels} value
        std::size_t i = 0;
        while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
        const std::string name = line.substr(0, i);
        if (!metric_name(name)) fail(number, line, "bad metric name");
        std::vector<std::pair<std::string, std::string>> labels;
        if (i < line.size() && line[i] == '{') {
            ++i;
            while (i < line.size() && line[i] != '}') {
                const auto eq = line.find("=\"", i);
                if (eq == std::string::npos) fail(number, line, "label without =\"");
                const std::string label = line.substr(i, eq - i);
                static const std::regex label_name("[a-zA-Z_][a-zA-Z0-9_]*");
                if (!std::regex_match(label, label_name) || label.starts_with("__"))
                    fail(number, line, "bad label name");
                std::size_t j = eq + 2;
                std::string raw;
                while (j < line.size() && line[j] != '"') {
                    // An escaped character is copied together with its backslash, so an escaped
                    // quote does not end the value; unescape decodes the pair afterwards.
                    if (line[j] == '\\' && j + 1 < line.size()) raw += line[j++];
                    raw += line[j++];
                }
                if (j >= line.size()) fail(number, line, "unterminated label value");
                bool ok = false;
                const std::string value = unescape(raw, true, ok);
                if (!ok) fail(number, line, "bad escape in a label value");
                for (const auto& [other, _] : labels)
                    if (other == label) fail(number, line, "label twice");
                labels.emplace_back(label, value);
                i = j + 1;
                if (i < line.size() && line[i] == ',') ++i;
            }
            if (i >= line.size()) fail(number, line, "unterminated labels");
            ++i;
        }
        if (i >= line.size() || line[i] != ' ') fail(number, line, "no space before the value");
        std::string rest = line.substr(i + 1);
        // A timestamp is checked for form and then dropped: "5 1700" leaves the value 5.
        if (const auto space = rest.find(' '); space != std::string::npos) {
            static const std::regex timestamp("-?[0-9]+");
            if (!std::regex_match(rest.substr(space + 1), timestamp)) fail(number, line, "bad timestamp");
            rest.resize(space);
        }
        double value = 0;
        if (!read_value(rest, value)) fail(number, line, "bad value");
        const std::string family = family_of(name, page.types);
        if (!page.types.count(family)) fail(number, line, "sample before its TYPE");
        if (family != current) fail(number, line, "sample away from its family");
        const std::string& type = page.types[family];
        // NaN compares false with everything, so it needs its own test.
        if (type == "counter" && (value < 0 || std::isnan(value))) fail(number, line, "counter below zero");
        std::string series = name, rest_labels;
        // Empty braces give no labels, so x{} and x share one key and count as the same series.
        if (!labels.empty()) {
            series += '{';
            for (std::size_t k = 0; k < labels.size(); ++k) {
                const std::string item = labels[k].first + "=\"" + labels[k].second + "\"";
                series += (k ? "," : "") + item;
                // Leaving out le gives a series' buckets and its _count the same key:
                // x_bucket{a="b",le="1"} and x_count{a="b"} both become x{a="b", with the trailing
                // comma.
                if (labels[k].first != "le") rest_labels += item + ",";
            }
            series += '}';
        }
        // emplace leaves an existing entry alone and reports false, which exposes the duplicate.
        if (!page.samples.emplace(series, value).second) fail(number, line, "series twice");
        if (type == "histogram") {
            const bool bucket = name == family + "_bucket";
            const bool has_le = std::any_of(labels.begin(), labels.end(), [](auto& l) { return l.first == "le"; });
            if (bucket != has_le) fail(number, line, "le on a bucket, and only there");
            if (bucket) {
                auto& seen = buckets[family + "{" + rest_labels];
                // Equal neighbours are fine: 1, 1, 3 passes, while 3, 2 fails.
                if (!seen.empty() && value < seen.back()) fail(number, line, "buckets not cumulative");
                seen.push_back(value);
                // Only the last label is looked at, so le has to be written last for the +Inf
                // bucket to be remembered.
                if (labels.back().second == "+Inf") inf_buckets[family + "{" + rest_labels] = value;
            } else if (name == family + "_count") {
                auto inf = inf_buckets.find(family + "{" + rest_labels);
                // A +Inf bucket that is absent or comes later fails just like one with a different
                // value.
                if (inf == inf_buckets.end() || inf->second != value)
                    fail(number, line, "the +Inf bucket and _count differ");
            }
        }
    }
    return page;
}

}  // namespace wvl::test
