#include "core/placement/far_geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <variant>

#include "core/placement/coordinate_columns.hpp"

namespace kelvo::placement {

std::optional<view_clip::ViewBox> view_box(const PixelPlacement& placement, double reach) {
    const PlotRect& rect = placement.rect;
    // What is moved within the box is shifted relative to the view before it is narrowed,
    // so the box may lie at any finite magnitude.
    return view_clip::ViewBox::around(view_clip::ModelToClip{placement.clip()}, rect.width, rect.height, reach, true);
}

std::optional<view_clip::ViewBox> far_box(const PixelPlacement& placement, double reach) {
    const PlotRect& rect = placement.rect;
    return view_box(placement, reach + kFarPlotAreas * std::max(rect.width, rect.height));
}

double widest_pixels(const PixelPlacement& placement, UnitsMode units, const std::optional<render_traits::SizeMode>& width,
                     float absent, const std::optional<double>& background_width) {
    double per_unit = 1.0;
    if (units == UnitsMode::Normalized) per_unit = placement.rect.height;
    if (units == UnitsMode::Data) {
        const positioning::Vec2d d = placement.data_size(1.0);
        per_unit = std::max(std::fabs(d.x), std::fabs(d.y));
    }
    double widest = 0.0;
    const auto take = [&](double w) {
        const double px = w * per_unit;
        if (px > widest) widest = px;  // NaN never is, nor a negative width, which draws nothing
    };
    if (!width) {
        take(absent);
    } else if (const auto* uniform = std::get_if<double>(&width->value)) {
        take(*uniform);
    } else {
        const auto range = finite_range(std::get<render_traits::InstancedSizeParams>(width->value).values);
        if (range) {
            take((*range)[0]);
            take((*range)[1]);
        }
    }
    if (background_width) take(*background_width);
    return widest;
}

namespace {

// Whether the box holds every point of the ranges x and y: being convex, when it holds
// their corners. Without a point whose coordinates are both finite, it holds them all.
bool holds_ranges(const view_clip::ViewBox& box, const std::optional<std::array<double, 2>>& x,
                  const std::optional<std::array<double, 2>>& y) {
    if (!x || !y) return true;
    for (const double cx : *x)
        for (const double cy : *y)
            if (!box.holds({cx, cy})) return false;
    return true;
}

}  // namespace

bool holds_interleaved(const view_clip::ViewBox& box, const NumericData& points) {
    return holds_ranges(box, finite_range(points, 0, 2), finite_range(points, 1, 2));
}

bool holds_columns(const view_clip::ViewBox& box, std::initializer_list<const NumericData*> xs,
                   std::initializer_list<const NumericData*> ys) {
    const auto range_of = [](std::initializer_list<const NumericData*> columns) {
        std::optional<std::array<double, 2>> all;
        for (const auto* c : columns) {
            const auto r = finite_range(*c);
            if (!r) continue;
            all = all ? std::array<double, 2>{std::min((*all)[0], (*r)[0]), std::max((*all)[1], (*r)[1])} : *r;
        }
        return all;
    };
    return holds_ranges(box, range_of(xs), range_of(ys));
}

namespace {

// The placement the pairs go to the GPU by as they are: an axis shifted on the CPU where a
// 64-bit column lies on it.
GpuPlacement given_placement(const PixelPlacement& frame, const PointPairs& given) {
    return frame.gpu({wide_columns({&given.x0, &given.x1}), wide_columns({&given.y0, &given.y1})});
}

// The check of pairs that go uncut: every coordinate as `at` hands it to the GPU.
void check_pairs(const GpuPlacement& at, const PointPairs& given, const PairKeys& keys) {
    at.check_column(0, given.x0, keys.x0);
    at.check_column(1, given.y0, keys.y0);
    at.check_column(0, given.x1, keys.x1);
    at.check_column(1, given.y1, keys.y1);
}

// The placement moved pairs go to the GPU by: both axes shifted on the CPU, since the cut
// makes coordinates on either.
GpuPlacement moved_placement(const PixelPlacement& frame) { return frame.gpu({true, true}); }

// Where moved pairs are measured from: the view's middle where a column holds 64-bit
// integers, whose differences from it are exact where they themselves, as doubles, lie on
// a grid coarser than the view; the model origin otherwise.
std::array<double, 2> moved_base(const PixelPlacement& frame, const PointPairs& given) {
    for (const NumericData* c : {&given.x0, &given.y0, &given.x1, &given.y1})
        if (holds_wide_integers(*c)) return middle(frame.clip());
    return {0.0, 0.0};
}

// Element i's two points, measured from the point `frame` is measured from (its base) and
// moved by `place` within the box (measured from there too), as model coordinates of two
// doubles each; refused by the one check where a coordinate still lies past the 32-bit
// range once shifted by `at` (a finite end of a segment whose other end is not finite,
// which has no place to be cut at), the refusal naming the element `named`.
std::array<ExactPoint, 2> moved_pair(const view_clip::ViewBox& box, const PixelPlacement& frame,
                                     const GpuPlacement& at, const PointPairs& given, const PairKeys& keys,
                                     const PlacePair& place, std::size_t i, std::size_t named) {
    const std::array<double, 2>& base = frame.base;
    const auto from_base = [&](const NumericData& xs, const NumericData& ys) {
        return view_clip::Point{difference(coordinate(xs, i), base[0]), difference(coordinate(ys, i), base[1])};
    };
    view_clip::Point a = from_base(given.x0, given.y0), b = from_base(given.x1, given.y1);
    place({box, frame, i}, a, b);
    const ExactPoint pa{sum(base[0], a.x), sum(base[1], a.y)}, pb{sum(base[0], b.x), sum(base[1], b.y)};
    at.check(0, pa.x, {keys.x0, named});
    at.check(1, pa.y, {keys.y0, named});
    at.check(0, pb.x, {keys.x1, named});
    at.check(1, pb.y, {keys.y1, named});
    return {pa, pb};
}

}  // namespace

GpuPairs pairs_for_gpu(const PixelPlacement& frame, double reach, const PointPairs& given, const PairKeys& keys,
                       const PlacePair& place, std::span<const std::uint32_t> listed, bool every) {
    const auto box = view_box(frame, reach);
    const bool moved = box && (every || !holds_columns(*box, {&given.x0, &given.x1}, {&given.y0, &given.y1}));
    // Points the cut made lie near the view whatever the columns: shifted on the CPU too.
    if (!moved) {
        const GpuPlacement at = given_placement(frame, given);
        if (!box) check_pairs(at, given, keys);
        return {{at.column(0, given.x0), at.column(1, given.y0), at.column(0, given.x1), at.column(1, given.y1)}, at};
    }
    const GpuPlacement at = moved_placement(frame);
    const PixelPlacement moved_frame = frame.measured_from(moved_base(frame, given));
    const auto moved_box = view_box(moved_frame, reach);
    const std::size_t n = given.x0.len();
    Elements<float> x0(n), y0(n), x1(n), y1(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto [a, b] = moved_pair(moved_box.value(), moved_frame, at, given, keys, place, i,
                                       listed.empty() ? i : std::size_t{listed[i]});
        x0[i] = at.coordinate(0, a.x), y0[i] = at.coordinate(1, a.y);
        x1[i] = at.coordinate(0, b.x), y1[i] = at.coordinate(1, b.y);
    }
    return {{NumericData::from_vector(std::move(x0)), NumericData::from_vector(std::move(y0)),
             NumericData::from_vector(std::move(x1)), NumericData::from_vector(std::move(y1))},
            at};
}

PairsInDouble::PairsInDouble(const PixelPlacement& frame, double reach, PointPairs given, const PairKeys& keys,
                             PlacePair place, bool every)
    : given_(std::move(given)), keys_(keys), place_(std::move(place)) {
    const auto far = far_box(frame, 0.0);
    if (!every && far && holds_columns(*far, {&given_.x0, &given_.x1}, {&given_.y0, &given_.y1})) return;
    moved_frame_ = frame.measured_from(moved_base(frame, given_));
    box_ = view_box(*moved_frame_, reach);
    if (box_)
        at_ = moved_placement(frame);
    else
        check_pairs(given_placement(frame, given_), given_, keys);
}

std::array<ExactPoint, 2> PairsInDouble::operator()(std::size_t i) const {
    if (box_) return moved_pair(*box_, *moved_frame_, *at_, given_, keys_, place_, i, i);
    return {ExactPoint{coordinate(given_.x0, i), coordinate(given_.y0, i)},
            ExactPoint{coordinate(given_.x1, i), coordinate(given_.y1, i)}};
}

}  // namespace kelvo::placement
