// Small geometry the layers' picks share: undoing a model matrix, the distance to a
// segment and the point-in-polygon test. The matrix work is in f64, the rest in f32.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "core/positioning.hpp"

namespace kelvo::picking_geometry {

using positioning::Mat4;
using positioning::Vec2;

// M^-1 * (x, y, 0, 1), inverted in f64; absent when the determinant is exactly 0.
// Without a model matrix (x, y) comes back unchanged.
std::optional<Vec2> unapply_model_matrix(const std::optional<Mat4>& model_matrix, float x, float y);

// The same, kept in f64: the image picks find pixel edges with it, and rounding the point
// to f32 can move it across one (0.5 / 0.1 is 4.99999993 in f64, 5 in f32).
std::optional<std::array<double, 2>> unapply_model_matrix_f64(const std::optional<Mat4>& model_matrix, double x,
                                                              double y);

// The inverse of a 4x4 matrix by adjugate over determinant, in double: for undoing model
// matrices and the pick's projection. Absent when the determinant is exactly 0.
std::optional<std::array<double, 16>> invert(const std::array<double, 16>& m);

// Squared distance from (px, py) to the segment (ax, ay)-(bx, by); a zero-length segment
// measures to its start.
float dist_sq_to_segment(float px, float py, float ax, float ay, float bx, float by);

// Whether the ring's winding number about (x, y) is not zero: the nonzero rule, by which
// the fills paint, so that a pick answers wherever the fill is painted (a pentagram's
// centre, a ring traced twice) and nowhere it is not (a hole wound the other way). For a
// simple ring it agrees with the even-odd rule. The ring closes implicitly; fewer than
// three vertices never contain.
bool point_in_polygon(std::span<const Vec2> vertices, float x, float y);

}  // namespace kelvo::picking_geometry
