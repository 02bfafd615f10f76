#include "core/layers/fill_triangulation.hpp"

#include <atomic>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/ear_clipping.hpp"
#include "core/log.hpp"
#include "core/parallel.hpp"
#include "core/winding_fill.hpp"

namespace kelvo::curve_and_polygon_utils {
namespace {

// Two points coincide when both differences, taken in single precision, are below it.
constexpr float kCoincidence = 1e-9f;
// An outline that does not meet itself and whose doubled signed area is not above it
// encloses nothing.
constexpr float kMinimalArea = 1e-12f;
// Rings of at least this many vertices are tested for self-crossings while they are
// ear-clipped, on the computing threads: a simple one (nearly all) is then filled in about
// the time its ear clipping takes.
constexpr std::size_t kConcurrentVertices = 4096;

bool coincide(Vec2 a, Vec2 b) { return std::fabs(a.x - b.x) < kCoincidence && std::fabs(a.y - b.y) < kCoincidence; }

void append_corner(Vec2 p, std::uint32_t element, Elements<float>& corners, Elements<std::uint32_t>& elements) {
    corners.push_back(p.x);
    corners.push_back(p.y);
    elements.push_back(element);
}

// Appends the triangles of `ring`, every corner carrying `element`: what SVG fills of it
// by the nonzero rule. Simple rings (nearly all) are ear-clipped; a ring that crosses or
// touches itself is filled by its winding. One too tangled to sort out at a bounded cost
// is ear-clipped as it is, which ends but may not match. `clipped`, when given, holds the
// ring's whole ear clipping, made beforehand.
void append_triangles(std::span<const Vec2> ring, const winding_fill::RingCrossings& crossings,
                      std::uint32_t element, Elements<float>& corners, Elements<std::uint32_t>& elements,
                      std::vector<std::uint32_t>* clipped = nullptr) {
    if (crossings.shape == winding_fill::RingShape::SelfCrossing) {
        if (auto fill = winding_fill::fill_nonzero(ring, crossings.crossing_x)) {
            for (Vec2 p : *fill) append_corner(p, element, corners, elements);
            return;
        }
    }
    if (crossings.shape != winding_fill::RingShape::Simple)
        log::info(fmt::format("a ring of {} vertices crosses itself too often to be filled by its winding; it is "
                              "ear-clipped as it is",
                              ring.size()));
    const std::vector<std::uint32_t> indices = clipped ? std::move(*clipped) : ear_clipping::triangulate_ring(ring);
    for (std::uint32_t i : indices) append_corner(ring[i], element, corners, elements);
}

Triangulation make(Elements<float> corners, Elements<std::uint32_t> elements) {
    return Triangulation{NumericData::from_vector(std::move(corners)), NumericData::from_vector(std::move(elements))};
}

}  // namespace

void append_fill(std::span<const Vec2> ring, std::uint32_t element, Elements<float>& corners,
                 Elements<std::uint32_t>& elements) {
    if (ring.size() < kConcurrentVertices) {
        append_triangles(ring, winding_fill::ring_crossings(ring), element, corners, elements);
        return;
    }
    // The test goes first: when no computing thread is free the caller runs both in turn,
    // and the ear clipping of a ring found crossing stops at once.
    winding_fill::RingCrossings crossings;
    std::vector<std::uint32_t> clipped;
    std::atomic<bool> crossing{false};
    parallel::run_jobs(2, [&](std::size_t job) {
        if (job == 0) {
            crossings = winding_fill::ring_crossings(ring);
            if (crossings.shape == winding_fill::RingShape::SelfCrossing) crossing.store(true, std::memory_order_relaxed);
        } else {
            clipped = ear_clipping::triangulate_ring(ring, &crossing);
        }
    });
    // A stopped ear clipping is partial; should the fill by winding fail, it is made anew.
    append_triangles(ring, crossings, element, corners, elements, crossing.load() ? nullptr : &clipped);
}

Triangulation triangulate_subpaths(std::span<const Subpath> subpaths, std::uint32_t n) {
    checked_point_count(subpaths, n);
    Elements<float> corners;
    Elements<std::uint32_t> elements;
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
        // The lobes of a self-crossing outline may cancel in the sum (a bow-tie's do): only
        // a simple outline is known empty by it. A NaN sum goes on.
        if (!(std::fabs(s) <= kMinimalArea)) {
            append_fill(points, 0, corners, elements);
            continue;
        }
        const winding_fill::RingCrossings crossings = winding_fill::ring_crossings(points);
        if (crossings.shape != winding_fill::RingShape::Simple) append_triangles(points, crossings, 0, corners, elements);
    }
    return make(std::move(corners), std::move(elements));
}

Triangulation triangulate_polygon_rings(std::span<const Ring> rings) {
    Elements<float> corners;
    Elements<std::uint32_t> elements;
    for (std::size_t r = 0; r < rings.size(); ++r) {
        if (rings[r].size() <= 2) continue;
        append_fill(rings[r], static_cast<std::uint32_t>(r), corners, elements);
    }
    return make(std::move(corners), std::move(elements));
}

}  // namespace kelvo::curve_and_polygon_utils
