#include "core/geometry/fill_triangulation.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/geometry/ear_clipping.hpp"
#include "core/geometry/star_fan.hpp"
#include "core/parallel.hpp"

namespace kelvo::geometry::fill_triangulation {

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
        winding_fill::winding_fan(ring, out.fit ? std::optional(out.fit->fan_pivot(ring)) : std::nullopt);
    if (fan.fan.empty()) return;
    if (out.fit) out.fit->fit_cover(fan.fan, fan.cover);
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

void append_outline(std::span<const Vec2> ring, double width, double height, std::uint32_t element,
                    FillBuilder& out) {
    float s = 0.0f;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const Vec2 a = ring[i], b = ring[(i + 1) % ring.size()];
        s += a.x * b.y - b.x * a.y;
    }
    // The lobes of a self-crossing outline may cancel in the sum (a bow-tie's do): only a
    // simple outline is known empty by it. A NaN sum goes on.
    if (!(std::fabs(s) <= kMinimalArea * width * height)) {
        append_fill(ring, element, out);
        return;
    }
    if (winding_fill::ring_shape(ring) != winding_fill::RingShape::Simple) append_winding_run(ring, element, out);
}

Triangulation triangulate_polygon_rings(std::span<const Ring> rings, const winding_fill::FanFit* fit) {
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
        out.fit = fit;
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

namespace {

// The `width` values of each corner named by `indices`, in their order.
template <class T>
NumericData gather_corners(const Elements<T>& values, std::span<const std::uint32_t> indices, std::size_t width) {
    const std::size_t corners = values.size() / width;
    Elements<T> out;
    out.reserve(indices.size() * width);
    for (const std::uint32_t i : indices) {
        if (i >= corners) fail("A fill's triangle names corner {}, past its {} corners", i, corners);
        out.insert(out.end(), values.begin() + std::size_t{i} * width, values.begin() + (std::size_t{i} + 1) * width);
    }
    return NumericData::from_vector(std::move(out));
}

}  // namespace

std::span<const std::uint32_t> triangle_list(const NumericData& indices) {
    const auto* list = indices.values_if<std::uint32_t>();
    if (!list) fail("A fill's triangle list holds {}, not Uint32 corner numbers", indices.dtype_name());
    return **list;
}

void check_corner_count(std::size_t corners) {
    // Triangles name corners by 32-bit numbers, as the GPU draws them.
    if (corners > std::numeric_limits<std::uint32_t>::max())
        fail("A fill of more than {} corners cannot be drawn", std::numeric_limits<std::uint32_t>::max());
}

Triangulation written_out(const Triangulation& t) {
    if (t.indices.empty()) return t;
    const std::span<const std::uint32_t> list = triangle_list(t.indices);
    Triangulation out;
    out.vertices = t.vertices.visit([&](const auto& values) { return gather_corners(*values, list, 2); });
    out.vertex_color_index =
        t.vertex_color_index.visit([&](const auto& values) { return gather_corners(*values, list, 1); });
    out.winding_runs = t.winding_runs;
    out.placed = t.placed;
    return out;
}

}  // namespace kelvo::geometry::fill_triangulation
