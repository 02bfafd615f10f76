#include "core/d3/scale.hpp"

#include <algorithm>
#include <cmath>

#include "core/error.hpp"
#include "core/number_text.hpp"

namespace kelvo::d3::scale {
namespace {

// fmin/fmax return the other operand when one is NaN, so a NaN input clamps to the
// lower end of the interval.
double clamp_to(double x, double a, double b) {
    const double lo = std::fmin(a, b), hi = std::fmax(a, b);
    return std::fmin(std::fmax(x, lo), hi);
}

// Maps x from (from0, from1) onto (to0, to1). Only an interval without width, or a NaN
// one, maps everything to the middle of the target: data in [0, 1e-8], charges in
// coulombs, has a scale as any other. Ends whose difference overflows (-1e308 to 1e308)
// are measured halved.
double interpolate(double x, std::pair<double, double> from, std::pair<double, double> to) {
    const bool reversed = from.first > from.second;
    const double lo = reversed ? from.second : from.first, hi = reversed ? from.first : from.second;
    const double a = reversed ? to.second : to.first, b = reversed ? to.first : to.second;
    const double d = hi - lo;
    if (d == 0.0 || std::isnan(d)) return a + (b - a) * 0.5;
    const double t = std::isinf(d) ? (0.5 * x - 0.5 * lo) / (0.5 * hi - 0.5 * lo) : (x - lo) / d;
    const double span = b - a;
    if (std::isinf(span) && std::isfinite(a) && std::isfinite(b)) return a + (0.5 * b - 0.5 * a) * t * 2.0;
    return a + span * t;
}

}  // namespace

double ScaleLinear::scale(double x) const {
    if (clamp) x = clamp_to(x, domain.first, domain.second);
    return interpolate(x, domain, range);
}

double ScaleLinear::invert(double y) const {
    if (clamp) y = clamp_to(y, range.first, range.second);
    return interpolate(y, range, domain);
}

ScaleLinear read_scale_linear(const json::Json& v, json::Origin origin) {
    constexpr std::string_view name = "struct ScaleLinear";
    // The positional form has exactly three elements; a longer one is not cut short.
    if (json::is_sequence(v) && json::sequence_length(v) != 3)
        json::invalid_length(json::sequence_length(v), "struct ScaleLinear with 3 elements");
    json::Record record(v, name, {"domain", "range", "clamp"}, origin);
    ScaleLinear out;
    out.domain = record.required("domain", [&](const json::Json& pair) { return json::read_f64_pair(pair, origin); });
    out.range = record.required("range", [&](const json::Json& pair) { return json::read_f64_pair(pair, origin); });
    out.clamp = record.required("clamp", json::read_bool);
    return out;
}

void ScaleBand::set_domain(std::vector<std::string> names) {
    domain = std::move(names);
    rescale();
}

void ScaleBand::rescale() {
    const double n = static_cast<double>(domain.size());
    const double start = std::min(range.first, range.second);
    const double stop = std::max(range.first, range.second);
    const double span = stop - start;
    double new_step = span / std::max(n - padding_inner + 2.0 * padding_outer, 1.0);
    if (round) new_step = std::floor(new_step);
    double new_first = start + align * (span - (n - padding_inner) * new_step);
    double new_bandwidth = (1.0 - padding_inner) * new_step;
    if (round) {
        // std::round rounds halves away from zero.
        new_bandwidth = std::round(new_bandwidth);
        new_first = std::round(new_first);
    }
    step = new_step;
    bandwidth = new_bandwidth;
    first = new_first;
    positions.clear();
    // A repeated name keeps the position of its last occurrence.
    for (std::size_t i = 0; i < domain.size(); ++i) positions[domain[i]] = position(i);
}

double ScaleBand::position(std::size_t i) const {
    const double start = std::min(range.first, range.second);
    const double p = first + step * static_cast<double>(i);
    return range.second < range.first ? range.first - (p - start) : p;
}

double ScaleBand::scale(std::string_view name) const {
    auto it = positions.find(std::string(name));
    if (it == positions.end()) fail("ScaleBand has no band named {}", kelvo::quoted(name));
    return it->second;
}

}  // namespace kelvo::d3::scale
