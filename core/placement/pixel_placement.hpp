// The CPU twin of placement: where a layer's model points land in plot pixels, as its
// vertex stage places them, for SVG output and picks; the plot rectangle they land in;
// the refusal of a view narrower than the doubles about its middle; and the scale picks
// measure in.
#pragma once

#include <array>
#include <cmath>
#include <initializer_list>
#include <optional>

#include "core/numeric_data.hpp"
#include "core/placement/exact_placement.hpp"
#include "core/placement/gpu_placement.hpp"
#include "core/placement/integer_coordinates.hpp"
#include "core/placement/picking_geometry.hpp"
#include "core/positioning.hpp"
#include "core/render_traits.hpp"

namespace kelvo::placement {

using positioning::Mat4;
using positioning::Mat4d;
using positioning::Vec2d;
using render_traits::MarginParams;
using render_traits::UnitsMode;
using render_traits::ViewParams;

// ---- Plot rectangle -------------------------------------------------------------------

// The part of the output a layer draws in: the output minus the layer's own `bounds`
// when it has them, else minus the request's margins (an absent margin is 0).
struct PlotRect {
    float left = 0.0f, right = 0.0f, top = 0.0f, bottom = 0.0f;  // the margins in force
    float width = 0.0f;   // inner width: view width - (left + right)
    float height = 0.0f;  // inner height: view height - (top + bottom)
    bool own_bounds = false;  // the margins are the layer's `bounds`, not the request's
};

PlotRect plot_rect(const std::optional<MarginParams>& bounds, const ViewParams& view);

// The request's camera, or the identity when it has none.
Mat4d camera_or_identity(const ViewParams& view);

// The view with its camera moved to the data point `base`: what it places at a point d,
// the given view places at base + d. A layer whose coordinates are measured from a far
// point (bars over nanoseconds since 1970, where the doubles step by 256) is drawn in it
// as the given view draws them there. The camera's translation is summed with the
// products' rounding kept.
ViewParams measured_from(const ViewParams& view, std::array<double, 2> base);

// ---- Pixel placement ------------------------------------------------------------------

// Where a layer's model points land in plot pixels, as its vertex stage places them: what
// the CPU twins of that stage share for one SVG draw or pick, the plot rectangle, the
// request's camera and aspect-ratio handling, the layer's units and model matrix.
// Everything is placed by the one exact evaluation (exact_placement.hpp) that the GPU's
// placement is made from (gpu_placement.hpp), so that SVG output and picks agree with the
// raster at any zoom.
struct PixelPlacement {
    PlotRect rect;
    Mat4d camera;
    render_traits::AspectRatioMode aspect_mode;
    render_traits::AspectRatioAlignmentMode alignment;
    UnitsMode x_units;
    UnitsMode y_units;
    std::optional<Mat4> model_matrix;
    ExactPlacement exact;  // model coordinates to clip space, in the layer's units
    // The model point the coordinates handed in are measured from (measured_from).
    std::array<double, 2> base{};

    PixelPlacement(const ViewParams& view, const std::optional<MarginParams>& bounds, UnitsMode x_units,
                   UnitsMode y_units, std::optional<Mat4> model_matrix);
    // The same in a plot rectangle already found.
    PixelPlacement(const PlotRect& rect, const ViewParams& view, UnitsMode x_units, UnitsMode y_units,
                   std::optional<Mat4> model_matrix);

    // Where (x, y) lands in plot pixels, x from the left edge and y up from the bottom: a
    // Data axis by the exact placement, rounded once, a Pixels or Normalized axis through
    // the model matrix alone (positioning::get_point_position).
    Vec2d position(double x, double y) const;
    // The same for coordinates as their columns hold them: a 64-bit integer beyond 2^53
    // by its nearest double and what that leaves out ...
    Vec2d position(const Coordinate& x, const Coordinate& y) const;
    // ... such as element i of the two coordinate columns.
    Vec2d position(const numeric_data::NumericData& xs, const numeric_data::NumericData& ys, std::size_t i) const;
    // The model point that lands at `pixel` (x from the left edge, y up from the bottom),
    // position's inverse, as exactly as the placement finds it; absent where the
    // placement cannot be undone.
    std::optional<Vec2d> model_at(Vec2d pixel) const;
    // The pixel extent (signed) of the data-unit size (s, s), taken through the model
    // matrix, the camera and the aspect ratio with translations dropped.
    Vec2d data_size(double s) const;
    // A radius or width in `units` as pixels: Pixels as it is, Normalized a fraction of
    // the inner height, Data the mean of the two extents of data_size. A negative value
    // gives a negative length in every unit, which draws nothing.
    double pixels(UnitsMode units, double value) const;
    // A stroke width in `units` as pixels, as every stroking vertex stage measures it: a
    // Data width by its height, the y extent of (w, w) taken as a displacement with the
    // layer's own units, so that a border or an outline keeps one width under unequal
    // scales of x and y; Pixels and Normalized as `pixels` takes them. Negative where the
    // value is, as `pixels`.
    double stroke_pixels(UnitsMode units, double value) const;

    // The same placement for coordinates measured from the model point `point`: what is
    // handed to it, and to the placements it makes, is the difference from there.
    PixelPlacement measured_from(std::array<double, 2> point) const;

    // Where model coordinates land in clip space: the layer's units, or Data on both axes.
    positioning::ClipPlacement clip() const;
    positioning::ClipPlacement data_clip() const;
    // The placement the GPU draws by, with x and y shifted on the CPU as `on_cpu` says
    // (true where the layer hands the GPU coordinates it made itself), for coordinates
    // measured from the model point `base` (an image's pixel offset) ...
    GpuPlacement gpu(std::array<bool, 2> on_cpu, std::array<double, 2> base = {0.0, 0.0}) const;
    // ... or where a 64-bit column lies among the columns of that axis.
    GpuPlacement gpu(std::initializer_list<const numeric_data::NumericData*> xs,
                     std::initializer_list<const numeric_data::NumericData*> ys) const;
};

// The model point a layer measures geometry it makes in double from (a curve's segments
// and samples, curve_and_polygon_utils.hpp): on each axis the view's middle where the view
// is narrower than 2^-20 of its distance from the origin, so that the steps of the doubles
// there are more than 2^-32 of the view; 0 elsewhere, where measuring changes nothing that
// shows (and where the placement cannot be undone).
std::array<double, 2> geometry_base(const PixelPlacement& frame);

// Interleaved x, y coordinates as a layer hands them on, and the placement that takes
// them: a column of 64-bit integers as the Float64 differences of its elements from the
// view's middle, exact where the elements as doubles are not (integer_coordinates.hpp),
// with the placement measured from there; any other column as it is, with `frame`.
struct MeasuredPoints {
    numeric_data::NumericData points;
    PixelPlacement placement;
};
MeasuredPoints measured_interleaved(const PixelPlacement& frame, const numeric_data::NumericData& points);

// The pixel placement of a record's points: its `bounds`, its two data unit modes and its
// `model_matrix`, in `view`.
template <class Params>
PixelPlacement pixel_placement(const Params& p, const ViewParams& view) {
    return PixelPlacement(view, p.bounds, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
}
// The same for coordinates measured from the model point `base` (measured_from), as a
// layer that makes its geometry in double about a base hands them on.
template <class Params>
PixelPlacement measured_pixel_placement(const Params& p, const ViewParams& view, std::array<double, 2> base) {
    return pixel_placement(p, view).measured_from(base);
}

// Fails where the view, on an axis in `x_units` or `y_units` that is Data, is narrower
// than the step between the doubles about its middle: it holds one coordinate at most
// there, and nothing drawn over it is a picture of the data. The failure names the number
// to change: the camera's zoom on that axis, camera_view[0] or [5], where the camera alone
// makes the view so narrow, else the layer's model_matrix[0] or [5]. Every PixelPlacement
// checks its own view, its model matrix included, so every format refuses alike.
void check_view_holds_doubles(const ViewParams& view, UnitsMode x_units, UnitsMode y_units,
                              const std::optional<Mat4>& model_matrix = std::nullopt);

// ---- Picks ----------------------------------------------------------------------------

// A pick's query point in model coordinates, as exactly as the placement finds it (its
// data coordinate and what the doubles of that leave out), and the elements of coordinate
// columns measured from it: in a view a microsecond wide at 1.7e18 nanoseconds, integers 1
// apart are told apart, where the doubles about the query step by 256.
struct PickQuery {
    Coordinate x, y;

    // Element i of a column of x (or y) coordinates minus the query's, in double.
    double dx(const numeric_data::NumericData& xs, std::size_t i) const { return difference(coordinate(xs, i), x); }
    double dy(const numeric_data::NumericData& ys, std::size_t i) const { return difference(coordinate(ys, i), y); }
    // Both: the element's point as seen from the query.
    Vec2d from(const numeric_data::NumericData& xs, const numeric_data::NumericData& ys, std::size_t i) const {
        return {dx(xs, i), dy(ys, i)};
    }
};

// ---- The scale picks measure in -------------------------------------------------------

// The power of two that brings the frame's view near 1 wide. Picks measure in coordinates
// scaled by it, so that squares of lengths across a view 1e300 wide do not overflow; a power
// of two keeps every comparison as it was.
int pick_scale_exponent(const PixelPlacement& frame);

// The squared distance from (px, py) to the segment from a to b, every coordinate scaled by
// 2^`exponent` (pick_scale_exponent) before it is measured.
inline double scaled_dist_sq_to_segment(int exponent, double px, double py, double ax, double ay, double bx,
                                        double by) {
    const auto s = [exponent](double v) { return std::ldexp(v, exponent); };
    return picking_geometry::dist_sq_to_segment(s(px), s(py), s(ax), s(ay), s(bx), s(by));
}

}  // namespace kelvo::placement
