// The failed equality of an element count, as the layer constructors report it: the
// reason first, then the two compared values, so a message names both the array at
// fault and the numbers that disagree.
#pragma once

#include <cstddef>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"

namespace kelvo {

// Throws kelvo::Error with
// "assertion `left == right` failed: <reason>\n  left: <left>\n right: <right>"
// when left != right.
inline void assert_equal_len(std::size_t left, std::size_t right, std::string_view reason) {
    if (left == right) return;
    fail("assertion `left == right` failed: {}\n  left: {}\n right: {}", reason, left, right);
}

// How a per-element column must match a layer's element count: exactly (every mark
// layer), or at least (the fills of curves and polygons, which accept longer columns).
enum class LengthRule { Exact, AtLeast };

// assert_equal_len(len, n, reason) unless the rule lets `len` pass.
inline void check_len(std::size_t len, std::size_t n, LengthRule rule, std::string_view reason) {
    if (rule == LengthRule::AtLeast && len >= n) return;
    assert_equal_len(len, n, reason);
}

}  // namespace kelvo
