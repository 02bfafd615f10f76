// Fills of rings that meet themselves. SVG fills a path by the nonzero winding rule: a
// bow-tie fills both lobes, a pentagram its centre as well as its points, a zig-zag closed
// along its baseline every tooth on either side. Ear clipping assumes a simple ring, so a
// ring that crosses or touches itself is first found out here (cheaply, so that simple
// rings keep their pace) and then cut at its crossings: vertical lines through every
// corner and every crossing split the plane into slabs in which no two edges cross, and
// each slab is filled between its edges wherever the winding number is not zero.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/positioning.hpp"

namespace kelvo::winding_fill {

using positioning::Vec2;

enum class RingShape {
    Simple,        // no two edges meet but consecutive ones at their shared corner
    SelfCrossing,  // some edges cross, touch, or run back along each other
    Tangled,       // too many edges near each other to tell at a bounded cost
};

struct RingCrossings {
    RingShape shape = RingShape::Simple;
    std::vector<double> crossing_x;  // the x of every point where two edges cross inside both
};

// How the ring, closed from its last point to its first, meets itself. Repeated
// consecutive points are one corner. A ring with a non-finite coordinate, or whose points
// all lie on one horizontal or vertical line, counts as simple: it fills nothing either way. Edges are sorted
// into a grid of about one cell per edge, shaped after the edges' mean extent, and only
// edges sharing a cell are compared, in exact arithmetic for 32-bit inputs; the cost is
// near linear and bounded, and past the bound (very long edges over many cells, or very
// many crossings) the answer is Tangled.
RingCrossings ring_crossings(std::span<const Vec2> ring);

// The corners of triangles, three a triangle, covering where the ring's winding number is
// not zero, given the x of its crossings (ring_crossings). The triangles do not overlap:
// they are trapezoids between consecutive edges of slabs, which share their corners with
// the neighbouring slabs. Nothing when the edges span more slabs than a bounded cost
// allows (very long edges among very many corners).
std::optional<std::vector<Vec2>> fill_nonzero(std::span<const Vec2> ring, std::span<const double> crossing_x);

}  // namespace kelvo::winding_fill
