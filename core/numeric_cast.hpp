// Conversions whose plain C++ forms are undefined for some inputs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace kelvo {

// Float to integer the way the GPU and the picking code expect it: NaN gives 0, values
// beyond the target's range give its minimum or maximum, everything else truncates
// toward zero. A C++ cast of NaN, an infinity or an out-of-range value is undefined.
template <class Int, class Float>
constexpr Int saturating_cast(Float value) noexcept {
    static_assert(std::is_integral_v<Int> && std::is_floating_point_v<Float>);
    if (std::isnan(value)) return 0;
    constexpr auto lo = std::numeric_limits<Int>::min();
    constexpr auto hi = std::numeric_limits<Int>::max();
    if (value <= static_cast<Float>(lo)) return lo;
    // hi as Float may round up past hi (2^63 - 1 becomes 2^63); >= catches that edge too.
    if (value >= static_cast<Float>(hi)) return hi;
    return static_cast<Int>(value);
}

// A double as the GPU takes it: the nearest 32-bit float, saturated at the largest one
// (NaN stays NaN). A C++ cast of a double beyond the 32-bit range is undefined.
inline float narrowed(double v) noexcept {
    constexpr double kLargest = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(v, -kLargest, kLargest));
}

}  // namespace kelvo
