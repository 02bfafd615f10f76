// Colour modes: how each element of a layer property ("fill_color", "stroke_color", ...)
// finds its colour. Lifecycle: read from the layer's parameters (read_color_mode) ->
// checked against the layer's element count by its constructor (validate_len) -> turned
// into WGSL, textures and uniforms for a GPU draw, or into one colour per element on the
// CPU for SVG output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/colormaps_categorical.hpp"
#include "core/colormaps_quantitative.hpp"
#include "core/json_read.hpp"
#include "core/numeric_data.hpp"

namespace kelvo::render_traits {

using numeric_data::NumericData;

// Red, green, blue bytes.
using Rgb8 = std::array<std::uint8_t, 3>;

struct InstancedRgbParams {
    NumericData r_values;  // 0 to 255 scale
    NumericData g_values;
    NumericData b_values;
};

struct InstancedRgbInterleavedParams {
    NumericData rgb_values;  // element i at 3i, 3i + 1, 3i + 2
};

struct CategoricalParams {
    NumericData codes;
    CategoricalColormap colormap = CategoricalColormap::Accent;
};

struct CategoricalCustomParams {
    NumericData values;          // category codes
    std::vector<Rgb8> colormap;  // may be empty
};

struct QuantitativeParams {
    NumericData values;
    QuantitativeColormap colormap = QuantitativeColormap::Plasma;
    bool reverse = false;
    std::optional<std::pair<float, float>> domain;  // absent: (0, 1) when drawn
};

inline constexpr std::array<std::string_view, 6> kColorModeNames{
    "UniformRgb", "InstancedRgb", "InstancedRgbInterleaved", "Categorical", "CategoricalCustom", "Quantitative"};

struct ColorMode {
    // The alternative's index is the mode number the shaders receive (UniformRgb 0 ...
    // Quantitative 5), in the order of kColorModeNames.
    using Value = std::variant<Rgb8, InstancedRgbParams, InstancedRgbInterleavedParams, CategoricalParams,
                               CategoricalCustomParams, QuantitativeParams>;
    Value value;

    std::uint32_t shader_mode() const { return static_cast<std::uint32_t>(value.index()); }

    // Throws kelvo::Error when a per-element array does not fit a layer of n elements
    // (rgb_values must hold 3n). The custom colour list, colormap and domain are not
    // examined.
    void validate_len(std::size_t n) const;
};

// Null gives absent; otherwise {"color_mode": name, "color_params": content} in either
// key order, or [name, content].
std::optional<ColorMode> read_color_mode(const json::Json& v, json::Origin origin = json::Origin::Direct);

}  // namespace kelvo::render_traits
