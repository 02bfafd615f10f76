// The one evaluation of where model coordinates land in clip space, with error-free
// products and sums. A view a few dozen steps of the doubles wide (30 steps at 1.7e9) is
// placed by terms near 1e14 that cancel to about 1: a plain double evaluation rounds each
// product and the camera's translation by more than the view is wide, and a point lands
// pixels from where the camera's own numbers put it. Kept as double-doubles, the factors
// of the placement and its evaluation at a point stay within 2^-104 of their terms, far
// inside a pixel at every view that check_view_holds_doubles admits; raster, SVG and picks
// all place through it. Also here: the one inverse of a placement, from rows scaled near
// 1, that finds the view's middle, cuts geometry to the view and maps picks back to data.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "core/geometry/exact_sum.hpp"
#include "core/positioning.hpp"
#include "core/render_traits.hpp"

namespace kelvo::placement {

using DoubleDouble = geometry::exact_sum::DoubleDouble;

// Clip coordinate of axis k (0 x, 1 y) = rows[k][0]·px + rows[k][1]·py + rows[k][2], each
// factor the exact product of the camera's, the aspect ratio's and the model matrix's own
// numbers to about 106 bits.
struct ExactPlacement {
    std::array<std::array<DoubleDouble, 3>, 2> rows{};

    // A placement whose factors are the given doubles, exactly.
    static ExactPlacement of(const positioning::ClipPlacement& rounded);

    // Clip coordinate of axis k at (px, py), rounded once. Where a product overflows (a
    // point past 1e300 in a view near 1), the plain double evaluation.
    double at(std::size_t k, double px, double py) const;
    // The same at a point held as double-doubles (a far base plus a small offset).
    double at(std::size_t k, DoubleDouble px, DoubleDouble py) const;
    // The same as a fraction of the plot area, (clip + 1) / 2, rounded once.
    double normalized_at(std::size_t k, double px, double py) const;
    // The same at a point held as double-doubles (a 64-bit integer as its nearest double
    // and what that leaves out, integer_coordinates.hpp).
    double normalized_at(std::size_t k, DoubleDouble px, DoubleDouble py) const;
    // Each factor rounded to the nearest double.
    positioning::ClipPlacement rounded() const;
    // The model point whose placement lies nearest (cx, cy): the inverse of the rounded
    // factors, refined by what the exact placement leaves over (NaN for a target that is
    // not a number). Absent when the placement cannot be undone (a singular linear part).
    std::optional<positioning::Vec2d> unplace(double cx, double cy) const;
    // What the model point p, found in double, leaves out of the point this placement
    // takes to (cx, cy): the offset to it, small where p is its nearest double. A pick at
    // 1.7e18 nanoseconds finds a point whose double steps by 256, where the integers drawn
    // lie 1 apart. (0, 0) where the placement cannot be undone.
    positioning::Vec2d remainder(positioning::Vec2d p, double cx, double cy) const;

    // The placement of model coordinates measured from the model point `base`: the same
    // factors, the translation moved there.
    ExactPlacement measured_from(std::array<double, 2> base) const;
};

// The placement of model coordinates of a plot area `width` × `height` pixels: per axis a
// Data coordinate through the model matrix, the camera and the aspect-ratio matrix, a
// Pixels one through the model matrix over the area's size, a Normalized one through the
// model matrix alone (what positioning::clip_placement rounds each factor of).
ExactPlacement exact_placement(const positioning::Mat4d& camera_view, render_traits::AspectRatioMode mode,
                               render_traits::AspectRatioAlignmentMode alignment, double width, double height,
                               render_traits::UnitsMode x_units, render_traits::UnitsMode y_units,
                               const std::optional<positioning::Mat4>& model_matrix);

// The inverse of m, from its rows each scaled by the power of two that brings the largest
// of its first three factors to [1, 2): a view 1e300 wide has factors near 1e-300, whose
// products, and so the determinant, underflow to 0 unscaled. Powers of two scale exactly,
// so where nothing underflows this is the plain inverse to the bit. Absent when the scaled
// determinant is exactly 0.
std::optional<positioning::Mat4d> scaled_inverse(const positioning::Mat4d& m);

// The 4 × 4 matrix of a 2-D placement (z and w passed through), for scaled_inverse.
positioning::Mat4d affine_matrix(const positioning::ClipPlacement& place);

}  // namespace kelvo::placement
