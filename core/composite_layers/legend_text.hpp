// The texts the legends place in screen pixels (titles, marker labels): one TextLayer
// over the whole output (margins 0, Pixels units), 12 pixels high, in the built-in face,
// black, unrotated.
#pragma once

#include <string>
#include <vector>

#include "core/layers/text_layer.hpp"

namespace kelvo::composite_layers::legend_text {

// The texts' size in pixels.
inline constexpr float kTextSize = 12.0f;

// The width a text of these layers is drawn with, in pixels.
double text_width(const std::string& text);

// Text i is anchored at (x[i], y[i]) in output pixels, y up from the bottom edge.
render_traits::LayerPtr screen_text_layer(const render_traits::ViewParams& view, std::string layer_id,
                                          Elements<float> x, Elements<float> y, std::vector<std::string> texts,
                                          layers::text_layer::TextAlignMode align,
                                          layers::text_layer::TextBaselineMode baseline);

// The pixel margins that make a sublayer's plot rectangle the whole output.
inline constexpr render_traits::MarginParams kWholeOutput{0.0f, 0.0f, 0.0f, 0.0f};

}  // namespace kelvo::composite_layers::legend_text
