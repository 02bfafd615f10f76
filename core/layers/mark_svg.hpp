// What the mark layers' SVG draws share: the group that wraps a layer's marks in its plot
// rectangle, element colours on the CPU with the background rule, and SVG numbers.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/color_mode.hpp"
#include "core/layers/mark_names.hpp"
#include "core/placement/pixel_placement.hpp"
#include "core/render_traits.hpp"
#include "core/two/shapes.hpp"

namespace kelvo::two {
struct SvgContext;
}

namespace kelvo::layers::mark_layer {

// ---- SVG scaffolding ------------------------------------------------------------------

// Wraps the layer's marks in one group translated to the plot rectangle's top-left
// corner, clipped to it (and to the document's clip while one is set) and named by the
// layer id, and appends it to the document; nothing when the clip leaves no part.
void append_group(two::SvgContext& svg, const PlotRect& rect, const std::string& layer_id,
                  std::vector<two::TwoElement> marks);

// An f32 result as an SVG number: widened through its shortest decimal text, so that an
// opacity of 0.2 is written "0.2", not as the f32's exact value 0.20000000298023224.
double svg_number(float value);

// The SVG y of a position measured upwards from the plot rectangle's bottom edge.
inline double svg_y(const PlotRect& rect, double y_from_bottom) { return static_cast<double>(rect.height) - y_from_bottom; }

// ---- Element colours ------------------------------------------------------------------

// The background colour as an SVG colour.
two::TwoColor background_color(const std::optional<render_traits::Rgb8>& rgb);

// The domain the CPU colour of a Quantitative mode is taken over: its own, else (0, 1).
std::array<float, 2> quantitative_domain(const std::optional<render_traits::ColorMode>& mode);
// Element i's colour of `mode` (black when absent) as an SVG colour; `domain` as above.
two::TwoColor svg_color(const std::optional<render_traits::ColorMode>& mode, std::size_t i,
                        std::array<float, 2> domain);
// Element i's SVG colour with the background rule: the background colour (grey when
// absent) for a background element whose colour switch is on, else svg_color over the
// mode's quantitative_domain.
two::TwoColor element_color(const std::optional<render_traits::ColorMode>& mode, std::size_t i, bool background,
                            const std::optional<render_traits::Rgb8>& background_rgb);

}  // namespace kelvo::layers::mark_layer
