#pragma once

// A strict reader of the Prometheus text format (0.0.4), for tests: every
// line must be a HELP, TYPE or sample line of the format, each family typed
// once before its samples and kept together, no series twice, histograms
// whole and cumulative. Throws std::runtime_error naming the line at fault.

#include <map>
#include <stdexcept>
#include <string>

namespace wvl::test {

struct PrometheusPage {
    // Series written as name{label="value",...} with the labels in the
    // order the page gave them, unescaped; name alone without labels.
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;  // family -> type
    std::map<std::string, std::string> help;   // family -> text, unescaped

    double at(const std::string& series) const;
};

PrometheusPage read_prometheus(const std::string& text);

}  // namespace wvl::test
