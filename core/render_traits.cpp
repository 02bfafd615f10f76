/*
 * Reads the enum and margin fields of layer parameters and refuses margins that are not finite.
 * Each enum reader takes a name's index in its names array as the enum value. read_margin_params
 * checks each margin by itself, then the sums across each axis.
 */
#include "core/render_traits.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/number_text.hpp"

namespace kelvo::render_traits {

UnitsMode read_units_mode(const json::Json& v) {
    // The cast assumes the order of kUnitsModeNames matches the enum's numbering; the same holds
    // for the two font readers below.
    return static_cast<UnitsMode>(json::read_unit_enum(v, kUnitsModeNames));
}

FontStyle read_font_style(const json::Json& v) {
    return static_cast<FontStyle>(json::read_unit_enum(v, kFontStyleNames));
}

FontWeight read_font_weight(const json::Json& v) {
    return static_cast<FontWeight>(json::read_unit_enum(v, kFontWeightNames));
}

std::optional<std::string> margin_fault(float margin) {
    if (std::isfinite(margin)) return std::nullopt;
    return fmt::format("Cannot render with a margin of {} pixels: margins must be finite", shortest_text(margin));
}

std::optional<std::string> margin_sums_fault(const MarginParams& m) {
    struct Side {
        std::string_view key;
        float margin;
    };
    // Absent margins count as 0 through the accessors. For example, left 3e38 and right 1e38 are
    // each finite floats, but their double sum of 4e38 becomes infinity as a float, so margin_left
    // and margin_right are refused.
    const Side axes[2][2] = {{{"margin_left", m.left()}, {"margin_right", m.right()}},
                             {{"margin_top", m.top()}, {"margin_bottom", m.bottom()}}};
    for (const auto& [a, b] : axes) {
        const float sum = margin_sum(a.margin, b.margin);
        if (std::isfinite(sum)) continue;
        return fmt::format("Cannot render with {} {} and {} {}: they add up to {} pixels, and margins must be finite",
                           a.key, a.margin, b.key, b.margin, sum);
    }
    return std::nullopt;
}

std::optional<MarginParams> read_margin_params(const json::Json& v) {
    // Null means the layer gives no bounds.
    if (v.is_null()) return std::nullopt;
    // The sequence form must hold exactly 4 elements, in the key order given to the Record.
    if (json::is_sequence(v) && json::sequence_length(v) != 4)
        json::invalid_length(json::sequence_length(v), "struct MarginParams with 4 elements");
    json::Record r(v, "struct MarginParams", {"margin_left", "margin_right", "margin_top", "margin_bottom"});
    auto margin = [&r](std::string_view name) {
        return r.get_optional(name, [](const json::Json& x) {
            const float m = json::read_f32(x);
            // A single infinite margin is refused with its own reason before any sum is checked.
            if (auto fault = margin_fault(m)) throw ReadError(std::move(*fault));
            return m;
        });
    };
    MarginParams m{margin("margin_left"), margin("margin_right"), margin("margin_top"), margin("margin_bottom")};
    if (auto fault = margin_sums_fault(m)) throw ReadError(std::move(*fault));
    return m;
}

}  // namespace kelvo::render_traits
