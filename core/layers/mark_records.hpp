// What the mark records share: the readers of the fields many of them carry, the checks
// their constructors run (equal column lengths, units, per-element style lengths), and
// the rule of their background values.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/color_mode.hpp"
#include "core/emphasis_mode.hpp"
#include "core/json_read.hpp"
#include "core/layers/mark_names.hpp"
#include "core/numeric_data.hpp"
#include "core/positioning.hpp"
#include "core/render_traits.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::layers::mark_layer {

// ---- Readers of the fields many mark records share ------------------------------------

// Exactly 16 numbers, column by column; null is absent.
std::optional<Mat4> read_model_matrix(const json::Json& v);
// Exactly three integers 0 to 255.
render_traits::Rgb8 read_rgb_array(const json::Json& v);
// The same, where null is absent.
std::optional<render_traits::Rgb8> read_rgb(const json::Json& v);
// A number; null is absent.
std::optional<float> read_optional_f32(const json::Json& v);
// The same in double: a background width or radius in data units may be as wide as a view
// 1e300 wide.
std::optional<double> read_optional_f64(const json::Json& v);
// A text; null is absent.
std::optional<std::string> read_optional_string(const json::Json& v);
// The style modes and columns of a record, read straight from the document.
std::optional<render_traits::ColorMode> read_color(const json::Json& v);
std::optional<render_traits::SizeMode> read_size(const json::Json& v);
std::optional<render_traits::OpacityMode> read_opacity(const json::Json& v);
numeric_data::NumericData read_column(const json::Json& v);
render_traits::EmphasisCriteriaList read_criteria(const json::Json& v);

// The fields that open every placed mark record, in this order: layer_id, bounds,
// data_unit_mode_x, data_unit_mode_y.
template <class Params>
void take_placement(const json::Record& r, Params& p) {
    r.take("layer_id", p.layer_id, json::read_string);
    r.take("bounds", p.bounds, render_traits::read_margin_params);
    r.take("data_unit_mode_x", p.data_unit_mode_x, render_traits::read_units_mode);
    r.take("data_unit_mode_y", p.data_unit_mode_y, render_traits::read_units_mode);
}

// The background fields of a record whose elements have a fill and a band (rectangles,
// label-mask channels), in the order those records declare them: the fill and stroke
// colours, opacities and stroke width, then their five switches.
template <class Params>
void take_fill_and_stroke_backgrounds(const json::Record& r, Params& p) {
    r.take("background_fill_color", p.background_fill_color, read_rgb);
    r.take("background_stroke_color", p.background_stroke_color, read_rgb);
    r.take("background_fill_opacity", p.background_fill_opacity, read_optional_f32);
    r.take("background_stroke_opacity", p.background_stroke_opacity, read_optional_f32);
    r.take("background_stroke_width", p.background_stroke_width, read_optional_f64);
    r.take("enable_background_fill_color", p.enable_background_fill_color, json::read_bool);
    r.take("enable_background_stroke_color", p.enable_background_stroke_color, json::read_bool);
    r.take("enable_background_fill_opacity", p.enable_background_fill_opacity, json::read_bool);
    r.take("enable_background_stroke_opacity", p.enable_background_stroke_opacity, json::read_bool);
    r.take("enable_background_stroke_width", p.enable_background_stroke_width, json::read_bool);
}

// The equal-length check of a layer's coordinate columns, in the order given: the first
// column of a different length fails with "<name> has length <its length> but <first>
// has length <n>".
void check_columns(std::size_t n, std::string_view first,
                   std::initializer_list<std::pair<std::string_view, const numeric_data::NumericData*>> others);

// Every coordinate column given, in order, passes the first part of the one check of
// coordinates (placement::check_coordinates): an infinity has no place, in any format.
void check_coordinate_columns(
    std::initializer_list<std::pair<std::string_view, const numeric_data::NumericData*>> columns);

// A length in data units needs positions in data units on both axes; else fails with
// "<key> cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'".
void check_data_length_units(UnitsMode length_units, UnitsMode x_units, UnitsMode y_units, std::string_view key);

// A style mode of a record with its key there, for the checks below.
template <class Mode>
struct Keyed {
    std::string_view key;
    const std::optional<Mode>& mode;
};
template <class Mode>
Keyed<Mode> keyed(std::string_view key, const std::optional<Mode>& mode) {
    return {key, mode};
}

// The per-element checks of a record: each style mode given (absent ones skipped), in the
// order given, then the selection and the filtering criteria, must hold one value per
// element counted (at least one under LengthRule::AtLeast).
template <class... Modes>
void check_lengths(const ElementCount& count, const render_traits::EmphasisCriteriaList& selection,
                   const render_traits::EmphasisCriteriaList& filtering, LengthRule rule, const Keyed<Modes>&... modes) {
    (
        [&] {
            if (modes.mode) modes.mode->validate_len(modes.key, count, rule);
        }(),
        ...);
    render_traits::validate_len("selection_criteria", selection, count, rule);
    render_traits::validate_len("filtering_criteria", filtering, count, rule);
}

// ---- Background values ----------------------------------------------------------------

// A background colour switch applies even without a colour; the element is then grey.
inline constexpr render_traits::Rgb8 kBackgroundGrey{200, 200, 200};

// A scalar background value (opacity, width, radius) applies only when it is given.
// In the type of the element's own value: sizes in double, opacities in f32.
template <class Value, class Own>
Own background_or(bool background, const std::optional<Value>& value, Own own) {
    return background && value ? static_cast<Own>(*value) : own;
}

}  // namespace kelvo::layers::mark_layer
