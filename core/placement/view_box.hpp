// The boxes around a layer's plot area that its geometry is cut to (view_clip.hpp) before
// it is narrowed to 32-bit floats, so that a vertex far outside the view neither misplaces
// what is drawn in it nor leaves it undrawn, and the far box within which SVG output and
// image quads are written as given. Geometry that lies inside a box goes as it is,
// checked only by the finite ranges of its columns; only a layer with something beyond
// pays for the cut.
#pragma once

#include <initializer_list>
#include <optional>

#include "core/numeric_data.hpp"
#include "core/placement/pixel_placement.hpp"
#include "core/placement/view_clip.hpp"

namespace kelvo::placement {

using numeric_data::NumericData;

// The box a layer's geometry is cut to before the GPU takes it: the plot area, one more
// beyond each edge, and `reach` pixels that its marks reach past their geometry. Absent
// when the placement cannot be undone; the geometry then goes uncut. It may lie at any
// finite magnitude: what is moved within it is placed relative to the view.
std::optional<view_clip::ViewBox> view_box(const PixelPlacement& placement, double reach);

// A box reaching 1024 plot areas beyond each edge of the plot area (and `reach` pixels
// more): geometry within it is placed exactly enough in 32-bit floats (to a hundredth of a
// pixel for a plot area 400 pixels wide), and its SVG and image quads are written as
// given, uncut. Geometry reaching beyond it is written as the raster draws it, cut to
// view_box. Absent as view_box is.
std::optional<view_clip::ViewBox> far_box(const PixelPlacement& placement, double reach);
inline constexpr double kFarPlotAreas = 1024.0;

// Whether the box holds every point (x, y) whose x lies within the finite range of the
// `xs` columns and y within that of the `ys`: then the whole geometry lies inside and
// goes to the GPU as it is. Columns without a finite element add nothing.
bool holds_columns(const view_clip::ViewBox& box, std::initializer_list<const NumericData*> xs,
                   std::initializer_list<const NumericData*> ys);

// The same for one column of interleaved x, y coordinates.
bool holds_interleaved(const view_clip::ViewBox& box, const NumericData& points);

}  // namespace kelvo::placement
