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
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/colormaps_categorical.hpp"
#include "core/colormaps_quantitative.hpp"
#include "core/json_read.hpp"
#include "core/numeric_data.hpp"
#include "core/length_check.hpp"
#include "core/prepared_texture.hpp"

namespace kelvo::gpu {
class Context;
}

namespace kelvo::render_traits {

using numeric_data::NumericData;

// Red, green, blue bytes.
using Rgb8 = std::array<std::uint8_t, 3>;

// Added to an error about a colour's form: a colour with a fourth number is the likeliest
// slip, and the opacity is a key of its own.
inline constexpr std::string_view kRgbForm =
    "a colour is [r, g, b] from 0 to 255; its opacity is a key of its own (fill_opacity for fill_color)";

// Added to an error about the form of a per-element colour's content: a list of (r, g, b)
// triples, or an (n, 3) array, given as the content itself is the likeliest slip.
inline constexpr std::string_view kInstancedRgbForm =
    R"(per-element colours are {"color_mode": "InstancedRgbInterleaved", "color_params": {"rgb_values": )"
    R"({"dtype": "Uint8", "values": rgb}}}, rgb holding r0, g0, b0, r1, ... (from an (n, 3) uint8 array: )"
    R"(array.ravel().data; from (r, g, b) tuples: [c for t in tuples for c in t]), or {"color_mode": )"
    R"("InstancedRgb", "color_params": {"r_values": ..., "g_values": ..., "b_values": ...}}, a column each)";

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

    // Throws kelvo::Error when a per-element array does not fit the layer's elements
    // (rgb_values must hold 3 values each), naming the array under `key` (the mode's key
    // in the layer's record) and the count's key. The custom colour list, colormap and
    // domain are not examined.
    void validate_len(std::string_view key, ElementCount count, LengthRule rule = LengthRule::Exact) const;
};

// The one list of a colour mode's columns that hold values per element: calls
// f(field, column, per_element) for each, `field` its key within color_params and
// `per_element` how many values an element takes there. The length check, the gather of
// the elements kept in view and the test of which segments draw alike all walk it, so a
// mode added here reaches all three. `mode` may be const.
template <class Mode, class F>
    requires std::is_same_v<std::remove_const_t<Mode>, ColorMode>
void each_element_column(Mode& mode, F&& f) {
    std::visit(
        [&](auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, InstancedRgbParams>) {
                f(std::string_view("r_values"), p.r_values, std::size_t{1});
                f(std::string_view("g_values"), p.g_values, std::size_t{1});
                f(std::string_view("b_values"), p.b_values, std::size_t{1});
            } else if constexpr (std::is_same_v<P, InstancedRgbInterleavedParams>) {
                f(std::string_view("rgb_values"), p.rgb_values, std::size_t{3});
            } else if constexpr (std::is_same_v<P, CategoricalParams>) {
                f(std::string_view("codes"), p.codes, std::size_t{1});
            } else if constexpr (std::is_same_v<P, CategoricalCustomParams> || std::is_same_v<P, QuantitativeParams>) {
                f(std::string_view("values"), p.values, std::size_t{1});
            } else {
                static_assert(std::is_same_v<P, Rgb8>, "every colour mode lists its per-element columns here");
            }
        },
        mode.value);
}

// Null gives absent; otherwise {"color_mode": name, "color_params": content} in either
// key order, or [name, content].
std::optional<ColorMode> read_color_mode(const json::Json& v, json::Origin origin = json::Origin::Direct);

}  // namespace kelvo::render_traits

namespace kelvo::color_mode {

using render_traits::ColorMode;
using render_traits::QuantitativeColormap;

// One texture of a colour module; entry j of PreparedColorMode::textures is bound at the
// first binding number the caller passed plus j.
using PreparedColorTexture = style_modules::PreparedTexture;

// A colour mode made ready for one GPU draw. The layer binds `textures` in order from
// its next free binding, inserts `wgsl` into its colour-module slot, and copies `color`,
// `domain`, `mode` and `reverse` into its uniform fields p, p_domain, p_mode and
// p_reverse (p = "fill_color" or "stroke_color"), which the module reads through `u`.
struct PreparedColorMode {
    std::vector<PreparedColorTexture> textures;
    std::string wgsl;
    Rgba color{0.0f, 0.0f, 0.0f, 1.0f};    // UniformRgb bytes / 255, else black; alpha 1
    std::array<float, 2> domain{0.0f, 1.0f};  // the Quantitative domain when given
    std::uint32_t mode = 0;                  // ColorMode::shader_mode(); 0 without a mode
    std::uint32_t reverse = 0;               // 1 for a reversed Quantitative mode
    // The colormap whose WGSL function the module calls (Quantitative only).
    std::optional<QuantitativeColormap> colormap;
};

// The module defines get_fill_color(instance_index: u32) -> vec3<f32>. A Quantitative
// module also defines its colormap's function, unless that colormap is listed in
// `defined_elsewhere`: a shader whose fill and stroke share a colormap passes the fill's
// `colormap` when preparing the stroke, so that the function is defined once.
PreparedColorMode prepare_color_mode(const gpu::Context& gpu, const std::optional<ColorMode>& mode,
                                     std::uint32_t first_binding,
                                     std::span<const QuantitativeColormap> defined_elsewhere = {});
// The same for a stroke: get_stroke_color, slots and uniform fields named "stroke_color".
PreparedColorMode prepare_stroke_color(const gpu::Context& gpu, const std::optional<ColorMode>& mode,
                                       std::uint32_t first_binding,
                                       std::span<const QuantitativeColormap> defined_elsewhere = {});

// How a colour module names what it defines and where it finds its uniform values. The
// mark layers' fill and stroke use "fill_color" and "stroke_color" throughout; a layer
// with several colour modules of one property (one per channel) names each its own.
struct ColorModuleNames {
    std::string name;     // defines get_<name>; its textures are <name>_<role>
    std::string label;    // its textures are labelled "<label> <role> Texture"
    std::string color;    // WGSL expressions of the uniform colour (vec4<f32>),
    std::string domain;   // the quantitative domain (vec2<f32>)
    std::string reverse;  // and the reverse flag (u32) in the caller's block
};

// prepare_color_mode with the caller's names.
PreparedColorMode prepare_named_color_mode(const gpu::Context& gpu, const std::optional<ColorMode>& mode,
                                           std::uint32_t first_binding,
                                           std::span<const QuantitativeColormap> defined_elsewhere,
                                           const ColorModuleNames& names);

// How many textures prepare_color_mode binds for the mode: none for a uniform colour or
// none at all.
std::uint32_t texture_count(const std::optional<ColorMode>& mode);

// A width x 1 Rgba32Float texture (width max(n, 1)); an empty palette becomes the single
// texel (0, 0, 0, 1).
PreparedColorTexture create_palette_texture(const gpu::Context& gpu, std::span<const Rgba> colors,
                                            std::string_view label);

// The Categorical module, its codes texture at `first_binding` and its palette at the next.
std::string categorical_wgsl(std::uint32_t first_binding, WGPUTextureFormat labels_format);
std::string categorical_stroke_wgsl(std::uint32_t first_binding, WGPUTextureFormat labels_format);

// The colour of element i as 0x00BBGGRR (red in the lowest byte), the CPU twin of the
// modules above for SVG output. `domain` is the Quantitative mode's domain when given,
// else (0, 1). An index past the end of a column throws.
std::uint32_t cpu_fill_color(const std::optional<ColorMode>& mode, std::size_t i, std::array<float, 2> domain);

// A channel in [0, 1] as a byte: nearest, halves away from zero, clamped; NaN gives 0.
std::uint8_t channel_byte(float c);

}  // namespace kelvo::color_mode
