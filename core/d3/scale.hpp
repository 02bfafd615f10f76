// core/d3/ holds the scales, d3::scale: how the axes, bar plots, histograms and legends
// turn data values into positions and back. This header is all of it.
//
// The two scales the chart layers use to turn data into positions: a linear map with its
// inverse, and a band scale that splits a range into one equal band per category name.
// All arithmetic is f64. Neither scale checks its intervals: empty, reversed and NaN
// intervals follow the rules of scale and rescale.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json_read.hpp"

namespace kelvo::d3::scale {

template <class S, class In>
concept Scaleable = requires(const S& s, In x) {
    { s.scale(x) } -> std::same_as<double>;
};

struct ScaleLinear {
    std::pair<double, double> domain{0.0, 1.0};
    std::pair<double, double> range{0.0, 1.0};
    bool clamp = false;

    // Without clamp the map extends beyond the domain; a domain whose ends are equal (or
    // NaN) maps everything to the middle of the range.
    double scale(double x) const;
    // The same rule with domain and range exchanged.
    double invert(double y) const;
};

// {"domain": [d0, d1], "range": [r0, r1], "clamp": bool} (all required) or the
// positional [domain, range, clamp].
ScaleLinear read_scale_linear(const json::Json& v, json::Origin origin = json::Origin::Direct);

// Lifecycle: default -> set_domain (rescales) and/or set range and paddings then
// rescale -> scale / bandwidth / step.
class ScaleBand {
public:
    std::vector<std::string> domain;
    std::pair<double, double> range{0.0, 1.0};
    double padding_inner = 0.0;
    double padding_outer = 0.0;
    double align = 0.5;
    bool round = false;

    // Derived by rescale.
    double step = 1.0;
    double bandwidth = 1.0;
    std::unordered_map<std::string, double> positions;
    double first = 0.0;  // start of entry 0's band, before mirroring

    ScaleBand() { rescale(); }

    void set_domain(std::vector<std::string> names);
    void rescale();

    // The start of the name's band; a name outside the domain throws kelvo::Error. A name
    // given twice has the band of its last entry.
    double scale(std::string_view name) const;
    // The start of the band of domain entry i (as of the last rescale), whatever its name.
    double position(std::size_t i) const;
};

static_assert(Scaleable<ScaleLinear, double>);
static_assert(Scaleable<ScaleBand, std::string_view>);

}  // namespace kelvo::d3::scale
