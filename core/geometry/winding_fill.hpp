// Fills of rings that meet themselves. SVG fills a path by the nonzero winding rule: a
// bow-tie fills both lobes, a pentagram its centre as well as its points, a zig-zag closed
// along its baseline every tooth on either side. Ear clipping assumes a simple ring, so a
// ring that crosses or touches itself is first found out here (cheaply, so that simple
// rings keep their pace) and then drawn by its winding numbers on the GPU: a fan of
// triangles counts them in the stencil, and a cover paints where the count is not zero,
// once per pixel. The work grows with the corners whatever the crossings. The stencil
// holds 8 bits, so it counts modulo 256: a point that the ring winds around a nonzero
// multiple of 256 times reads as 0 and stays unpainted (a ring needs at least 512 edges
// for that, all around that point).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/positioning.hpp"

namespace kelvo::geometry::winding_fill {

using positioning::Vec2;

enum class RingShape {
    Simple,        // no two edges meet but consecutive ones at their shared corner
    SelfCrossing,  // some edges cross, touch, or run back along each other
    Undecided,     // asked to stop before it could tell
};

// How the ring, closed from its last point to its first, meets itself. Repeated
// consecutive points are one corner. A ring with a non-finite coordinate, or whose points
// all lie on one horizontal or vertical line, counts as simple: it fills nothing either
// way. Edges are sorted into a grid of about one cell per edge, shaped after the edges'
// mean extent, and only edges sharing a cell are compared, in exact arithmetic for 32-bit
// inputs, until two are found that meet; the cost is near linear and bounded. Past the
// bound (very long edges over many cells, as in a star of many points) a sweep in
// O(m log m) tells instead. Once `*stop` is set (from another thread) it gives up soon
// after, answering Undecided.
RingShape ring_shape(std::span<const Vec2> ring, const std::atomic<bool>* stop = nullptr);

// The triangles that draw a ring by its winding numbers, three corners each.
struct WindingFan {
    // One triangle over every edge, from a pivot (by default the middle of the ring's box;
    // any point counts the same windings) or, for
    // a run of edges whose corners lie closer together than to the pivot, from the run's
    // first corner, with one more from the pivot over the run's chord: at any point off
    // their edges, the triangles that hold it, counted +1 where they turn
    // counter-clockwise and -1 where clockwise, add up to the ring's winding number
    // there. Triangles with no area are left out. Empty for a ring of fewer than three
    // distinct corners or with a non-finite coordinate: it fills nothing.
    std::vector<Vec2> fan;
    // Two triangles over a box that holds the fan with room to spare, to paint where the
    // count is not zero (and set it back to zero there).
    std::array<Vec2, 6> cover{};
};
WindingFan winding_fan(std::span<const Vec2> ring, std::optional<Vec2> pivot = std::nullopt);

// What keeps such a fan near the view where a layer knows its view (a box around it in
// the coordinates the fan is drawn in): the pivot, which any point may be (every one
// counts the same windings), and the cover fitted to the fan. Without one the fan starts
// at the middle of the ring's box and keeps winding_fan's cover.
class FanFit {
public:
    // Where the fan of `ring` starts.
    virtual Vec2 fan_pivot(std::span<const Vec2> ring) const = 0;
    // The cover of `fan`, made to reach every pixel the fan counts in and nothing far
    // away.
    virtual void fit_cover(std::span<const Vec2> fan, std::array<Vec2, 6>& cover) const = 0;

protected:
    FanFit() = default;
    FanFit(const FanFit&) = default;
    FanFit& operator=(const FanFit&) = default;
    ~FanFit() = default;
};

}  // namespace kelvo::geometry::winding_fill
