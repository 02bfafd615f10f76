#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/geometry/wide_stroke.hpp"

using kelvo::geometry::wide_stroke::PixelSegment;
using kelvo::geometry::wide_stroke::WideStroke;
using kelvo::positioning::Vec2d;

namespace {

constexpr int kSide = 64;  // the plot area is kSide x kSide pixels

Vec2d add(Vec2d a, Vec2d b) { return {a.x + b.x, a.y + b.y}; }
Vec2d sub(Vec2d a, Vec2d b) { return {a.x - b.x, a.y - b.y}; }
Vec2d mul(Vec2d a, double s) { return {a.x * s, a.y * s}; }
double dot(Vec2d a, Vec2d b) { return a.x * b.x + a.y * b.y; }
double cross(Vec2d a, Vec2d b) { return a.x * b.y - a.y * b.x; }
Vec2d unit(double degrees) {
    const double a = degrees * std::numbers::pi / 180.0;
    return {std::cos(a), std::sin(a)};
}

// ---- What a stroke paints, in double, as the stroked shaders and SVG paint it ----------

bool in_capsule(Vec2d p, Vec2d a, Vec2d b, double half) {
    const Vec2d d = sub(b, a);
    const double l = std::hypot(d.x, d.y);
    if (l > 0.0) {
        const double along = dot(sub(p, a), d) / l;
        if (along >= 0.0 && along <= l) return std::fabs(cross(d, sub(p, a))) / l <= half;
    }
    return std::hypot(p.x - a.x, p.y - a.y) <= half || std::hypot(p.x - b.x, p.y - b.y) <= half;
}

bool in_body(Vec2d p, Vec2d a, Vec2d b, double half) {
    const Vec2d d = sub(b, a);
    const double l = std::hypot(d.x, d.y);
    if (!(l > 0.0)) return false;
    const double along = dot(sub(p, a), d) / l;
    return along >= 0.0 && along <= l && std::fabs(cross(d, sub(p, a))) / l <= half;
}

bool in_convex(Vec2d p, std::span<const Vec2d> corners) {
    bool left = true, right = true;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const double c = cross(sub(corners[(i + 1) % corners.size()], corners[i]), sub(p, corners[i]));
        left = left && c >= 0.0;
        right = right && c <= 0.0;
    }
    return left || right;
}

// The join at v of the edges p-v and v-q on the outer side of the turn: a miter where it
// reaches at most 4 half widths from v, else a bevel.
bool in_join(Vec2d x, Vec2d p, Vec2d v, Vec2d q, double half) {
    const Vec2d din = sub(v, p), dout = sub(q, v);
    const double lin = std::hypot(din.x, din.y), lout = std::hypot(dout.x, dout.y);
    if (lin < 1e-3 || lout < 1e-3) return false;
    const Vec2d tin = mul(din, 1.0 / lin), tout = mul(dout, 1.0 / lout);
    const double turn = cross(tin, tout);
    if (turn == 0.0) return false;
    const double side = turn > 0.0 ? -1.0 : 1.0;
    const Vec2d oin{-tin.y * side, tin.x * side}, oout{-tout.y * side, tout.x * side};
    const double c = dot(tin, tout);
    const Vec2d cin = add(v, mul(oin, half)), cout = add(v, mul(oout, half));
    if ((1.0 + c) * 0.5 * 16.0 >= 1.0) {
        const std::array<Vec2d, 4> kite{v, cin, add(v, mul(add(oin, oout), half / (1.0 + c))), cout};
        return in_convex(x, kite);
    }
    const std::array<Vec2d, 3> bevel{v, cin, cout};
    return in_convex(x, bevel);
}

bool in_round_stroke(Vec2d x, std::span<const Vec2d> line, double half) {
    for (std::size_t i = 0; i + 1 < line.size(); ++i)
        if (in_capsule(x, line[i], line[i + 1], half)) return true;
    return line.size() == 1 && in_capsule(x, line[0], line[0], half);
}

bool in_mitred_stroke(Vec2d x, std::span<const Vec2d> line, bool closed, double half) {
    const std::size_t n = line.size();
    for (std::size_t i = 0; i < (closed ? n : n - 1); ++i)
        if (in_body(x, line[i], line[(i + 1) % n], half)) return true;
    for (std::size_t i = closed ? 0 : 1; i < (closed ? n : n - 1); ++i)
        if (in_join(x, line[(i + n - 1) % n], line[i], line[(i + 1) % n], half)) return true;
    return false;
}

// Pixel centres of the plot area where the narrowed pieces and the stroke disagree, away
// from the stroke's outline (where either answer is right): none is wanted.
template <class Stroke, class Pieces>
int disagreements(const Stroke& stroke, const Pieces& pieces, int* painted = nullptr) {
    constexpr double kEdge = 0.02;
    int wrong = 0;
    for (int row = 0; row < kSide; ++row) {
        for (int col = 0; col < kSide; ++col) {
            const Vec2d x{col + 0.5, row + 0.5};
            const bool inside = stroke(x);
            bool near = false;
            for (const Vec2d d : {Vec2d{kEdge, 0}, Vec2d{-kEdge, 0}, Vec2d{0, kEdge}, Vec2d{0, -kEdge}})
                near = near || stroke(add(x, d)) != inside;
            if (near) continue;
            if (painted && inside) ++*painted;
            if (pieces(x) != inside) ++wrong;
        }
    }
    return wrong;
}

struct Case {
    std::string label;
    std::vector<Vec2d> line;
    bool closed;
    double half;
};

// Expects the pieces of both kinds of stroke of `c` (round and mitred joins) to paint as
// the strokes do and to lie near the plot area; returns how many pixel centres each
// stroke covers away from its outline.
std::pair<int, int> expect_pieces_paint_the_stroke(const Case& c) {
    const WideStroke wide(kSide, kSide);
    EXPECT_TRUE(wide.narrows(c.half)) << c.label;
    const double h = wide.half();
    const auto near = [&](Vec2d p) {
        return std::fabs(p.x - kSide / 2.0) < 16 * kSide && std::fabs(p.y - kSide / 2.0) < 16 * kSide;
    };

    const std::vector<PixelSegment> capsules = wide.round(c.line, c.half);
    for (const PixelSegment& s : capsules) EXPECT_TRUE(near(s.a) && near(s.b)) << c.label << ": a round piece lies far";
    const auto round_stroke = [&](Vec2d x) {
        return in_round_stroke(x, c.line, c.half) || (c.closed && in_capsule(x, c.line.back(), c.line.front(), c.half));
    };
    const auto round_pieces = [&](Vec2d x) {
        for (const PixelSegment& s : capsules)
            if (in_capsule(x, s.a, s.b, h)) return true;
        return false;
    };
    int round_painted = 0;
    EXPECT_EQ(disagreements(round_stroke, round_pieces, &round_painted), 0)
        << c.label << ": round joins, " << capsules.size() << " pieces";

    const std::vector<std::vector<Vec2d>> runs = wide.mitred(c.line, c.closed, c.half);
    for (const auto& run : runs) {
        EXPECT_TRUE(run.size() == 2 || run.size() == 3) << c.label;
        for (const Vec2d p : run) EXPECT_TRUE(near(p)) << c.label << ": a mitred piece lies far";
    }
    const auto mitred_stroke = [&](Vec2d x) { return in_mitred_stroke(x, c.line, c.closed, c.half); };
    const auto mitred_pieces = [&](Vec2d x) {
        for (const auto& run : runs)
            if (in_mitred_stroke(x, run, false, h)) return true;
        return false;
    };
    int mitred_painted = 0;
    EXPECT_EQ(disagreements(mitred_stroke, mitred_pieces, &mitred_painted), 0)
        << c.label << ": miter joins, " << runs.size() << " pieces";
    return {round_painted, mitred_painted};
}

bool in_part(int painted) { return painted > 0 && painted < kSide * kSide; }

// A polyline through v, coming in along `in_degrees` and going out along `out_degrees`,
// each edge `reach` long.
std::vector<Vec2d> turn_at(Vec2d v, double in_degrees, double out_degrees, double reach) {
    return {sub(v, mul(unit(in_degrees), reach)), v, add(v, mul(unit(out_degrees), reach))};
}

}  // namespace

TEST(WideStroke, NarrowsOnlyStrokesFarWiderThanThePlotArea) {
    const WideStroke wide(kSide, kSide);
    EXPECT_FALSE(wide.narrows(1000.0));
    EXPECT_FALSE(wide.narrows(std::nan("")));
    EXPECT_TRUE(wide.narrows(3.2e9));
    EXPECT_GT(wide.half(), std::hypot(kSide, kSide));
    EXPECT_LT(wide.half(), 2 * std::hypot(kSide, kSide));
}

TEST(WideStroke, ARoadSeenFromInsideIsOnePieceOverThePlot) {
    // 3.2e9 pixels to either side of a level line 1e10 long: the plot sees its inside.
    const Case c{"level road", {{-1e10, 40}, {1e10, 40}}, false, 3.2e9};
    EXPECT_EQ(expect_pieces_paint_the_stroke(c), std::pair(kSide * kSide, kSide * kSide));
    const WideStroke wide(kSide, kSide);
    EXPECT_EQ(wide.round(c.line, c.half).size(), 1u);
    EXPECT_EQ(wide.mitred(c.line, false, c.half).size(), 1u);
}

TEST(WideStroke, SidesEndsAndJoinsInThePlotStayWhereTheyAre) {
    const double h = 3.2e9, rim = 40000.0;
    const double pi = std::numbers::pi;
    // A road at 30 degrees whose left side passes (32, 45).
    const Vec2d middle_30 = sub({32, 45}, mul(unit(120), h));
    // A left turn of 60 degrees whose miter tip lies at (30, 30), 1 / cos 30 half widths
    // from its corner along -60 degrees.
    const Vec2d corner_60 = sub({30, 30}, mul(unit(-60), h / std::cos(pi / 6)));
    // A left turn of 160 degrees, a bevel, whose flat side's middle lies at (32, 32), cos 80
    // half widths from its corner along -10 degrees.
    const Vec2d corner_160 = sub({32, 32}, mul(unit(-10), h * std::cos(80 * pi / 180)));
    struct Row {
        Case stroke;
        bool in_part;  // its outline crosses the plot
    };
    const Row rows[] = {
        {{"the road's lower side at y = 20", {{-1e10, 20 + h}, {1e10, 20 + h}}, false, h}, true},
        {{"its side through (32, 45), turned 30 degrees",
          {add(middle_30, mul(unit(30), -1e10)), add(middle_30, mul(unit(30), 1e10))}, false, h},
         true},
        {{"its flat end at x = 30", {{-1e10, 32}, {30, 32}}, false, h}, true},
        {{"its end where its side crosses", {{-1e10, 32 + h}, {30, 32 + h}}, false, h}, true},
        {{"a miter's tip at (30, 30)", turn_at(corner_60, 0, 60, 4 * h), false, h}, true},
        {{"the outer corner of a right-angled turn at (20, 40)", turn_at(sub({20, 40}, {h, -h}), 0, 90, 4 * h),
          false, h},
         true},
        {{"the inner corner of a right-angled turn at (20, 40)", turn_at(add({20, 40}, {h, -h}), 0, 90, 4 * h),
          false, h},
         true},
        {{"a bevel's flat side through the plot", turn_at(corner_160, 0, 160, 4 * h), false, h}, true},
        {{"a disc's rim 40000 pixels round, through the plot", {{32, 20 - rim}}, false, rim}, true},
        {{"a round end whose rim bends across the plot", {{-1e6, 20 - rim}, {32, 20 - rim}}, false, rim}, true},
        {{"a closed square's corner at the plot",
          {{30 - h, 30 - h}, {30 - h, 30 - 3 * h}, {30 - 3 * h, 30 - 3 * h}, {30 - 3 * h, 30 - h}}, true, h},
         true},
        {{"the deep inside of a miter next to its corner", turn_at({10, 10}, 0, 100, 4 * h), false, h}, false},
        {{"a stroke that misses the plot", {{-1e10, -h - 10}, {1e10, -h - 10}}, false, h}, false},
    };
    for (const Row& row : rows) {
        const auto [round, mitred] = expect_pieces_paint_the_stroke(row.stroke);
        EXPECT_EQ(in_part(round) || in_part(mitred), row.in_part) << row.stroke.label;
    }
}

TEST(WideStroke, RandomTurnsPaintWhatTheStrokePaints) {
    // Turns of any angle, half widths from 4e4 to 1e10 pixels, edges from 4 plot widths
    // to 16 half widths long, one feature of each placed in the plot: the corner, the
    // miter's tip, the outer corner of either body, the inner corner, or the middle of a
    // bevel's flat side. Its pieces paint what it paints at every pixel centre away from
    // its outline.
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    int crossing = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const double h = std::exp(std::log(4e4) + uniform(random) * (std::log(1e10) - std::log(4e4)));
        const double in = 360.0 * uniform(random), turn = -175.0 + 350.0 * uniform(random);
        const Vec2d t_in = unit(in), t_out = unit(in + turn);
        const double side = turn > 0 ? -1.0 : 1.0;
        const Vec2d o_in{-t_in.y * side, t_in.x * side}, o_out{-t_out.y * side, t_out.x * side};
        const Vec2d tip = mul(add(o_in, o_out), h / (1.0 + dot(t_in, t_out)));
        const Vec2d features[] = {{0, 0}, tip, mul(o_in, h), mul(o_out, h), mul(tip, -1.0), mul(add(o_in, o_out), h / 2)};
        const auto which = static_cast<std::size_t>(uniform(random) * std::size(features));
        const Vec2d v = sub({kSide * uniform(random), kSide * uniform(random)}, features[which]);
        const double edge = std::max(4.0 * kSide, h * std::exp(std::log(1e-4) + 12.0 * uniform(random)));
        const Case turning{"trial " + std::to_string(trial) + ", feature " + std::to_string(which) + ", half width " +
                               std::to_string(h) + ", turn " + std::to_string(turn),
                           turn_at(v, in, in + turn, edge), false, h};
        const auto [round, mitred] = expect_pieces_paint_the_stroke(turning);
        crossing += in_part(round) || in_part(mitred);
        if (HasFailure()) break;
    }
    EXPECT_GT(crossing, 1000) << "turns whose outline crosses the plot";
}

namespace {

// Where x lies about the box between a and b bordered `half` to either side of its
// edge: 0 outside the border, 1 in the border, 2 inside the box within it.
int box_part(Vec2d x, Vec2d a, Vec2d b, double half) {
    const double x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x), y0 = std::min(a.y, b.y), y1 = std::max(a.y, b.y);
    if (!(x0 < x1 && y0 < y1)) return 0;
    if (x.x < x0 - half || x.x > x1 + half || x.y < y0 - half || x.y > y1 + half) return 0;
    return x.x > x0 + half && x.x < x1 - half && x.y > y0 + half && x.y < y1 - half ? 2 : 1;
}

}  // namespace

TEST(WideStroke, ABoxBorderIsABoxBorderOfThePiecesWidth) {
    // Boxes of any size with borders from 4e4 to 1e10 pixels to either side, one edge of
    // each axis (a side of the border or of the box within it), or none, placed in the
    // plot: the narrowed box paints border and inside where the box does, at every pixel
    // centre away from its edges, and lies near the plot.
    std::mt19937_64 random(20240612);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const WideStroke wide(kSide, kSide);
    const double H = wide.half();
    int parts[3] = {0, 0, 0};
    for (int trial = 0; trial < 4000; ++trial) {
        const double h = std::exp(std::log(4e4) + uniform(random) * (std::log(1e10) - std::log(4e4)));
        ASSERT_TRUE(wide.narrows(h));
        // Each side: the box's width from a pixel to 4 half widths, and which of its edges
        // (lo - h, lo + h, hi - h, hi + h, or the middle) lies at a random place in the plot.
        std::array<double, 2> lo{}, hi{};
        for (int axis = 0; axis < 2; ++axis) {
            const double size = std::exp(uniform(random) * std::log(4.0 * h));
            const double offsets[] = {-h, h, size - h, size + h, size / 2};
            const double at = kSide * uniform(random) - offsets[static_cast<std::size_t>(uniform(random) * 5)];
            lo[axis] = at;
            hi[axis] = at + size;
        }
        // Corners given in either order along each axis.
        const bool swap_x = uniform(random) < 0.5, swap_y = uniform(random) < 0.5;
        const Vec2d a{swap_x ? hi[0] : lo[0], swap_y ? hi[1] : lo[1]}, b{swap_x ? lo[0] : hi[0], swap_y ? lo[1] : hi[1]};
        const auto narrowed = wide.border(a, b, h);
        int wrong = 0;
        for (int row = 0; row < kSide; ++row) {
            for (int col = 0; col < kSide; ++col) {
                const Vec2d x{col + 0.5, row + 0.5};
                const int part = box_part(x, a, b, h);
                bool near = false;
                for (const Vec2d d : {Vec2d{0.02, 0}, Vec2d{-0.02, 0}, Vec2d{0, 0.02}, Vec2d{0, -0.02}})
                    near = near || box_part(add(x, d), a, b, h) != part;
                if (near) continue;
                ++parts[part];
                if ((narrowed ? box_part(x, narrowed->a, narrowed->b, H) : 0) != part) ++wrong;
            }
        }
        ASSERT_EQ(wrong, 0) << "trial " << trial << ", half width " << h << ", box " << a.x << " " << a.y << " "
                            << b.x << " " << b.y;
        if (narrowed) {
            for (const Vec2d p : {narrowed->a, narrowed->b})
                EXPECT_TRUE(std::fabs(p.x - kSide / 2.0) < 4 * H && std::fabs(p.y - kSide / 2.0) < 4 * H) << trial;
        }
    }
    EXPECT_GT(parts[0], 0);
    EXPECT_GT(parts[1], 0);
    EXPECT_GT(parts[2], 0);
}

TEST(WideStroke, AMarkerFarWiderThanTheAreaIsItsPartInIt) {
    // Discs, ellipses up to 1e6 times as wide as tall, and squares with half extents from
    // 4e4 to 1e12 pixels, their rim (or a side) crossing the plot at a random place and
    // slope: the polygon holds every pixel centre the marker holds and no other, away from
    // its rim, and lies within the area.
    std::mt19937_64 random(20240613);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const WideStroke wide(kSide, kSide);
    int crossing = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const bool square = trial % 4 == 3;
        const double rx = std::exp(std::log(4e4) + uniform(random) * (std::log(1e12) - std::log(4e4)));
        const double ry = trial % 2 ? rx : rx * std::exp(-uniform(random) * std::log(1e6));
        // A rim point at a random angle, put at a random place in the plot.
        const double angle = 2.0 * std::numbers::pi * uniform(random);
        const Vec2d at{kSide * uniform(random), kSide * uniform(random)};
        const Vec2d c = sub(at, {rx * std::cos(angle), ry * std::sin(angle)});
        const Vec2d r{rx, ry};
        const auto inside = [&](Vec2d x) {
            const double u = (x.x - c.x) / rx, v = (x.y - c.y) / ry;
            return square ? std::max(std::fabs(u), std::fabs(v)) <= 1.0 : u * u + v * v <= 1.0;
        };
        const std::vector<Vec2d> polygon = wide.marker(c, r, square);
        for (const Vec2d p : polygon) EXPECT_TRUE(p.x >= -2.0 && p.x <= kSide + 2.0 && p.y >= -2.0 && p.y <= kSide + 2.0);
        int painted = 0;
        const int wrong = disagreements(inside, [&](Vec2d x) { return polygon.size() >= 3 && in_convex(x, polygon); },
                                        &painted);
        ASSERT_EQ(wrong, 0) << "trial " << trial << ", square " << square << ", half extents " << rx << " " << ry;
        crossing += in_part(painted);
    }
    EXPECT_GT(crossing, 1000) << "markers whose rim crosses the plot";
}
