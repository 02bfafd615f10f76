// Strokes far wider than the plot area as the layers draw them: the widths each element
// is drawn with, and the narrow pieces of such a stroke (geometry/wide_stroke.hpp, made in
// plot pixels) placed back in the model coordinates the GPU takes. What the pieces are
// is the stroke's own geometry; where they land is the layer's placement, kept here.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "core/elements.hpp"
#include "core/emphasis_mode.hpp"
#include "core/geometry/wide_stroke.hpp"
#include "core/numeric_data.hpp"
#include "core/placement/pixel_placement.hpp"
#include "core/placement/view_clip.hpp"
#include "core/render_traits.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::placement {

// A narrowed piece's two points, in plot pixels, placed back into a and b in the model
// coordinates `frame` places; a point (b = a, which draws nothing) where there is no piece
// or it cannot be placed back.
void place_back(const PixelPlacement& frame, const std::optional<geometry::wide_stroke::PixelSegment>& piece,
                view_clip::Point& a, view_clip::Point& b);

// The stroke width element i of a record is drawn with, in its `stroke_width_unit_mode`,
// as the shaders' stroke_width_at takes it: its `background_stroke_width` where it is not
// `selected` and `enable_background_stroke_width` lets that apply, else its own
// `stroke_width` (`absent` without one).
template <class Params>
double drawn_stroke_width(const Params& p, std::size_t i, bool selected, double absent) {
    if (!selected && p.enable_background_stroke_width && p.background_stroke_width) return *p.background_stroke_width;
    return scalar_mode::cpu_size_value(p.stroke_width, i, absent);
}

// The stroke widths of a record's first `count` elements as drawn (drawn_stroke_width) ...
struct DrawnWidths {
    Elements<double> widths;
    // ... and half of each in pixels.
    std::vector<double> halves;
};
template <class Params>
DrawnWidths drawn_widths(const PixelPlacement& frame, const Params& p, std::size_t count, double absent) {
    const emphasis_mode::CpuInclusionTest selected_in(p.selection_criteria);
    DrawnWidths out{Elements<double>(count), std::vector<double>(count)};
    for (std::size_t i = 0; i < count; ++i) {
        out.widths[i] = drawn_stroke_width(p, i, selected_in(i), absent);
        out.halves[i] = frame.stroke_pixels(p.stroke_width_unit_mode, out.widths[i]) / 2.0;
    }
    return out;
}

// The record drawn with those widths, one per element, those `wide` narrows at the width
// of its pieces: the background width is drawn in, so its switch is turned off.
template <class Params>
void draw_widths(Params& p, const PixelPlacement& frame, const geometry::wide_stroke::WideStroke& wide,
                 DrawnWidths drawn) {
    const double per_unit = frame.stroke_pixels(p.stroke_width_unit_mode, 1.0);
    for (std::size_t i = 0; i < drawn.widths.size(); ++i)
        if (wide.narrows(drawn.halves[i])) drawn.widths[i] = 2.0 * wide.half() / per_unit;
    p.stroke_width = render_traits::SizeMode{
        render_traits::InstancedSizeParams{numeric_data::NumericData::from_vector(std::move(drawn.widths))}};
    p.enable_background_stroke_width = false;
}

}  // namespace kelvo::placement
