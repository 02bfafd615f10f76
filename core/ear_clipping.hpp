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
// ring with a non-finite coordinate is not filled. The work on one ring is bounded (about
// a thousand node visits a vertex); a ring that would need more, such as a very long
// self-crossing one, is left partly unfilled with an info message.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "core/positioning.hpp"

namespace kelvo::ear_clipping {

// Indices into `ring`, three per triangle, each triangle counter-clockwise (y up). A
// simple ring of m vertices, none repeated or collinear, gives m - 2 triangles whose
// areas add up to the ring's. Once `*stop` is set (from another thread) it stops soon after,
// with part of the triangles and no message.
std::vector<std::uint32_t> triangulate_ring(std::span<const positioning::Vec2> ring,
                                            const std::atomic<bool>* stop = nullptr);

}  // namespace kelvo::ear_clipping
