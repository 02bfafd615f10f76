// Rings filled without ear clipping: a ring that every ray from one inner point leaves
// exactly once (a convex ring, a blob around its middle, most regions of a map) is
// simple, and the triangles from that point over its edges fill it, each point inside
// once. Telling such a ring takes one pass over its edges, where finding self-crossings
// and clipping ears takes several, with allocations, sorting and searching.
#pragma once

#include <cstdint>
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

// The triangles of a fan of a ring of m corners, three corner numbers each, appended to
// `indices`: the ring's corners are numbered first, first + 1, ... in ring order, and the
// pivot, which only a fan not from the first corner has, first + m.
template <class List>
void append_triangles(const Fan& fan, std::uint32_t m, std::uint32_t first, List& indices) {
    if (fan.from_first_corner) {
        for (std::uint32_t i = 1; i + 1 < m; ++i) indices.insert(indices.end(), {first, first + i, first + i + 1});
        return;
    }
    const std::uint32_t pivot = first + m;
    for (std::uint32_t i = 0; i < m; ++i)
        indices.insert(indices.end(), {pivot, first + i, first + (i + 1 == m ? 0 : i + 1)});
}

}  // namespace kelvo::geometry::star_fan
