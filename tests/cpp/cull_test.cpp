#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/composite_layers/path_composite.hpp"
#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/layers/filled_polygon_layer.hpp"
#include "core/layers/line_layer.hpp"
#include "core/layers/mark_draw.hpp"
#include "core/layers/point_layer.hpp"
#include "core/layers/rect_layer.hpp"
#include "core/layers/stroked_curve_layer.hpp"
#include "core/layers/stroked_polygon_layer.hpp"
#include "core/layers/text_layer.hpp"
#include "core/placement/cull.hpp"
#include "core/placement/picking_geometry.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using kelvo::Elements;
using kelvo::test::error_text;
using kelvo::numeric_data::NumericData;
using kelvo::placement::CullBox;
using kelvo::placement::Kept;
using kelvo::placement::PixelPlacement;
using kelvo::render_traits::AspectRatioMode;
using kelvo::render_traits::UnitsMode;
using kelvo::render_traits::ViewParams;
namespace rt = kelvo::render_traits;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A 100 x 100 plot area framing [x0, x0 + 100] x [0, 100] seconds at 1.7e9: one second a
// pixel, and a second is far below what a 32-bit float tells apart there.
constexpr double kT0 = 1.7e9;
PixelPlacement frame(std::optional<kelvo::positioning::Mat4> model = std::nullopt) {
    ViewParams view;
    view.aspect_ratio_mode = AspectRatioMode::Ignore;
    const double s = 1.0 / 100;
    view.camera_view = std::array<double, 16>{s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, s * (1 - 2 * kT0 - 100), s * (1 - 100), 0, 1};
    return PixelPlacement(view, std::nullopt, UnitsMode::Data, UnitsMode::Data, model);
}

NumericData f64(std::vector<double> v) { return NumericData::from_vector(Elements<double>(v.begin(), v.end())); }

std::vector<double> values(const NumericData& c) {
    std::vector<double> out;
    for (std::size_t i = 0; i < c.len(); ++i) out.push_back(c.get_f64(i));
    return out;
}

std::vector<std::size_t> listed(const Kept& kept) {
    std::vector<std::size_t> out;
    kept.each([&](std::size_t i) { out.push_back(i); });
    return out;
}

TEST(Cull, PointsWithinTheirReachOfThePlotAreaAreKept) {
    // The box reaches 2 pixels of slack past the reach; x is seconds from kT0.
    struct Case {
        const char* label;
        double x, y, reach;
        bool kept;
    };
    const Case cases[] = {
        {"inside", 50, 50, 0, true},
        {"on the left edge", 0, 50, 0, true},
        {"a pixel beyond the left edge, within the slack", -1, 50, 0, true},
        {"5 pixels beyond the right edge", 105, 50, 0, false},
        {"5 pixels beyond the right edge, reaching 4", 105, 50, 4, true},
        {"5 pixels above, reaching 2", 50, 105, 2, false},
        {"beyond two sides at once", -50, -50, 0, false},
        {"a day away", 86400, 50, 0, false},
        {"not a number: drawn as it is drawn", NAN, 50, 0, true},
        {"infinitely far", kInf, 50, 0, false},
    };
    for (const Case& c : cases) {
        const Kept kept = kelvo::placement::cull_points(frame(), c.reach, f64({kT0 + 50, kT0 + c.x}), f64({50, c.y}), 2);
        EXPECT_EQ(listed(kept), (c.kept ? std::vector<std::size_t>{0, 1} : std::vector<std::size_t>{0})) << c.label;
    }
}

TEST(Cull, ManyElementsAreListedInOrderAcrossChunks) {
    // Chunks of the computing threads each list their part: every 997th of 300,000 points
    // lies in view, the rest a day away on either side.
    constexpr std::size_t n = 300000;
    std::vector<double> x(n), y(n, 50.0);
    std::vector<std::size_t> inside;
    for (std::size_t i = 0; i < n; ++i) {
        const bool in = i % 997 == 0;
        x[i] = kT0 + (in ? 50.0 : (i % 2 ? 86400.0 : -86400.0));
        if (in) inside.push_back(i);
    }
    EXPECT_EQ(listed(kelvo::placement::cull_points(frame(), 0.0, f64(x), f64(y), n)), inside);
}

// The column with the bounds of its blocks, as a column read from a Python buffer has them.
NumericData bounded(const NumericData& column) {
    const auto& v = **column.values_if<double>();
    auto bounds = kelvo::BlockBounds::of_values(v.data(), v.size()).bounds;
    if (!bounds) throw std::runtime_error("a column with a value that is not a finite number has no bounds");
    return NumericData(*column.values_if<double>(), std::make_shared<const kelvo::BlockBounds>(std::move(*bounds)));
}

TEST(Cull, ColumnsWithTheBoundsOfTheirBlocksKeepWhatTheirElementsKeep) {
    // Blocks wholly beyond a side are left out and blocks wholly inside kept without
    // reading their elements; the blocks across an edge of the view read theirs. Every
    // case lists what the columns without bounds list.
    constexpr std::size_t n = 5 * kelvo::BlockBounds::kLength + 123;
    constexpr double kBlock = kelvo::BlockBounds::kLength;
    struct Case {
        const char* label;
        std::function<double(std::size_t)> x, y;  // seconds from kT0, and up
    };
    const Case cases[] = {
        {"a second a sample: the view's 100 seconds inside block 2", [](std::size_t i) { return i - 2.5 * kBlock; },
         [](std::size_t i) { return std::fmod(i * 7.0, 100.0); }},
        {"the view across the edge of blocks 1 and 2", [](std::size_t i) { return i - 2.0 * kBlock + 50; },
         [](std::size_t i) { return std::fmod(i * 7.0, 100.0); }},
        {"blocks alternately inside the view and a day beyond it",
         [](std::size_t i) { return (i / kelvo::BlockBounds::kLength) % 2 ? 86400.0 + i : std::fmod(i * 0.37, 100.0); },
         [](std::size_t i) { return std::fmod(i * 3.0, 100.0); }},
        {"every point inside", [](std::size_t i) { return std::fmod(i * 0.37, 100.0); },
         [](std::size_t i) { return std::fmod(i * 3.0, 100.0); }},
        {"every point beyond, but not all beyond one side",
         [](std::size_t i) { return i % 2 ? -500.0 : 500.0; }, [](std::size_t i) { return i % 3 ? -500.0 : 500.0; }},
        {"scattered: most blocks read their elements", [](std::size_t i) { return std::fmod(i * 7919.0, 3000.0) - 1500; },
         [](std::size_t i) { return std::fmod(i * 104729.0, 300.0) - 100; }},
    };
    for (const Case& c : cases) {
        std::vector<double> x(n), y(n), x1(n), y1(n);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = kT0 + c.x(i), y[i] = c.y(i);
            x1[i] = kT0 + c.x((i * 31) % n), y1[i] = c.y((i * 31) % n);  // a pair's other end, anywhere
        }
        const NumericData xs = f64(x), ys = f64(y), x1s = f64(x1), y1s = f64(y1);
        const auto points = [&](const NumericData& px, const NumericData& py, std::size_t count) {
            return listed(kelvo::placement::cull_points(frame(), 2.0, px, py, count));
        };
        EXPECT_EQ(points(bounded(xs), bounded(ys), n), points(xs, ys, n)) << c.label;
        EXPECT_EQ(points(bounded(xs), ys, n), points(xs, ys, n)) << c.label << ", one column bounded";
        EXPECT_EQ(points(bounded(xs), bounded(ys), n - 4000), points(xs, ys, n - 4000)) << c.label << ", fewer elements";
        const auto pairs = [&](bool with_bounds) {
            const auto b = [&](const NumericData& col) { return with_bounds ? bounded(col) : col; };
            return listed(kelvo::placement::cull_pairs(frame(), 1.0, {b(xs), b(ys), b(x1s), b(y1s)}));
        };
        EXPECT_EQ(pairs(true), pairs(false)) << c.label << ", pairs";
    }
}

TEST(Cull, MarksThatComeToTheEdgeOfThePlotAreaAreCounted) {
    // A mark reaching `reach` pixels around its points stays clear of the edge when they
    // keep that and a pixel more from each side; x is seconds from kT0, a pixel each, as
    // is y. Each case counts its second point, each mark a batch of its own.
    const float c = std::sqrt(0.5f);
    const kelvo::positioning::Mat4 turn{c, c, 0, 0, -c, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    constexpr std::size_t kMost = 10;
    struct Case {
        const char* label;
        double x, y, reach;
        std::size_t count;
        std::optional<kelvo::positioning::Mat4> model = std::nullopt;
    };
    const Case cases[] = {
        {"the middle", 50, 50, 1.5, 0},
        {"3 pixels from the left edge, reaching 1.5", 3, 50, 1.5, 0},
        {"2 pixels from the left edge, reaching 1.5", 2, 50, 1.5, 1},
        {"3 pixels from the right edge", 97, 50, 1.5, 0},
        {"2 pixels from the right edge", 98, 50, 1.5, 1},
        {"2 pixels from the bottom", 50, 2, 1.5, 1},
        {"2 pixels from the top", 50, 98, 1.5, 1},
        {"beyond two sides at once: one mark", -20, 120, 0, 1},
        {"a day away", 86400, 50, 0, 1},
        {"not a number: it draws nothing", NAN, 50, 0, 0},
        {"a reach as wide as the area: every mark", 50, 50, 50, kMost + 1},
        {"a turned placement, whose inner part is no box: every mark", 50, 50, 0, kMost + 1, turn},
    };
    for (const Case& k : cases) {
        const NumericData xs = f64({kT0 + 50, kT0 + k.x}), ys = f64({50, k.y});
        EXPECT_EQ(kelvo::placement::batches_near_edge(frame(k.model), k.reach, {&xs}, {&ys}, 1, kMost), k.count)
            << k.label;
        if (std::isnan(k.x)) continue;
        const NumericData bx = bounded(xs), by = bounded(ys);
        EXPECT_EQ(kelvo::placement::batches_near_edge(frame(k.model), k.reach, {&bx}, {&by}, 1, kMost), k.count)
            << k.label << ", columns with the bounds of their blocks";
    }
    // Every column counts; counting stops past the most asked for, also across columns
    // and blocks whose bounds pass over those that lie inside.
    const NumericData middle = f64({kT0 + 50}), near = f64({kT0 + 99.5}), y = f64({50});
    EXPECT_EQ(kelvo::placement::batches_near_edge(frame(), 1.0, {&middle, &near}, {&y, &y}, 1, kMost), 1u)
        << "a pair's end";
    std::vector<double> many(3 * kelvo::BlockBounds::kLength, kT0 + 50), ups(many.size(), 50);
    for (std::size_t i = 2 * kelvo::BlockBounds::kLength; i < many.size(); i += 100) many[i] = kT0 - 5;
    const NumericData xs = bounded(f64(many)), ys = bounded(f64(ups));
    EXPECT_EQ(kelvo::placement::batches_near_edge(frame(), 1.0, {&xs}, {&ys}, 1, 1000), 41u) << "41 in the last block";
    EXPECT_EQ(kelvo::placement::batches_near_edge(frame(), 1.0, {&xs}, {&ys}, 1, 7), 8u) << "counting stops";
    EXPECT_EQ(kelvo::placement::batches_near_edge(frame(), 1.0, {&xs, &xs}, {&ys}, 1, 50), 41u)
        << "a mark near the edge in two columns counts once";
    const NumericData none = f64({});
    EXPECT_EQ(kelvo::placement::batches_near_edge(frame(), 1.0, {&none}, {&none}, 1, 0), 0u) << "no mark";
}

// A quad mark of the test's own, to ask which form a draw takes.
struct Quads : kelvo::layers::mark_layer::QuadMark {
    Quads() = default;
};

TEST(Cull, BatchesOfQuadsThatComeToTheEdgeDecideTheirForm) {
    // Points of the 100 x 100 pixel frame reaching 1 pixel: those less than 2 pixels from
    // an edge come to it. Batches hold 170 quads; a list is drawn where at most one batch
    // in six holds one that comes to the edge.
    using kelvo::layers::mark_layer::QuadForm;
    constexpr std::size_t kBatch = kelvo::layers::mark_layer::kQuadsPerListBatch;
    static_assert(kBatch == 170);
    struct Case {
        const char* label;
        std::size_t quads;
        std::vector<std::size_t> near;  // the quads at the edge, the others in the middle
        std::size_t count;
        QuadForm form;
    };
    std::vector<std::size_t> one_batch, every_batch;
    for (std::size_t i = 2 * kBatch; i < 3 * kBatch; ++i) one_batch.push_back(i);
    for (std::size_t b = 0; b < 12; ++b) every_batch.push_back(b * kBatch + 17);
    const Case cases[] = {
        {"none at the edge", 12 * kBatch, {}, 0, QuadForm::List},
        {"a whole batch at the edge, in one batch", 12 * kBatch, one_batch, 1, QuadForm::List},
        {"one at the edge in every batch", 12 * kBatch, every_batch, 12, QuadForm::InstancedStrips},
        {"the first and last of a batch", 12 * kBatch, {kBatch, 2 * kBatch - 1}, 1, QuadForm::List},
        {"neighbours across two batches: one batch in six", 12 * kBatch, {kBatch - 1, kBatch}, 2, QuadForm::List},
        {"three batches in twelve", 12 * kBatch, {5, 3 * kBatch, 11 * kBatch + 169}, 3, QuadForm::InstancedStrips},
        {"the one quad past two whole batches, in a third", 2 * kBatch + 1, {2 * kBatch}, 1,
         QuadForm::InstancedStrips},
    };
    for (const Case& c : cases) {
        const std::size_t n = c.quads;
        std::vector<double> x(n, kT0 + 50), y(n, 50);
        for (const std::size_t i : c.near) x.at(i) = kT0 + 1;
        const NumericData xs = f64(x), ys = f64(y);
        EXPECT_EQ(kelvo::placement::batches_near_edge(frame(), 1.0, {&xs}, {&ys}, kBatch, n), c.count) << c.label;
        const NumericData bx = bounded(xs), by = bounded(ys);
        EXPECT_EQ(kelvo::placement::batches_near_edge(frame(), 1.0, {&bx}, {&by}, kBatch, n), c.count)
            << c.label << ", columns with the bounds of their blocks";
        EXPECT_EQ(Quads().quad_form(frame(), 1.0, {&xs}, {&ys}), c.form) << c.label;
    }

    // A series framed whole, x from the left edge to the right and y well inside: its
    // first and last 204 samples come to the edge, one after another, in two batches at
    // either end of 60. Fewer quads at the edge, one in each batch, hold all 60.
    constexpr std::size_t n = 60 * kBatch;
    std::vector<double> x(n), y(n), scattered(n, kT0 + 50);
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = kT0 + 100.0 * static_cast<double>(i) / static_cast<double>(n - 1);
        y[i] = 50.0 + 30.0 * std::sin(0.01 * static_cast<double>(i));
    }
    for (std::size_t b = 0; b < 60; ++b) scattered[b * kBatch + 100] = kT0 + 99;
    const NumericData xs = bounded(f64(x)), ys = bounded(f64(y)), spread = bounded(f64(scattered));
    EXPECT_EQ(kelvo::placement::batches_near_edge(frame(), 1.0, {&xs}, {&ys}, kBatch, n), 4u) << "a framed series";
    EXPECT_EQ(Quads().quad_form(frame(), 1.0, {&xs}, {&ys}), QuadForm::List) << "a framed series";
    EXPECT_EQ(kelvo::placement::batches_near_edge(frame(), 1.0, {&spread}, {&ys}, kBatch, n), 60u) << "scattered";
    EXPECT_EQ(Quads().quad_form(frame(), 1.0, {&spread}, {&ys}), QuadForm::InstancedStrips) << "scattered";
}

TEST(Cull, PairsAreKeptWhereTheirBoxMeetsThePlotArea) {
    struct Case {
        const char* label;
        double x0, y0, x1, y1;
        bool kept;
    };
    const Case cases[] = {
        {"both ends inside", 10, 10, 20, 20, true},
        {"across the view, both ends beyond opposite sides", -1000, 50, 1000, 50, true},
        {"both ends beyond the left side", -1000, 10, -500, 90, false},
        {"one end beyond the left side, the other below", -1000, 50, 50, -1000, true},
        {"beyond the left side and above", -1000, 500, -500, 1000, false},
        {"one end not a number", NAN, 50, -1000, 50, true},
        {"both ends infinitely far on one side", kInf, 50, kInf, 60, false},
    };
    for (const Case& c : cases) {
        const kelvo::placement::PointPairs pairs{f64({kT0 + c.x0, kT0 + 10}), f64({c.y0, 10}), f64({kT0 + c.x1, kT0 + 20}),
                                                 f64({c.y1, 20})};
        const Kept kept = kelvo::placement::cull_pairs(frame(), 0.0, pairs);
        EXPECT_EQ(listed(kept), (c.kept ? std::vector<std::size_t>{0, 1} : std::vector<std::size_t>{1})) << c.label;
    }
}

TEST(Cull, NothingLeftOutGathersNothing) {
    const NumericData xs = f64({kT0 + 1, kT0 + 99}), ys = f64({1, 99});
    const Kept kept = kelvo::placement::cull_points(frame(), 0.0, xs, ys, 2);
    EXPECT_TRUE(kept.all());
    EXPECT_TRUE(kept.listed().empty());
    // The column itself, its values shared.
    EXPECT_EQ(kept.gather(xs).values_if<double>()->get(), xs.values_if<double>()->get());
    // Every element inside but for the last: a per-element pass, and a list.
    const Kept some = kelvo::placement::cull_points(frame(), 0.0, f64({kT0 + 1, kT0 + 2, kT0 + 900}), f64({1, 2, 3}), 3);
    EXPECT_EQ(listed(some), (std::vector<std::size_t>{0, 1}));
}

TEST(Cull, ATurningPlacementKeepsWhatTheBoxAroundItsViewHolds) {
    // Turned by 45 degrees, the plot area's preimage is a diamond; the box around it is
    // kept whole, what lies beyond it is left out.
    const float c = std::sqrt(0.5f);
    const kelvo::positioning::Mat4 turn{c, c, 0, 0, -c, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ViewParams view;
    view.aspect_ratio_mode = AspectRatioMode::Ignore;
    const PixelPlacement turned(view, std::nullopt, UnitsMode::Data, UnitsMode::Data, turn);
    const auto box = CullBox::around(turned, 0.0);
    ASSERT_TRUE(box.has_value());
    // The plot area's preimage, the unit square turned back, spans 0 .. 1.41 in x and
    // -0.71 .. 0.71 in y.
    EXPECT_EQ(box->outcode(0.7, 0.0), 0) << "the middle";
    EXPECT_EQ(box->outcode(0.1, 0.6), 0) << "a corner of the box around the diamond, outside the diamond";
    EXPECT_NE(box->outcode(0.7, 1.0), 0) << "beyond the diamond's top";
    EXPECT_NE(box->outcode(-0.3, 0.0), 0) << "beyond its left corner";
}

TEST(Cull, RingsAreKeptWhereTheirBoxMeetsThePlotArea) {
    // Ring 0 surrounds the view with every vertex far outside; ring 1 lies beyond the
    // right side; ring 2 is empty; ring 3 crosses the bottom edge.
    struct Span {
        std::uint64_t start, count;
    };
    const std::vector<Span> spans{{0, 3}, {3, 3}, {6, 0}, {6, 3}};
    const NumericData points =
        f64({kT0 - 1e6, -1e6, kT0 + 1e6, -1e6, kT0 + 50, 1e6, kT0 + 200, 10, kT0 + 300, 10, kT0 + 250, 90,
             kT0 + 40, -10, kT0 + 60, -10, kT0 + 50, 5});
    const Kept kept = kelvo::placement::cull_rings(frame(), 0.0, points, spans);
    EXPECT_EQ(listed(kept), (std::vector<std::size_t>{0, 3}));
    const Kept::Rings rings = kept.gather_rings(points, spans);
    EXPECT_EQ(values(rings.offsets), (std::vector<double>{0, 3, 6}));
    EXPECT_EQ(values(rings.points).at(6), kT0 + 40);
    EXPECT_EQ(rings.points.element_type(), kelvo::numeric_data::ElementType::Float64);
}

TEST(Cull, PolylinesKeepTheirRunsOfSegmentsThatMeetThePlotArea) {
    struct P {
        double x, y;
    };
    const auto box = CullBox::around(frame(), 0.0);
    ASSERT_TRUE(box.has_value());
    struct Case {
        const char* label;
        std::vector<P> line;
        std::vector<std::array<std::size_t, 2>> runs;
    };
    const Case cases[] = {
        {"inside: one run of the whole line", {{kT0 + 10, 10}, {kT0 + 20, 20}, {kT0 + 30, 10}}, {{0, 2}}},
        {"in, out beyond the right side and back in",
         {{kT0 + 10, 10}, {kT0 + 90, 10}, {kT0 + 500, 10}, {kT0 + 600, 10}, {kT0 + 90, 20}, {kT0 + 80, 20}},
         {{0, 2}, {3, 5}}},
        {"a segment from far left to far right passes the view", {{kT0 - 1000, 50}, {kT0 + 1000, 50}}, {{0, 1}}},
        {"wholly beyond the left side", {{kT0 - 1000, 50}, {kT0 - 900, 60}}, {}},
        {"a single point", {{kT0 + 10, 10}}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(box->kept_runs(c.line), c.runs) << c.label;
}

namespace cp = kelvo::curve_and_polygon_utils;

// Each segment of `lines` drawn in the box, as (subpath, from, to), in order: the segments
// of each line's runs that may touch it, and a dot in it as a segment of no length.
using Drawn = std::vector<std::tuple<std::uint32_t, double, double, double, double>>;
Drawn drawn_in(const CullBox& box, const std::vector<cp::Polyline>& lines, const std::vector<std::uint32_t>& subpaths) {
    Drawn out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const cp::Polyline& l = lines[i];
        if (l.size() == 1 && box.outcode(l[0].x, l[0].y) == 0) out.emplace_back(subpaths[i], l[0].x, l[0].y, l[0].x, l[0].y);
        for (const auto& [first, last] : box.kept_runs(l))
            for (std::size_t k = first; k < last; ++k) out.emplace_back(subpaths[i], l[k].x, l[k].y, l[k + 1].x, l[k + 1].y);
    }
    return out;
}

// What the curve flattened whole draws in the box.
Drawn drawn_whole(const CullBox& box, const std::vector<cp::Polyline>& whole) {
    std::vector<std::uint32_t> indices(whole.size());
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint32_t>(i);
    return drawn_in(box, whole, indices);
}

std::size_t points_of(const std::vector<cp::Polyline>& lines) {
    std::size_t n = 0;
    for (const cp::Polyline& l : lines) n += l.size();
    return n;
}

TEST(Cull, ACurveSamplesOnlyTheSegmentsThatMayTouchTheView) {
    // What the raster draws of a curve, its segments that meet the plot area sample by
    // sample, is the same whether the curve is flattened whole or only its segments whose
    // control points may touch the view are sampled.
    using C = cp::PathCommand;
    // x in seconds from kT0.
    const auto move = [](double x, double y) { return C{C::MoveTo{kT0 + x, y}}; };
    const auto line = [](double x, double y) { return C{C::LineTo{kT0 + x, y}}; };
    const auto cubic = [](double x1, double y1, double x2, double y2, double x, double y) {
        return C{C::CubicTo{kT0 + x1, y1, kT0 + x2, y2, kT0 + x, y}};
    };
    // A walk far to the left, through the view and far to the right and back; a cubic whose
    // ends lie beyond the left side while its middle bulges into the view; a subpath wholly
    // above the view; arcs that sweep through it; and a dot inside.
    std::vector<C> commands;
    commands.push_back(move(-5000, 50));
    for (int i = -300; i <= 300; ++i) commands.push_back(line(i * 7.0 + (i % 3), 50 + (i % 5) * 9.0));
    for (int i = 300; i >= -300; --i) commands.push_back(line(i * 6.5, 30 + (i % 4) * 11.0));
    commands.push_back(move(-300, 20));
    commands.push_back(cubic(200, 10, 200, 90, -300, 80));
    commands.push_back(cubic(-900, 90, -900, 10, -300, 20));
    commands.push_back(move(10, 400));
    commands.push_back(line(90, 500));
    commands.push_back(move(-150, 50));
    commands.push_back(C{C::ArcTo{120, 60, 0, false, true, kT0 + 250, 50}});
    commands.push_back(C{C::ArcTo{120, 60, 0, true, false, kT0 - 150, 50}});
    commands.push_back(move(50, 50));
    commands.push_back(line(50, 50));

    const auto box = CullBox::around(frame(), 3.0);
    ASSERT_TRUE(box.has_value());
    for (const std::uint32_t subdivisions : {1u, 8u}) {
        const std::vector<cp::Polyline> whole = cp::flatten_commands(commands, subdivisions);
        const cp::KeptPolylines everything = cp::flatten_kept(commands, subdivisions, std::nullopt, nullptr);
        EXPECT_TRUE(everything.all);
        EXPECT_EQ(everything.lines, whole);

        const cp::KeptPolylines kept = cp::flatten_kept(commands, subdivisions, std::nullopt, &*box);
        EXPECT_FALSE(kept.all);
        const Drawn expected = drawn_whole(*box, whole);
        EXPECT_EQ(drawn_in(*box, kept.lines, kept.subpaths), expected) << "subdivisions " << subdivisions;
        EXPECT_GT(expected.size(), 30u);
        // Far fewer points sampled than the whole curve holds.
        EXPECT_LT(2 * points_of(kept.lines), points_of(whole)) << "subdivisions " << subdivisions;
    }
}

TEST(Cull, RunsOfLinesBeyondOneSideArePassedOverAsTheyWouldBeLeftOut) {
    // A long series, blocks of its line_to commands wholly beyond one side of the view,
    // which are passed over unmade. Beside them, blocks that a move_to, a close or a cubic
    // breaks, runs above and below the view in turn, and points that are not numbers: what
    // is kept draws what the whole curve draws.
    using C = cp::PathCommand;
    // x in seconds from kT0; the view is [0, 100] x [0, 100].
    const auto series = [](int n, auto&& y, auto&& other) {
        std::vector<C> out{C{C::MoveTo{kT0 - n / 2.0, y(0)}}};
        for (int i = 1; i < n; ++i) {
            if (auto c = other(i)) out.push_back(*c);
            else out.push_back(C{C::LineTo{kT0 - n / 2.0 + i, y(i)}});
        }
        return out;
    };
    const auto wave = [](int i) { return 50 + 40 * std::sin(i * 0.1); };
    const auto lines_only = [](int) { return std::optional<C>(); };
    const auto broken = [](int i) -> std::optional<C> {
        const double x = kT0 - 10'000 + i;
        if (i % 700 == 0) return C{C::MoveTo{x, 50}};
        if (i % 900 == 0) return C{C::Close{}};
        if (i % 1300 == 0) return C{C::CubicTo{x - 0.5, 120, x - 0.2, -20, x, 50}};
        return std::nullopt;
    };
    // Segments from above the view to below it and back, every one crossing it and no two
    // points beyond one side, then runs above it.
    const auto crossing = [] {
        std::vector<C> out{C{C::MoveTo{kT0, 150}}};
        for (int i = 1; i < 12'000; ++i) {
            const bool turns = i < 6'000;
            out.push_back(C{C::LineTo{kT0 + (turns ? i * 0.01 : 60 + i * 0.01), turns ? (i % 2 ? -50.0 : 150.0) : 150.0 + i % 7}});
        }
        return out;
    };
    // Ten blocks of 1,024 commands far left of the view, then from inside it to its right.
    const auto jump = [&] {
        std::vector<C> out{C{C::MoveTo{kT0 - 30'000, wave(0)}}};
        for (int i = 1; i < 20'480; ++i)
            out.push_back(C{C::LineTo{i < 10'240 ? kT0 - 30'000 + i : kT0 + 10 + (i - 10'240) * 0.02, wave(i)}});
        return out;
    };
    struct Case {
        const char* label;
        std::vector<C> commands;
    };
    const Case cases[] = {
        {"a series from far left through the view to far right", series(20'000, wave, lines_only)},
        {"subpaths, closes and cubics among the runs", series(20'000, wave, broken)},
        {"a jump into the view from the last point of a run passed over", jump()},
        {"across the view from above to below and back, then above it", crossing()},
        {"points that are not numbers", series(20'000, [&](int i) { return i % 3'000 == 7 ? NAN : wave(i); }, lines_only)},
    };
    const auto box = CullBox::around(frame(), 3.0);
    ASSERT_TRUE(box.has_value());
    for (const Case& c : cases) {
        for (const std::uint32_t subdivisions : {1u, 8u}) {
            const std::vector<cp::Polyline> whole = cp::flatten_commands(c.commands, subdivisions);
            const cp::KeptPolylines kept = cp::flatten_kept(c.commands, subdivisions, std::nullopt, &*box);
            const Drawn expected = drawn_whole(*box, whole);
            EXPECT_EQ(drawn_in(*box, kept.lines, kept.subpaths), expected) << c.label << ", subdivisions " << subdivisions;
            EXPECT_GT(expected.size(), 100u) << c.label;
            EXPECT_LT(points_of(kept.lines), points_of(whole)) << c.label << ", subdivisions " << subdivisions;
        }
    }
}

TEST(Cull, AFillOfLongRunsBeyondOneSideKeepsEveryWindingInTheBox) {
    // The area under a long series, its runs beyond one side each one line: every point
    // of the box lies inside the outline made so exactly where it lies inside the whole.
    using C = cp::PathCommand;
    const auto box = CullBox::around(frame(), 0.0);
    ASSERT_TRUE(box.has_value());
    std::vector<C> commands{C{C::MoveTo{kT0 - 30'000, -5}}};
    for (int i = 0; i < 60'000; ++i) {
        // Up and down through the view's height, and once around it in a loop above it.
        const double x = i < 30'000 ? kT0 - 30'000 + i : kT0 + (i - 30'000) * 0.01;
        commands.push_back(C{C::LineTo{x, 50 + 70 * std::sin(i * 0.013)}});
    }
    commands.push_back(C{C::LineTo{kT0 + 300, -5}});
    commands.push_back(C{C::Close{}});
    const std::vector<cp::Subpath> whole = cp::commands_to_subpaths(commands);
    const std::vector<cp::Subpath> made = cp::fill_subpaths(commands, 1, &*box);
    ASSERT_EQ(made.size(), whole.size());
    EXPECT_LT(4 * made[0].size(), whole[0].size());
    const cp::Polyline outline = cp::flatten_subpath(whole[0], 1), kept = cp::flatten_subpath(made[0], 1);
    int inside = 0;
    for (double x = -1; x <= 101; x += 2) {
        for (double y = -1; y <= 101; y += 2) {
            const bool in = kelvo::picking_geometry::point_in_polygon(outline, kT0 + x, y);
            EXPECT_EQ(kelvo::picking_geometry::point_in_polygon(kept, kT0 + x, y), in) << x << ", " << y;
            inside += in;
        }
    }
    EXPECT_GT(inside, 200);
    EXPECT_LT(inside, 52 * 52);
}

TEST(Cull, ACurvePassingWhatACurveHoldsFailsAtItsOwnCommandWhereItsRunsArePassedOver) {
    // 20,000 lines sampled 1,000 times each pass the 2^24 points a curve holds at command
    // 16,778: the runs beyond the view before it are counted as they are passed over.
    std::vector<cp::PathCommand> commands{{cp::PathCommand::MoveTo{kT0 - 30'000, 50}}};
    for (int i = 1; i < 20'000; ++i) commands.push_back({cp::PathCommand::LineTo{kT0 - 30'000 + i, 50}});
    const auto box = CullBox::around(frame(), 3.0);
    ASSERT_TRUE(box.has_value());
    const std::string whole = error_text([&] { cp::flatten_commands(commands, 1'000); });
    EXPECT_NE(whole.find("path command 16778 (line_to)"), std::string::npos) << whole;
    EXPECT_EQ(error_text([&] { cp::flatten_kept(commands, 1'000, std::nullopt, &*box); }), whole);
}

TEST(Cull, StyleInputsAreGatheredElementByElement) {
    // Elements 1 and 3 of 4 kept.
    const Kept kept = Kept::where(4, [](std::size_t i) { return i % 2 == 1; });
    const auto codes = [](std::vector<double> v) { return NumericData::from_vector(Elements<std::int32_t>(v.begin(), v.end())); };

    const auto interleaved = kelvo::placement::gather(
        std::optional<rt::ColorMode>(rt::ColorMode{rt::InstancedRgbInterleavedParams{f64({0, 1, 2, 10, 11, 12, 20, 21, 22, 30, 31, 32})}}),
        kept);
    EXPECT_EQ(values(std::get<rt::InstancedRgbInterleavedParams>(interleaved->value).rgb_values),
              (std::vector<double>{10, 11, 12, 30, 31, 32}));
    const auto categorical = kelvo::placement::gather(
        std::optional<rt::ColorMode>(rt::ColorMode{rt::CategoricalParams{codes({5, 6, 7, 8}), rt::CategoricalColormap::Set1}}), kept);
    const auto& categories = std::get<rt::CategoricalParams>(categorical->value);
    EXPECT_EQ(values(categories.codes), (std::vector<double>{6, 8}));
    EXPECT_EQ(categories.codes.element_type(), kelvo::numeric_data::ElementType::Int32);
    EXPECT_EQ(categories.colormap, rt::CategoricalColormap::Set1);
    const auto quantitative = kelvo::placement::gather(
        std::optional<rt::ColorMode>(rt::ColorMode{rt::QuantitativeParams{f64({0.1, 0.2, 0.3, 0.4}), rt::QuantitativeColormap::Jet, true,
                                                                          std::pair{0.0f, 2.0f}}}),
        kept);
    const auto& q = std::get<rt::QuantitativeParams>(quantitative->value);
    EXPECT_EQ(values(q.values), (std::vector<double>{0.2, 0.4}));
    EXPECT_EQ(q.domain, (std::pair{0.0f, 2.0f})) << "a domain stays as given";

    const auto size = kelvo::placement::gather(std::optional<rt::SizeMode>(rt::SizeMode{rt::InstancedSizeParams{f64({1, 2, 3, 4})}}), kept);
    EXPECT_EQ(values(std::get<rt::InstancedSizeParams>(size->value).values), (std::vector<double>{2, 4}));
    const auto uniform = kelvo::placement::gather(std::optional<rt::OpacityMode>(rt::OpacityMode{0.5f}), kept);
    EXPECT_EQ(std::get<float>(uniform->value), 0.5f);

    rt::EmphasisCriteriaList criteria{rt::EmphasisCriteria{rt::CategoricalCriteriaParams{codes({1, 2, 3, 4}), {2, 4}}},
                                      rt::EmphasisCriteria{rt::QuantitativeCriteriaParams{f64({9, 8, 7, 6}), 6.5f, {}, {}, {}}}};
    const auto gathered = kelvo::placement::gather(criteria, kept);
    EXPECT_EQ(values(std::get<rt::CategoricalCriteriaParams>(gathered[0].value).codes), (std::vector<double>{2, 4}));
    EXPECT_EQ(std::get<rt::CategoricalCriteriaParams>(gathered[0].value).included_codes, (Elements<std::int64_t>{2, 4}));
    EXPECT_EQ(values(std::get<rt::QuantitativeCriteriaParams>(gathered[1].value).values), (std::vector<double>{8, 6}));

    // A column shorter than an element kept is refused, not read past its end.
    EXPECT_EQ(kelvo::test::error_text([&] { kept.gather(f64({1, 2, 3})); }),
              "a column of 3 values holds no value for element 3");
}

TEST(Cull, ARecordOfTheKeptElementsGathersItsColumnsAndStyles) {
    using kelvo::layers::line_layer::LineLayerParams;
    LineLayerParams p;
    p.layer_id = "lines";
    p.source_position_x = f64({0, 1, 2});
    p.source_position_y = f64({0, 1, 2});
    p.target_position_x = f64({1, 2, 3});
    p.target_position_y = f64({1, 2, 3});
    p.stroke_width = rt::SizeMode{rt::InstancedSizeParams{f64({4, 5, 6})}};
    p.filtering_criteria = {rt::EmphasisCriteria{rt::QuantitativeCriteriaParams{f64({7, 8, 9}), {}, {}, {}, {}}}};
    const Kept kept = Kept::where(3, [](std::size_t i) { return i != 1; });
    const LineLayerParams q = kelvo::placement::kept_elements(p, kept);
    EXPECT_EQ(q.layer_id, "lines");
    EXPECT_EQ(values(q.source_position_x), (std::vector<double>{0, 2}));
    EXPECT_EQ(values(q.target_position_y), (std::vector<double>{1, 3}));
    EXPECT_EQ(values(std::get<rt::InstancedSizeParams>(q.stroke_width->value).values), (std::vector<double>{4, 6}));
    EXPECT_EQ(values(std::get<rt::QuantitativeCriteriaParams>(q.filtering_criteria[0].value).values),
              (std::vector<double>{7, 9}));
    EXPECT_EQ(values(p.source_position_x), (std::vector<double>{0, 1, 2})) << "the record itself is untouched";
}

TEST(Cull, ARecordOfTheKeptElementsPassesItsLayersOwnChecks) {
    namespace layers = kelvo::layers;
    // Four elements with every per-element member a layer takes filled, elements 1 and 2
    // left out: the kept record holds two of each, or its layer refuses it.
    const Kept kept = Kept::where(4, [](std::size_t i) { return i == 0 || i == 3; });
    const auto column = [] { return f64({1, 2, 3, 4}); };
    const auto rgb = [&] { return rt::ColorMode{rt::InstancedRgbParams{column(), column(), column()}}; };
    const auto interleaved = [] {
        return rt::ColorMode{rt::InstancedRgbInterleavedParams{f64({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})}};
    };
    const auto quantitative = [&] { return rt::ColorMode{rt::QuantitativeParams{column(), rt::QuantitativeColormap::Plasma, false, std::nullopt}}; };
    const auto size = [&] { return rt::SizeMode{rt::InstancedSizeParams{column()}}; };
    const auto opacity = [&] { return rt::OpacityMode{rt::InstancedOpacityParams{column()}}; };
    const auto criteria = [&] {
        return rt::EmphasisCriteriaList{rt::EmphasisCriteria{rt::CategoricalCriteriaParams{column(), {1, 4}}},
                                        rt::EmphasisCriteria{rt::QuantitativeCriteriaParams{column(), 0.0f, {}, {}, {}}}};
    };
    // Four rings of three vertices each.
    const auto rings = [] {
        return std::pair{f64({0, 0, 1, 0, 0, 1, 2, 2, 3, 2, 2, 3, 4, 4, 5, 4, 4, 5, 6, 6, 7, 6, 6, 7}),
                         NumericData::from_vector(Elements<std::uint32_t>{0, 3, 6, 9, 12})};
    };
    const ViewParams view;

    struct Case {
        const char* label;
        std::function<void()> build;
    };
    const std::vector<Case> cases{
        {"points",
         [&] {
             layers::point_layer::PointLayerParams p;
             p.position_x = column(), p.position_y = column();
             p.point_radius = size(), p.stroke_width = size();
             p.fill_color = rgb(), p.stroke_color = quantitative();
             p.fill_opacity = opacity(), p.stroke_opacity = opacity();
             p.selection_criteria = criteria(), p.filtering_criteria = criteria();
             layers::point_layer::PointLayer(view.clone(), kelvo::placement::kept_elements(p, kept));
         }},
        {"rectangles",
         [&] {
             layers::rect_layer::RectLayerParams p;
             p.position_x0 = column(), p.position_y0 = column(), p.position_x1 = column(), p.position_y1 = column();
             p.stroke_width = size();
             p.fill_color = interleaved(), p.stroke_color = rgb();
             p.fill_opacity = opacity(), p.stroke_opacity = opacity();
             p.selection_criteria = criteria(), p.filtering_criteria = criteria();
             layers::rect_layer::RectLayer(view.clone(), kelvo::placement::kept_elements(p, kept));
         }},
        {"lines",
         [&] {
             layers::line_layer::LineLayerParams p;
             p.source_position_x = column(), p.source_position_y = column();
             p.target_position_x = column(), p.target_position_y = column();
             p.stroke_color = rt::ColorMode{rt::CategoricalParams{column(), rt::CategoricalColormap::Accent}};
             p.stroke_width = size(), p.stroke_opacity = opacity();
             p.selection_criteria = criteria(), p.filtering_criteria = criteria();
             layers::line_layer::LineLayer(view.clone(), kelvo::placement::kept_elements(p, kept));
         }},
        {"texts, gathered with their anchors",
         [&] {
             layers::text_layer::TextLayerParams p;
             p.position_x = column(), p.position_y = column();
             p.text_vec = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b", "c", "d"});
             p.fill_color = quantitative();
             p.selection_criteria = criteria(), p.filtering_criteria = criteria();
             const auto q = kelvo::placement::kept_elements(p, kept);
             layers::text_layer::TextLayer(view.clone(), q);
             EXPECT_EQ(*q.text_vec, (std::vector<std::string>{"a", "d"}));
         }},
        {"filled polygons",
         [&] {
             layers::filled_polygon_layer::FilledPolygonLayerParams p;
             std::tie(p.polygons, p.polygon_offsets) = rings();
             p.fill_color = rgb(), p.fill_opacity = opacity();
             p.selection_criteria = criteria(), p.filtering_criteria = criteria();
             const auto q = kelvo::placement::kept_elements(p, kept);
             kelvo::composite_layers::path_composite::validate_fill_len(q, {kept.size(), "polygon_offsets", "polygon"});
             layers::filled_polygon_layer::FilledPolygonLayer(view.clone(), q);
         }},
        {"stroked polygons",
         [&] {
             layers::stroked_polygon_layer::StrokedPolygonLayerParams p;
             std::tie(p.polygons, p.polygon_offsets) = rings();
             p.stroke_color = interleaved(), p.stroke_width = size(), p.stroke_opacity = opacity();
             p.selection_criteria = criteria(), p.filtering_criteria = criteria();
             const auto q = kelvo::placement::kept_elements(p, kept);
             layers::stroked_curve_layer::validate_stroke_len(q, {kept.size(), "polygon_offsets", "polygon"});
             layers::stroked_polygon_layer::StrokedPolygonLayer(view.clone(), q);
         }},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text(c.build), "") << c.label;
}

}  // namespace
