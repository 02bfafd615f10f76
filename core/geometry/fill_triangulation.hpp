// The fills of curves and polygons as triangles: every outline (a curve's flattened
// subpath, a polygon's ring) is filled on its own, as SVG fills one path by the nonzero
// rule: a ring that one inner point sees whole by the fan from there (star_fan.hpp),
// another simple ring by ear clipping (ear_clipping.hpp), one that crosses itself, or
// that ear clipping gives up on, by its winding numbers, counted on the GPU
// (winding_fill.hpp). Outlines are never combined:
// overlapping ones are both filled, and one inside another cuts no hole. The curve and
// polygon layers make these when they first draw to a raster, never for SVG.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/geometry/view_clip.hpp"
#include "core/placement/gpu_placement.hpp"
#include "core/layers/curve_and_polygon_utils.hpp"

namespace kelvo::geometry::fill_triangulation {

using curve_and_polygon_utils::Ring;
using curve_and_polygon_utils::Subpath;
using curve_and_polygon_utils::Triangulation;
using curve_and_polygon_utils::WindingRun;
using positioning::Vec2;

// The triangles of outlines, collected in drawing order.
struct FillBuilder {
    Elements<float> corners;            // x, y of each corner
    Elements<std::uint32_t> elements;  // per corner
    Elements<std::uint32_t> indices;   // three corner numbers a triangle
    std::vector<WindingRun> winding_runs;
    // The view box the outlines lie in, when known: fans drawn by their windings are
    // fitted to it (view_clip.hpp).
    const geometry::view_clip::ViewBox* box = nullptr;
    Triangulation finish() &&;
};

// Appends the triangles of one outline, every corner carrying `element`: what SVG fills of
// it by the nonzero rule. A ring of fewer than 4096 corners that star_fan accepts is
// fanned without further tests. A large ring is tested for self-crossings while it is
// ear-clipped, the two as jobs of the computing threads (parallel.hpp). A simple ring
// whose ear clipping passes its work bound is drawn by its winding numbers as well, so
// that the work on any ring stays near O(m log m). Never fails.
void append_fill(std::span<const Vec2> ring, std::uint32_t element, FillBuilder& out);

// Where a curve's outlines go: the view box they are cut to, in their own coordinates;
// how the GPU takes them, placed relative to the view (absent: as they are,
// GpuPlacement::as_given); the view box in those placed coordinates, which fans drawn by
// their windings are fitted to; and the model point the outlines are measured from, which
// `at` adds to each point exactly (curve_and_polygon_utils.hpp, Measured from).
struct FillFrame {
    const view_clip::ViewBox* cut = nullptr;
    const placement::GpuPlacement* at = nullptr;
    const view_clip::ViewBox* fit = nullptr;
    std::array<double, 2> base{0.0, 0.0};
};

// Each subpath flattened with n samples per cubic (n at least 1), in double, its closing
// point dropped when it coincides with the first (coincide, at the subpath's extent,
// capped at the cut box's when one is given), cut to the box when it reaches beyond, and
// placed as `frame.at` says; subpaths of fewer than 3 points, or simple ones whose doubled
// signed area (summed in single precision) is at most 1e-12 of their extent's width
// times its height, are not filled. Every corner's element is 0: a curve is one element.
// Fails, naming `subdivisions`, when the flattening would pass what a curve holds.
Triangulation triangulate_subpaths(std::span<const Subpath> subpaths, std::uint32_t n, FillFrame frame = {});

// Ring r's triangles, each corner carrying r as its element; rings of 2 points or fewer
// are skipped (their index is still counted). Rings go to the triangulator as they are;
// with a view box, fans drawn by their windings are fitted to it. Many rings are filled
// on the computing threads; the triangles come out the same, in ring order.
Triangulation triangulate_polygon_rings(std::span<const Ring> rings, const geometry::view_clip::ViewBox* box = nullptr);

}  // namespace kelvo::geometry::fill_triangulation
