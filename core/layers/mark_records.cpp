/*
 * Implements the shared readers and checks of mark records. Each optional reader turns a JSON null
 * into an absent value and otherwise hands the value to the matching json or render_traits reader.
 * The fixed-size readers fill an array one element at a time through json::read_fixed. The checks
 * go over the columns in the order given.
 */
#include "core/layers/mark_records.hpp"

#include "core/error.hpp"
#include "core/length_check.hpp"
#include "core/placement/coordinate_columns.hpp"

namespace kelvo::layers::mark_layer {

std::optional<Mat4> read_model_matrix(const json::Json& v) {
    // A null gives nullopt before any length check, so an absent matrix is no error. Any other
    // value must hold exactly 16 numbers, stored in m in array order.
    if (v.is_null()) return std::nullopt;
    Mat4 m{};
    json::read_fixed(v, 16, "an array of length 16", json::Origin::Direct,
                     [&](std::size_t i, const json::Json& e) { m[i] = json::read_f32(e); });
    return m;
}

render_traits::Rgb8 read_rgb_array(const json::Json& v) {
    render_traits::Rgb8 rgb{};
    // The read runs inside json::noting_form with render_traits::kRgbForm around it.
    json::noting_form(render_traits::kRgbForm, [&] {
        json::read_fixed(v, 3, "an array of length 3", json::Origin::Direct,
                         [&](std::size_t i, const json::Json& e) { rgb[i] = json::read_u8(e); });
    });
    return rgb;
}

std::optional<render_traits::Rgb8> read_rgb(const json::Json& v) {
    if (v.is_null()) return std::nullopt;
    return read_rgb_array(v);
}

std::optional<float> read_optional_f32(const json::Json& v) {
    if (v.is_null()) return std::nullopt;
    return json::read_f32(v);
}

std::optional<double> read_optional_f64(const json::Json& v) {
    if (v.is_null()) return std::nullopt;
    return json::read_f64(v);
}

std::optional<std::string> read_optional_string(const json::Json& v) {
    if (v.is_null()) return std::nullopt;
    return json::read_string(v);
}

std::optional<render_traits::ColorMode> read_color(const json::Json& v) { return render_traits::read_color_mode(v); }
std::optional<render_traits::SizeMode> read_size(const json::Json& v) { return render_traits::read_size_mode(v); }
std::optional<render_traits::OpacityMode> read_opacity(const json::Json& v) { return render_traits::read_opacity_mode(v); }
numeric_data::NumericData read_column(const json::Json& v) { return numeric_data::read_numeric_data(v); }
render_traits::EmphasisCriteriaList read_criteria(const json::Json& v) {
    return render_traits::read_emphasis_criteria_list(v);
}

void check_columns(std::size_t n, std::string_view first,
                   std::initializer_list<std::pair<std::string_view, const numeric_data::NumericData*>> others) {
    // Each listed column is held against n, with first as the reference. For example, n = 10 and a
    // column of length 9 fails there.
    for (const auto& [name, column] : others) {
        check_len(column->len(), name, ElementCount{n, first});
    }
}

void check_coordinate_columns(
    std::initializer_list<std::pair<std::string_view, const numeric_data::NumericData*>> columns) {
    for (const auto& [key, column] : columns) placement::check_coordinates(*column, key);
}

void check_data_length_units(UnitsMode length_units, UnitsMode x_units, UnitsMode y_units, std::string_view key) {
    // For example, Data lengths with x in Data and y in Pixels fail. Pixel lengths pass whatever
    // units the axes use.
    if (length_units == UnitsMode::Data && (x_units != UnitsMode::Data || y_units != UnitsMode::Data))
        fail("{} cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'", key);
}

}  // namespace kelvo::layers::mark_layer
