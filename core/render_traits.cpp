#include "core/render_traits.hpp"

namespace kelvo::render_traits {

UnitsMode read_units_mode(const json::Json& v) {
    return static_cast<UnitsMode>(json::read_unit_enum(v, kUnitsModeNames));
}

FontStyle read_font_style(const json::Json& v) {
    return static_cast<FontStyle>(json::read_unit_enum(v, kFontStyleNames));
}

FontWeight read_font_weight(const json::Json& v) {
    return static_cast<FontWeight>(json::read_unit_enum(v, kFontWeightNames));
}

std::optional<MarginParams> read_margin_params(const json::Json& v) {
    if (v.is_null()) return std::nullopt;
    if (json::is_sequence(v) && json::sequence_length(v) != 4)
        json::invalid_length(json::sequence_length(v), "struct MarginParams with 4 elements");
    json::Record r(v, "struct MarginParams", {"margin_left", "margin_right", "margin_top", "margin_bottom"});
    auto margin = [&r](std::string_view name) { return r.get_optional(name, json::read_f32); };
    return MarginParams{margin("margin_left"), margin("margin_right"), margin("margin_top"), margin("margin_bottom")};
}

}  // namespace kelvo::render_traits
