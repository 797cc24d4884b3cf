#pragma once

// The Prometheus text exposition format (version 0.0.4), written by hand:
// one HELP and TYPE line per family, then its samples. Label values and help
// text are escaped as the format asks; numbers are written so that a reader
// gets them back exactly.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wvl::party {

class MetricsText {
public:
    using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

    // Starts a family: `type` is "counter", "gauge" or "histogram".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, double value, Labels labels = {});
    void sample(std::string_view name, std::uint64_t value, Labels labels = {});

    const std::string& text() const { return _text; }

private:
    void name_and_labels(std::string_view name, Labels labels);
    std::string _text;
};

// Observations counted into fixed buckets, as a histogram family shows them.
class Histogram {
public:
    explicit Histogram(std::vector<double> bounds) : _bounds(std::move(bounds)), _counts(_bounds.size(), 0) {}
    void observe(double value);
    void write(MetricsText& out, std::string_view name, std::string_view help) const;

private:
    std::vector<double> _bounds;
    std::vector<std::uint64_t> _counts;  // per bucket, not cumulative
    std::uint64_t _count = 0;
    double _sum = 0;
};

}  // namespace wvl::party
