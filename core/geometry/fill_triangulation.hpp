// The fills of curves and polygons as triangles: every outline (a curve's flattened
// subpath, a polygon's ring) is filled on its own, as SVG fills one path by the nonzero
// rule: a ring that one inner point sees whole by the fan from there (star_fan.hpp),
// another simple ring by ear clipping (ear_clipping.hpp), one that crosses itself, or
// that ear clipping gives up on, by its winding numbers, counted on the GPU
// (winding_fill.hpp). Outlines are never combined:
// overlapping ones are both filled, and one inside another cuts no hole. The curve and
// polygon layers make these when they first draw to a raster, never for SVG, from
// outlines they have cut to the view and placed as the GPU takes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/elements.hpp"
#include "core/geometry/winding_fill.hpp"
#include "core/numeric_data.hpp"
#include "core/positioning.hpp"

namespace kelvo::geometry::fill_triangulation {

using numeric_data::NumericData;
using positioning::Vec2;

// An outline in 32-bit floats, as the triangulators take it; it closes implicitly (its
// last point joins its first).
using Ring = std::vector<Vec2>;

// An outline drawn by its winding numbers (winding_fill.hpp): the `fan` triangle corners
// from position `first` of the triangle list count them in the stencil, and the 6 after
// those paint where the count is not zero.
struct WindingRun {
    std::uint64_t first = 0;
    std::uint64_t fan = 0;
    bool operator==(const WindingRun&) const = default;
};

// The fill of a curve or polygon as triangles: x, y of every corner (32-bit floats), for
// every corner the element (unsigned 32-bit) whose styles apply to it, and the triangle
// list: three corner numbers a triangle (unsigned 32-bit). A corner that several triangles
// share (a ring's corner between two ears, a fan's pivot) is stored once, so the GPU shades
// it once. Triangles outside every winding run are painted as they are.
struct Triangulation {
    NumericData vertices = NumericData::from_vector(Elements<float>{});
    NumericData vertex_color_index = NumericData::from_vector(Elements<std::uint32_t>{});
    NumericData indices = NumericData::from_vector(Elements<std::uint32_t>{});
    std::vector<WindingRun> winding_runs;  // in triangle list order
    // The corners are placed relative to the view, as the GPU takes them
    // (gpu_placement.hpp), not in the layer's own coordinates.
    bool placed = false;
};

// The same triangles with every corner written out where the list names it: corner k of
// the result is the one at position k of the list, so the winding runs stay as they are.
Triangulation written_out(const Triangulation& t);

// The corner numbers of a triangle list; fails unless they are Uint32.
std::span<const std::uint32_t> triangle_list(const NumericData& indices);

// Fails when a fill has more corners than 32-bit corner numbers can name.
void check_corner_count(std::size_t corners);

// The triangles of outlines, collected in drawing order.
struct FillBuilder {
    Elements<float> corners;            // x, y of each corner
    Elements<std::uint32_t> elements;  // per corner
    Elements<std::uint32_t> indices;   // three corner numbers a triangle
    std::vector<WindingRun> winding_runs;
    // What keeps fans drawn by their windings near the view, when the view is known.
    const winding_fill::FanFit* fit = nullptr;
    Triangulation finish() &&;
};

// Appends the triangles of one outline, every corner carrying `element`: what SVG fills of
// it by the nonzero rule. A ring of fewer than 4096 corners that star_fan accepts is
// fanned without further tests. A large ring is tested for self-crossings while it is
// ear-clipped, the two as jobs of the computing threads (parallel.hpp). A simple ring
// whose ear clipping passes its work bound is drawn by its winding numbers as well, so
// that the work on any ring stays near O(m log m). Never fails.
void append_fill(std::span<const Vec2> ring, std::uint32_t element, FillBuilder& out);

// append_fill of a curve's outline of 3 points or more, unless it encloses nothing: a
// simple outline whose doubled signed area (summed in single precision) is at most 1e-12
// of the width times the height of the extent it is measured at is not filled. The lobes
// of a self-crossing outline may cancel in that sum (a bow-tie's do): such an outline is
// drawn by its winding numbers whatever the sum.
void append_outline(std::span<const Vec2> ring, double width, double height, std::uint32_t element,
                    FillBuilder& out);

// Ring r's triangles, each corner carrying r as its element; rings of 2 points or fewer
// are skipped (their index is still counted). Rings go to the triangulator as they are;
// with `fit`, fans drawn by their windings are kept near the view. Many rings are filled
// on the computing threads; the triangles come out the same, in ring order.
Triangulation triangulate_polygon_rings(std::span<const Ring> rings, const winding_fill::FanFit* fit = nullptr);

}  // namespace kelvo::geometry::fill_triangulation
