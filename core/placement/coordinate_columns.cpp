/*
 * Checks coordinates and finds a column's finite range. check_coordinate refuses an infinity, or a
 * shifted value past the f32 range, naming the element's place. check_coordinates runs it over
 * Float32 and Float64 columns unless block bounds are present. finite_range takes the whole-column
 * bounds when every element is asked for, and otherwise scans the column.
 */
#include "core/placement/coordinate_columns.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/error.hpp"

namespace kelvo::placement {

namespace {

// The greatest finite f32, held as a double. A shifted value whose magnitude exceeds it is
// refused.
constexpr double kLargest = std::numeric_limits<float>::max();

}  // namespace

void check_coordinate(double value, std::optional<double> shifted, const Where& where) {
    // Built only when a check fails, so a passing coordinate formats no text.
    const auto place = [&] {
        return where.field.empty() ? fmt::format("{}[{}]", where.key, where.index)
                                   : fmt::format("{}[{}].{}", where.key, where.index, where.field);
    };
    if (std::isinf(value))
        fail("{} is {}: a coordinate that is not finite has no place (a Float32 column turns numbers beyond "
             "±3.4028235e38 into infinities; give such values as Float64)",
             place(), value);
    // A shift that overflows double stands as infinity: it is refused too.
    if (shifted && std::isfinite(value) && !(std::fabs(*shifted) <= kLargest))
        fail("{} is {}, beyond what a 32-bit float holds: it cannot be placed", place(), value);
}

void check_coordinates(const numeric_data::NumericData& column, std::string_view key) {
    if (column.bounds()) return;  // every element is a finite number
    each_float(column, [&](std::size_t i, double v) { check_coordinate(v, std::nullopt, {key, i}); });
}

std::optional<std::array<double, 2>> finite_range(const numeric_data::NumericData& column, std::size_t first, std::size_t step) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // The bounds cover the column read whole. A strided or offset request must scan the elements.
    if (const BlockBounds* bounds = column.bounds(); bounds && step == 1 && first == 0) {
        const auto whole = bounds->whole();
        if (!whole) return std::nullopt;
        return std::array<double, 2>{whole->lo, whole->hi};
    }
    return column.visit([&](const auto& values) -> std::optional<std::array<double, 2>> {
        if (!values) return std::nullopt;
        double lo = kInf, hi = -kInf;
        // With first 1 and step 2, this reads elements 1, 3, 5 and so on: the y values of
        // interleaved points.
        for (std::size_t i = first; i < values->size(); i += step) {
            const auto d = static_cast<double>((*values)[i]);
            // NaNs and infinities are passed over, so they never widen the range.
            if (!std::isfinite(d)) continue;
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
        // Happens only when no finite element was seen, for example an all-NaN column or a first
        // at or past the end.
        if (lo > hi) return std::nullopt;
        return std::array<double, 2>{lo, hi};
    });
}

}  // namespace kelvo::placement
