#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/geometry/ear_clipping.hpp"
#include "core/geometry/fill_triangulation.hpp"
#include "core/geometry/winding_fill.hpp"
#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/layers/filled_curve_layer.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

namespace ear_clipping = kelvo::geometry::ear_clipping;
namespace winding_fill = kelvo::geometry::winding_fill;
using namespace kelvo::curve_and_polygon_utils;
using namespace kelvo::geometry::fill_triangulation;
using kelvo::json::Json;
using kelvo::layers::filled_curve_layer::triangulate_subpaths;
using kelvo::positioning::Vec2;

std::vector<float> floats(const kelvo::numeric_data::NumericData& d) {
    std::vector<float> out;
    for (std::size_t i = 0; i < d.len(); ++i) out.push_back(d.get_f32(i));
    return out;
}

// The fills written out corner by corner, three corners a triangle, as the cases give them.
Triangulation subpath_fill(std::span<const Subpath> subpaths, std::uint32_t n) {
    return written_out(triangulate_subpaths(subpaths, n));
}
Triangulation ring_fill(std::span<const Ring> rings) { return written_out(triangulate_polygon_rings(rings)); }

std::vector<Subpath> subpaths(const char* commands) {
    return commands_to_subpaths(*read_path_commands(Json::parse(commands)));
}

// Twice the area the triangles cover, with their orientation.
double doubled_area(const std::vector<float>& v) {
    double sum = 0.0;
    for (std::size_t t = 0; t + 5 < v.size(); t += 6)
        sum += (v[t + 2] - v[t]) * static_cast<double>(v[t + 5] - v[t + 1]) -
               (v[t + 3] - v[t + 1]) * static_cast<double>(v[t + 4] - v[t]);
    return sum;
}

// Twice the signed area of a ring of points x0, y0, x1, y1, ..., closed from its last
// point to its first.
double doubled_ring_area(const std::vector<float>& v) {
    double sum = 0.0;
    for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
        const std::size_t j = (i + 2) % v.size();
        sum += static_cast<double>(v[i]) * v[j + 1] - static_cast<double>(v[j]) * v[i + 1];
    }
    return sum;
}

// Twice the area the triangles of a fill hold, each triangle counted whatever its
// orientation: ear-clipped triangles, and of a winding fan the fan's own triangles, not
// the cover drawn over them. Both scale with the shape.
double unsigned_doubled_area(const Triangulation& t) {
    const std::vector<float> v = floats(t.vertices);
    std::vector<bool> cover(v.size() / 2, false);
    for (const WindingRun& run : t.winding_runs)
        for (std::uint64_t i = run.first + run.fan; i < run.first + run.fan + 6; ++i) cover.at(i) = true;
    double sum = 0.0;
    for (std::size_t c = 0; c + 2 < cover.size(); c += 3) {
        if (cover[c]) continue;
        sum += std::fabs(doubled_area(std::vector<float>(v.begin() + 2 * c, v.begin() + 2 * c + 6)));
    }
    return sum;
}

TEST(FillTriangulation, Subpaths) {
    struct Case {
        const char* label;
        const char* commands;
        std::uint32_t n;
        std::size_t triangles;
        double doubled_area;
    };
    const std::vector<Case> cases = {
        {"no commands", "[]", 32, 0, 0},
        {"a segment along the x axis has no area", R"([["move_to", 0, 0], ["line_to", 5, 0]])", 32, 0, 0},
        {"samples that all coincide", R"([["move_to", 1, 1], ["line_to", 1, 1], ["line_to", 1, 1]])", 32, 0, 0},
        {"closed square: the repeated start is dropped",
         R"([["move_to", 0, 0], ["line_to", 2, 0], ["line_to", 2, 2], ["line_to", 0, 2], ["close"]])", 1, 2, 8},
        {"open square: filled as if closed", R"([["move_to", 0, 0], ["line_to", 2, 0], ["line_to", 2, 2], ["line_to", 0, 2]])",
         1, 2, 8},
        {"n = 1: a cubic fills as the polygon of its end points",
         R"([["move_to", 0, 0], ["line_to", 4, 0], ["cubic_to", 4, 3, 0, 3, 0, 2]])", 1, 1, 8},
        // Its fan leaves out the two edges through the pivot at (1, 1); the count over
        // both lobes is tested with the fans of other tangled rings.
        {"a bow-tie is drawn by its windings, though its signed area is 0: a fan of 2, a cover of 2",
         R"([["move_to", 0, 0], ["line_to", 2, 2], ["line_to", 2, 0], ["line_to", 0, 2], ["close"]])", 1, 4, NAN},
        {"two overlapping subpaths are both filled",
         R"([["move_to", 0, 0], ["line_to", 2, 0], ["line_to", 0, 2], ["move_to", 1, 0], ["line_to", 3, 0], ["line_to", 1, 2]])",
         1, 2, 8},
    };
    for (const auto& c : cases) {
        const auto subs = subpaths(c.commands);
        const Triangulation t = subpath_fill(subs, c.n);
        const std::vector<float> v = floats(t.vertices);
        EXPECT_EQ(v.size(), 6 * c.triangles) << c.label;
        EXPECT_EQ(t.vertex_color_index.len(), 3 * c.triangles) << c.label;
        for (std::size_t i = 0; i < t.vertex_color_index.len(); ++i) EXPECT_EQ(t.vertex_color_index.get_f64(i), 0) << c.label;
        if (std::isnan(c.doubled_area)) {
            EXPECT_EQ(t.winding_runs, (std::vector<WindingRun>{{0, 3 * c.triangles - 6}})) << c.label;
            continue;
        }
        EXPECT_TRUE(t.winding_runs.empty()) << c.label;
        EXPECT_NEAR(std::fabs(doubled_area(v)), c.doubled_area, 1e-5) << c.label;
    }
    // A curved outline sampled finely covers nearly the area of its curve.
    const auto disc = subpaths(R"([["move_to", 1, 0], ["arc_to", 1, 1, 0, false, true, -1, 0], ["arc_to", 1, 1, 0, false, true, 1, 0]])");
    EXPECT_NEAR(doubled_area(floats(subpath_fill(disc, 32).vertices)), 2 * M_PI, 1e-2);
    EXPECT_EQ(subpath_fill(disc, 32).vertices.element_type(), kelvo::numeric_data::ElementType::Float32);
    EXPECT_EQ(subpath_fill(disc, 32).vertex_color_index.element_type(), kelvo::numeric_data::ElementType::Uint32);
}

TEST(FillTriangulation, HugeSubdivisionsFailBeforeFlattening) {
    const auto subs = subpaths(R"([["move_to", 0, 0], ["line_to", 1, 0], ["line_to", 1, 1]])");
    const std::string message = kelvo::test::error_text([&] { subpath_fill(subs, 4'000'000'000u); });
    EXPECT_NE(message.find("subdivisions"), std::string::npos) << message;
}

TEST(FillTriangulation, TrianglesShareTheCornersOfTheirRing) {
    // Corners are stored once however many triangles meet there; a winding fan's corners
    // and its cover's are its own.
    std::vector<Vec2> star;
    for (int k = 0; k < 10; ++k) {
        const double a = 2 * M_PI * k / 10, r = k % 2 ? 0.5 : 1.0;
        star.push_back({static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a))});
    }
    struct Case {
        const char* label;
        Ring ring;
        std::size_t corners, indices;
    } cases[] = {
        {"convex: fanned from its first corner", {{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 4, 6},
        {"star-shaped: fanned from a point inside", star, 11, 30},
        {"ear-clipped", {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, 6, 12},
    };
    for (const Case& c : cases) {
        const Triangulation t = triangulate_polygon_rings(std::span(&c.ring, 1));
        EXPECT_EQ(t.vertices.len(), 2 * c.corners) << c.label;
        EXPECT_EQ(t.vertex_color_index.len(), c.corners) << c.label;
        ASSERT_EQ(t.indices.len(), c.indices) << c.label;
        for (std::size_t i = 0; i < t.indices.len(); ++i) EXPECT_LT(t.indices.get_f64(i), c.corners) << c.label;
        // The triangles, all counter-clockwise, add up to the ring: none left out, none
        // drawn twice.
        std::vector<float> ring;
        for (const Vec2 p : c.ring) ring.insert(ring.end(), {p.x, p.y});
        EXPECT_NEAR(doubled_area(floats(written_out(t).vertices)), doubled_ring_area(ring), 1e-6) << c.label;
    }
    const Ring bow_tie = {{0, 0}, {1, 1}, {1, 0}, {0, 1}};
    const Triangulation tangled = triangulate_polygon_rings(std::span(&bow_tie, 1));
    ASSERT_EQ(tangled.winding_runs.size(), 1u);
    EXPECT_EQ(tangled.indices.len(), tangled.vertex_color_index.len());
    EXPECT_EQ(tangled.indices.len(), tangled.winding_runs[0].fan + 6);
}

TEST(FillTriangulation, RingsKeepTheirPositionAsElement) {
    const std::vector<Ring> rings = {
        {{0, 0}, {1, 0}, {1, 1}, {0, 1}},  // 2 triangles, element 0
        {{5, 5}, {6, 6}},                  // skipped, but still counted
        {{2, 2}, {3, 2}, {2, 3}},          // 1 triangle, element 2
        {{0, 0}, {1, 1}, {2, 2}, {3, 3}},  // collinear: nothing
        {},
    };
    const Triangulation t = ring_fill(rings);
    EXPECT_EQ(t.vertices.len(), 18u);
    std::vector<double> elements;
    for (std::size_t i = 0; i < t.vertex_color_index.len(); ++i) elements.push_back(t.vertex_color_index.get_f64(i));
    EXPECT_EQ(elements, (std::vector<double>{0, 0, 0, 0, 0, 0, 2, 2, 2}));
    EXPECT_NEAR(doubled_area(floats(t.vertices)), 2 + 1, 1e-6);
    EXPECT_EQ(ring_fill({}).vertices.len(), 0u);
}

// Large rings are tested for self-crossings while they are ear-clipped, on other threads;
// the fill must be what testing first and then filling gives, to the corner, also when
// the crossing lies where the ear clipping has long started.
TEST(FillTriangulation, LargeRingsFillAsTestedFirst) {
    auto polar = [](std::size_t m, auto radius) {
        Ring r;
        for (std::size_t i = 0; i < m; ++i) {
            const double t = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(m);
            r.push_back({static_cast<float>(radius(i, t) * std::cos(t)), static_cast<float>(radius(i, t) * std::sin(t))});
        }
        return r;
    };
    Ring zigzag;  // every tooth crosses the baseline that closes it
    for (int i = 0; i <= 10'000; ++i) zigzag.push_back({static_cast<float>(i), i % 2 == 0 ? -1.0f : 1.0f});
    zigzag.push_back({10'000.0f, 0.0f});
    zigzag.push_back({0.0f, 0.0f});
    Ring bow_tie;  // a square of many points along its bottom, its top corners swapped
    for (int i = 0; i <= 5'000; ++i) bow_tie.push_back({static_cast<float>(i), 0.0f});
    bow_tie.push_back({0.0f, 5'000.0f});
    bow_tie.push_back({5'000.0f, 5'000.0f});

    using winding_fill::RingShape;
    struct Case {
        const char* label;
        Ring ring;
        RingShape shape;
    };
    const std::vector<Case> cases = {
        {"wobbly disc", polar(20'000, [](std::size_t, double t) { return 1000.0 * (1.0 + 0.2 * std::sin(7.0 * t)); }),
         RingShape::Simple},
        {"star: too many long edges for the grid, swept",
         polar(10'000, [](std::size_t i, double) { return i % 2 == 0 ? 1000.0 : 700.0; }), RingShape::Simple},
        {"zig-zag across its baseline", zigzag, RingShape::SelfCrossing},
        {"bow-tie crossing far from its start", bow_tie, RingShape::SelfCrossing},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(winding_fill::ring_shape(c.ring), c.shape) << c.label;
        std::vector<float> expected;
        if (c.shape == RingShape::Simple) {
            for (std::uint32_t i : ear_clipping::triangulate_ring(c.ring)) expected.insert(expected.end(), {c.ring[i].x, c.ring[i].y});
        } else {
            const auto fan = kelvo::geometry::winding_fill::winding_fan(c.ring);
            for (Vec2 p : fan.fan) expected.insert(expected.end(), {p.x, p.y});
            for (Vec2 p : fan.cover) expected.insert(expected.end(), {p.x, p.y});
        }
        ASSERT_FALSE(expected.empty()) << c.label;
        const Triangulation polygon = ring_fill(std::span(&c.ring, 1));
        EXPECT_EQ(floats(polygon.vertices), expected) << c.label;
        // A tangled ring is one run: its fan, then its cover.
        const std::vector<WindingRun> runs =
            c.shape == RingShape::Simple ? std::vector<WindingRun>{}
                                         : std::vector<WindingRun>{{0, expected.size() / 2 - 6}};
        EXPECT_EQ(polygon.winding_runs, runs) << c.label;

        std::string commands = fmt::format(R"([["move_to", {}, {}])", c.ring[0].x, c.ring[0].y);
        for (std::size_t i = 1; i < c.ring.size(); ++i) commands += fmt::format(R"(, ["line_to", {}, {}])", c.ring[i].x, c.ring[i].y);
        EXPECT_EQ(floats(subpath_fill(subpaths((commands + "]").c_str()), 1).vertices), expected) << c.label;
    }
}

// A simple ring that ear clipping gives up on, past its work bound, is drawn by its
// winding numbers instead, as a ring crossing itself is: a crowded noisy outline (hair-thin
// spikes side by side around a centre, found simple) as a polygon ring and as a curve.
TEST(FillTriangulation, SimpleRingsPastTheEarClippingBoundTakeTheWindingFan) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    Ring ring;
    for (int i = 0; i < 50'000; ++i) {
        const double t = 2.0 * M_PI * i / 50'000, radius = 0.4 * (1.0 + 0.1 * noise(rng));
        ring.push_back({static_cast<float>(0.5 + radius * std::cos(t)), static_cast<float>(0.5 + radius * std::sin(t))});
    }
    ASSERT_EQ(winding_fill::ring_shape(ring), winding_fill::RingShape::Simple);
    ASSERT_EQ(ear_clipping::clip_ring(ring).outcome, ear_clipping::Outcome::OverBound);

    const auto fan = kelvo::geometry::winding_fill::winding_fan(ring);
    std::vector<float> expected;
    for (Vec2 p : fan.fan) expected.insert(expected.end(), {p.x, p.y});
    for (Vec2 p : fan.cover) expected.insert(expected.end(), {p.x, p.y});
    const std::vector<WindingRun> runs = {{0, fan.fan.size()}};

    const Triangulation polygon = ring_fill(std::span(&ring, 1));
    EXPECT_EQ(floats(polygon.vertices), expected);
    EXPECT_EQ(polygon.winding_runs, runs);

    Subpath lines;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const Vec2 a = ring[i], b = ring[(i + 1) % ring.size()];
        const Point64 p{a.x, a.y}, q{b.x, b.y};
        lines.push_back({p, p, q, q});
    }
    const Triangulation curve = subpath_fill(std::span(&lines, 1), 1);
    EXPECT_EQ(floats(curve.vertices), expected);
    EXPECT_EQ(curve.winding_runs, runs);
}

}  // namespace

// Points merge and outlines count as empty relative to their own extent, each axis to
// its own: a shape flattens to as many points and fills the same share of itself at any
// data scale and in any proportions (an outline 1,000 wide and 1e-9 tall is ordinary data).
TEST(FillTriangulation, ShapesFillAlikeAtAnyDataScale) {
    auto tile = [](double sx, double sy) {
        return fmt::format(R"([["move_to", 0, 0], ["line_to", {0}, 0], ["cubic_to", {0}, {1}, {2}, {3}, 0, {3}], ["close"]])",
                           sx, 0.5 * sy, 0.5 * sx, sy);
    };
    // Both lobes fill, though the signed area is 0; the short sides are all that hold the
    // lobes' corners apart along y.
    auto bow_tie = [](double sx, double sy) {
        return fmt::format(R"([["move_to", 0, 0], ["line_to", {0}, {1}], ["line_to", {0}, 0], ["line_to", 0, {1}], ["close"]])",
                           sx, sy);
    };
    struct Shape {
        const char* label;
        std::string (*commands)(double, double);
    };
    const Shape shapes[] = {{"tile", +tile}, {"bow tie", +bow_tie}};
    const double scales[][2] = {{4.3e-7, 4.3e-7}, {1e-9, 1e-9}, {1e-15, 1e-15}, {1e6, 1e6},
                                {1e3, 1e-9},      {1e-9, 1e3},  {1.0, 1e-12},   {1e-6, 1e6}};
    for (const Shape& shape : shapes) {
        const std::vector<Subpath> unit = subpaths(shape.commands(1.0, 1.0).c_str());
        const double unit_area = unsigned_doubled_area(subpath_fill(unit, 16));
        const std::size_t unit_points = flatten_subpath(unit[0], 16).size();
        ASSERT_GT(unit_area, 0.5) << shape.label;
        for (const auto& [sx, sy] : scales) {
            const std::string label = fmt::format("{} {} x {}", shape.label, sx, sy);
            const std::string commands = shape.commands(sx, sy);
            const std::vector<Subpath> scaled = subpaths(commands.c_str());
            EXPECT_EQ(flatten_subpath(scaled[0], 16).size(), unit_points) << label;
            EXPECT_EQ(flatten_commands(*read_path_commands(Json::parse(commands)), 16)[0].size(), unit_points) << label;
            const double area = unsigned_doubled_area(subpath_fill(scaled, 16));
            EXPECT_NEAR(area / (sx * sy), unit_area, 1e-4 * unit_area) << label;
        }
    }
}
