// The texts the legends place in screen pixels (titles, marker labels): one TextLayer
// over the whole output (margins 0, Pixels units), 12 pixels high, in the built-in face,
// black, unrotated.
//
// A legend lays its texts out where its design puts them, then moves each text whose
// ink would leave the canvas or touch a text placed before it, by the least that keeps
// it in and clear (`fit`); texts that fit stay where they were laid out.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/layers/text_layer.hpp"

namespace kelvo::composite_layers::legend_text {

using layers::text_layer::InkBox;
using layers::text_layer::TextAlignMode;
using layers::text_layer::TextBaselineMode;

// The texts' size in pixels.
inline constexpr float kTextSize = 12.0f;

// The width a text of these layers is drawn with, in pixels.
double text_width(const std::string& text);

// The ink of each text at the legends' size in the built-in face (the face the axes
// label with, too), anchored at (x[i], y[i]) in output pixels, y up, and turned
// `rotation` degrees clockwise on screen about its anchor; absent for a text without ink.
std::vector<std::optional<InkBox>> ink_boxes(std::span<const std::string> texts, std::span<const double> x,
                                             std::span<const double> y, TextAlignMode align,
                                             TextBaselineMode baseline, float rotation = 0.0f);

// The direction a text may move to keep clear of other texts: along its row or column.
enum class Along { X, Y };

// The shift (dx, dy) that moves a text whose ink is `box` into the width x height canvas
// by the least each way, and then along `along` by the least that also keeps it a pixel
// clear of every box in `avoid` it faces across; where no such place lies inside the
// canvas, only the canvas counts. A text wider or taller than the canvas keeps its left
// or top edge in. (0, 0) for a text that fits.
std::array<float, 2> fit(const InkBox& box, Along along, double width, double height, std::span<const InkBox> avoid);

// How far a group of texts whose ink is `group` must move down to stand a pixel clear
// below every box of `above` that it meets across and is not wholly above; 0 when it is
// clear already.
double drop_below(std::span<const InkBox> group, std::span<const InkBox> above);

// `box` moved by `shift`.
InkBox moved(const InkBox& box, std::array<float, 2> shift);

// Text i is anchored at (x[i], y[i]) in output pixels, y up from the bottom edge; 32-bit
// positions while they fit one (numeric_data::position_column).
render_traits::LayerPtr screen_text_layer(const render_traits::ViewParams& view, std::string layer_id,
                                          const Elements<double>& x, const Elements<double>& y,
                                          std::vector<std::string> texts,
                                          TextAlignMode align, TextBaselineMode baseline);

// The pixel margins that make a sublayer's plot rectangle the whole output.
inline constexpr render_traits::MarginParams kWholeOutput{0.0f, 0.0f, 0.0f, 0.0f};

}  // namespace kelvo::composite_layers::legend_text
