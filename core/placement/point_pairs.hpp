// Two points per element (a rectangle's corners, a segment's ends) as the mark layers hand
// them to the GPU and write them to SVG: where they reach far beyond the view, moved within
// the layer's view box (view_box.hpp) in double before they are narrowed to 32-bit floats,
// so that a point far away neither misplaces what is drawn in the view nor leaves it
// undrawn.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "core/numeric_data.hpp"
#include "core/placement/gpu_placement.hpp"
#include "core/placement/pixel_placement.hpp"
#include "core/placement/view_box.hpp"
#include "core/placement/view_clip.hpp"

namespace kelvo::placement {

using numeric_data::NumericData;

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
