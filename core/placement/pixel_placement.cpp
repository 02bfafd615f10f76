#include "core/placement/pixel_placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/error.hpp"
#include "core/numeric_cast.hpp"

namespace kelvo::placement {

namespace {

// The margins are summed in double precision and the sum rounded once, so that two large
// margins lose no more than one rounding.
float inner_extent(std::uint32_t size, float a, float b) {
    return static_cast<float>(size) - render_traits::margin_sum(a, b);
}

}  // namespace

PlotRect plot_rect(const std::optional<MarginParams>& bounds, const ViewParams& view) {
    const MarginParams margins = bounds ? *bounds : view.margins.value_or(MarginParams{});
    PlotRect rect;
    rect.left = margins.left();
    rect.right = margins.right();
    rect.top = margins.top();
    rect.bottom = margins.bottom();
    rect.width = inner_extent(view.width, rect.left, rect.right);
    rect.height = inner_extent(view.height, rect.top, rect.bottom);
    rect.own_bounds = bounds.has_value();
    return rect;
}

Mat4d camera_or_identity(const ViewParams& view) { return view.camera_view.value_or(positioning::identity<double>()); }

ViewParams measured_from(const ViewParams& view, std::array<double, 2> base) {
    const Mat4d c = camera_or_identity(view);
    Mat4d moved = c;
    // Data coordinates reach the camera as 2v - 1: the point base stands at 2 base there.
    for (std::size_t r = 0; r < 4; ++r)
        moved[12 + r] = (DoubleDouble{c[12 + r], 0.0} + DoubleDouble{c[r], 0.0} * (2.0 * base[0]) +
                         DoubleDouble{c[4 + r], 0.0} * (2.0 * base[1]))
                            .hi;
    ViewParams out = view.clone();
    out.camera_view = moved;
    return out;
}

namespace {

// A view narrower than the step between the 64-bit floats near its middle holds one
// coordinate at most on that axis: every other lies a plot or more away, where no cut to
// the view places it, and a zoom past the largest double has no placement at all. What
// such a view would draw is no picture of the data, so it is refused by the number that
// makes it so narrow.
struct Narrow {
    std::size_t axis = 0;
    bool overflows = false;  // the placement's factors overflow doubles
    double width = 0.0, middle = 0.0, step = 0.0;
};

// The first Data axis on which the placement's view is too narrow for the doubles.
std::optional<Narrow> too_narrow(const positioning::ClipPlacement& place, UnitsMode x_units, UnitsMode y_units) {
    const std::array<double, 2> middle = placement::middle(place);
    const UnitsMode units[2] = {x_units, y_units};
    for (std::size_t k = 0; k < 2; ++k) {
        if (units[k] != UnitsMode::Data) continue;
        // Clip space spans 2 across the plot: a coordinate moved by `step` moves by up to
        // factor · step in it.
        const double factor = std::max(std::fabs(place.x[k]), std::fabs(place.y[k]));
        if (!std::isfinite(factor)) return Narrow{k, true};
        const double at = std::fabs(middle[k]);
        const double step = std::nextafter(at, std::numeric_limits<double>::infinity()) - at;
        if (factor * step > 2.0) return Narrow{k, false, 2.0 / factor, middle[k], step};
    }
    return std::nullopt;
}

positioning::ClipPlacement placement_of(const Mat4d& camera, const ViewParams& view, const PlotRect& rect,
                                        UnitsMode x_units, UnitsMode y_units, const std::optional<Mat4>& model) {
    return positioning::clip_placement(camera, view.aspect_ratio_mode, view.aspect_ratio_alignment_mode, rect.width,
                                       rect.height, x_units, y_units, model);
}

// Fails as check_view_holds_doubles says, `place` being the layer's whole placement.
void check_holds_doubles(const positioning::ClipPlacement& place, const Mat4d& camera, const ViewParams& view,
                         const PlotRect& rect, UnitsMode x_units, UnitsMode y_units,
                         const std::optional<Mat4>& model_matrix) {
    // Margins that leave the plot area no inside place nothing, however narrow the view
    // they then make: the layer draws nothing, as it does for any such margins.
    if (!(rect.width > 0.0f && rect.height > 0.0f)) return;
    const auto narrow = too_narrow(place, x_units, y_units);
    if (!narrow) return;
    constexpr std::string_view kAxis[2] = {"x", "y"};
    constexpr int kZoom[2] = {0, 5};  // the diagonal of the camera and of the model matrix
    const std::string_view axis = kAxis[narrow->axis];
    const int entry = kZoom[narrow->axis];
    // The camera is named where it alone narrows the view so; else the model matrix does.
    const bool camera_alone =
        !model_matrix || too_narrow(placement_of(camera, view, rect, x_units, y_units, std::nullopt), x_units, y_units);
    if (camera_alone && narrow->overflows)
        fail("camera_view[{}]: the view is so narrow in {} that its placement overflows 64-bit floats; frame a "
             "wider view",
             entry, axis);
    if (camera_alone)
        fail("camera_view[{}]: the view is {} wide in {} about {}, narrower than the step between 64-bit floats "
             "there ({}), so nothing in it can be placed; frame a view at least that step wide",
             entry, narrow->width, axis, narrow->middle, narrow->step);
    // The model matrix holds 32-bit floats: a document's 1e300 stands there as infinity.
    for (std::size_t i = 0; i < model_matrix->size(); ++i)
        if (!std::isfinite((*model_matrix)[i]))
            fail("model_matrix[{}] is {}: a model matrix takes finite 32-bit floats (at most ±3.4028235e38), so "
                 "nothing it places has a place; give a finite scale",
                 i, (*model_matrix)[i]);
    if (narrow->overflows)
        fail("model_matrix[{}]: the layer's model matrix scales {} so far that its placement overflows 64-bit "
             "floats; give it a smaller scale",
             entry, axis);
    fail("model_matrix[{}]: the layer's model matrix makes the view {} wide in {} about {} in the layer's "
         "coordinates, narrower than the step between 64-bit floats there ({}), so nothing in it can be placed; "
         "give it a smaller scale",
         entry, narrow->width, axis, narrow->middle, narrow->step);
}

}  // namespace

void check_view_holds_doubles(const ViewParams& view, UnitsMode x_units, UnitsMode y_units,
                              const std::optional<Mat4>& model_matrix) {
    const PlotRect rect = plot_rect(std::nullopt, view);
    const Mat4d camera = camera_or_identity(view);
    check_holds_doubles(placement_of(camera, view, rect, x_units, y_units, model_matrix), camera, view, rect, x_units,
                        y_units, model_matrix);
}

PixelPlacement::PixelPlacement(const ViewParams& view, const std::optional<MarginParams>& bounds, UnitsMode x_units,
                               UnitsMode y_units, std::optional<Mat4> model_matrix)
    : PixelPlacement(plot_rect(bounds, view), view, x_units, y_units, std::move(model_matrix)) {}

PixelPlacement::PixelPlacement(const PlotRect& rect, const ViewParams& view, UnitsMode x_units, UnitsMode y_units,
                               std::optional<Mat4> model_matrix)
    : rect(rect),
      camera(camera_or_identity(view)),
      aspect_mode(view.aspect_ratio_mode),
      alignment(view.aspect_ratio_alignment_mode),
      x_units(x_units),
      y_units(y_units),
      model_matrix(std::move(model_matrix)),
      exact(exact_placement(camera, aspect_mode, alignment, rect.width, rect.height, x_units, y_units,
                            this->model_matrix)) {
    check_holds_doubles(clip(), camera, view, rect, x_units, y_units, this->model_matrix);
}

namespace {

bool measured_from_origin(const std::array<double, 2>& base) { return base[0] == 0.0 && base[1] == 0.0; }

// A coordinate measured from `from` as a model coordinate.
Coordinate from_base(double from, const Coordinate& c) {
    const Coordinate at = sum(from, c.value);
    return {at.value, at.rest + c.rest};
}

}  // namespace

Vec2d PixelPlacement::position(double x, double y) const {
    if (!measured_from_origin(base)) return position(Coordinate{x, 0.0}, Coordinate{y, 0.0});
    const bool x_data = x_units == UnitsMode::Data, y_data = y_units == UnitsMode::Data;
    Vec2d out{x, y};
    if (!(x_data && y_data))
        out = positioning::get_point_position(camera, x_units, y_units, aspect_mode, alignment, model_matrix, x, y,
                                              rect.width, rect.height);
    if (x_data) out.x = exact.normalized_at(0, x, y) * rect.width;
    if (y_data) out.y = exact.normalized_at(1, x, y) * rect.height;
    return out;
}

Vec2d PixelPlacement::position(const Coordinate& x, const Coordinate& y) const {
    const bool from_origin = measured_from_origin(base);
    if (from_origin && x.rest == 0.0 && y.rest == 0.0) return position(x.value, y.value);
    const bool x_data = x_units == UnitsMode::Data, y_data = y_units == UnitsMode::Data;
    Vec2d out{};
    if (!(x_data && y_data)) {
        // Through the model matrix alone: the model point's nearest doubles, and what they
        // leave out as a displacement, which translations drop out of.
        const Coordinate mx = from_origin ? x : from_base(base[0], x);
        const Coordinate my = from_origin ? y : from_base(base[1], y);
        out = positioning::get_point_position(camera, x_units, y_units, aspect_mode, alignment, model_matrix, mx.value,
                                              my.value, rect.width, rect.height);
        const Vec2d rest = positioning::get_point_size(camera, x_units, y_units, aspect_mode, alignment, model_matrix,
                                                       mx.rest, my.rest, rect.width, rect.height);
        out = {out.x + rest.x, out.y + rest.y};
    }
    // The exact placement is measured from the base already.
    const DoubleDouble px{x.value, x.rest}, py{y.value, y.rest};
    if (x_data) out.x = exact.normalized_at(0, px, py) * rect.width;
    if (y_data) out.y = exact.normalized_at(1, px, py) * rect.height;
    return out;
}

Vec2d PixelPlacement::position(const numeric_data::NumericData& xs, const numeric_data::NumericData& ys,
                               std::size_t i) const {
    return position(coordinate(xs, i), coordinate(ys, i));
}

std::optional<Vec2d> PixelPlacement::model_at(Vec2d pixel) const {
    return exact.unplace(2.0 * pixel.x / rect.width - 1.0, 2.0 * pixel.y / rect.height - 1.0);
}

Vec2d PixelPlacement::data_size(double s) const {
    return positioning::get_point_size(camera, UnitsMode::Data, UnitsMode::Data, aspect_mode, alignment,
                                       model_matrix, s, s, rect.width, rect.height);
}

namespace {

// A data-unit size as pixels: the length the placement gives it, with the size's own sign.
// The extents are lengths whatever way the view turns, but a negative size draws nothing
// in every unit, so it must stay negative here as it does in Pixels and Normalized units.
double with_sign_of(double value, double length) { return value < 0.0 ? -length : length; }

}  // namespace

double PixelPlacement::pixels(UnitsMode units, double value) const {
    // In 32 bits where no camera is involved, as the vertex stage takes them.
    switch (units) {
        case UnitsMode::Pixels: return narrowed(value);
        case UnitsMode::Normalized: return narrowed(value) * rect.height;
        case UnitsMode::Data: break;
    }
    const Vec2d d = data_size(value);
    return with_sign_of(value, (std::fabs(d.x) + std::fabs(d.y)) / 2.0);
}

double PixelPlacement::stroke_pixels(UnitsMode units, double value) const {
    if (units != UnitsMode::Data) return pixels(units, value);
    const Vec2d d = positioning::get_point_size(camera, x_units, y_units, aspect_mode, alignment, model_matrix, value,
                                                value, rect.width, rect.height);
    return with_sign_of(value, std::fabs(d.y));
}

PixelPlacement PixelPlacement::measured_from(std::array<double, 2> point) const {
    PixelPlacement out = *this;
    out.base = point;
    out.exact = exact.measured_from(point);
    return out;
}

positioning::ClipPlacement PixelPlacement::clip() const { return exact.rounded(); }

positioning::ClipPlacement PixelPlacement::data_clip() const {
    return positioning::clip_placement(camera, aspect_mode, alignment, rect.width, rect.height, UnitsMode::Data,
                                       UnitsMode::Data, model_matrix);
}

GpuPlacement PixelPlacement::gpu(std::array<bool, 2> on_cpu, std::array<double, 2> base) const {
    return GpuPlacement(exact, data_clip(), on_cpu, base);
}

GpuPlacement PixelPlacement::gpu(std::initializer_list<const numeric_data::NumericData*> xs,
                                 std::initializer_list<const numeric_data::NumericData*> ys) const {
    return gpu({wide_columns(xs), wide_columns(ys)});
}

MeasuredPoints measured_interleaved(const PixelPlacement& frame, const numeric_data::NumericData& points) {
    if (!holds_wide_integers(points)) return {points, frame};
    const std::array<double, 2> base = middle(frame.clip());
    return points.visit([&](const auto& values) {
        Elements<double> out(values->size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = difference(coordinate_of((*values)[i]), base[i % 2]);
        return MeasuredPoints{numeric_data::NumericData::from_vector(std::move(out)), frame.measured_from(base)};
    });
}

std::array<double, 2> geometry_base(const PixelPlacement& frame) {
    const positioning::ClipPlacement place = frame.clip();
    const std::array<double, 2> mid = middle(place);
    std::array<double, 2> base{0.0, 0.0};
    for (std::size_t k = 0; k < 2; ++k) {
        // Clip space spans 2 across the plot: the view is about 2 / factor wide on axis k.
        const double factor = std::max(std::fabs(place.x[k]), std::fabs(place.y[k]));
        if (std::fabs(mid[k]) * factor > 0x1p21) base[k] = mid[k];
    }
    return base;
}

int pick_scale_exponent(const PixelPlacement& frame) {
    const positioning::ClipPlacement place = frame.clip();
    return scale_exponent(
        std::max({std::fabs(place.x[0]), std::fabs(place.x[1]), std::fabs(place.y[0]), std::fabs(place.y[1])}), false);
}

}  // namespace kelvo::placement
