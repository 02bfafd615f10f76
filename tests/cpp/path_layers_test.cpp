// The CPU-built GPU data of the path primitives: segment tables, and how data too large
// for one binding or texture is cut into draws that each read exactly what one draw of
// the whole would have read.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/layers/stroked_curve_layer.hpp"
#include "core/layers/stroked_polygon_layer.hpp"
#include "core/layers/triangulated_layer.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using kelvo::numeric_data::NumericData;
using kelvo::test::error_text;
namespace scl = kelvo::layers::stroked_curve_layer;
namespace spl = kelvo::layers::stroked_polygon_layer;
namespace tl = kelvo::layers::triangulated_layer;

// What the stroked-curve vertex shader reads for one segment: the points A, B, C, D of
// its window (clamped to its polyline) and whether A and D lie outside it.
struct CurveWindow {
    // The four points as x, y pairs in the order A, B, C, D, so a whole window compares as one
    // array.
    std::array<float, 8> points;
    bool a_out, d_out;
    // Defaulted equality lets a split table be compared window by window against the unsplit one.
    bool operator==(const CurveWindow&) const = default;
};

// Rebuilds, from each part's own point array, the windows its segment entries make the shader
// read, so that different splittings can be compared by their reads alone. An entry gives its
// polyline's first and last point indices within the part, and B's place within the polyline.
std::vector<CurveWindow> windows(const std::vector<scl::StrokeGeometry>& parts) {
    std::vector<CurveWindow> out;
    for (const auto& part : parts) {
        for (const scl::SegmentEntry& e : part.segments) {
            const std::uint32_t b = e.poly_start + e.local_b;
            CurveWindow w{};
            // A lies outside when B is its polyline's first point, and D when C is its last. Entry
            // {0, 4, 3} of a five-point polyline has b = 3 and b + 2 = 5 > 4, so d_out holds and D
            // is read clamped to point 4.
            w.a_out = b == e.poly_start;
            w.d_out = b + 2 > e.poly_end;
            // With A outside, B's own index stands in for b − 1, which for b = 0 would wrap the
            // unsigned index.
            const std::uint32_t at[4] = {w.a_out ? b : b - 1, b, b + 1, b + 2};
            for (int k = 0; k < 4; ++k) {
                const std::uint32_t i = std::clamp(at[k], e.poly_start, e.poly_end);
                // A part must carry every point its segments reach; this reports a read past its
                // points before at() throws.
                EXPECT_LT(2 * i + 1, part.points.size());
                w.points[2 * k] = part.points.at(2 * i);
                w.points[2 * k + 1] = part.points.at(2 * i + 1);
            }
            out.push_back(w);
        }
    }
    return out;
}

// Point i is (first + i, −(first + i)), so every point names itself and a window read from the
// wrong point shows in the comparison.
scl::GpuLine numbered(int first, int n) {
    scl::GpuLine p;
    for (int i = 0; i < n; ++i) p.push_back({static_cast<float>(first + i), static_cast<float>(-(first + i))});
    return p;
}

TEST(StrokedCurveGeometry, PolylinesOfOnePointAreDropped) {
    // A binding of 1 MiB holds everything, so there is one part. Five points give four segments
    // and two give one; the one-point polyline adds nothing, and the two-point one starts at index
    // 5, right after the first.
    const auto parts = scl::stroke_geometry({numbered(0, 5), numbered(10, 1), numbered(20, 2)}, 1 << 20);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].points.size(), 2u * 7);
    EXPECT_EQ(parts[0].segments, (std::vector<scl::SegmentEntry>{
                                     {0, 4, 0}, {0, 4, 1}, {0, 4, 2}, {0, 4, 3}, {5, 6, 0}}));
    // A one-point and an empty polyline leave no segments, and then no part at all rather than an
    // empty one.
    EXPECT_TRUE(scl::stroke_geometry({numbered(0, 1), {}}, 1 << 20).empty());
}

TEST(StrokedCurveGeometry, PartsReadWhatOneDrawWould) {
    const std::vector<scl::GpuLine> lines{numbered(0, 9), numbered(100, 2), numbered(200, 3), numbered(300, 14),
                                      numbered(400, 1), numbered(500, 4)};
    // The reference is one part under a binding large enough for everything. A polyline of n
    // points has n − 1 segments, so 9, 2, 3, 14, 1 and 4 points give 8 + 1 + 2 + 13 + 0 + 3.
    const auto whole = windows(scl::stroke_geometry(lines, 1 << 20));
    ASSERT_EQ(whole.size(), 8u + 1 + 2 + 13 + 3);
    // Bindings of 48 to 200 bytes: 1 to 8 segments and 6 to 25 points a part.
    for (std::uint64_t bytes = 48; bytes <= 200; bytes += 4) {
        const auto parts = scl::stroke_geometry(lines, bytes);
        // Every size in the range is too small for the whole, so each one forces a cut.
        EXPECT_GT(parts.size(), 1u) << bytes;
        for (const auto& part : parts) {
            // Each part's points and its segment table must fit the binding on their own.
            EXPECT_LE(part.points.size() * sizeof(float), bytes) << bytes;
            EXPECT_LE(part.segments.size() * sizeof(scl::SegmentEntry), bytes) << bytes;
        }
        // Equal windows in equal order mean no segment is lost, repeated or moved. A window cut
        // between parts must still read the neighbours it would have read in one draw.
        EXPECT_EQ(windows(parts), whole) << bytes;
    }
}

// What the stroked-polygon vertex shader reads for one edge: the coordinates of its
// previous, source and destination vertices, and its ring.
std::vector<std::array<float, 7>> edge_reads(const std::vector<spl::EdgeDraw>& draws, const kelvo::Elements<float>& xy) {
    std::vector<std::array<float, 7>> out;
    for (const auto& draw : draws) {
        for (const spl::EdgeEntry& e : draw.entries) {
            const std::uint32_t v[3] = {e.prev, e.src, e.dst};
            std::array<float, 7> r{};
            for (int k = 0; k < 3; ++k) {
                // Entry indices are relative to the draw's first vertex and must fall inside the
                // vertices it uploads.
                EXPECT_LT(v[k], draw.vertex_count);
                r[2 * k] = xy.at(2 * (draw.first_vertex + v[k]));
                r[2 * k + 1] = xy.at(2 * (draw.first_vertex + v[k]) + 1);
            }
            // The ring index is read too, so an edge given to the wrong ring does not pass.
            r[6] = static_cast<float>(e.poly_index);
            out.push_back(r);
        }
    }
    return out;
}

// A SegmentEntry holds its ring's first and last vertex, the vertex's place in the ring and the
// ring's index. Offsets are read as consecutive pairs of start and end.
TEST(StrokedPolygonGeometry, SegmentTable) {
    kelvo::Elements<float> xy;
    for (int i = 0; i < 9; ++i) xy.insert(xy.end(), {static_cast<float>(i), 0.0f});
    const NumericData polygons = NumericData::from_vector(xy);
    const auto table = [&](kelvo::Elements<std::uint32_t> offsets) {
        return spl::polygon_segments(polygons, NumericData::from_vector(std::move(offsets)));
    };
    // Rings of 4, 2 and 3 vertices: every vertex starts an edge, the closing one included.
    EXPECT_EQ(table({0, 4, 6, 9}), (std::vector<spl::SegmentEntry>{{0, 3, 0, 0},
                                                                   {0, 3, 1, 0},
                                                                   {0, 3, 2, 0},
                                                                   {0, 3, 3, 0},
                                                                   {4, 5, 0, 1},
                                                                   {4, 5, 1, 1},
                                                                   {6, 8, 0, 2},
                                                                   {6, 8, 1, 2},
                                                                   {6, 8, 2, 2}}));
    // One vertex, a decreasing pair and too few offsets give nothing; the ring index
    // still counts the rings passed over.
    EXPECT_EQ(table({0, 1, 0, 2}), (std::vector<spl::SegmentEntry>{{0, 1, 0, 2}, {0, 1, 1, 2}}));
    // A single offset forms no pair, so there are no rings.
    EXPECT_TRUE(table({3}).empty());
    // An end offset past the 9 vertices throws, naming the ring and both of its offsets.
    EXPECT_EQ(error_text([&] { table({0, 4000000000u}); }),
              "polygon ring 0 has offsets 0 and 4000000000, past the 9 vertices of the polygons");
}

// Each expected EdgeEntry is {prev, src, dst, ring}. A vertex equal, as 32-bit floats, to the next
// one around its ring starts no edge, and prev is the start of the edge before. In the corner
// case, vertices 2 and 3 equal their successors, so the edge from 1 runs to 4, and the one from 4
// has prev 1.
TEST(StrokedPolygonGeometry, EdgesPassOverCoincidentVertices) {
    using E = spl::EdgeEntry;
    struct Case {
        const char* label;
        std::vector<double> xy;
        std::vector<std::uint32_t> offsets;
        std::vector<E> edges;
    };
    // Vertex (a, a) therefore equals the first vertex (1, 1), so no closing edge starts from it.
    const double a = 1.0 + 1e-12;  // the same 32-bit float as 1
    const std::vector<Case> cases = {
        {"a triangle: each edge joined to the one before, the first to the last", {0, 0, 4, 0, 4, 3}, {0, 3},
         {{2, 0, 1, 0}, {0, 1, 2, 0}, {1, 2, 0, 0}}},
        {"a corner given three times", {0, 0, 4, 0, 4, 3, 4, 3, 4, 3, 0, 3}, {0, 6},
         {{5, 0, 1, 0}, {0, 1, 2, 0}, {1, 4, 5, 0}, {4, 5, 0, 0}}},
        {"the first vertex given again as the last", {0, 0, 4, 0, 4, 3, 0, 0}, {0, 4},
         {{2, 0, 1, 0}, {0, 1, 2, 0}, {1, 2, 3, 0}}},
        {"vertices that meet only as 32-bit floats", {1, 1, 4, 0, a, a}, {0, 3}, {{1, 0, 1, 0}, {0, 1, 2, 0}}},
        {"two vertices: there and back", {0, 0, 4, 0}, {0, 2}, {{1, 0, 1, 0}, {0, 1, 0, 0}}},
        {"every vertex the same, then a ring after it", {2, 2, 2, 2, 2, 2, 0, 0, 4, 0}, {0, 3, 5},
         {{4, 3, 4, 1}, {3, 4, 3, 1}}},
        {"a vertex that is not a number meets nothing", {0, 0, std::nan(""), 0, 0, 0}, {0, 3},
         {{1, 0, 1, 0}, {0, 1, 2, 0}}},
    };
    for (const Case& c : cases) {
        // The coordinates are given as Float64, so vertices that differ only in double precision
        // still meet.
        const NumericData polygons = NumericData::from_vector(kelvo::Elements<double>(c.xy.begin(), c.xy.end()));
        const NumericData offsets =
            NumericData::from_vector(kelvo::Elements<std::uint32_t>(c.offsets.begin(), c.offsets.end()));
        // Edges are built from the table that polygon_segments made, so the ring index 1 in the
        // sixth case is the one it counted.
        EXPECT_EQ(spl::outline_edges(polygons, spl::polygon_segments(polygons, offsets)), c.edges) << c.label;
    }
}

// The vertices (i, i²) are all distinct, so no edge is dropped. Offsets pair up as [0, 5), [5, 5),
// [5, 6), [6, 8), [8, 20), [20, 23), [23, 40), [40, 10) and [10, 14). These include an empty ring,
// a one-vertex ring, a decreasing pair, and a ring that reuses vertices of ring 4.
TEST(StrokedPolygonGeometry, DrawsReadWhatOneDrawWould) {
    kelvo::Elements<float> xy;
    for (int i = 0; i < 40; ++i) xy.insert(xy.end(), {static_cast<float>(i), static_cast<float>(i * i)});
    const NumericData polygons = NumericData::from_vector(xy);
    const auto table = spl::outline_edges(polygons, spl::polygon_segments(polygons, NumericData::from_vector(
                                                                   kelvo::Elements<std::uint32_t>{0, 5, 5, 6, 8, 20, 23, 40, 10, 14})));
    // The reference is one draw over all 40 vertices with the whole table.
    const auto whole = edge_reads({spl::EdgeDraw{0, 40, table}}, xy);
    for (std::uint64_t bytes = 16; bytes <= 256; bytes += 16) {
        // 34 texels hold exactly the 17 coordinate pairs of ring 6, the fewest that still draw it.
        for (std::uint64_t texels : {34, 40, 64, 80}) {
            const auto draws = spl::plan_edge_draws(table, bytes, texels);
            for (const auto& d : draws) {
                EXPECT_LE(d.entries.size() * sizeof(spl::EdgeEntry), bytes);
                // A vertex takes two texels, its x and its y.
                EXPECT_LE(2 * d.vertex_count, texels);
            }
            // The reads must match in the same order, so each draw re-bases its entries onto the
            // vertices it uploads.
            EXPECT_EQ(edge_reads(draws, xy), whole) << bytes << " " << texels;
        }
    }
    // Ring 6 has 17 vertices: it cannot be drawn from 32 texels.
    EXPECT_EQ(error_text([&] { spl::plan_edge_draws(table, 1024, 32); }),
              "polygon ring 6 has 17 vertices; one draw holds at most 16");
}

// A VertexRange is {first, count}.
TEST(TriangulatedGeometry, DrawsOfWholeTriangles) {
    using V = tl::VertexRange;
    // Nine vertices under ample texels fit one draw; zero vertices give no draw.
    EXPECT_EQ(tl::plan_vertex_draws(9, 1 << 20), (std::vector<V>{{0, 9}}));
    EXPECT_EQ(tl::plan_vertex_draws(0, 1 << 20), (std::vector<V>{}));
    // 20 texels hold 10 coordinate pairs: 9 vertices, three triangles, a draw.
    EXPECT_EQ(tl::plan_vertex_draws(20, 20), (std::vector<V>{{0, 9}, {9, 9}, {18, 2}}));
}

// Triangles painted as they are, and runs whose fan counts windings before their cover of
// 6 vertices paints, in vertex order.
TEST(TriangulatedGeometry, FillDrawsInOrder) {
    using R = kelvo::geometry::fill_triangulation::WindingRun;
    using kelvo::gpu::StencilUse;
    // Keep paints directly, CountWindings draws a run's fan, and CoverNonzero draws the 6 vertices
    // after it.
    constexpr StencilUse paint = StencilUse::Keep, count = StencilUse::CountWindings, cover = StencilUse::CoverNonzero;
    const struct {
        const char* label;
        std::uint64_t vertices;
        std::vector<R> runs;
        std::vector<tl::FillDraw> draws;
    } cases[] = {
        {"nothing", 0, {}, {}},
        {"triangles only", 9, {}, {{{0, 9}, paint}}},
        {"one run alone", 12, {{0, 6}}, {{{0, 6}, count}, {{6, 6}, cover}}},
        {"runs between triangles", 30, {{3, 6}, {15, 3}},
         {{{0, 3}, paint}, {{3, 6}, count}, {{9, 6}, cover}, {{15, 3}, count}, {{18, 6}, cover}, {{24, 6}, paint}}},
        {"runs back to back", 21, {{0, 3}, {9, 6}},
         {{{0, 3}, count}, {{3, 6}, cover}, {{9, 6}, count}, {{15, 6}, cover}}},
    };
    // Each run {first, count} becomes a count draw of its fan and a cover draw of the 6 vertices
    // after it. Vertices before, between or after runs are painted. In the case of runs between
    // triangles, run {3, 6} covers 9 to 15 and run {15, 3} covers 18 to 24, which leaves 0 to 3
    // and 24 to 30 painted.
    for (const auto& c : cases) EXPECT_EQ(tl::plan_fill_draws(c.vertices, c.runs), c.draws) << c.label;
    // Runs that overlap, or whose cover would pass the end, are refused by name.
    const std::vector<std::pair<std::uint64_t, std::vector<R>>> wrong = {
        {12, {{0, 9}}}, {30, {{0, 6}, {3, 6}}}, {5, {{~std::uint64_t{0}, 3}}}};
    // The first run needs 9 + 6 = 15 of 12 vertices. The second run starts at 3, inside the first
    // one's fan. The third starts at the largest 64-bit value, where start plus count would
    // overflow. Each error must mention a winding run.
    for (const auto& [vertices, runs] : wrong)
        EXPECT_NE(error_text([&] { tl::plan_fill_draws(vertices, runs); }).find("winding run"), std::string::npos);
}

}  // namespace
