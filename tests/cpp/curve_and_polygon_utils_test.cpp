/*
 * Tests the path and polygon helpers end to end. Path commands become subpaths of cubic segments,
 * and those are flattened into polylines under a limit on points. Rings are taken from flat vertex
 * data with offsets, margins are resolved, and commands are read from JSON. Small builders keep
 * the cases in short tables, and the summaries ends and segment_count reduce each result to a
 * string or a count to compare. Failures are caught as text by error_text and matched against
 * messages, and flatten_commands is checked bit for bit against commands_to_subpaths followed by
 * flatten_subpath, including the errors both raise.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/number_text.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using namespace kelvo::curve_and_polygon_utils;
using kelvo::json::Json;
using kelvo::numeric_data::NumericData;
using kelvo::render_traits::MarginParams;
using kelvo::test::error_text;

using C = PathCommand;

PathCommand move(float x, float y) { return {C::MoveTo{x, y}}; }
PathCommand line(float x, float y) { return {C::LineTo{x, y}}; }
PathCommand close() { return {C::Close{}}; }
// A NaN ry stands for the default, a circle of radius r; pass ry to give the two radii apart, as
// the case with radii 50 and -1e-5 does. The axis rotation is always 0 here.
PathCommand arc(float r, bool large, bool sweep, float x, float y, float ry = NAN) {
    return {C::ArcTo{r, std::isnan(ry) ? r : ry, 0.0f, large, sweep, x, y}};
}

// The end points of every segment of every subpath, e.g. "(10,0) (0,0) | (5,5)".
std::string ends(const std::vector<Subpath>& subpaths) {
    // Each end gets a leading space, and " |" goes between subpaths only once some text exists, so
    // empty leading subpaths leave no mark and "only moves" reads as "", the same as no subpaths
    // at all.
    std::string out;
    for (const Subpath& s : subpaths) {
        if (!out.empty()) out += " |";
        for (const CubicSegment& c : s) out += " (" + kelvo::shortest_text(c.p3.x) + "," + kelvo::shortest_text(c.p3.y) + ")";
    }
    return out;
}

// Sums the segments of all subpaths, for the arc cases where the split depends on radius and
// tolerance.
std::size_t segment_count(const std::vector<Subpath>& subpaths) {
    std::size_t n = 0;
    for (const Subpath& s : subpaths) n += s.size();
    return n;
}

TEST(PathCommands, SubpathsOfMovesLinesAndCloses) {
    struct Case {
        const char* label;
        std::vector<PathCommand> commands;
        std::string ends;
    } cases[] = {
        {"empty", {}, ""},
        {"only moves", {move(1, 1), move(2, 2)}, ""},
        {"a line first starts at the origin", {line(3, 4)}, " (3,4)"},
        {"close without move returns to the origin", {line(3, 4), close()}, " (3,4) (0,0)"},
        {"close then line continues the subpath", {move(0, 0), line(10, 0), close(), line(0, 10)},
         " (10,0) (0,0) (0,10)"},
        {"move then close appends nothing", {move(1, 1), close()}, ""},
        {"close at the start point adds no segment", {move(1, 1), line(2, 2), line(1, 1), close()}, " (2,2) (1,1)"},
        {"moves split subpaths", {move(0, 0), line(1, 0), move(5, 5), move(6, 6), line(7, 7)}, " (1,0) | (7,7)"},
        {"after a close a line starts at the subpath start", {move(2, 2), line(3, 2), close(), close(), line(2, 3)},
         " (3,2) (2,2) (2,3)"},
    };
    for (const auto& c : cases) EXPECT_EQ(ends(commands_to_subpaths(c.commands)), c.ends) << c.label;

    // A line puts both controls on its ends; a quadratic is raised to a cubic.
    const auto lines = commands_to_subpaths(std::vector{move(1, 2), line(4, 6)});
    // From (1, 2) to (4, 6) the cubic's p1 equals p0 and its p2 equals p3.
    EXPECT_EQ(lines[0][0], (CubicSegment{{1, 2}, {1, 2}, {4, 6}, {4, 6}}));
    // Starting at the origin with control (3, 3) and end (6, 0), each cubic control lies two
    // thirds of the way from an end to the control: p1 = (0,0) + 2/3·(3,3) = (2,2) and p2 = (6,0)
    // + 2/3·(-3,3) = (4,2).
    const auto quad = commands_to_subpaths(std::vector{PathCommand{C::QuadraticTo{3, 3, 6, 0}}});
    EXPECT_NEAR(quad[0][0].p1.x, 2.0, 1e-12);
    EXPECT_NEAR(quad[0][0].p1.y, 2.0, 1e-12);
    EXPECT_NEAR(quad[0][0].p2.x, 4.0, 1e-12);
    EXPECT_NEAR(quad[0][0].p2.y, 2.0, 1e-12);
}

TEST(PathCommands, ArcSegmentCounts) {
    // The end at 359 degrees lies just short of the start (100, 0), so with the large-arc flag the
    // arc spans 359 degrees.
    const float s = std::sin(359.0f * std::numbers::pi_v<float> / 180.0f);
    const float c = std::cos(359.0f * std::numbers::pi_v<float> / 180.0f);
    struct Case {
        const char* label;
        std::vector<PathCommand> commands;
        std::size_t segments;
    } cases[] = {
        {"radius 100, a quarter", {move(100, 0), arc(100, false, true, 0, 100)}, 1},
        {"radius 100, a half", {move(100, 0), arc(100, false, true, -100, 0)}, 2},
        {"radius 100, just under a turn", {move(100, 0), arc(100, true, true, 100 * c, 100 * s)}, 4},
        {"radii 0.1 corrected to 50, tolerance from 0.1", {move(0, 0), arc(0.1f, false, true, 100, 0)}, 5},
        {"radius 50, the same half", {move(0, 0), arc(50, false, true, 100, 0)}, 2},
        {"end at the start is a line", {move(5, 5), arc(50, false, true, 5, 5)}, 1},
        {"radius 1e-5 is a line", {move(0, 0), arc(1e-5f, false, true, 10, 0)}, 1},
        {"one radius of 1e-5 is a line", {move(0, 0), arc(50, false, true, 10, 0, -1e-5f)}, 1},
        {"NaN end: no segment", {move(0, 0), arc(50, false, true, NAN, 0)}, 0},
    };
    // A quarter takes one segment and a half takes two. The 0.1 radii, scaled up to 50 to reach
    // across the 100-long chord, keep a tolerance from 0.1 and need 5 segments where radius 50
    // needs 2.
    for (const auto& c : cases) EXPECT_EQ(segment_count(commands_to_subpaths(c.commands)), c.segments) << c.label;

    // The quarter circle's controls lie on the tangents at 4/3 tan(pi/8) of the radius,
    // and the arc ends exactly at the command's end point.
    const auto quarter = commands_to_subpaths(std::vector{move(100, 0), arc(100, false, true, 0, 100)});
    // About 55.23 for radius 100, the control distance for a quarter circle.
    const double k = 100.0 * 4.0 / 3.0 * std::tan(std::numbers::pi / 8.0);
    const CubicSegment& q = quarter[0][0];
    // The start point is compared exactly, not within a tolerance.
    EXPECT_EQ(q.p0, (Point64{100, 0}));
    EXPECT_NEAR(q.p1.x, 100.0, 1e-9);
    EXPECT_NEAR(q.p1.y, k, 1e-9);
    EXPECT_NEAR(q.p2.x, k, 1e-9);
    EXPECT_NEAR(q.p2.y, 100.0, 1e-9);
    EXPECT_NEAR(q.p3.x, 0.0, 1e-9);
    EXPECT_NEAR(q.p3.y, 100.0, 1e-9);

    // Sweep and large-arc flags choose among the four arcs: clockwise from (100, 0) to
    // (0, 100) about the centre (0, 0) is the long way round, through (0, -100).
    const auto long_way = commands_to_subpaths(std::vector{move(100, 0), arc(100, true, false, 0, 100)});
    // Three quarters of a turn take three segments: the first ends a quarter of the way round at
    // (0, -100), and the second ends at (-100, 0).
    ASSERT_EQ(long_way[0].size(), 3u);
    EXPECT_NEAR(long_way[0][0].p3.x, 0.0, 1e-9);
    EXPECT_NEAR(long_way[0][0].p3.y, -100.0, 1e-9);
    EXPECT_NEAR(long_way[0][1].p3.x, -100.0, 1e-9);
    // The next command starts from the end point, also after an arc of no segments.
    const auto after_nan = commands_to_subpaths(std::vector{move(0, 0), arc(50, false, true, NAN, 0), line(1, 1)});
    // The NaN end becomes the current point, so the following line starts at NaN.
    EXPECT_TRUE(std::isnan(after_nan[0][0].p0.x));
}

TEST(PathCommands, SegmentsAreCountedBeforeTheyAreMade) {
    // Radii 1e-4 between points 1e38 apart: corrected to 5e37, with a tolerance from 1e-4,
    // this arc alone asks for about 13.5 million cubic segments, 433 million points at
    // 32 subdivisions.
    const std::vector far_arc{move(-5e37f, 0), arc(1e-4f, false, true, 5e37f, 0)};
    // 13541788 segments at 32 samples each is about 433 million points, far past 16777216 = 2^24,
    // so the call fails and names the command and its kind.
    const std::string message = error_text([&] { commands_to_subpaths(far_arc, 32); });
    EXPECT_NE(message.find("path command 1 (arc_to) needs 13541788 cubic segments"), std::string::npos) << message;
    EXPECT_NE(message.find("at subdivisions 32 the curve would pass 16777216 points"), std::string::npos) << message;
    // Every subpath's start point counts too.
    const std::uint32_t n = (1u << 24) - 1;
    EXPECT_EQ(commands_to_subpaths(std::vector{line(1, 1)}, n).size(), 1u);
    EXPECT_NE(error_text([&] { commands_to_subpaths(std::vector{line(1, 1), move(0, 0), line(2, 2)}, n); })
                  .find("path command 2 (line_to) needs 1 cubic segments"),
              std::string::npos);
}

TEST(PathGeometry, Flattening) {
    const Subpath unit_line = commands_to_subpaths(std::vector{line(1, 0)})[0];
    struct Case {
        const char* label;
        Subpath subpath;
        std::uint32_t n;
        std::size_t points;
    } cases[] = {
        {"empty subpath", {}, 32, 0},
        {"n = 0 keeps the start point", unit_line, 0, 1},
        {"a unit line at n = 32", unit_line, 32, 33},
        {"a point-long line", commands_to_subpaths(std::vector{move(2, 2), line(2, 2)})[0], 32, 1},
        {"n = 1 keeps the end points",
         commands_to_subpaths(std::vector{move(100, 0), arc(100, false, true, -100, 0), line(-100, -5)})[0], 1, 4},
    };
    // An empty subpath gives no point, and n = 0 keeps only the start. A unit line gives its start
    // plus 32 samples, a line that never moves collapses to 1 point, and the half arc's two
    // segments plus the line give 4 points at n = 1.
    for (const auto& c : cases) EXPECT_EQ(flatten_subpath(c.subpath, c.n).size(), c.points) << c.label;

    // A line's controls sit on its ends, so its samples crowd towards them: 3t^2 - 2t^3.
    const Polyline samples = flatten_subpath(unit_line, 32);
    for (std::size_t j = 0; j < samples.size(); ++j) {
        const double t = j / 32.0;
        EXPECT_NEAR(samples[j].x, 3 * t * t - 2 * t * t * t, 1e-15) << j;
        EXPECT_EQ(samples[j].y, 0.0) << j;
    }
    // n = 1 gives exactly the segments' end points, also for the arc.
    const Polyline ends_only = flatten_subpath(cases[4].subpath, 1);
    EXPECT_EQ(ends_only[0], (Point64{100, 0}));
    EXPECT_NEAR(ends_only[1].x, 0.0, 1e-12);
    EXPECT_NEAR(ends_only[1].y, 100.0, 1e-12);
    EXPECT_NEAR(ends_only[2].x, -100.0, 1e-12);
    EXPECT_NEAR(ends_only[2].y, 0.0, 1e-12);
    EXPECT_EQ(ends_only[3], (Point64{-100, -5}));

    // A point is dropped only when it repeats the last kept one on both axes.
    const Polyline spike = flatten_subpath(commands_to_subpaths(std::vector{line(0, 1), line(0, 1), line(1, 1)})[0], 1);
    EXPECT_EQ(spike, (Polyline{{0, 0}, {0, 1}, {1, 1}}));
}

// Samples of a segment reaching near the largest double stay on it: the nested sum
// overflows at three times a third of it, where a line to 1e308 would become infinite.
TEST(PathGeometry, SamplesNearTheLargestDoubleStayFinite) {
    // Each far end is near or at the largest double, on both signs.
    for (const double far : {1e308, -1.7e308, std::numeric_limits<double>::max()}) {
        const Subpath s = commands_to_subpaths(std::vector{PathCommand{C::MoveTo{0.25, 0.5}}, PathCommand{C::LineTo{far, 0.5}}})[0];
        // Starts at the start point's x, so the first sample is also checked for going back.
        double last = 0.25;
        std::size_t j = 0;
        sample_segment(s[0], 32, [&](Point64 p) {
            ++j;
            ASSERT_TRUE(std::isfinite(p.x)) << far << " sample " << j;
            EXPECT_EQ(p.y, 0.5) << far << " sample " << j;
            EXPECT_TRUE(far > 0 ? p.x >= last : p.x <= last) << far << " sample " << j << " goes back";
            last = p.x;
        });
        // The last sample must reach the end exactly, not a rounded neighbour.
        EXPECT_EQ(last, far);
    }
    // A quadratic up to a control at +far and down to an end at -far: its end and control
    // lie 2 far apart, past the largest double, yet the cubic's controls stay two thirds
    // of the way between them, and every sample stays on the line x = 0.25.
    for (const double far : {8e307, 9e307, std::numeric_limits<double>::max()}) {
        const Subpath s = commands_to_subpaths(
            std::vector{PathCommand{C::MoveTo{0.25, 0.5}}, PathCommand{C::QuadraticTo{0.25, far, 0.25, -far}}})[0];
        // Both control x values are exactly 0.25, because start, control and end all share that x.
        EXPECT_EQ(s[0].p1.x, 0.25) << far;
        EXPECT_EQ(s[0].p2.x, 0.25) << far;
        // p1.y is about 2/3·far, and p2.y is about -far + 4/3·far = 1/3·far.
        EXPECT_NEAR(s[0].p1.y / far, 2.0 / 3.0, 1e-15) << far;
        EXPECT_NEAR(s[0].p2.y / far, 1.0 / 3.0, 1e-15) << far;
        std::size_t j = 0;
        sample_segment(s[0], 32, [&](Point64 p) {
            ++j;
            EXPECT_NEAR(p.x, 0.25, 1e-15) << far << " sample " << j;
            EXPECT_TRUE(std::isfinite(p.y)) << far << " sample " << j;
        });
    }
}

TEST(PathGeometry, CommandsThatCannotNarrowAreNamed) {
    struct Case {
        const char* label;
        std::vector<PathCommand> commands;
        std::string message;
    } cases[] = {
        {"all within 32 bits", {move(0, 0), line(3e38f, -3e38f), close()}, ""},
        {"a line's end", {move(0, 0), PathCommand{C::LineTo{0.5, 1e308}}},
         "commands[1].y is 1e+308, beyond what a 32-bit float holds: it cannot be placed"},
        {"a control point", {move(0, 0), PathCommand{C::QuadraticTo{-3.5e38, 0, 1, 1}}},
         "commands[1].x1 is -3.5e+38, beyond what a 32-bit float holds: it cannot be placed"},
        {"a cubic's second control", {PathCommand{C::CubicTo{0, 0, 0, 4e38, 1, 1}}},
         "commands[0].y2 is 4e+38, beyond what a 32-bit float holds: it cannot be placed"},
        {"a move", {PathCommand{C::MoveTo{1e39, 0}}},
         "commands[0].x is 1e+39, beyond what a 32-bit float holds: it cannot be placed"},
        {"a radius is no coordinate", {PathCommand{C::ArcTo{1e300, 1e300, 0, false, true, 1, 1}}}, ""},
    };
    // Placed as they are: the view of [-1, 1] on both axes, shifted by nothing.
    const kelvo::placement::GpuPlacement& at = kelvo::placement::GpuPlacement::as_given();
    // Only coordinates are checked against the float range. 3e38, just under the largest float,
    // passes, and arc radii of 1e300 raise nothing. A failing value is named by its command index
    // and field.
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { check_commands_narrow(c.commands, at); }), c.message) << c.label;
}

TEST(PathGeometry, PointsAreCountedBeforeFlattening) {
    const auto subpaths = commands_to_subpaths(std::vector{line(1, 0), line(2, 0), move(5, 5), line(6, 6)});
    // The first subpath starts at the origin and holds two lines, the second holds one, giving (1
    // + 2·32) + (1 + 32) = 98 points. At n = 0 only the two start points count.
    EXPECT_EQ(checked_point_count(subpaths, 32), (1 + 2 * 32) + (1 + 32));
    EXPECT_EQ(checked_point_count(subpaths, 0), 2u);
    struct Case {
        const char* label;
        std::function<void()> run;
    } cases[] = {
        {"4e9 subdivisions of one segment", [] { flatten_subpath(commands_to_subpaths(std::vector{line(1, 0)})[0], 4000000000u); }},
        {"the largest u32", [&] { checked_point_count(subpaths, 4294967295u); }},
        {"one point past the limit", [] { checked_point_count(std::vector<Subpath>(1, Subpath(1)), 1u << 24); }},
    };
    // Each case must fail naming the subdivisions and the limit of 2^24 points. 4e9 and the
    // largest u32 pass it on their own, and a single segment at n = 2^24 needs 2^24 + 1 points.
    for (const auto& c : cases) {
        const std::string message = error_text(c.run);
        EXPECT_NE(message.find("subdivisions"), std::string::npos) << c.label << ": " << message;
        EXPECT_NE(message.find("a curve holds at most 16777216 points"), std::string::npos) << c.label;
    }
    // One subdivision fewer gives exactly 2^24 points, which is allowed.
    EXPECT_EQ(checked_point_count(std::vector<Subpath>(1, Subpath(1)), (1u << 24) - 1), 1u << 24);
}

// The curve's outline flattens its commands in one pass, without keeping the subpaths:
// it must give what flattening each subpath gives, and fail where making them fails.
TEST(PathGeometry, FlattenedCommandsAreTheFlattenedSubpaths) {
    const PathCommand cubic{C::CubicTo{1, 3, 4, -2, 5, 0}};
    const PathCommand quadratic{C::QuadraticTo{2, 4, 6, 1}};
    struct Case {
        const char* label;
        std::vector<PathCommand> commands;
    } cases[] = {
        {"empty", {}},
        {"only moves", {move(1, 1), move(2, 2)}},
        {"a line first starts at the origin", {line(3, 4), close()}},
        {"repeated points are dropped", {move(0, 0), line(0, 1), line(0, 1), line(1e-10f, 1), line(1, 1)}},
        {"close continues the subpath", {move(0, 0), line(10, 0), close(), line(0, 10)}},
        {"a lone point and empty subpaths", {move(1, 1), close(), move(2, 2), line(2, 2), move(3, 3)}},
        {"curves and arcs in several subpaths",
         {move(0, 0), cubic, quadratic, move(100, 0), arc(100, false, true, -100, 0), arc(1e-6f, false, true, 0, 0),
          close(), move(5, 5), arc(3, true, false, 5, 5), line(7, 9)}},
        {"non-finite values", {move(0, 0), line(NAN, 1), line(INFINITY, 2), cubic, line(1, 1)}},
    };
    for (const auto& c : cases) {
        for (const std::uint32_t n : {0u, 1u, 3u, 32u}) {
            std::vector<Polyline> expected;
            // flatten_commands at n = 0 must match flattening each subpath at n = 1, hence the
            // max.
            for (const Subpath& s : commands_to_subpaths(c.commands, n)) expected.push_back(flatten_subpath(s, std::max(n, 1u)));
            const std::vector<Polyline> got = flatten_commands(c.commands, n);
            // Stops this case before indexing past the shorter list.
            ASSERT_EQ(got.size(), expected.size()) << c.label << " n=" << n;
            for (std::size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(got[i].size(), expected[i].size()) << c.label << " n=" << n << " polyline " << i;
                for (std::size_t j = 0; j < got[i].size(); ++j) {
                    // Bit for bit, NaN included.
                    using Bits = std::array<std::uint64_t, 2>;
                    // Points are compared as raw bits, since NaN never equals itself under ==.
                    EXPECT_EQ(std::bit_cast<Bits>(got[i][j]), std::bit_cast<Bits>(expected[i][j]))
                        << c.label << " n=" << n << " point " << i << "." << j;
                }
            }
        }
    }
    const std::vector far_arc{move(-5e37f, 0), arc(1e-4f, false, true, 5e37f, 0)};
    const std::vector too_many{line(1, 1), move(0, 0), line(2, 2)};
    // The far arc and the overfilled path must make flatten_commands fail with the same message
    // commands_to_subpaths gives.
    for (const auto& [commands, n] : {std::pair{far_arc, 32u}, std::pair{too_many, (1u << 24) - 1}}) {
        const std::string message = error_text([&] { flatten_commands(commands, n); });
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(message, error_text([&] { commands_to_subpaths(commands, n); }));
    }
}

TEST(PathGeometry, AFarVertexMergesNoCornerInTheView) {
    // A level corner at (0.8, 0.3) and a vertex 1e10 away: at the subpath's own extent the
    // corner would coincide with (0.2, 0.3); at the extent of a box around the view it stays.
    const std::vector commands{move(0.2f, 0.3f), line(0.8f, 0.3f), line(0.8f, 0.7f), line(1e10f, 0.5f), close()};
    // Extent{3, 3} sets the scale that decides which nearby points merge, so the 0.6 step from
    // (0.2, 0.3) to (0.8, 0.3) stays a corner.
    const std::vector<Polyline> got = flatten_commands(commands, 1, Extent{3.0, 3.0});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Polyline{{0.2f, 0.3f}, {0.8f, 0.3f}, {0.8f, 0.7f}, {1e10f, 0.5f}, {0.2f, 0.3f}}));
    EXPECT_EQ(flatten_commands(commands, 1, Extent{1e20, 1e20}), flatten_commands(commands, 1))
        << "an extent larger than the subpath's changes nothing";
}

// Wraps coordinate and offset vectors as NumericData of float and of double.
NumericData f32s(const std::vector<float>& v) { return NumericData::from_vector(kelvo::Elements<float>(v.begin(), v.end())); }
NumericData f64s(const std::vector<double>& v) {
    return NumericData::from_vector(kelvo::Elements<double>(v.begin(), v.end()));
}

TEST(PathGeometry, RingsFromFlatData) {
    // The fourteen floats read as x, y pairs make 7 vertices.
    const NumericData points = f32s({0, 0, 1, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5});  // 7 vertices
    struct Case {
        const char* label;
        std::vector<double> offsets;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"0, 3, 3, 7", {0, 3, 3, 7}, {3, 0, 4}},
        {"one offset", {0}, {}},
        {"no offset", {}, {}},
        {"5, 2: one empty ring", {5, 2}, {0}},
        {"negative and NaN count as 0", {-3, 2, NAN, 1}, {2, 0, 1}},
        {"fractions truncate", {0.9, 2.7}, {2}},
        {"overlapping rings of a decreasing pair", {0, 7, 0, 7}, {7, 0, 7}},
    };
    // Each pair of neighbouring offsets [a, b) is one ring, so {0, 3, 3, 7} gives 3, 0 and 4
    // vertices, and a decreasing pair such as 5, 2 gives an empty ring. -3 and NaN read as 0, so
    // {-3, 2, NaN, 1} gives 2, 0 and 1. 0.9 and 2.7 truncate to 0 and 2.
    for (const auto& c : cases) {
        const auto rings = polygon_rings_from_flat(points, f64s(c.offsets));
        std::vector<std::size_t> sizes;
        for (const Ring& r : rings) sizes.push_back(r.size());
        EXPECT_EQ(sizes, c.sizes) << c.label;
    }
    const auto rings = polygon_rings_from_flat(points, f64s({0, 3, 3, 7}));
    EXPECT_EQ(rings[0], (Ring{{0, 0}, {1, 0}, {1, 1}}));
    EXPECT_EQ(rings[2], (Ring{{2, 2}, {3, 3}, {4, 4}, {5, 5}}));

    // Offsets past the vertices fail before anything is read or allocated.
    EXPECT_EQ(error_text([&] { polygon_rings_from_flat(points, f64s({0, 1e19})); }),
              "polygon ring 0 has offsets 0 and 10000000000000000000, past the 7 vertices of the polygons");
    // Offset 8 lies past the 7 vertices, and the error names ring 1 with both of its offsets.
    EXPECT_EQ(error_text([&] { polygon_rings_from_flat(points, f64s({0, 3, 8})); }),
              "polygon ring 1 has offsets 3 and 8, past the 7 vertices of the polygons");
    // An odd coordinate count holds no half vertex.
    EXPECT_NE(error_text([] { polygon_rings_from_flat(f32s({0, 0, 1}), f64s({0, 2})); }), "");
    // Overlapping rings are bounded in all.
    std::vector<double> repeated;
    // Offsets 0, 7e6 three times give rings of 7e6, 0, 7e6, 0 and 7e6 vertices, 21 million in all.
    for (int i = 0; i < 3; ++i) repeated.insert(repeated.end(), {0, 7000000});
    // 14 million one-byte values make 7 million vertices, so every offset is in range and only the
    // total fails.
    const NumericData large = NumericData::from_vector(kelvo::Elements<std::uint8_t>(14000000, 0));
    EXPECT_EQ(error_text([&] { ring_spans(large, f64s(repeated)); }),
              "polygon rings hold more than 16777216 vertices in all");
}

TEST(PathGeometry, ResolvedMargins) {
    const MarginParams ten{10.0f, 10.0f, 10.0f, 10.0f};
    const MarginParams left_only{5.0f, std::nullopt, std::nullopt, std::nullopt};
    const MarginParams mixed{1.0f, 2.0f, 3.0f, 4.0f};  // left, right, top, bottom
    struct Case {
        const char* label;
        std::optional<MarginParams> bounds;
        std::optional<MarginParams> plot;
        ResolvedMargins expected;
    } cases[] = {
        {"plot margins", std::nullopt, ten, {10, 10, 10, 10}},
        {"empty bounds win", MarginParams{}, ten, {0, 0, 0, 0}},
        {"bounds with only a left margin", left_only, ten, {5, 0, 0, 0}},
        {"neither", std::nullopt, std::nullopt, {0, 0, 0, 0}},
        {"order left, top, right, bottom", mixed, std::nullopt, {1, 3, 2, 4}},
    };
    // Bounds, when given, replace the plot margins whole, even when empty, and each unset side
    // becomes 0. The result reads left, top, right, bottom, so mixed {1, 2, 3, 4} gives {1, 3, 2,
    // 4}.
    for (const auto& c : cases) EXPECT_EQ(resolve_margins(c.bounds, c.plot), c.expected) << c.label;
}

TEST(PathCommands, Reader) {
    struct Value {
        const char* label;
        const char* json;
        std::string ends;  // of the command after a move to (1, 1)
    } values[] = {
        {"object", R"({"type": "line_to", "x": 10, "y": 20})", " (10,20)"},
        {"tag last, unknown keys ignored", R"({"y": 2, "note": "a", "x": 3, "type": "line_to"})", " (3,2)"},
        {"array with the tag first", R"(["line_to", 4, 5])", " (4,5)"},
        {"integers past 2^24 kept", R"({"type": "line_to", "x": 16777217, "y": -1})", " (16777217,-1)"},
        {"a time in seconds kept to the quarter", R"(["line_to", 1700000000.25, 1e308])", " (1700000000.25,1" + std::string(308, '0') + ")"},
        {"cubic", R"({"type": "cubic_to", "x1": 0, "y1": 0, "x2": 0, "y2": 0, "x": 7, "y": 8})", " (7,8)"},
        {"quadratic", R"(["quadratic_to", 1, 1, 6, 6])", " (6,6)"},
        {"arc", R"({"type": "arc_to", "rx": 0, "ry": 0, "x_axis_rotation": 0, "large_arc": false, "sweep": true, "x": 2, "y": 2})", " (2,2)"},
        {"close", R"({"type": "close"})", ""},
        {"close as an array", R"(["close"])", ""},
    };
    for (const auto& v : values) {
        // Each read command follows a move to (1, 1), so close adds no segment there. 16777217 and
        // 1700000000.25 come back unrounded in the printed ends.
        const std::vector<PathCommand> commands{move(1, 1), read_path_command(Json::parse(v.json))};
        EXPECT_EQ(ends(commands_to_subpaths(commands)), v.ends) << v.label;
    }
    const auto arc_read = read_path_command(Json::parse(R"(["arc_to", 1, 2, 3, true, false, 4, 5])"));
    // The array form gives rx, ry, rotation, large_arc, sweep, x and y in that order.
    const auto& a = std::get<C::ArcTo>(arc_read.value);
    EXPECT_EQ((std::tuple{a.rx, a.ry, a.x_axis_rotation, a.large_arc, a.sweep, a.x, a.y}),
              (std::tuple{1.0f, 2.0f, 3.0f, true, false, 4.0f, 5.0f}));
    // Array and object forms may be mixed in one list.
    EXPECT_EQ(read_path_commands(Json::parse(R"([["move_to", 1, 2], {"type": "close"}])"))->size(), 2u);

    // What the errors about a command's form add, when it is not written as a command.
    const std::string form = R"(; a command is ["line_to", x, y] or {"type": "line_to", "x": x, "y": y}, a path )"
                             R"(starts with ["move_to", x, y])";
    struct Error {
        const char* label;
        const char* json;
        std::string message;
    } errors[] = {
        {"no tag", R"({"x": 1, "y": 2})", "missing field `type`" + form},
        {"unknown tag", R"({"type": "jump_to", "x": 1})",
         "unknown variant `jump_to`, expected one of `move_to`, `line_to`, `cubic_to`, `quadratic_to`, `arc_to`, `close`"},
        {"missing x", R"({"type": "move_to", "y": 1})", "missing field `x`"},
        {"string for a number", R"({"type": "line_to", "x": "1", "y": 1})", "x: invalid type: string \"1\", expected a finite number"},
        {"number for a flag",
         R"({"type": "arc_to", "rx": 1, "ry": 1, "x_axis_rotation": 0, "large_arc": 1, "sweep": true, "x": 0, "y": 0})",
         "large_arc: invalid type: integer `1`, expected a boolean"},
        {"tag not a string", R"({"type": 1})", "invalid type: integer `1`, expected variant identifier"},
        {"short array", R"(["line_to", 1])", "invalid length 1, expected PathCommand `line_to` with 2 elements"},
        {"long array", R"(["close", 1])", "invalid length 1, expected fewer elements in array"},
        {"empty array", R"([])", "missing field `type`" + form},
        {"not a command", R"(5)", "invalid type: integer `5`, expected internally tagged enum PathCommand" + form},
        {"a point without its command", R"([0.5, 1])", "invalid type: floating point `0.5`, expected variant identifier" + form},
        {"not a list", R"({"type": "close"})", "invalid type: map, expected a sequence"},
    };
    for (const auto& e : errors) {
        const Json j = Json::parse(e.json);
        // Only "not a list" goes through the list reader read_path_commands; every other value is
        // read as a single command.
        const bool list = std::string(e.label) == "not a list";
        EXPECT_EQ(error_text([&] { list ? (void)read_path_commands(j) : (void)read_path_command(j); }), e.message)
            << e.label;
    }
}

}  // namespace
