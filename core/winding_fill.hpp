// Fills of rings that meet themselves. SVG fills a path by the nonzero winding rule: a
// bow-tie fills both lobes, a pentagram its centre as well as its points, a zig-zag closed
// along its baseline every tooth on either side. Ear clipping assumes a simple ring, so a
// ring that crosses or touches itself is first found out here (cheaply, so that simple
// rings keep their pace) and then swept: vertical lines through every corner and every
// crossing split the plane into slabs in which no two edges cross, and each slab is filled
// between its edges wherever the winding number is not zero.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/positioning.hpp"

namespace kelvo::winding_fill {

using positioning::Vec2;

enum class RingShape {
    Simple,        // no two edges meet but consecutive ones at their shared corner
    SelfCrossing,  // some edges cross, touch, or run back along each other
};

// How the ring, closed from its last point to its first, meets itself. Repeated
// consecutive points are one corner. A ring with a non-finite coordinate, or whose points
// all lie on one horizontal or vertical line, counts as simple: it fills nothing either
// way. Edges are sorted into a grid of about one cell per edge, shaped after the edges'
// mean extent, and only edges sharing a cell are compared, in exact arithmetic for 32-bit
// inputs, until two are found that meet; the cost is near linear and bounded. Past the
// bound (very long edges over many cells, as in a star of many points) a sweep in
// O(m log m) tells instead.
RingShape ring_shape(std::span<const Vec2> ring);

// The corners of triangles, three a triangle, covering where the ring's winding number is
// not zero, whatever its shape. The triangles do not overlap: they are strips over
// trapezoids between edges next to each other, each as wide as those two edges stay
// neighbours, so there are about as many as corners and crossings; trapezoids on both
// sides of an edge share their corners on it. The sweep costs the edges met over each x,
// slab after slab; a ring that would cost more than a few seconds of it (hundreds of
// thousands of edges all over one another, say) fails, naming its size.
std::vector<Vec2> fill_nonzero(std::span<const Vec2> ring);

}  // namespace kelvo::winding_fill
