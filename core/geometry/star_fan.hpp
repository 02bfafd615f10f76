// Rings filled without ear clipping: a ring that every ray from one inner point leaves
// exactly once (a convex ring, a blob around its middle, most regions of a map) is
// simple, and the triangles from that point over its edges fill it, each point inside
// once. Telling such a ring takes one pass over its edges, where finding self-crossings
// and clipping ears takes several, with allocations, sorting and searching.
#pragma once

#include <optional>
#include <span>

#include "core/positioning.hpp"

namespace kelvo::geometry::star_fan {

using positioning::Vec2;

// How to fan a ring that star_fan accepted.
struct Fan {
    // Every corner turns the same way: the triangles of the first corner over every edge
    // not at it (m - 2 triangles, the count of an ear clipping).
    bool from_first_corner = false;
    // Otherwise one triangle from here over every edge (m triangles).
    Vec2 pivot{};
};

// The fan of `ring` (closed from its last corner to its first) when every edge, seen
// from the mean of the corners, turns the same way by a nonzero angle and the edges go
// around that point once: the ring is then simple (a corner repeated next to itself is
// one corner). Nothing otherwise, and for rings with a non-finite coordinate or fewer than
// 3 corners: those go through the general path. The turns are signs of products of differences of 32-bit
// values, taken in 64-bit, as ring_shape takes them.
std::optional<Fan> star_fan(std::span<const Vec2> ring);

}  // namespace kelvo::geometry::star_fan
