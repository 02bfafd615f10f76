// Small geometry the layers' picks share: undoing a model matrix, the distance to a
// segment and the even-odd point-in-polygon test. All f32 except the matrix inverse.
#pragma once

#include <optional>
#include <span>

#include "core/positioning.hpp"

namespace kelvo::picking_geometry {

using positioning::Mat4;
using positioning::Vec2;

// M^-1 * (x, y, 0, 1), inverted in f64; absent when the determinant is exactly 0.
// Without a model matrix (x, y) comes back unchanged.
std::optional<Vec2> unapply_model_matrix(const std::optional<Mat4>& model_matrix, float x, float y);

// The f64 inverse of a column-major 4x4 matrix; absent when its determinant is exactly 0.
std::optional<std::array<double, 16>> invert(const std::array<double, 16>& m);

// Squared distance from (px, py) to the segment (ax, ay)-(bx, by); a zero-length segment
// measures to its start.
float dist_sq_to_segment(float px, float py, float ax, float ay, float bx, float by);

// Even-odd crossing rule; the ring closes implicitly. Fewer than three vertices: false.
bool point_in_polygon(std::span<const Vec2> vertices, float x, float y);

}  // namespace kelvo::picking_geometry
