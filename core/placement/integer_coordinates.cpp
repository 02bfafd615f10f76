/*
 * Reads column elements as exact two-double coordinates and splits a sum of doubles into its
 * nearest double plus the rounding it loses. It also flags columns of 64-bit integers, the only
 * element types whose rest can be nonzero.
 */
#include "core/placement/integer_coordinates.hpp"

#include "core/geometry/exact_sum.hpp"

namespace kelvo::placement {

Coordinate coordinate(const numeric_data::NumericData& column, std::size_t i) {
    return column.visit([&](const auto& values) {
        // Past the end: the column's own bounds failure.
        if (i >= values->size()) (void)column.get_f64(i);
        return coordinate_of((*values)[i]);
    });
}

Coordinate sum(double a, double b) {
    // s is a + b rounded and lost is what that rounding dropped, so s + lost equals a + b exactly.
    const auto [s, lost] = geometry::exact_sum::detail::normalized(a, b);
    return {s, lost};
}

bool holds_wide_integers(const numeric_data::NumericData& column) {
    const auto t = column.element_type();
    return t == numeric_data::ElementType::Int64 || t == numeric_data::ElementType::Uint64;
}

}  // namespace kelvo::placement
