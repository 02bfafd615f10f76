// Geometry far outside the view, cut back before it reaches the GPU. The vertex stages
// place every vertex in single precision, and the rasteriser takes positions in fixed
// point over a bounded range: a triangle with a corner 1e7 plot widths away is drawn only
// in part, a line whose end lies 1e20 away not at all, and the far corners of a winding
// fan leave counts in the stencil that its cover misses. So a layer first cuts its
// geometry, in double precision, to a box around its plot area, and only then narrows it
// to 32-bit floats.
//
// The box reaches one plot area beyond every edge, plus how far the layer's marks reach
// past their geometry (a stroke's half width, a miter): everything drawn inside the plot
// area stays as it was. It lives in clip space (-1..1 across the plot area), where it is
// an axis-aligned box whatever the camera, the model matrix and the aspect ratio do: the
// vertex stages take model coordinates to clip space by an affine map on every axis and
// in every unit (they never divide by w). Points are told inside or out there, and where
// an edge crosses a side the crossing is summed exactly from the edge's own coordinates:
// the clip coordinates of a point at 1e37 round by more than the view is wide, and an
// edge between two such points may still pass through the view. Points made on a side
// are placed back into model coordinates. Cutting a ring to a convex box keeps the
// winding number of every point inside the box, so the fill of any ring, tangled ones
// too, paints as before within it.
//
// Geometry that lies inside the box is handed on as it is; a layer pays for the cut only
// where something lies beyond.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/geometry/exact_sum.hpp"
#include "core/geometry/winding_fill.hpp"
#include "core/placement/gpu_placement.hpp"
#include "core/positioning.hpp"

namespace kelvo::placement::view_clip {

namespace exact_sum = geometry::exact_sum;
using positioning::Vec2;

struct Point {
    double x = 0.0, y = 0.0;
    bool operator==(const Point&) const = default;
};

// The affine map that takes model coordinates to clip space: x = x[0]·px + x[1]·py + x[2],
// and y likewise, in double: the placement the GPU draws by (positioning::clip_placement).
struct ModelToClip : positioning::ClipPlacement {
    Point at(Point p) const;
};

// The box around a layer's view. It also keeps the fan of a fill drawn by its winding
// numbers near the view (winding_fill.hpp, FanFit).
class ViewBox final : public geometry::winding_fill::FanFit {
public:
    // The box of a layer whose plot area is `width` × `height` pixels and whose marks
    // reach `reach` pixels past their geometry. Absent when the placement cannot be undone
    // (a singular or non-finite matrix), when the box is not finite, or, unless the layer
    // places what it cuts relative to the view before narrowing it (`shifted`,
    // gpu_placement.hpp), when its corners lie past what 32-bit floats hold in model
    // coordinates: such geometry is not cut. `beyond` plot areas reach past each edge of
    // the plot area besides: what is cut there stays as it was near the plot area.
    static std::optional<ViewBox> around(const ModelToClip& to_clip, float width, float height, double reach,
                                         bool shifted = false, double beyond = 1.0);

    const ModelToClip& model_to_clip() const noexcept { return place_; }

    // The width and height of the box in model coordinates (of its bounding box there,
    // when the placement turns it).
    Point model_extent() const;
    // The least and the greatest x and y of the box's corners in model coordinates: the
    // bounding box there.
    std::array<Point, 2> model_bounds() const;

    // Inside the box or on its edge. A point whose coordinates are not finite is not.
    bool holds(Point p) const;

    // Whether a shape of these points (Point or Vec2) is to be cut to the box: all their
    // coordinates are finite and some point lies beyond it. A shape with a coordinate that
    // is not finite is handed on as it is; it has no place to be cut at.
    template <class Points>
    bool must_cut(const Points& points) const {
        for (const auto& p : points)
            if (!std::isfinite(p.x) || !std::isfinite(p.y)) return false;
        for (const auto& p : points)
            if (!holds({p.x, p.y})) return true;
        return false;
    }

    // The ring, closed from its last point to its first, cut to the box: every point inside
    // the box keeps its winding number. Runs outside are replaced by runs along the box's
    // sides, which may double back on themselves. Empty when nothing of it is left.
    std::vector<Point> clip_ring(std::span<const Point> ring) const;

    // The part of the segment from a to b inside the box, in the same direction; absent
    // when it misses the box.
    std::optional<std::array<Point, 2>> clip_segment(Point a, Point b) const;

    // The runs of the open polyline inside the box, in order, each of two or more points:
    // a run ends where the line leaves the box and a new one starts where it comes back.
    // Points inside the box are kept as they are.
    std::vector<std::vector<Point>> clip_polyline(std::span<const Point> line) const;

    // The model point whose clip-space position is p's clamped to the box: p itself when
    // the box holds it.
    Point clamp(Point p) const;

    // The fan's pivot: the middle of the ring's box as placed, which keeps the fan near
    // the view whatever the model matrix.
    Vec2 fan_pivot(std::span<const Vec2> ring) const override;

    // The cover: a clip-space rectangle that holds every corner of the fan with room for
    // rounding, cut to the box, so that it reaches every pixel the fan counts in and no
    // corner lies far away. The fan's corners must be finite.
    void fit_cover(std::span<const Vec2> fan, std::array<Vec2, 6>& cover) const override;

private:
    ViewBox(const ModelToClip& place, double kx, double ky);

    // A point in clip space, where the box's sides are level and tell inside from
    // outside, and in model coordinates: its own when kept, placed back from clip space
    // when made on a side (exact on that side's axis). A point whose clip coordinates
    // reach half the largest double (1e306 through a camera zoomed 1e4) holds them at
    // 2^-scale of their size, where they and their differences stay finite; every other
    // point at scale 0, as placed.
    struct Vertex {
        Point clip;
        Point model;
        bool made = false;
        int scale = 0;
    };
    Vertex vertex(Point p) const;
    // v's clip point at 2^-scale of its size, for a scale no less than its own.
    static Point at_scale(const Vertex& v, int scale);
    // The model point of a clip point given at 2^-scale of its size.
    Point unplace(Point clip, int scale = 0) const;
    // Side s: x <= kx, -x <= kx, y <= ky, -y <= ky; positive beyond it, for a clip point
    // given at 2^-scale of its size.
    double beyond(int side, Point clip, int scale = 0) const;
    double beyond(int side, const Vertex& v) const { return beyond(side, v.clip, v.scale); }
    // From a to b in clip space, at a length that neither overflows nor overflows a
    // product of two such: only its direction tells.
    static Point direction(const Vertex& a, const Vertex& b);
    // A vertex's clip coordinate on axis 0 (x) or 1 (y), exactly: the sum of its
    // placement's products for a kept point, as made for a made one.
    exact_sum::Expansion exact_clip(const Vertex& v, int axis) const;
    // The point where the segment from a to b crosses side s.
    Vertex cross(int side, const Vertex& a, const Vertex& b) const;
    // Where a segment comes into the box and goes out of it (absent where an end lies
    // inside); absent when it misses the box.
    struct Part {
        std::optional<Vertex> enter, leave;
    };
    std::optional<Part> inside_part(const Vertex& a, const Vertex& b) const;
    std::array<Vertex, 2> ends(const Vertex& a, const Vertex& b, const Part& part) const;

    ModelToClip place_;
    double kx_ = 0.0, ky_ = 0.0;
    std::array<double, 4> inverse_{};  // the inverse of the placement's linear part
};

// The ring cut by the box's clip_ring as the GPU takes it, into `out`: each point measured
// from the model point `base`, placed by `at` (GpuPlacement::point_from) and narrowed, a
// point that repeats the one before it dropped, and the last one when it repeats the
// first. A fill's outline takes this one path whatever layer cuts it.
void placed_cut_ring(const ViewBox& box, std::span<const Point> ring, const GpuPlacement& at,
                     std::array<double, 2> base, std::vector<Vec2>& out);

}  // namespace kelvo::placement::view_clip
