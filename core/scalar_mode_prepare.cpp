// Size and opacity modes for a GPU draw: one getter function, an optional value texture
// and the uniform value.
#include <fmt/format.h>

#include "core/gpu/context.hpp"
#include "core/numeric_cast.hpp"
#include "core/scalar_mode.hpp"
#include "core/shader_modules.hpp"

namespace kelvo::scalar_mode {
namespace {

using shader_modules::ShaderBuilder;

// Turns an optional mode into the inputs of prepare_scalar_mode. With no mode, or with a
// per-element mode, the uniform value stays 1.0. A uniform mode narrows its value to float. A
// per-element mode supplies its column instead.
template <class Mode>
PreparedScalarMode prepare_property(const gpu::Context& gpu, const ScalarProperty& property,
                                    const std::optional<Mode>& mode, std::uint32_t first_binding) {
    float value = 1.0f;
    std::optional<numeric_data::NumericData> values;
    if (mode) {
        if (mode->value.index() == 0) {
            // A size is read in double: a value past the 32-bit range saturates, as every
            // value the GPU takes does.
            value = narrowed(std::get<0>(mode->value));
        } else {
            // The column is copied into `values`; its presence alone is what makes
            // prepare_scalar_mode build a texture and the per-element module.
            values = std::get<1>(mode->value).values;
        }
    }
    // The two modules of the property: the getter returns the uniform field through `u`,
    // or the texel of the value column at the element's index, used as it is (no
    // clamping, no unit conversion).
    const std::string_view name = property.name;
    const std::string_view index = property.index_name;
    // For POINT_RADIUS this gives `fn get_point_radius(instance_index: u32) -> f32 { return
    // u.point_radius; }`; doubled braces in the format string yield single literal braces.
    const std::string uniform_wgsl =
        fmt::format("fn get_{0}({1}: u32) -> f32 {{\n    return u.{0};\n}}\n", name, index);
    // The four braces become the slot "{{point_radius_values_column}}", which prepare_scalar_mode
    // fills with the column's texture and its point_radius_values_at reader that this getter
    // calls.
    const std::string per_element_wgsl = fmt::format(
        "{{{{{0}_values_column}}}}\nfn get_{0}({1}: u32) -> f32 {{\n    return {0}_values_at({1});\n}}\n", name, index);
    return prepare_scalar_mode(gpu, fmt::format("{}_values", name), uniform_wgsl, per_element_wgsl,
                               fmt::format("{} values Texture", name), value, values, first_binding);
}

// A uniform size is already a double and a uniform opacity already a float, so index 0 returns as
// stored. A column element goes through get_f64 for sizes and get_f32 for opacities.
template <class Value, class Mode>
Value cpu_value(const std::optional<Mode>& mode, std::size_t i, Value absent) {
    if (!mode) return absent;
    if (mode->value.index() == 0) return std::get<0>(mode->value);
    const numeric_data::NumericData& values = std::get<1>(mode->value).values;
    if constexpr (std::is_same_v<Value, double>) return values.get_f64(i);
    else return values.get_f32(i);
}

}  // namespace

// The index name becomes the getter's WGSL parameter name; stroke width and stroke opacity both
// use poly_index.
constinit const ScalarProperty POINT_RADIUS{"point_radius", "instance_index"};
constinit const ScalarProperty STROKE_WIDTH{"stroke_width", "poly_index"};
constinit const ScalarProperty FILL_OPACITY{"fill_opacity", "color_index"};
constinit const ScalarProperty STROKE_OPACITY{"stroke_opacity", "poly_index"};

PreparedScalarMode prepare_scalar_mode(const gpu::Context& gpu, std::string_view values_name,
                                       std::string_view uniform_wgsl, std::string_view per_element_wgsl,
                                       std::string_view texture_label, float uniform_value,
                                       const std::optional<numeric_data::NumericData>& values,
                                       std::uint32_t first_binding) {
    PreparedScalarMode out;
    out.value = uniform_value;
    // Without a column, no texture is made and no binding number is used, so the caller's
    // first_binding stays free.
    if (!values) {
        out.wgsl = std::string(uniform_wgsl);
        return out;
    }
    // The texel type of the WGSL column follows the format of the texture made here, so the module
    // always matches the format chosen for the column's data.
    auto data = values->create_data_texture(gpu, texture_label);
    // Only "{{<values_name>_column}}" is filled here. The reader it inserts calls
    // flat_texel_coord, which the layer's template must also inject.
    out.wgsl = ShaderBuilder(per_element_wgsl)
                   .define(std::string(values_name) + "_column",
                           shader_modules::column_wgsl(values_name, first_binding,
                                                       shader_modules::texel_type_of(data.format)))
                   .finish();
    out.texture = style_modules::PreparedTexture::from(std::move(data));
    return out;
}

PreparedScalarMode prepare_point_radius_mode(const gpu::Context& gpu, const std::optional<SizeMode>& mode,
                                             std::uint32_t first_binding) {
    return prepare_property(gpu, POINT_RADIUS, mode, first_binding);
}
PreparedScalarMode prepare_stroke_width_mode(const gpu::Context& gpu, const std::optional<SizeMode>& mode,
                                             std::uint32_t first_binding) {
    return prepare_property(gpu, STROKE_WIDTH, mode, first_binding);
}
PreparedScalarMode prepare_fill_opacity_mode(const gpu::Context& gpu, const std::optional<OpacityMode>& mode,
                                             std::uint32_t first_binding) {
    return prepare_property(gpu, FILL_OPACITY, mode, first_binding);
}
PreparedScalarMode prepare_stroke_opacity_mode(const gpu::Context& gpu, const std::optional<OpacityMode>& mode,
                                               std::uint32_t first_binding) {
    return prepare_property(gpu, STROKE_OPACITY, mode, first_binding);
}

double cpu_size_value(const std::optional<SizeMode>& mode, std::size_t i, double absent) {
    return cpu_value(mode, i, absent);
}
float cpu_opacity_value(const std::optional<OpacityMode>& mode, std::size_t i, float absent) {
    return cpu_value(mode, i, absent);
}

}  // namespace kelvo::scalar_mode
