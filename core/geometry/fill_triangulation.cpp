#include "core/geometry/fill_triangulation.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <vector>

#include "core/geometry/ear_clipping.hpp"
#include "core/geometry/star_fan.hpp"
#include "core/geometry/winding_fill.hpp"
#include "core/parallel.hpp"

namespace kelvo::geometry::fill_triangulation {

using curve_and_polygon_utils::check_corner_count;
using curve_and_polygon_utils::checked_point_count;
using curve_and_polygon_utils::coincide;
using curve_and_polygon_utils::Extent;
using curve_and_polygon_utils::flatten_subpath;
using curve_and_polygon_utils::Point64;
using curve_and_polygon_utils::Polyline;
using curve_and_polygon_utils::subpath_extent;
using curve_and_polygon_utils::view_box_extent;
using numeric_data::NumericData;

namespace {

// A simple outline whose doubled signed area is not above this fraction of the area of
// its box (its width times its height) encloses nothing.
constexpr double kMinimalArea = 1e-12;
// Rings of at least this many vertices are tested for self-crossings while they are
// ear-clipped, on the computing threads: a simple one (nearly all) is then filled in about
// the time its ear clipping takes.
constexpr std::size_t kConcurrentVertices = 4096;
// Polygons of at least this many corners in all are filled on the computing threads, in
// runs of at least kRingsPerChunk rings.
constexpr std::size_t kParallelVertices = 16384;
constexpr std::size_t kRingsPerChunk = 8;

// Adds a corner that the triangles appended next may name; its number.
std::uint32_t add_corner(Vec2 p, std::uint32_t element, FillBuilder& out) {
    const std::size_t number = out.elements.size();
    check_corner_count(number + 1);
    out.corners.push_back(p.x);
    out.corners.push_back(p.y);
    out.elements.push_back(element);
    return static_cast<std::uint32_t>(number);
}

// Adds the corners of `ring` in order; the number of the first.
std::uint32_t add_ring(std::span<const Vec2> ring, std::uint32_t element, FillBuilder& out) {
    const std::uint32_t first = add_corner(ring.front(), element, out);
    for (const Vec2 p : ring.subspan(1)) add_corner(p, element, out);
    return first;
}

// A triangle corner that is drawn once: a fan's and cover's corners are their own.
void append_corner(Vec2 p, std::uint32_t element, FillBuilder& out) {
    out.indices.push_back(add_corner(p, element, out));
}

// Appends the fan and cover that draw `ring` by its winding numbers: right for every
// ring, simple or not.
void append_winding_run(std::span<const Vec2> ring, std::uint32_t element, FillBuilder& out) {
    winding_fill::WindingFan fan =
        winding_fill::winding_fan(ring, out.box ? std::optional(out.box->fan_pivot(ring)) : std::nullopt);
    if (fan.fan.empty()) return;
    if (out.box) out.box->fit_cover(fan.fan, fan.cover);
    out.winding_runs.push_back({out.indices.size(), fan.fan.size()});
    for (Vec2 p : fan.fan) append_corner(p, element, out);
    for (Vec2 p : fan.cover) append_corner(p, element, out);
}

// Appends the triangles of `ring`, every corner carrying `element`: what SVG fills of it
// by the nonzero rule. A simple ring is ear-clipped (`clipped`, its clipping, made by the
// caller); a ring that is not, or whose clipping was given up, is drawn by its winding
// numbers.
void append_triangles(std::span<const Vec2> ring, winding_fill::RingShape shape, const ear_clipping::Clipping& clipped,
                      std::uint32_t element, FillBuilder& out) {
    if (shape != winding_fill::RingShape::Simple || clipped.outcome != ear_clipping::Outcome::Ended) {
        append_winding_run(ring, element, out);
        return;
    }
    if (clipped.indices.empty()) return;
    const std::uint32_t first = add_ring(ring, element, out);
    for (const std::uint32_t i : clipped.indices) out.indices.push_back(first + i);
}

// The outline as the triangulators take it, placed as `frame.at` says and narrowed to
// 32-bit floats: cut to the view box first, in double, when it reaches beyond it and its
// coordinates are all finite, so that a vertex far off (a line to 1e308) leaves the part
// of the outline near the view as it is. Whether it was cut.
bool ring_for_gpu(const FillFrame& frame, const Polyline& points, Ring& ring) {
    const view_clip::ViewBox* box = frame.cut;
    const placement::GpuPlacement& at = frame.at ? *frame.at : placement::GpuPlacement::as_given();
    const bool measured = frame.base[0] != 0.0 || frame.base[1] != 0.0;
    // A point measured from the base as the model point it stands for, two doubles.
    const auto taken = [&](double x, double y) {
        if (!measured) return at.point(x, y);
        return Vec2{at.coordinate(0, placement::sum(frame.base[0], x)), at.coordinate(1, placement::sum(frame.base[1], y))};
    };
    const bool cut = box && box->must_cut(points);
    ring.clear();
    if (!cut) {
        ring.reserve(points.size());
        for (const Point64 p : points) ring.push_back(taken(p.x, p.y));
        return false;
    }
    std::vector<view_clip::Point> outline;
    outline.reserve(points.size());
    for (const Point64 p : points) outline.push_back({p.x, p.y});
    for (const view_clip::Point p : box->clip_ring(outline)) {
        const Vec2 v = taken(p.x, p.y);
        if (ring.empty() || !(ring.back() == v)) ring.push_back(v);
    }
    while (ring.size() > 1 && ring.back() == ring.front()) ring.pop_back();
    return true;
}

// The width and height of the box of the points.
Extent extent_of(const Ring& points) {
    double x0 = points.front().x, x1 = x0, y0 = points.front().y, y1 = y0;
    for (const Vec2 p : points) {
        x0 = std::min<double>(x0, p.x), x1 = std::max<double>(x1, p.x);
        y0 = std::min<double>(y0, p.y), y1 = std::max<double>(y1, p.y);
    }
    return {x1 - x0, y1 - y0};
}

// Appends the fan of a ring that star_fan accepted.
void append_star_fan(std::span<const Vec2> ring, const star_fan::Fan& fan, std::uint32_t element, FillBuilder& out) {
    const std::uint32_t first = add_ring(ring, element, out);
    // The pivot is the corner after the ring's.
    if (!fan.from_first_corner) add_corner(fan.pivot, element, out);
    star_fan::append_triangles(fan, static_cast<std::uint32_t>(ring.size()), first, out.indices);
}

}  // namespace

Triangulation FillBuilder::finish() && {
    return Triangulation{NumericData::from_vector(std::move(corners)), NumericData::from_vector(std::move(elements)),
                         NumericData::from_vector(std::move(indices)), std::move(winding_runs)};
}

void append_fill(std::span<const Vec2> ring, std::uint32_t element, FillBuilder& out) {
    if (ring.size() < kConcurrentVertices) {
        if (const auto fan = star_fan::star_fan(ring)) {
            append_star_fan(ring, *fan, element, out);
            return;
        }
        const winding_fill::RingShape shape = winding_fill::ring_shape(ring);
        const ear_clipping::Clipping clipped =
            shape == winding_fill::RingShape::Simple ? ear_clipping::clip_ring(ring) : ear_clipping::Clipping{};
        append_triangles(ring, shape, clipped, element, out);
        return;
    }
    // Either job settles the fill alone when it gives up on the ring: a crossing found
    // stops the ear clipping, and an ear clipping past its bound (a ring that would cost
    // more than near linear time) stops the search for crossings. The test goes first:
    // when no computing thread is free the caller runs both in turn, and the ear clipping
    // of a ring found not simple stops at once.
    winding_fill::RingShape shape = winding_fill::RingShape::Simple;
    ear_clipping::Clipping clipped;
    std::atomic<bool> not_simple{false}, given_up{false};
    parallel::run_jobs(2, [&](std::size_t job) {
        if (job == 0) {
            shape = winding_fill::ring_shape(ring, &given_up);
            if (shape != winding_fill::RingShape::Simple) not_simple.store(true, std::memory_order_relaxed);
        } else {
            clipped = ear_clipping::clip_ring(ring, &not_simple);
            if (clipped.outcome != ear_clipping::Outcome::Ended) given_up.store(true, std::memory_order_relaxed);
        }
    });
    append_triangles(ring, shape, clipped, element, out);
}

Triangulation triangulate_subpaths(std::span<const Subpath> subpaths, std::uint32_t n, FillFrame frame) {
    checked_point_count(subpaths, n);
    FillBuilder out;
    out.box = frame.at ? frame.fit : frame.cut;
    const std::optional<Extent> largest = view_box_extent(frame.cut);
    // A subpath lies within the box of its control points: where that box lies wholly
    // beyond one side of the cut box, nothing of it is left once cut, and it is not
    // flattened. A view zoomed into many shapes flattens those it meets. (A subpath with a
    // coordinate that is not finite is handed on uncut, as it is.)
    decltype(frame.cut->model_bounds()) cut_bounds{};
    if (frame.cut) cut_bounds = frame.cut->model_bounds();
    const auto beyond_the_cut = [&](const Subpath& subpath) {
        if (!frame.cut) return false;
        const auto box = curve_and_polygon_utils::subpath_box(subpath);
        const auto& [lo, hi] = cut_bounds;
        return box && ((*box)[1].x < lo.x || (*box)[0].x > hi.x || (*box)[1].y < lo.y || (*box)[0].y > hi.y);
    };
    Ring points;
    for (const Subpath& subpath : subpaths) {
        if (beyond_the_cut(subpath)) continue;
        Extent extent = subpath_extent(subpath).at_most(largest);
        Polyline outline = flatten_subpath(subpath, n, extent);
        if (outline.size() < 2) continue;
        // A closed outline is not repeated.
        if (coincide(outline.back(), outline.front(), extent)) outline.pop_back();
        if (outline.size() < 3) continue;
        if (ring_for_gpu(frame, outline, points) || frame.at) {
            if (points.size() < 3) continue;
            extent = extent_of(points);
        }
        float s = 0.0f;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const Vec2 a = points[i], b = points[(i + 1) % points.size()];
            s += a.x * b.y - b.x * a.y;
        }
        // The lobes of a self-crossing outline may cancel in the sum (a bow-tie's do): only
        // a simple outline is known empty by it. A NaN sum goes on.
        if (!(std::fabs(s) <= kMinimalArea * extent.x * extent.y)) {
            append_fill(points, 0, out);
            continue;
        }
        if (winding_fill::ring_shape(points) != winding_fill::RingShape::Simple) append_winding_run(points, 0, out);
    }
    Triangulation t = std::move(out).finish();
    t.placed = frame.at != nullptr;
    return t;
}

Triangulation triangulate_polygon_rings(std::span<const Ring> rings, const view_clip::ViewBox* box) {
    // Each ring is filled on its own: runs of rings go to the computing threads, each into
    // a builder of its own, and the runs are joined in ring order, so the triangles are
    // the same however the rings were shared out.
    std::size_t total = 0;
    for (const Ring& ring : rings) total += ring.size();
    const parallel::Chunks chunks =
        total < kParallelVertices ? parallel::Chunks{rings.size(), std::max<std::size_t>(rings.size(), 1), 1}
                                  : parallel::chunks_of(rings.size(), kRingsPerChunk);
    std::vector<FillBuilder> parts(chunks.count);
    parallel::run_jobs(chunks.count, [&](std::size_t k) {
        FillBuilder& out = parts[k];
        out.box = box;
        // A ring of m corners makes about m triangles over m + 1 corners: reserved once,
        // the lists are not copied as they grow.
        std::size_t corners = 0;
        for (std::size_t r = chunks.begin(k); r < chunks.end(k); ++r) corners += rings[r].size() + 1;
        out.corners.reserve(2 * corners);
        out.elements.reserve(corners);
        out.indices.reserve(3 * corners);
        for (std::size_t r = chunks.begin(k); r < chunks.end(k); ++r) {
            if (rings[r].size() <= 2) continue;
            append_fill(rings[r], static_cast<std::uint32_t>(r), out);
        }
    });
    if (parts.empty()) return FillBuilder{}.finish();
    if (parts.size() == 1) return std::move(parts.front()).finish();
    FillBuilder out;
    std::size_t corners = 0, indices = 0, runs = 0;
    for (const FillBuilder& part : parts)
        corners += part.elements.size(), indices += part.indices.size(), runs += part.winding_runs.size();
    check_corner_count(corners);
    out.corners.reserve(2 * corners);
    out.elements.reserve(corners);
    out.indices.reserve(indices);
    out.winding_runs.reserve(runs);
    for (FillBuilder& part : parts) {
        const std::uint64_t at = out.indices.size();
        const auto base = static_cast<std::uint32_t>(out.elements.size());
        for (const WindingRun& run : part.winding_runs) out.winding_runs.push_back({at + run.first, run.fan});
        out.corners.insert(out.corners.end(), part.corners.begin(), part.corners.end());
        out.elements.insert(out.elements.end(), part.elements.begin(), part.elements.end());
        for (const std::uint32_t i : part.indices) out.indices.push_back(base + i);
        part = FillBuilder{};
    }
    return std::move(out).finish();
}

}  // namespace kelvo::geometry::fill_triangulation
