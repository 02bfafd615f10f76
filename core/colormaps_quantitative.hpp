// The continuous colormaps. Each is one table of colour stops from which both the CPU
// sampler and the WGSL function are generated, so that SVG output, legends and GPU draws
// cannot disagree about a colour.
//
// Evaluation at t: every segment [e_i, e_(i+1)] gives the smoothstep blend of its two
// stop colours when e_i <= t <= e_(i+1) (both ends inclusive) and transparent black
// otherwise; the colour is the channel-wise maximum over the segments. Outside [0, 1]
// that is (0, 0, 0, 0); callers clamp t first.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/colormaps_categorical.hpp"
#include "core/json_read.hpp"

namespace kelvo::render_traits {

// The enumerator's value is its position in kQuantitativeColormapNames.
enum class QuantitativeColormap : std::uint32_t {
    Plasma,
    Viridis,
    Greys,
    Magma,
    Jet,
    Bone,
    Copper,
    Density,
    Inferno,
    Cool,
    Hot,
    Spring,
    Summer,
    Autumn,
    Winter,
    Blues,
    Greens,
    Oranges,
    Purples,
    Reds,
};

inline constexpr std::array<std::string_view, 20> kQuantitativeColormapNames{
    "Plasma", "Viridis", "Greys", "Magma",  "Jet",    "Bone",  "Copper", "Density", "Inferno", "Cool",
    "Hot",    "Spring",  "Summer", "Autumn", "Winter", "Blues", "Greens", "Oranges", "Purples", "Reds"};

// The name, or a one-entry map {name: null}.
QuantitativeColormap read_quantitative_colormap(const json::Json& v);
// The same, read where a `reverse` switch stands beside the colormap: a name given
// reversed in the manner of other plotting code ("viridis_r") is met with the name and
// the switch.
QuantitativeColormap read_reversible_quantitative_colormap(const json::Json& v);

}  // namespace kelvo::render_traits

namespace kelvo::colormaps_quantitative {

// One colormap's stops: positions rising from 0 to 1 and one opaque colour per position.
struct Stops {
    std::string_view function_name;  // the WGSL function: the colormap's name in lower case
    std::span<const float> positions;
    std::span<const Rgba> colors;
};
Stops stops(render_traits::QuantitativeColormap colormap);

// The colour at t (not clamped): see the top of this file. A NaN t gives NaN channels,
// which the byte conversion of the fill colour turns into black.
Rgba sample(render_traits::QuantitativeColormap colormap, float t);

// One segment of a colormap: the smoothstep blend of c0 and c1 at t when lo <= t <= hi,
// else (0, 0, 0, 0).
Rgba segment(const Rgba& c0, const Rgba& c1, float lo, float hi, float t);

// The WGSL function of a colormap: `source` defines exactly `fn <name>(t: f32) -> vec4<f32>`
// and nothing else but comments. Both texts are static.
struct WgslFunction {
    std::string_view name;
    std::string_view source;
};
WgslFunction wgsl_function(render_traits::QuantitativeColormap colormap);

// The sources of the given colormaps, each distinct colormap once, in first-seen order:
// a shader that colours two properties with the same colormap must define its function
// only once.
std::string wgsl_sources_once(std::span<const render_traits::QuantitativeColormap> colormaps);

}  // namespace kelvo::colormaps_quantitative

namespace kelvo::shader_modules::colormaps {

// (source, function name) of a colormap's WGSL function; see wgsl_function.
std::pair<std::string_view, std::string_view> wgsl_source_and_name(render_traits::QuantitativeColormap colormap);

}  // namespace kelvo::shader_modules::colormaps
