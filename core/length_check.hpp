// The failed match of a per-element column's length with the layer's element count, as
// the layer constructors report it: both keys and both lengths, as in
// "fill_color.color_params.values has length 3 but position_x has length 4". The layer
// itself is named by the request, which places every failure of a layer's making.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"

namespace kelvo {

// How a per-element column must match a layer's element count: exactly (every mark
// layer), or at least (the fills of curves and polygons, which accept longer columns).
enum class LengthRule { Exact, AtLeast };

// A layer's element count and what it is counted from: a coordinate column (`key`), or,
// with a `unit`, the key that makes elements of another kind ("polygon" from
// "polygon_offsets", "curve" from "commands").
struct ElementCount {
    std::size_t n = 0;
    std::string_view key;
    std::string_view unit = {};

    // "position_x has length 4", "the layer has 3 polygons (polygon_offsets)".
    std::string describe() const {
        if (unit.empty()) return fmt::format("{} has length {}", key, n);
        return fmt::format("the layer has {} {}{} ({})", n, unit, n == 1 ? "" : "s", key);
    }
};

// Fails unless the column `column` of length `len` matches `count` under `rule`.
inline void check_len(std::size_t len, std::string_view column, const ElementCount& count,
                      LengthRule rule = LengthRule::Exact) {
    if (len == count.n || (rule == LengthRule::AtLeast && len > count.n)) return;
    fail("{} has length {} but {}{}", column, len, count.describe(),
         rule == LengthRule::AtLeast ? ": it needs a value for each" : "");
}

}  // namespace kelvo
