// The order every culled mark draw takes, written once: cull (which elements may touch the
// view, placement/cull.hpp) -> gather (a copy of the record holding only those,
// placement::kept_elements) -> place (their coordinates as the GPU takes them) -> draw.
// A GPU draw of marks at one point each takes cull_points and gather_points, of marks
// between two points kept_pairs, whose PairShape the layer states once; the SVG of either
// walks the same kept elements with each_drawn, so that both formats draw the same ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/emphasis_mode.hpp"
#include "core/layers/mark_records.hpp"
#include "core/numeric_data.hpp"
#include "core/placement/cull.hpp"
#include "core/placement/point_pairs.hpp"
#include "core/placement/stroke_widths.hpp"
#include "core/placement/gpu_placement.hpp"
#include "core/placement/pixel_placement.hpp"
#include "core/geometry/wide_stroke.hpp"
#include "core/placement/narrowed_strokes.hpp"
#include "core/placement/view_box.hpp"

namespace kelvo::layers::mark_layer {

using geometry::wide_stroke::PixelSegment;
using geometry::wide_stroke::WideStroke;

// Calls f(i, selected) for each kept element i that the filtering criteria admit, in
// order, with whether the selection criteria admit it (else it is drawn as background):
// the walk of the kept elements that every CPU twin of a culled draw takes.
template <class Params, class F>
void each_drawn(const Params& p, const placement::Kept& kept, F&& f) {
    const emphasis_mode::CpuInclusionTest filtered_in(p.filtering_criteria), selected_in(p.selection_criteria);
    kept.each([&](std::size_t i) {
        if (filtered_in(i)) f(i, selected_in(i));
    });
}

// ---- Marks at one point ---------------------------------------------------------------

// The kept elements of a record whose marks stand at its points (`position_x`,
// `position_y`), each mark reaching `reach` pixels around its point.
template <class Params>
placement::Kept cull_points(const placement::PixelPlacement& frame, double reach, const Params& p) {
    return placement::cull_points(frame, reach, p.position_x, p.position_y, p.position_x.len());
}

// The `kept` elements of such a record as the GPU draws them: their record, and the
// placement that takes its positions (an axis of 64-bit integers shifted on the CPU).
template <class Params>
struct GatheredPoints {
    Params params;
    placement::GpuPlacement at;
};
template <class Params>
GatheredPoints<Params> gather_points(const placement::PixelPlacement& frame, const Params& p,
                                     const placement::Kept& kept) {
    Params gathered = placement::kept_elements(p, kept);
    const placement::GpuPlacement at = frame.gpu({&gathered.position_x}, {&gathered.position_y});
    return {std::move(gathered), at};
}

// ---- Marks between two points ---------------------------------------------------------

// The shape of a layer whose marks stand between two points each (a segment's ends, a
// rectangle's corners), stated once and taken by the constructor's checks, the GPU draw
// and the SVG: the record's four coordinate columns and their keys, the stroke width
// where the record has none, how two points reaching beyond the view box are moved within
// it, and, for a stroke far wider than the plot area, the narrowed mark that paints what
// it paints there (wide_stroke.hpp).
template <class Params>
struct PairShape {
    using Column = numeric_data::NumericData Params::*;
    using Point = placement::view_clip::Point;
    using Narrow = std::optional<PixelSegment> (WideStroke::*)(positioning::Vec2d, positioning::Vec2d, double) const;

    Column x0, y0, x1, y1;
    placement::PairKeys keys;
    // The width of a stroke where the record has none, in its stroke_width_unit_mode.
    float absent_width = 0.0f;
    // Moves the two points, in model coordinates, within the box.
    void (*cut)(const placement::view_clip::ViewBox& box, Point& a, Point& b) = nullptr;
    // The narrowed mark between two points in plot pixels, of half width `half` pixels.
    Narrow narrow = nullptr;
    // Where present, what a GPU draw hands on of the kept record (`listed` naming each
    // element's index in the layer, or empty when every one is kept) is chosen anew: a
    // long chain of segments drawn through fewer vertices (line_layer.hpp).
    void (*chain)(const placement::PixelPlacement& frame, Params& p, std::vector<std::uint32_t>& listed) = nullptr;

    placement::PointPairs columns(const Params& p) const { return {p.*x0, p.*y0, p.*x1, p.*y1}; }

    // The constructor's checks of the columns: all of the first one's length, and no
    // infinity in any (check_columns, check_coordinate_columns).
    void check_columns(const Params& p) const {
        mark_layer::check_columns((p.*x0).len(), keys.x0,
                                  {{keys.y0, &(p.*y0)}, {keys.x1, &(p.*x1)}, {keys.y1, &(p.*y1)}});
        check_coordinate_columns(
            {{keys.x0, &(p.*x0)}, {keys.y0, &(p.*y0)}, {keys.x1, &(p.*x1)}, {keys.y1, &(p.*y1)}});
    }

    // The full width of the widest stroke, in pixels: how far the marks are taken to reach
    // past their points, beyond what any stroke reaches (half its width to either side, a
    // square corner or cap √2 times that).
    double widest_width(const placement::PixelPlacement& frame, const Params& p) const {
        return placement::widest_stroke(frame, p, absent_width);
    }

    // The widths the elements of `p` are drawn with, where some stroke may be far wider
    // than the plot area (the widest `widest_width` pixels wide, its marks reaching as far)
    // and the geometry can be cut to the view; absent where nothing is narrowed.
    std::optional<placement::DrawnWidths> narrowing(const placement::PixelPlacement& frame,
                                                    const WideStroke& wide, const Params& p,
                                                    double widest_width) const {
        const double widest_half = widest_width / 2.0;
        if (!wide.narrows(widest_half) || !placement::view_box(frame, widest_width)) return std::nullopt;
        return placement::drawn_widths(frame, p, (p.*x0).len(), absent_width);
    }
    // Whether element i of those widths is drawn narrowed.
    static bool narrowed(const WideStroke& wide, const std::optional<placement::DrawnWidths>& drawn,
                         std::size_t i) {
        return drawn && wide.narrows(drawn->halves.at(i));
    }

    // The moves of the two points of an element as the raster draws them: cut to the view
    // box, and, where the element is narrowed, its narrowed mark placed back in model
    // coordinates (a point, which draws nothing, where it misses the plot area). The box
    // reaches as far as the widest stroke; where some are narrowed, an element drawn as it
    // is reaches no farther than twice the narrowing threshold and is cut to the box of
    // that reach instead, so that its points stay within the 32-bit range however wide the
    // narrowed strokes are.
    placement::PlacePair placing(const WideStroke& wide,
                                 const std::optional<placement::DrawnWidths>& drawn) const {
        // Made once, from the frame of the first element drawn as it is: they share it.
        std::optional<std::optional<placement::view_clip::ViewBox>> near;
        return [this, &wide, &drawn, near](const placement::PairPlace& at, Point& a, Point& b) mutable {
            if (!narrowed(wide, drawn, at.element)) {
                if (drawn && !near) near = placement::view_box(at.frame, 2.0 * wide.threshold());
                cut(near && *near ? **near : at.box, a, b);
                return;
            }
            cut(at.box, a, b);
            const positioning::Vec2d pa = at.frame.position(a.x, a.y), pb = at.frame.position(b.x, b.y);
            placement::place_back(at.frame, (wide.*narrow)(pa, pb, drawn->halves[at.element]), a, b);
        };
    }
};

// The kept elements of a layer of that shape as the GPU draws them: the record of those
// that may touch the view (the widths they are drawn with in it where some are narrowed,
// chosen anew where the shape chains them), their points as the GPU takes them and the
// placement that takes those, and how far the marks reach (PairShape::widest_width).
template <class Params>
struct KeptPairs {
    Params params;
    placement::GpuPairs placed;
    double reach = 0.0;
};
template <class Params>
KeptPairs<Params> kept_pairs(const placement::PixelPlacement& frame, const Params& record,
                             const PairShape<Params>& shape) {
    const double reach = shape.widest_width(frame, record);
    const placement::Kept kept = placement::cull_pairs(frame, reach, shape.columns(record));
    Params p = placement::kept_elements(record, kept);
    const WideStroke wide(frame.rect.width, frame.rect.height);
    std::optional<placement::DrawnWidths> drawn = shape.narrowing(frame, wide, p, reach);
    std::span<const std::uint32_t> listed = kept.listed();
    // A narrowed stroke is drawn as it is.
    std::vector<std::uint32_t> chained;
    if (shape.chain && !drawn) {
        chained.assign(listed.begin(), listed.end());
        shape.chain(frame, p, chained);
        listed = chained;
    }
    placement::GpuPairs placed = placement::pairs_for_gpu(frame, reach, shape.columns(p), shape.keys,
                                                          shape.placing(wide, drawn), listed, drawn.has_value());
    if (drawn) placement::draw_widths(p, frame, wide, std::move(*drawn));
    return {std::move(p), std::move(placed), reach};
}

}  // namespace kelvo::layers::mark_layer
