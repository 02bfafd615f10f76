#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/layers/line_layer.hpp"
#include "core/layers/stroked_curve_layer.hpp"
#include "core/placement/simplify.hpp"

namespace {

using kelvo::Elements;
using kelvo::layers::line_layer::LineLayerParams;
using kelvo::numeric_data::NumericData;
using kelvo::placement::ChainFilter;
using kelvo::placement::PixelPlacement;
using kelvo::placement::PlotRect;
using kelvo::placement::StrokeStrips;
using kelvo::positioning::Vec2d;
using kelvo::render_traits::AspectRatioMode;
using kelvo::render_traits::UnitsMode;
using kelvo::render_traits::ViewParams;
namespace rt = kelvo::render_traits;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The vertices a chain of points in plot pixels keeps, drawn 1 pixel wide in a plot area
// of 100 x 100 pixels whose pixel centres lie at half-integers.
std::vector<std::size_t> kept(const std::vector<Vec2d>& chain, double half = 0.5, bool flat_ends = false) {
    std::vector<std::size_t> out;
    ChainFilter filter([&](std::size_t i) { out.push_back(i); });
    PlotRect rect;
    rect.width = rect.height = 100.0f;
    if (chain.empty()) return out;
    filter.start(0, chain[0], StrokeStrips(rect, half, flat_ends));
    for (std::size_t i = 1; i < chain.size(); ++i) filter.next(i, chain[i]);
    filter.end();
    return out;
}

// A scribble up and down: y within `amplitude` of `middle`, x drifting by `step` from x0.
std::vector<Vec2d> scribble(std::size_t n, double x0, double step, double middle, double amplitude) {
    std::vector<Vec2d> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back({x0 + step * static_cast<double>(i), middle + amplitude * std::sin(0.7 * static_cast<double>(i) + 0.3)});
    return out;
}

std::size_t lowest(const std::vector<Vec2d>& v, std::size_t from, std::size_t to) {
    std::size_t best = from;
    for (std::size_t i = from; i < to; ++i)
        if (v[i].y < v[best].y) best = i;
    return best;
}
std::size_t highest(const std::vector<Vec2d>& v, std::size_t from, std::size_t to) {
    std::size_t best = from;
    for (std::size_t i = from; i < to; ++i)
        if (v[i].y > v[best].y) best = i;
    return best;
}

std::vector<std::size_t> sorted(std::vector<std::size_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(ChainFilter, ARunKeepsItsFirstItsExtremesAndItsLast) {
    std::vector<Vec2d> line, turn, gap;
    for (int i = 0; i < 200; ++i) line.push_back({3.0 + 0.37 * i, 10.0 + 0.23 * i});
    for (int i = 0; i <= 50; ++i) turn.push_back({10.0 + i, 10.3});
    for (int j = 1; j <= 50; ++j) turn.push_back({60.0, 10.3 + j});
    for (int i = 0; i < 100; ++i) gap.push_back({1.0 + 0.9 * i, 5.0 + 0.4 * i});
    gap[50] = {kNaN, 25.0};
    const std::vector<Vec2d> column = scribble(200, 40.1, 0.004, 50.0, 30.0);
    struct Case {
        const char* label;
        std::vector<Vec2d> chain;
        std::vector<std::size_t> expected;
    };
    const Case cases[] = {
        {"a straight line across many columns and rows", line, {0, 199}},
        {"back and forth along a row: its far end stays", {{1, 10.2}, {6, 10.2}, {3, 10.2}, {9, 10.2}, {2, 10.2}, {5, 10.2}},
         {0, 3, 5}},
        {"a scribble up and down one column: its lowest and highest vertex",
         column,
         sorted({0, lowest(column, 0, 200), highest(column, 0, 200), 199})},
        {"a corner", turn, {0, 50, 100}},
        {"a vertex that is not a number, with its neighbours", gap, {0, 49, 50, 51, 99}},
        {"one point", {{5, 5}}, {0}},
        {"two points", {{5, 5}, {80, 70}}, {0, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(kept(c.chain), c.expected) << c.label;
}

TEST(ChainFilter, ARunEndsWhereItsVerticesLeaveTheirColumnStrip) {
    // A stroke 1 pixel wide reaches the centre of column 40 (at 40.5) from x in (40, 41)
    // and of column 41 from (41, 42): the scribble crossing x = 41 is drawn in two runs,
    // each with the extremes of its own column.
    const std::vector<Vec2d> chain = scribble(200, 40.5, 0.005, 50.0, 30.0);
    const std::vector<std::size_t> k = kept(chain);
    // The last vertex of column 40 ends its run, and its lowest and highest are kept.
    for (const std::size_t i : {std::size_t{99}, lowest(chain, 0, 100), highest(chain, 0, 100)})
        EXPECT_NE(std::find(k.begin(), k.end(), i), k.end()) << i;
    EXPECT_LE(k.size(), 16u);
    // A segment across the column, drawn with flat ends, reaches half a width up and down
    // from itself, past where the steep segments after it end: it is not folded into
    // them. A round-joined stroke reaches as far from the vertex the run keeps.
    const std::vector<Vec2d> hook{{40.2, 10.0}, {40.8, 10.1}, {40.5, 30.0}};
    EXPECT_EQ(kept(hook, 1.5, true), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(kept(hook, 1.5, false), (std::vector<std::size_t>{0, 2}));
    // Drawn 2 pixels wide, the strips end at x = c + 0.5 ± 1, at half-integers: the same
    // scribble, from 40.5 to 41.495, lies within one strip.
    EXPECT_EQ(kept(chain, 1.0), sorted({0, lowest(chain, 0, 200), highest(chain, 0, 200), 199}));
}

// The box around what the segments between consecutive `vertices` of a chain paint when
// drawn with flat ends and no joins, `half` pixels to either side of each: their quads'
// corners.
struct Box {
    double left = std::numeric_limits<double>::infinity(), bottom = left, right = -left, top = -left;
};
Box painted(const std::vector<Vec2d>& chain, const std::vector<std::size_t>& vertices, double half) {
    Box box;
    for (std::size_t k = 0; k + 1 < vertices.size(); ++k) {
        const Vec2d a = chain[vertices[k]], b = chain[vertices[k + 1]];
        const double length = std::hypot(b.x - a.x, b.y - a.y);
        if (length == 0.0) continue;
        const Vec2d n{-(b.y - a.y) / length * half, (b.x - a.x) / length * half};
        for (const Vec2d end : {a, b}) {
            for (const double side : {-1.0, 1.0}) {
                const double x = end.x + side * n.x, y = end.y + side * n.y;
                box = {std::min(box.left, x), std::min(box.bottom, y), std::max(box.right, x), std::max(box.top, y)};
            }
        }
    }
    return box;
}

std::vector<std::size_t> every_vertex(std::size_t n) {
    std::vector<std::size_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = i;
    return out;
}

TEST(ChainFilter, FlatEndsOfAWideStrokeReachNoFartherThanTheSegmentsTheyStandFor) {
    // A flat end at an angle reaches past its vertex by half the width times the sine of
    // its lean: a kept chord leaning where the segments it stands for stood upright paints
    // past them, and a segment leaning where the chord drawn instead stands upright paints
    // what the chord does not.
    std::vector<Vec2d> chord_from_top, leaning_into_top, chord_along_row, across_line;
    // Up and down x = 40.6 between y = 10 and 30, then up to (40.95, 29.5), in the same
    // column strip at every width here: the chord from the top to that last vertex leans.
    for (int i = 0; i < 41; ++i) chord_from_top.push_back({40.6, i % 2 == 0 ? 10.0 : 30.0});
    chord_from_top.push_back({40.95, 29.5});
    for (const Vec2d p : chord_from_top) chord_along_row.push_back({p.y, p.x});
    // A steep segment leaning 45 degrees into the top of a column.
    leaning_into_top = {{40.55, 10.0}, {40.55, 29.0}, {40.9, 29.35}, {40.9, 10.0}, {40.7, 20.0}};
    // Along a line, then a step of a hundredth of a pixel across it at its far end.
    for (int i = 0; i <= 60; ++i) across_line.push_back({10.0 + 0.3 * i, 10.0 + 0.15 * i});
    across_line.push_back({across_line.back().x - 0.0045, across_line.back().y + 0.009});
    const std::vector<Vec2d> walk = scribble(400, 40.1, 0.002, 50.0, 20.0);
    struct Case {
        const char* label;
        std::vector<Vec2d> chain;
    };
    const Case cases[] = {
        {"a chord from the top of a column down to a vertex beside it", chord_from_top},
        {"the same along a row", chord_along_row},
        {"a segment leaning into the top of a column", leaning_into_top},
        {"a step across a line at its end", across_line},
        {"a scribble up and down a column", walk},
    };
    for (const Case& c : cases) {
        for (const double half : {0.5, 1.5, 5.0, 10.0, 15.0}) {
            const Box drawn = painted(c.chain, kept(c.chain, half, true), half);
            const Box all = painted(c.chain, every_vertex(c.chain.size()), half);
            // Within a pixel: the rim the strips allow.
            EXPECT_NEAR(drawn.top, all.top, 1.0) << c.label << ", half width " << half;
            EXPECT_NEAR(drawn.bottom, all.bottom, 1.0) << c.label << ", half width " << half;
            EXPECT_NEAR(drawn.left, all.left, 1.0) << c.label << ", half width " << half;
            EXPECT_NEAR(drawn.right, all.right, 1.0) << c.label << ", half width " << half;
        }
    }
}

TEST(ChainFilter, FlatEndsThatFanOutAcrossAWideStrokeAreDrawnAsTheyAre) {
    // A dense turn: 400 vertices a thirtieth of a pixel apart on a circle of radius 30.
    // Drawn 20 pixels wide with flat ends and no joins, each segment's ends tilt from the
    // one before's, and the outside of the turn is painted in slivers with gaps between
    // them, which no chord leaves: every vertex is drawn. A pixel wide, the turn is a few
    // chords, and so is a straight line drawn wide.
    std::vector<Vec2d> turn, straight;
    for (int i = 0; i < 400; ++i) {
        const double a = i / 900.0;
        turn.push_back({20.0 + 30.0 * std::cos(a), 20.0 + 30.0 * std::sin(a)});
        straight.push_back({20.3 + i / 30.0, 40.0 + i / 70.0});
    }
    EXPECT_EQ(kept(turn, 10.0, true).size(), turn.size());
    EXPECT_LT(kept(turn, 0.5, true).size(), 20u);
    EXPECT_EQ(kept(straight, 10.0, true), (std::vector<std::size_t>{0, 399}));
}

// The pixel centres (at half-integers, in a plot area of 100 x 100 pixels) that segments
// between consecutive `vertices` of a chain paint when drawn with flat ends and no joins,
// `half` pixels to either side of each: those between their ends and within half of them.
using Picture = std::vector<std::vector<bool>>;
Picture pixels(const std::vector<Vec2d>& chain, const std::vector<std::size_t>& vertices, double half) {
    Picture out(100, std::vector<bool>(100, false));
    for (std::size_t k = 0; k + 1 < vertices.size(); ++k) {
        const Vec2d a = chain[vertices[k]], b = chain[vertices[k + 1]];
        const double length = std::hypot(b.x - a.x, b.y - a.y);
        if (length == 0.0) continue;
        const Vec2d t{(b.x - a.x) / length, (b.y - a.y) / length};
        for (int row = 0; row < 100; ++row) {
            for (int column = 0; column < 100; ++column) {
                const double dx = column + 0.5 - a.x, dy = row + 0.5 - a.y;
                const double along = dx * t.x + dy * t.y, across = dx * t.y - dy * t.x;
                if (along >= 0.0 && along < length && std::fabs(across) < half) out[row][column] = true;
            }
        }
    }
    return out;
}

// How many pixels one picture paints with no pixel of the other on or beside them, both
// ways: what differs but at the rim is off it.
int off_rim(const Picture& a, const Picture& b) {
    const auto apart = [](const Picture& p, const Picture& q) {
        int count = 0;
        for (int row = 0; row < 100; ++row) {
            for (int column = 0; column < 100; ++column) {
                bool near = false;
                for (int r = std::max(row - 1, 0); r <= std::min(row + 1, 99) && !near; ++r)
                    for (int c = std::max(column - 1, 0); c <= std::min(column + 1, 99) && !near; ++c) near = q[r][c];
                count += p[row][column] && !near;
            }
        }
        return count;
    };
    return apart(a, b) + apart(b, a);
}

// A random walk of n steps from (x0, y0), each `dx` to the right and up or down by up to
// `dy`, the same walk for the same arguments.
std::vector<Vec2d> random_walk(std::size_t n, double x0, double y0, double dx, double dy) {
    std::vector<Vec2d> out{{x0, y0}};
    std::uint32_t state = 2024;
    for (std::size_t i = 1; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        const double step = 2.0 * static_cast<double>(state >> 8) / (1 << 24) - 1.0;
        out.push_back({out.back().x + dx, std::clamp(out.back().y + dy * step, 20.0, 80.0)});
    }
    return out;
}

TEST(ChainFilter, WideFlatEndsPaintWithinAPixelOfTheSegmentsTheyStandFor) {
    // Drawn through the vertices kept, a chain paints every pixel that its segments paint,
    // or one beside it, and no other. A rule looser than the rows its segments and chords
    // paint all the way across gets each of these wrong at some width.
    std::vector<Vec2d> comb, poke, leaning = {{40.6, 10.0}};
    // A dense turn of radius 2 (its segments a fiftieth of a pixel long, their flat ends
    // fanning out across the stroke): the outside of the turn, drawn wide, is a comb of
    // slivers with gaps between them that a chord paints over.
    for (int i = 0; i <= 150; ++i) {
        const double a = i / 100.0;
        comb.push_back({38.7 + 2.0 * std::cos(a), 50.0 + 2.0 * std::sin(a)});
    }
    // Up a column to its top at y = 60, then a step down and a segment leaning 37 degrees
    // whose flat end reaches above the top, where the chords from the top down do not.
    for (int i = 0; i <= 60; ++i) poke.push_back({40.55 + 0.001 * i, 30.0 + 0.5 * i});
    for (const Vec2d p : {Vec2d{40.6, 59.0}, Vec2d{40.9, 59.4}, Vec2d{40.9, 40.0}}) poke.push_back(p);
    // Up and down a column, then across to its other side beside the top: the chord from
    // the top leans.
    for (int i = 1; i <= 200; ++i) leaning.push_back({40.6 + 0.001 * i, i % 2 == 0 ? 10.0 : 30.0});
    leaning.push_back({40.95, 29.5});
    // Up and down a column, then a segment leaning into the top it reached before: its flat
    // end reaches above the top, where the chords from that top down do not.
    std::vector<Vec2d> above;
    for (int i = 0; i <= 20; ++i) above.push_back({40.6, i % 2 == 0 ? 10.0 : 30.0});
    for (const Vec2d p : {Vec2d{40.6, 29.0}, Vec2d{40.95, 30.0}, Vec2d{40.95, 10.0}}) above.push_back(p);
    // Up and down the centre line of a column, and at its top a step up of 1e-12 pixel:
    // upright here, but the GPU may take its ends a placement error apart across it, and
    // then it lies flat, its band standing up from the top of the column by half the width.
    std::vector<Vec2d> spike;
    for (int i = 0; i <= 21; ++i) spike.push_back({40.5, i % 2 == 0 ? 30.0 : 59.9});
    spike.push_back({40.5, 59.9 + 1e-12});
    spike.push_back({40.5, 30.0});
    PlotRect rect;
    rect.width = rect.height = 100.0f;
    const double error = 0.9 * StrokeStrips(rect, 0.5, true).placement_error();
    struct Case {
        const char* label;
        std::vector<Vec2d> chain;
        // Vertices moved across by less than the placement error, as the GPU may take
        // them: the kept ones go through the same hand-over as when every one is drawn.
        std::vector<std::pair<std::size_t, double>> moved = {};
    };
    const Case cases[] = {
        {"a random walk of many passes up and down a column", random_walk(3000, 40.51, 50.0, 0.0003, 0.3)},
        {"a random walk of fewer passes a column", random_walk(3000, 20.51, 50.0, 0.02, 0.8)},
        {"a dense turn, its outside a comb", comb},
        {"a flat end leaning above the top of a column", poke},
        {"a chord leaning from the top of a column", leaning},
        {"a segment leaning into the top of a scribble", above},
        {"a step at the top of a column that 32 bits may lay flat", spike, {{21, -error}, {22, error}}},
    };
    for (const Case& c : cases) {
        for (const double half : {1.0, 1.5, 5.0, 10.0, 15.0}) {
            const std::vector<std::size_t> drawn = kept(c.chain, half, true);
            std::vector<Vec2d> placed = c.chain;
            for (const auto& [vertex, by] : c.moved) placed.at(vertex).x += by;
            EXPECT_EQ(off_rim(pixels(placed, drawn, half), pixels(placed, every_vertex(c.chain.size()), half)), 0)
                << c.label << ", half width " << half << ", " << drawn.size() << " of " << c.chain.size() << " kept";
        }
    }
}

TEST(ChainFilter, AWideScribbleUpAndDownAColumnKeepsAFewVertices) {
    // Thousands of steps up and down one column paint its band all the way across, pass
    // after pass: drawn wide, it is a few chords, as a thin one is, though the flat ends of
    // each pass fan out into slivers where its steps are short. (Drawn 3 pixels wide, the
    // fans alone hold its runs, for less work than counting what each pass paints.)
    // 15 pixels to either side, a chord across the column's breadth that rises 15 pixels
    // leans a pixel at the stroke's edge: runs that long hold no longer, and shorter ones
    // are kept.
    const std::vector<Vec2d> walk = random_walk(3000, 40.51, 50.0, 0.0003, 0.3);
    const std::pair<double, std::size_t> most[] = {{0.5, 20}, {5.0, 40}, {10.0, 150}, {15.0, 300}};
    for (const auto& [half, vertices] : most) EXPECT_LE(kept(walk, half, true).size(), vertices) << half;
}

TEST(ChainFilter, RunsThatWaitInVainRunTheirVerticesAgainAFewTimesAtMost) {
    // Drawn wide, tiny steps up a column whose flat ends tilt apart hold a run only for its
    // first segment: every later vertex joins it and waits for a mending that never comes,
    // and runs again from the vertex after the last kept. Each wait alone would run a
    // hundred vertices again for every vertex kept; the chain's own length bounds them.
    for (const std::size_t n : {3000, 12000}) {
        std::vector<Vec2d> zigzag;
        for (std::size_t i = 0; i < n; ++i)
            zigzag.push_back({40.6 + 0.004 * static_cast<double>(i % 2), 30.0 + 0.0025 * static_cast<double>(i)});
        std::size_t kept = 0;
        ChainFilter filter([&](std::size_t) { ++kept; });
        PlotRect rect;
        rect.width = rect.height = 100.0f;
        filter.start(0, zigzag[0], StrokeStrips(rect, 5.0, true));
        for (std::size_t i = 1; i < n; ++i) filter.next(i, zigzag[i]);
        filter.end();
        EXPECT_LE(filter.steps(), (1 + kelvo::placement::kRunsAgainPerVertex) * n + kept)
            << n << " vertices, " << kept << " kept";
    }
}

TEST(ChainFilter, StripsFollowThePixelCentresOfThePlotArea) {
    // A plot area whose left margin is 0.25 pixel puts its pixel centres at x = 0.25 + k.
    PlotRect rect;
    rect.left = 0.25f;
    rect.top = 0.5f;
    rect.width = 100.0f;
    rect.height = 50.0f;
    const StrokeStrips strips(rect, 0.5);
    EXPECT_EQ(strips.column(9.76), strips.column(10.74));
    EXPECT_NE(strips.column(9.74), strips.column(9.76));
    // Rows: the bottom edge lies 50.5 pixels below the output's top, so a centre's y
    // (up from the bottom) is 50.5 - (r + 0.5), a whole number, and the strips of a stroke
    // 1 pixel wide end half a pixel from it.
    EXPECT_EQ(strips.row(9.51), strips.row(10.49));
    EXPECT_NE(strips.row(10.49), strips.row(10.51));
}

TEST(PixelMap, LandsWhereThePlacementLandsInEveryUnit) {
    // A camera far from the origin, a turning model matrix, the plot area's margins.
    ViewParams v;
    v.width = 300;
    v.height = 200;
    v.margins = rt::MarginParams{10.0f, 20.0f, 5.0f, 15.0f};
    v.aspect_ratio_mode = AspectRatioMode::Contain;
    const double s = 1.0 / 3600;
    v.camera_view = std::array<double, 16>{s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, s * (1 - 2 * 1.7e9), 0, 0, 1};
    const kelvo::positioning::Mat4 turn{0.8f, 0.6f, 0, 0, -0.6f, 0.8f, 0, 0, 0, 0, 1, 0, 3, -2, 0, 1};
    for (const UnitsMode x : {UnitsMode::Data, UnitsMode::Pixels, UnitsMode::Normalized}) {
        for (const UnitsMode y : {UnitsMode::Data, UnitsMode::Pixels, UnitsMode::Normalized}) {
            const PixelPlacement frame(v, std::nullopt, x, y, turn);
            const kelvo::placement::PixelMap map(frame);
            for (const auto& [px, py] : {std::pair{1.7e9 + 100.0, 0.25}, {1.7e9 - 2000.0, 0.75}, {0.5, 120.0}}) {
                const double mx = x == UnitsMode::Data ? px : std::fmod(px, 1.0) * 100, my = py;
                const Vec2d want = frame.position(mx, my), got = map.at(mx, my);
                EXPECT_NEAR(got.x, want.x, 1e-6 * (1 + std::fabs(want.x))) << int(x) << int(y) << mx;
                EXPECT_NEAR(got.y, want.y, 1e-6 * (1 + std::fabs(want.y))) << int(x) << int(y) << my;
            }
        }
    }
}

// ---- Line layer ------------------------------------------------------------------------

NumericData f64(const std::vector<double>& v) { return NumericData::from_vector(Elements<double>(v.begin(), v.end())); }

// A 100 x 50 plot area framing x in [0, 1000] and y in [-60, 60].
ViewParams view() {
    ViewParams v;
    v.width = 100;
    v.height = 50;
    v.aspect_ratio_mode = AspectRatioMode::Ignore;
    const double sx = 1.0 / 1000, sy = 1.0 / 120;
    v.camera_view = std::array<double, 16>{sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, sx * (1 - 1000), sy * (1 + 60 - 60), 0, 1};
    return v;
}

// One segment from each sample to the next.
LineLayerParams segments_between(const std::vector<double>& x, const std::vector<double>& y) {
    LineLayerParams p;
    p.source_position_x = f64({x.begin(), x.end() - 1});
    p.source_position_y = f64({y.begin(), y.end() - 1});
    p.target_position_x = f64({x.begin() + 1, x.end()});
    p.target_position_y = f64({y.begin() + 1, y.end()});
    return p;
}

// A random walk of n + 1 samples, one segment from each sample to the next.
LineLayerParams walk(std::size_t n) {
    std::vector<double> x(n + 1), y(n + 1);
    std::uint32_t state = 12345;
    double level = 0.0;
    for (std::size_t i = 0; i <= n; ++i) {
        state = state * 1664525u + 1013904223u;
        level += (static_cast<double>(state >> 8) / (1 << 24) - 0.5);
        x[i] = 1000.0 * static_cast<double>(i) / static_cast<double>(n);
        y[i] = std::clamp(level, -50.0, 50.0);
    }
    return segments_between(x, y);
}

// A random walk of n steps wandering over the plot area, each step up to 3 pixels along x
// and along y: chained, nearly every vertex would be kept.
LineLayerParams wander(std::size_t n) {
    std::vector<double> x(n + 1), y(n + 1);
    std::uint32_t state = 777;
    const auto step = [&state] {
        state = state * 1664525u + 1013904223u;
        return 2.0 * static_cast<double>(state >> 8) / (1 << 24) - 1.0;
    };
    const auto reflect = [](double v, double lo, double hi) { return v < lo ? 2 * lo - v : v > hi ? 2 * hi - v : v; };
    x[0] = 500.0;
    y[0] = 0.0;
    for (std::size_t i = 1; i <= n; ++i) {
        x[i] = reflect(x[i - 1] + 30.0 * step(), 0.0, 1000.0);  // 10 units a pixel
        y[i] = reflect(y[i - 1] + 7.2 * step(), -50.0, 50.0);   // 2.4 units a pixel
    }
    return segments_between(x, y);
}

struct Drawn {
    LineLayerParams params;
    std::vector<std::uint32_t> listed;  // the segment each drawn one starts at
};
Drawn chained(LineLayerParams p) {
    const ViewParams v = view();
    const PixelPlacement frame = kelvo::placement::pixel_placement(p, v);
    Drawn d{std::move(p), {}};
    kelvo::layers::line_layer::chain_segments(frame, d.params, d.listed);
    return d;
}

// Element i of a and element j of b are the same number, or both not one.
bool same(const NumericData& a, std::size_t i, const NumericData& b, std::size_t j) {
    const double u = a.get_f64(i), v = b.get_f64(j);
    return u == v || (std::isnan(u) && std::isnan(v));
}

// Every drawn segment runs from a vertex of the layer to a later one of the same chain:
// the source of its first segment to the target of the segment before the next drawn one.
void expect_vertices_of(const Drawn& d, const LineLayerParams& p) {
    const std::size_t m = d.params.source_position_x.len();
    ASSERT_EQ(d.listed.size(), m);
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t first = d.listed[k];
        const std::size_t last = k + 1 < m ? d.listed[k + 1] - 1 : p.source_position_x.len() - 1;
        EXPECT_TRUE(same(d.params.source_position_x, k, p.source_position_x, first)) << k;
        EXPECT_TRUE(same(d.params.source_position_y, k, p.source_position_y, first)) << k;
        EXPECT_TRUE(same(d.params.target_position_x, k, p.target_position_x, last)) << k;
        EXPECT_TRUE(same(d.params.target_position_y, k, p.target_position_y, last)) << k;
    }
}

TEST(LineChains, ALongChainIsDrawnThroughTheVerticesItsStrokeNeeds) {
    // 40,000 segments over 100 columns: a scribble of 400 a column, drawn as a few each.
    const LineLayerParams p = walk(40000);
    const Drawn d = chained(p);
    EXPECT_LT(d.params.source_position_x.len(), 2000u);
    EXPECT_GT(d.params.source_position_x.len(), 100u);
    EXPECT_EQ(d.listed.front(), 0u);
    expect_vertices_of(d, p);
}

TEST(LineChains, WhatWouldDrawOtherwiseIsDrawnAsItIs) {
    using rt::OpacityMode;
    const auto translucent_background = [] {
        LineLayerParams p = walk(40000);
        p.selection_criteria = {rt::EmphasisCriteria{rt::QuantitativeCriteriaParams{f64(std::vector<double>(40000, 1.0)), 0.0f, 2.0f, std::nullopt, std::nullopt}}};
        p.enable_background_stroke_opacity = true;
        p.background_stroke_opacity = 0.5f;
        return p;
    };
    struct Case {
        const char* label;
        LineLayerParams params;
    };
    const Case cases[] = {
        {"a short series: 500 segments in a plot area of 100 x 50", walk(500)},
        {"a translucent stroke", [] {
             LineLayerParams p = walk(40000);
             p.stroke_opacity = OpacityMode{0.5f};
             return p;
         }()},
        {"a translucent background stroke, which a selection may give", translucent_background()},
        {"a walk whose steps cross pixels, of which a sample would keep more than half", wander(40000)},
        {"a walk whose steps cross pixels, of which chaining the whole would keep more than half", wander(10000)},
    };
    for (const Case& c : cases) {
        const Drawn d = chained(c.params);
        EXPECT_TRUE(d.listed.empty()) << c.label;
        EXPECT_EQ(d.params.source_position_x.len(), c.params.source_position_x.len()) << c.label;
    }
}

TEST(LineChains, SegmentsThatDoNotChainOrDrawAlikeAreNotDrawnAsOne) {
    constexpr std::size_t n = 40000;
    // Colour codes changing every 1000 segments; segments 5000 to 5999 translucent; a gap
    // after segment 20000 (the next starts elsewhere); a sample at 30000 that is not a
    // number.
    LineLayerParams p = walk(n);
    std::vector<double> codes(n), opacity(n, 1.0);
    for (std::size_t i = 0; i < n; ++i) codes[i] = static_cast<double>(i / 1000 % 3);
    for (std::size_t i = 5000; i < 6000; ++i) opacity[i] = 0.5;
    p.stroke_color = rt::ColorMode{rt::CategoricalParams{f64(codes)}};
    p.stroke_opacity = rt::OpacityMode{rt::InstancedOpacityParams{f64(opacity)}};
    const auto moved = [](const NumericData& c, std::size_t at, double by) {
        std::vector<double> v(c.len());
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = c.get_f64(i) + (i == at ? by : 0.0);
        return f64(v);
    };
    p.source_position_y = moved(p.source_position_y, 20001, 0.25);
    p.target_position_y = moved(p.target_position_y, 29999, kNaN);
    p.source_position_y = moved(p.source_position_y, 30000, kNaN);

    const Drawn d = chained(p);
    const std::size_t m = d.listed.size();
    ASSERT_LT(m, n / 4);
    std::vector<std::size_t> first_of(n, 0);  // the drawn segment each segment is part of
    for (std::size_t k = 0; k < m; ++k) {
        const std::size_t last = k + 1 < m ? d.listed[k + 1] : n;
        for (std::size_t i = d.listed[k]; i < last; ++i) first_of[i] = d.listed[k];
        // One colour a drawn segment, its own.
        for (std::size_t i = d.listed[k]; i < last; ++i) ASSERT_EQ(codes[i], codes[d.listed[k]]) << i;
        EXPECT_EQ(std::get<rt::CategoricalParams>(d.params.stroke_color->value).codes.get_f64(k), codes[d.listed[k]]);
    }
    for (std::size_t i = 5000; i < 6000; ++i) EXPECT_EQ(first_of[i], i) << "translucent " << i;
    EXPECT_EQ(first_of[20001], 20001u) << "after the gap";
    for (const std::size_t i : {29999u, 30000u}) EXPECT_EQ(first_of[i], i) << "not a number " << i;
    expect_vertices_of(d, p);
}

TEST(LineChains, PerElementWidthsStartTheirOwnRuns) {
    // Where the width changes, so do the strips: a chain of two widths is drawn as two.
    constexpr std::size_t n = 40000;
    LineLayerParams p = walk(n);
    std::vector<double> widths(n, 1.0);
    for (std::size_t i = n / 2; i < n; ++i) widths[i] = 3.0;
    p.stroke_width = rt::SizeMode{rt::InstancedSizeParams{f64(widths)}};
    const Drawn d = chained(p);
    EXPECT_NE(std::find(d.listed.begin(), d.listed.end(), n / 2), d.listed.end());
    for (std::size_t k = 0; k < d.listed.size(); ++k)
        EXPECT_EQ(std::get<1>(d.params.stroke_width->value).values.get_f64(k), widths[d.listed[k]]);
    expect_vertices_of(d, p);
}

// ---- Stroked curve --------------------------------------------------------------------

TEST(CurveChains, ALongCurveHandsTheGpuOnlyTheVerticesItsStrokeNeeds) {
    namespace cp = kelvo::curve_and_polygon_utils;
    using C = cp::PathCommand;
    const LineLayerParams w = walk(40000);
    const auto curve = [&](std::size_t n) {
        std::vector<C> commands{C{C::MoveTo{static_cast<float>(w.source_position_x.get_f64(0)),
                                            static_cast<float>(w.source_position_y.get_f64(0))}}};
        for (std::size_t i = 0; i < n; ++i)
            commands.push_back(C{C::LineTo{static_cast<float>(w.target_position_x.get_f64(i * 40000 / n)),
                                           static_cast<float>(w.target_position_y.get_f64(i * 40000 / n))}});
        kelvo::layers::stroked_curve_layer::StrokedCurveLayerParams p;
        p.subdivisions = 1;
        p.commands = std::make_shared<const cp::PathCommandList>(commands);
        return kelvo::layers::stroked_curve_layer::StrokedCurveLayer(view(), p);
    };
    const auto points = [](const auto& layer) {
        std::size_t count = 0;
        for (const auto& line : layer.gpu_polylines()) count += line.size();
        return count;
    };
    // 40,000 segments: far fewer points; 500: every one.
    const auto dense = curve(40000);
    EXPECT_LT(points(dense), 2000u);
    const auto short_curve = curve(500);
    EXPECT_EQ(points(short_curve), short_curve.polylines().at(0).size());
    EXPECT_EQ(dense.gpu_polylines().size(), 1u);
}

}  // namespace
