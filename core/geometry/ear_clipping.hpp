// Ear-clipping triangulation of one simple ring (no holes), the fill of curves and
// polygons. A vertex whose corner is convex and whose triangle holds no other reflex
// vertex is an ear: it is cut off as a triangle and the ring shrinks by one.
//
// Large rings keep the search for blocking vertices near linear: every vertex gets a
// Z-order key from its position, the keys are sorted, and an ear test visits only the
// vertices whose keys fall in the triangle's bounding box, jumping over runs of keys that
// lie between the box's corners but outside it.
//
// Rings that are not simple still end: when no ear is left, repeated and collinear
// vertices are dropped and small self-crossings are cut; then the ring is split along a
// diagonal and each half is done on its own; what is left after that is not filled. A
// ring with a non-finite coordinate is not filled.
//
// The work on one ring is bounded, near linear in its size: it may visit
// kVisitsToStart + kVisitsPerVertexToStart x (vertices) nodes before it cuts anything,
// and kVisitsPerTriangle more for every triangle it cuts. A ring that would need more, such
// as a simple one of a million hair-thin spikes, is given up part way.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "core/positioning.hpp"

namespace kelvo::geometry::ear_clipping {

inline constexpr std::uint64_t kVisitsToStart = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kVisitsPerVertexToStart = 16;
inline constexpr std::uint64_t kVisitsPerTriangle = 64;

enum class Outcome {
    Ended,      // it went through the whole ring (what it could not cut is left unfilled)
    OverBound,  // it gave up part way, its work bound spent
    Stopped,    // it gave up part way, as *stop was set
};

struct Clipping {
    // Indices into the ring, three per triangle, each triangle counter-clockwise (y up).
    std::vector<std::uint32_t> indices;
    Outcome outcome = Outcome::Ended;
    std::uint64_t visits = 0;  // the nodes it visited
};

// The ear clipping of `ring`. A simple ring of m vertices, none repeated or collinear,
// gives m - 2 triangles whose areas add up to the ring's, unless it is given up. Once
// `*stop` is set (from another thread) it stops soon after, with part of the triangles.
Clipping clip_ring(std::span<const positioning::Vec2> ring, const std::atomic<bool>* stop = nullptr);

// The triangles of clip_ring; a ring given up at its work bound is left partly unfilled
// with an info message.
std::vector<std::uint32_t> triangulate_ring(std::span<const positioning::Vec2> ring,
                                            const std::atomic<bool>* stop = nullptr);

}  // namespace kelvo::geometry::ear_clipping
