/*
 * Reads a layer's colour mode from JSON and checks its per-element columns against the element
 * count. read_color_mode matches a tagged form against kColorModeNames, and read_content builds
 * the variant alternative whose index is the matched name's position. color_form supplies an extra
 * note when a bare value fails to read. validate_len walks the columns through
 * each_element_column; single-value columns go to check_len, and the interleaved one is checked
 * against three values per element.
 */
#include "core/color_mode.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/length_check.hpp"

namespace kelvo::render_traits {
namespace {

using json::Json;
using json::Origin;

NumericData column(const Json& v, Origin origin) { return numeric_data::read_numeric_data(v, origin); }

// Exactly three numbers, each read as a byte; an error carries the kRgbForm note.
Rgb8 read_rgb8(const Json& v, Origin origin) {
    Rgb8 out{};
    json::noting_form(kRgbForm, [&] {
        json::read_fixed(v, 3, "a tuple of size 3", origin,
                         [&](std::size_t i, const Json& e) { out[i] = json::read_u8(e); });
    });
    return out;
}

// A colour written bare, as [r, g, b] where a colour mode goes, is shown inside the mode.
std::string color_form(const Json& found) {
    // An empty text adds no note; it is returned when written_as_tagged holds for the "color_mode"
    // key.
    if (json::written_as_tagged(found, "color_mode")) return {};
    // A bare [10, 20, 30] is echoed inside the suggested form; anything else shows [255, 0, 0].
    // The doubled braces are fmt escapes for literal braces.
    const bool rgb = found.is_array() && found.size() == 3 &&
                     std::all_of(found.begin(), found.end(), [](const Json& e) { return e.is_number(); });
    return fmt::format(R"(a colour is {{"color_mode": "UniformRgb", "color_params": {}}})",
                       rgb ? found.dump() : "[255, 0, 0]");
}

std::pair<float, float> read_domain(const Json& v, Origin origin) {
    std::array<float, 2> out{};
    // Two floats, in the given order; their order is not checked here.
    json::read_fixed(v, 2, "a tuple of size 2", origin, [&](std::size_t i, const Json& e) { out[i] = json::read_f32(e); });
    return {out[0], out[1]};
}

// The cases follow kColorModeNames, so index 5, Quantitative, is the default branch.
ColorMode::Value read_content(std::size_t index, const Json& v, Origin origin) {
    // Every per-element column is read as NumericData with the record's own origin.
    const auto column_field = [origin](const json::Record& r, std::string_view name) {
        return r.required(name, [origin](const Json& c) { return column(c, origin); });
    };
    switch (index) {
        case 0: return read_rgb8(v, origin);
        case 1:
            // Errors in either per-element form get the kInstancedRgbForm note.
            return json::noting_form(kInstancedRgbForm, [&] {
                json::Record r(v, "struct InstancedRgbParams", {"r_values", "g_values", "b_values"}, origin);
                return InstancedRgbParams{column_field(r, "r_values"), column_field(r, "g_values"),
                                          column_field(r, "b_values")};
            });
        case 2:
            return json::noting_form(kInstancedRgbForm, [&] {
                json::Record r(v, "struct InstancedRgbInterleavedParams", {"rgb_values"}, origin);
                return InstancedRgbInterleavedParams{column_field(r, "rgb_values")};
            });
        case 3: {
            json::Record r(v, "struct CategoricalParams", {"codes", "colormap"}, origin);
            // The codes are read before the colormap, so a bad codes column is reported first.
            NumericData codes = column_field(r, "codes");
            return CategoricalParams{std::move(codes), r.required("colormap", read_categorical_colormap)};
        }
        case 4: {
            json::Record r(v, "struct CategoricalCustomParams", {"values", "colormap"}, origin);
            NumericData values = column_field(r, "values");
            // Each entry must be an [r, g, b] triple; an empty list is accepted.
            auto colors = r.required("colormap", [&](const Json& list) {
                return json::read_vec(list, [&](const Json& c) { return read_rgb8(c, origin); });
            });
            return CategoricalCustomParams{std::move(values), std::move(colors)};
        }
        default: {
            json::Record r(v, "struct QuantitativeParams", {"values", "colormap", "reverse", "domain"}, origin);
            QuantitativeParams p;
            p.values = column_field(r, "values");
            p.colormap = r.required("colormap", read_reversible_quantitative_colormap);
            r.take("reverse", p.reverse, json::read_bool);
            // An absent domain stays empty; QuantitativeParams notes that (0, 1) is used when
            // drawn.
            p.domain = r.get_optional("domain", [&](const Json& domain) { return read_domain(domain, origin); });
            return p;
        }
    }
}

void check(std::string_view key, std::string_view field, std::size_t len, ElementCount count, LengthRule rule) {
    // Names the array as, for example, "fill_color.color_params.r_values".
    check_len(len, fmt::format("{}.color_params.{}", key, field), count, rule);
}

}  // namespace

void ColorMode::validate_len(std::string_view key, ElementCount count, LengthRule rule) const {
    each_element_column(*this, [&](std::string_view field, const NumericData& column, std::size_t per_element) {
        if (per_element == 1) {
            check(key, field, column.len(), count, rule);
            return;
        }
        const std::size_t len = column.len();
        // With count.n = 4, rgb_values must hold 12 values; 13 passes only under
        // LengthRule::AtLeast.
        if (len == per_element * count.n || (rule == LengthRule::AtLeast && len > per_element * count.n)) return;
        fail("{}.color_params.{} has length {} but {}: it needs {} values (r, g, b) for each, {} in all", key, field,
             len, count.describe(), per_element, per_element * count.n);
    });
}

std::optional<ColorMode> read_color_mode(const json::Json& v, json::Origin origin) {
    // A JSON null means no colour mode rather than an error.
    if (v.is_null()) return std::nullopt;
    // The tag key is "color_mode", the content key is "color_params", and color_form supplies the
    // note on a failed read.
    static constexpr json::TaggedEnum kSpec{"ColorMode", "color_mode", "color_params", kColorModeNames, false, {},
                                            color_form};
    return json::read_tagged(
        v, kSpec, [](const json::Tagged& t) { return ColorMode{read_content(t.index, t.content, t.origin)}; }, origin);
}

}  // namespace kelvo::render_traits
