// Geometry far outside the view, as the mark layers hand it to the GPU and write it to
// SVG. A layer cuts its geometry to a box around its plot area (view_clip.hpp)
// before it narrows it to 32-bit floats, so that a vertex far away neither misplaces what
// is drawn in the view nor leaves it undrawn. Geometry that lies inside the box goes as
// it is, checked only by the finite ranges of its columns; only a layer with something
// beyond pays for the cut.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "core/numeric_data.hpp"
#include "core/placement/gpu_placement.hpp"
#include "core/placement/pixel_placement.hpp"
#include "core/placement/view_clip.hpp"
#include "core/render_traits.hpp"
#include "core/scalar_mode.hpp"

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

// The widest a stroke may be, in pixels: every value of `width` (or `absent` when there is
// none) and the background width when given. Data widths by the longer of their two
// extents, Normalized ones as a fraction of the inner height. Values that are not numbers
// are passed over, and so are negative ones, which draw nothing.
double widest_pixels(const PixelPlacement& placement, UnitsMode units, const std::optional<render_traits::SizeMode>& width,
                     float absent, const std::optional<double>& background_width);

// widest_pixels of a record's stroke: its `stroke_width` in its `stroke_width_unit_mode`
// (`absent` when it has none), and its `background_stroke_width` where
// `enable_background_stroke_width` lets it apply.
template <class Params>
double widest_stroke(const PixelPlacement& placement, const Params& p, float absent) {
    return widest_pixels(placement, p.stroke_width_unit_mode, p.stroke_width, absent,
                         p.enable_background_stroke_width ? p.background_stroke_width : std::nullopt);
}

// Whether the box holds every point (x, y) whose x lies within the finite range of the
// `xs` columns and y within that of the `ys`: then the whole geometry lies inside and
// goes to the GPU as it is. Columns without a finite element add nothing.
bool holds_columns(const view_clip::ViewBox& box, std::initializer_list<const NumericData*> xs,
                   std::initializer_list<const NumericData*> ys);

// The same for one column of interleaved x, y coordinates.
bool holds_interleaved(const view_clip::ViewBox& box, const NumericData& points);

// Two points per element, one column per coordinate (a rectangle's corners, a segment's
// ends), and the keys the columns are read under.
struct PointPairs {
    NumericData x0, y0, x1, y1;
};
struct PairKeys {
    std::string_view x0, y0, x1, y1;
};

// How the pairs are moved where they reach beyond the view box: `place` takes an element's
// two points in double and moves them within the box. `frame` places the points as they
// are handed in (measured from the model point they are measured from), and `element` is
// the element's index among the pairs.
struct PairPlace {
    const view_clip::ViewBox& box;
    const PixelPlacement& frame;
    std::size_t element;
};
using PlacePair = std::function<void(const PairPlace&, view_clip::Point&, view_clip::Point&)>;

// The pairs as the GPU takes them, and the placement it draws them by (gpu_placement.hpp).
// Without a box (view_box, `reach` pixels around) the columns go as given, once each is
// known to narrow to 32 bits; when the box holds them all they go as given too. Otherwise
// each element's two points are moved by `place` in double, so that what lies near the
// plot area stays as it was; a value that still cannot narrow is refused naming its key
// and index. Moved points, and 64-bit columns, are shifted relative to the view in double
// before they are narrowed, so that they keep their precision at any zoom. Pairs with a
// column of 64-bit integers are moved in coordinates measured from the view's middle,
// where their differences are exact and their doubles are not (integer_coordinates.hpp).
// Where the pairs are the kept elements of a layer (cull.hpp), `listed` holds the layer's
// index of each, which a refusal names. With `every`, each element is moved by `place`
// wherever it lies (where the box is made).
struct GpuPairs {
    PointPairs pairs;
    GpuPlacement placement;
};
GpuPairs pairs_for_gpu(const PixelPlacement& frame, double reach, const PointPairs& given, const PairKeys& keys,
                       const PlacePair& place, std::span<const std::uint32_t> listed = {}, bool every = false);

// The pairs as the CPU twins (SVG, picks) read them, in double (two doubles a coordinate,
// integer_coordinates.hpp): as given where far_box holds them all, else moved as
// pairs_for_gpu moves them, so that what is written is what the raster draws, and refused
// where the raster refuses. With `every`, each element is moved by `place` wherever it
// lies, as pairs_for_gpu moves them with it.
class PairsInDouble {
public:
    PairsInDouble(const PixelPlacement& frame, double reach, PointPairs given, const PairKeys& keys, PlacePair place,
                  bool every = false);
    // Element i's two points.
    std::array<ExactPoint, 2> operator()(std::size_t i) const;

private:
    PointPairs given_;  // the columns share their values: a copy costs four counts
    PairKeys keys_;
    std::optional<view_clip::ViewBox> box_;  // present where the pairs are moved
    std::optional<PixelPlacement> moved_frame_;  // with box_: the placement of the points moved
    std::optional<GpuPlacement> at_;  // with box_: how the raster shifts them
    PlacePair place_;
};

}  // namespace kelvo::placement
