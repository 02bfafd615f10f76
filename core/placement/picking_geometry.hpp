// Small geometry the layers' picks share: undoing a model matrix, the distance to a
// segment and the point-in-polygon test. The matrix work is in f64, the rest in f32.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "core/positioning.hpp"

namespace kelvo::picking_geometry {

using positioning::Mat4;
using positioning::Vec2;

// M^-1 * (x, y, 0, 1), inverted and kept in f64 (the image picks find pixel edges with it,
// and rounding the point to f32 can move it across one: 0.5 / 0.1 is 4.99999993 in f64, 5
// in f32); absent when the determinant is exactly 0. Without a model matrix (x, y) comes
// back unchanged.
std::optional<std::array<double, 2>> unapply_model_matrix_f64(const std::optional<Mat4>& model_matrix, double x,
                                                              double y);

// Squared distance from (px, py) to the segment (ax, ay)-(bx, by); a zero-length segment
// measures to its start. In the precision of T: f32 as the marks' picks measure, f64
// for geometry kept in double (a curve over seconds since 1970).
template <class T>
T dist_sq_to_segment(T px, T py, T ax, T ay, T bx, T by) {
    const T dx = bx - ax, dy = by - ay;
    const T l = dx * dx + dy * dy;
    T t = 0;
    if (l > 0) {
        t = ((px - ax) * dx + (py - ay) * dy) / l;
        if (t < 0) t = 0;
        if (t > 1) t = 1;
    }
    const T cx = ax + dx * t, cy = ay + dy * t;
    return (px - cx) * (px - cx) + (py - cy) * (py - cy);
}

// Whether the ring's winding number about (x, y) is not zero: the nonzero rule, by which
// the fills paint, so that a pick answers wherever the fill is painted (a pentagram's
// centre, a ring traced twice) and nowhere it is not (a hole wound the other way). For a
// simple ring it agrees with the even-odd rule. The ring closes implicitly; fewer than
// three vertices never contain. Points of any type with x and y, measured in T.
template <class Point, class T>
bool point_in_polygon(std::span<const Point> vertices, T x, T y) {
    if (vertices.size() < 3) return false;
    // Every edge that crosses the horizontal ray to the right of the point counts +1 going
    // up and -1 going down; the half-open test on y counts a corner on the ray once.
    long winding = 0;
    std::size_t j = vertices.size() - 1;
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        const T xi = static_cast<T>(vertices[i].x), yi = static_cast<T>(vertices[i].y);
        const T xj = static_cast<T>(vertices[j].x), yj = static_cast<T>(vertices[j].y);
        if ((yi > y) != (yj > y)) {
            const T x_cross = xi + (y - yi) * (xj - xi) / (yj - yi);
            if (x < x_cross) winding += yi > yj ? 1 : -1;
        }
        j = i;
    }
    return winding != 0;
}
template <class Point, class T>
bool point_in_polygon(const std::vector<Point>& vertices, T x, T y) {
    return point_in_polygon(std::span<const Point>(vertices), x, y);
}

}  // namespace kelvo::picking_geometry
