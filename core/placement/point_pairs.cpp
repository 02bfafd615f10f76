#include "core/placement/point_pairs.hpp"

#include <array>
#include <utility>

#include "core/placement/coordinate_columns.hpp"

namespace kelvo::placement {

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
