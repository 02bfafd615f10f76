#include "core/layers/fill_triangulation.hpp"

#include <cmath>
#include <vector>

#include "core/ear_clipping.hpp"

namespace kelvo::curve_and_polygon_utils {
namespace {

// Two points coincide when both differences, taken in single precision, are below it.
constexpr float kCoincidence = 1e-9f;
// An outline whose doubled signed area is not above it encloses nothing.
constexpr float kMinimalArea = 1e-12f;

bool coincide(Vec2 a, Vec2 b) { return std::fabs(a.x - b.x) < kCoincidence && std::fabs(a.y - b.y) < kCoincidence; }

// Appends the triangles of `ring`, every corner carrying `element`.
void append_triangles(std::span<const Vec2> ring, std::uint32_t element, std::vector<float>& corners,
                      std::vector<std::uint32_t>& elements) {
    for (std::uint32_t i : ear_clipping::triangulate_ring(ring)) {
        corners.push_back(ring[i].x);
        corners.push_back(ring[i].y);
        elements.push_back(element);
    }
}

Triangulation make(std::vector<float> corners, std::vector<std::uint32_t> elements) {
    return Triangulation{NumericData::from_vector(std::move(corners)), NumericData::from_vector(std::move(elements))};
}

}  // namespace

Triangulation triangulate_subpaths(std::span<const Subpath> subpaths, std::uint32_t n) {
    checked_point_count(subpaths, n);
    std::vector<float> corners;
    std::vector<std::uint32_t> elements;
    for (const Subpath& subpath : subpaths) {
        Polyline points = flatten_subpath(subpath, n);
        if (points.size() < 2) continue;
        // A closed outline is not repeated.
        if (coincide(points.back(), points.front())) points.pop_back();
        if (points.size() < 3) continue;
        float s = 0.0f;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Vec2 a = points[i], b = points[(i + 1) % points.size()];
            s += a.x * b.y - b.x * a.y;
        }
        if (std::fabs(s) <= kMinimalArea) continue;  // a NaN sum goes on
        append_triangles(points, 0, corners, elements);
    }
    return make(std::move(corners), std::move(elements));
}

Triangulation triangulate_polygon_rings(std::span<const Ring> rings) {
    std::vector<float> corners;
    std::vector<std::uint32_t> elements;
    for (std::size_t r = 0; r < rings.size(); ++r) {
        if (rings[r].size() <= 2) continue;
        append_triangles(rings[r], static_cast<std::uint32_t>(r), corners, elements);
    }
    return make(std::move(corners), std::move(elements));
}

}  // namespace kelvo::curve_and_polygon_utils
