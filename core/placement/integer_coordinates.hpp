// 64-bit integers as coordinates. A double holds every whole number up to 2^53; beyond, its
// steps grow to 256 at 1.7e18 (nanoseconds since 1970) and to 4096 near 2^64, so that a
// microsecond of nanosecond timestamps read as doubles lands on four places. Every element
// is therefore read as two doubles whose sum it is exactly: its nearest double, which is
// placed as any double is, and the whole number that double leaves out (at most 2048 in
// magnitude), which only the linear part of a placement takes. A difference from a point
// near the view (the view's middle, a pick's query) is then as exact as one double holds
// it: two doubles within a factor of two of each other subtract exactly, and what is left
// is small enough to take the rest without loss. The placement (gpu_placement.hpp,
// pixel_placement.hpp, point_pairs.hpp) and the picks read coordinates this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/numeric_data.hpp"

namespace kelvo::placement {

// A coordinate exactly: `value` + `rest`, `value` the nearest double and `rest` what it
// leaves out (0 for every element but a 64-bit integer beyond 2^53, and for a point found
// in double).
struct Coordinate {
    double value = 0.0;
    double rest = 0.0;
};

// A model point exactly, each coordinate as two doubles.
struct ExactPoint {
    Coordinate x, y;
};

// The residue modulo 2^64 of a whole double within [-2^63, 2^64], the nearest double of
// some 64-bit integer.
inline std::uint64_t residue_of_whole(double v) {
    if (v >= 0x1p63) return v >= 0x1p64 ? 0 : static_cast<std::uint64_t>(v);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

// An element of any of the ten element types as a coordinate.
template <class T>
Coordinate coordinate_of(T v) {
    if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
        const auto value = static_cast<double>(v);
        // The rest is small, so its residue modulo 2^64 tells it: no wider integer is needed.
        const auto rest = static_cast<std::uint64_t>(v) - residue_of_whole(value);
        return {value, static_cast<double>(static_cast<std::int64_t>(rest))};
    } else {
        return {static_cast<double>(v), 0.0};
    }
}

// Element i of a column as a coordinate. An index past the end throws, as get_f64 does.
Coordinate coordinate(const numeric_data::NumericData& column, std::size_t i);

// a - b to the nearest double, near enough: the difference of the values, exact where
// they lie within a factor of two of each other (near the view), plus that of the rests.
// Where the values lie farther apart, their difference rounds by less than a part in 2^52
// of itself, which no rest of at most 2048 can move across 0.
inline double difference(const Coordinate& a, const Coordinate& b) {
    return (a.value - b.value) + (a.rest - b.rest);
}
inline double difference(const Coordinate& a, double b) { return (a.value - b) + a.rest; }

// The point a + b, where a is a model point in double and b an offset from it, as a
// coordinate: the nearest double and what it leaves out.
Coordinate sum(double a, double b);

// Whether the column holds 64-bit integers, which no double holds beyond 2^53.
bool holds_wide_integers(const numeric_data::NumericData& column);

}  // namespace kelvo::placement
