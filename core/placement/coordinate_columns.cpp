#include "core/placement/coordinate_columns.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/error.hpp"

namespace kelvo::placement {

namespace {

constexpr double kLargest = std::numeric_limits<float>::max();

[[noreturn]] void refuse(double value, std::string_view key, std::size_t index) {
    fail("{}[{}] is {}, beyond what a 32-bit float holds: it cannot be placed", key, index, value);
}

}  // namespace

float narrow(double value, std::string_view key, std::size_t index) {
    if (std::fabs(value) <= kLargest || std::isnan(value)) return static_cast<float>(value);
    if (std::isinf(value)) return value > 0.0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    refuse(value, key, index);
}

void check_shifted(double value, double shifted, std::string_view key, std::size_t index) {
    // A shift that overflows double stands as infinity: it is refused too.
    if (std::isfinite(value) && !(std::fabs(shifted) <= kLargest)) refuse(value, key, index);
}

std::optional<std::array<double, 2>> finite_range(const numeric_data::NumericData& column, std::size_t first, std::size_t step) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    return column.visit([&](const auto& values) -> std::optional<std::array<double, 2>> {
        if (!values) return std::nullopt;
        double lo = kInf, hi = -kInf;
        for (std::size_t i = first; i < values->size(); i += step) {
            const auto d = static_cast<double>((*values)[i]);
            if (!std::isfinite(d)) continue;
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
        if (lo > hi) return std::nullopt;
        return std::array<double, 2>{lo, hi};
    });
}

void check_narrows(const numeric_data::NumericData& column, std::string_view key) {
    const auto* values = column.values_if<double>();
    if (!values || !*values) return;
    const auto& v = **values;
    for (std::size_t i = 0; i < v.size(); ++i) narrow(v[i], key, i);
}

}  // namespace kelvo::placement
