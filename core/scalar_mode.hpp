// Size and opacity modes: one value for every element, or one value per element from a
// column. Size modes serve "point_radius" and "stroke_width", opacity modes
// "fill_opacity" and "stroke_opacity". Lifecycle: read from the layer's parameters ->
// checked against the layer's element count by its constructor (validate_len) -> turned
// into a WGSL getter, an optional texture and a uniform value for a GPU draw.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/json_read.hpp"
#include "core/numeric_data.hpp"
#include "core/length_check.hpp"
#include "core/prepared_texture.hpp"

namespace kelvo::gpu {
class Context;
}

namespace kelvo::render_traits {

using numeric_data::NumericData;

struct InstancedSizeParams {
    NumericData values;
};
struct InstancedOpacityParams {
    NumericData values;
};

inline constexpr std::array<std::string_view, 2> kSizeModeNames{"UniformSize", "InstancedSize"};
inline constexpr std::array<std::string_view, 2> kOpacityModeNames{"UniformOpacity", "InstancedOpacity"};

// Alternative 0 is the uniform value, 1 the per-element column; the index is the mode
// number the shaders receive. A uniform size is read as a 64-bit float: in data units it
// may be as wide as a view 1e300 wide, and the GPU takes it scaled to that view
// (placement::GpuPlacement::length).
struct SizeMode {
    std::variant<double, InstancedSizeParams> value;

    std::uint32_t shader_mode() const { return static_cast<std::uint32_t>(value.index()); }
    // Throws kelvo::Error when a per-element column does not hold a value per element (at
    // least that under LengthRule::AtLeast), naming it under `key`, the mode's key.
    void validate_len(std::string_view key, ElementCount count, LengthRule rule = LengthRule::Exact) const;
};

struct OpacityMode {
    std::variant<float, InstancedOpacityParams> value;

    std::uint32_t shader_mode() const { return static_cast<std::uint32_t>(value.index()); }
    // Throws kelvo::Error when a per-element column does not hold a value per element (at
    // least that under LengthRule::AtLeast), naming it under `key`, the mode's key.
    void validate_len(std::string_view key, ElementCount count, LengthRule rule = LengthRule::Exact) const;
};

// The one list of a size or opacity mode's columns that hold a value per element (the
// per-element mode's "values"), as each_element_column of a colour mode calls f.
template <class Mode, class F>
    requires std::is_same_v<std::remove_const_t<Mode>, SizeMode> ||
             std::is_same_v<std::remove_const_t<Mode>, OpacityMode>
void each_element_column(Mode& mode, F&& f) {
    if (auto* per = std::get_if<1>(&mode.value)) f(std::string_view("values"), per->values, std::size_t{1});
}

// Null gives absent; otherwise {"size_mode": name, "size_params": content} in either key
// order, or [name, content]; no range is enforced on the values.
std::optional<SizeMode> read_size_mode(const json::Json& v, json::Origin origin = json::Origin::Direct);
// As read_size_mode, with "opacity_mode" and "opacity_params".
std::optional<OpacityMode> read_opacity_mode(const json::Json& v, json::Origin origin = json::Origin::Direct);

}  // namespace kelvo::render_traits

namespace kelvo::scalar_mode {

using render_traits::OpacityMode;
using render_traits::SizeMode;

// A size or opacity mode made ready for one GPU draw. The layer inserts `wgsl` into the
// property's slot, binds `texture` (when present) at the first binding number it passed
// and advances its next free binding by one, and copies `value` into the property's
// uniform field, which the uniform module returns.
struct PreparedScalarMode {
    std::string wgsl;
    std::optional<style_modules::PreparedTexture> texture;
    float value = 1.0f;
};

// One property: point radius, stroke width, fill opacity, stroke opacity. Its modules
// define get_<name>(<index_name>: u32) -> f32, returning the uniform field u.<name> or
// the texel of the column "<name>_values" (texture label "<name> values Texture").
struct ScalarProperty {
    std::string_view name;
    std::string_view index_name;
};
// get_point_radius(instance_index), u.point_radius, "point_radius values Texture".
extern const ScalarProperty POINT_RADIUS;
// get_stroke_width(poly_index), u.stroke_width, "stroke_width values Texture".
extern const ScalarProperty STROKE_WIDTH;
// get_fill_opacity(color_index), u.fill_opacity, "fill_opacity values Texture".
extern const ScalarProperty FILL_OPACITY;
// get_stroke_opacity(poly_index), u.stroke_opacity, "stroke_opacity values Texture".
extern const ScalarProperty STROKE_OPACITY;

// Without values: the uniform module and `uniform_value`. With values: the column as a
// data texture labelled `texture_label`, the per-element module with its slots filled.
PreparedScalarMode prepare_scalar_mode(const gpu::Context& gpu, std::string_view values_name,
                                       std::string_view uniform_wgsl, std::string_view per_element_wgsl,
                                       std::string_view texture_label, float uniform_value,
                                       const std::optional<numeric_data::NumericData>& values,
                                       std::uint32_t first_binding);

// The entry points: a uniform mode gives its value; a per-element mode its column and
// the value 1.0; no mode the uniform module with 1.0 (a layer wanting another default
// passes its own uniform mode instead).
PreparedScalarMode prepare_point_radius_mode(const gpu::Context& gpu, const std::optional<SizeMode>& mode,
                                             std::uint32_t first_binding);
PreparedScalarMode prepare_stroke_width_mode(const gpu::Context& gpu, const std::optional<SizeMode>& mode,
                                             std::uint32_t first_binding);
PreparedScalarMode prepare_fill_opacity_mode(const gpu::Context& gpu, const std::optional<OpacityMode>& mode,
                                             std::uint32_t first_binding);
PreparedScalarMode prepare_stroke_opacity_mode(const gpu::Context& gpu, const std::optional<OpacityMode>& mode,
                                               std::uint32_t first_binding);

// The CPU twins, for SVG output and picking: element i of a per-element mode (an index
// past the end throws), the uniform value, or `absent` without a mode. Sizes in double,
// as a 64-bit column or a uniform size holds them; opacities as the GPU reads them, f32.
double cpu_size_value(const std::optional<SizeMode>& mode, std::size_t i, double absent);
float cpu_opacity_value(const std::optional<OpacityMode>& mode, std::size_t i, float absent);

}  // namespace kelvo::scalar_mode
