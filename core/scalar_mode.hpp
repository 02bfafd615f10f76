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
#include <string_view>
#include <variant>

#include "core/json_read.hpp"
#include "core/numeric_data.hpp"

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
// number the shaders receive.
struct SizeMode {
    std::variant<float, InstancedSizeParams> value;

    std::uint32_t shader_mode() const { return static_cast<std::uint32_t>(value.index()); }
    // Throws kelvo::Error when a per-element column does not hold n values.
    void validate_len(std::size_t n) const;
};

struct OpacityMode {
    std::variant<float, InstancedOpacityParams> value;

    std::uint32_t shader_mode() const { return static_cast<std::uint32_t>(value.index()); }
    // Throws kelvo::Error when a per-element column does not hold n values.
    void validate_len(std::size_t n) const;
};

// Null gives absent; otherwise {"size_mode": name, "size_params": content} in either key
// order, or [name, content]; no range is enforced on the values.
std::optional<SizeMode> read_size_mode(const json::Json& v, json::Origin origin = json::Origin::Direct);
// As read_size_mode, with "opacity_mode" and "opacity_params".
std::optional<OpacityMode> read_opacity_mode(const json::Json& v, json::Origin origin = json::Origin::Direct);

}  // namespace kelvo::render_traits
