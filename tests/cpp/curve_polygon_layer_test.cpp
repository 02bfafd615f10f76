/*
 * Tests that CurveLayer and PolygonLayer, built from JSON parameters, reject malformed input with
 * exact messages, split polygons into stroked and filled sublayers, pick the right element at a
 * data coordinate, and write the same SVG paths for outline and fill. Small helpers build JSON
 * columns and style records. `make` finds a layer factory by name in the registry's linked list,
 * and `construction_error` turns a construction into its error text or "<built>". Table-driven
 * tests compare each observed string with the expected one, streaming the case label on failure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/composite_layers/curve_layer.hpp"
#include "core/composite_layers/polygon_layer.hpp"
#include "core/registry.hpp"
#include "core/two/svg.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using kelvo::json::Json;
using kelvo::render_traits::DataCoord;
using kelvo::render_traits::DataCoord2d;
using kelvo::render_traits::DataCoord3d;
using kelvo::render_traits::LayerPtr;
using kelvo::render_traits::ViewParams;
using kelvo::test::error_text;
namespace curve = kelvo::composite_layers::curve_layer;
namespace polygon = kelvo::composite_layers::polygon_layer;

// Builds a column record. Values are stored as unsigned 64-bit integers only when the dtype starts
// with 'U' or 'I', so "Uint32" turns 4.0 into 4. Every other dtype, "Float64" included, keeps
// doubles, which is how the offset case can carry 1e19.
Json col(std::vector<double> values, const char* dtype = "Float32") {
    Json out{{"dtype", dtype}, {"values", Json::array()}};
    // Only the first character of the dtype is checked.
    const bool integers = dtype[0] == 'U' || dtype[0] == 'I';
    for (double v : values) out["values"].push_back(integers ? Json(static_cast<std::uint64_t>(v)) : Json(v));
    return out;
}
// Per-element opacity record: one value per curve or polygon, under the InstancedOpacity mode.
Json opacities(std::vector<double> values) {
    return Json{{"opacity_mode", "InstancedOpacity"}, {"opacity_params", {{"values", col(values)}}}};
}
// Per-element size record, used for stroke widths, under the InstancedSize mode.
Json sizes(std::vector<double> values) { return Json{{"size_mode", "InstancedSize"}, {"size_params", {{"values", col(values)}}}}; }
// Quantitative colour record mapping each value through the Viridis colormap.
Json colours(std::vector<double> values) {
    return Json{{"color_mode", "Quantitative"}, {"color_params", {{"values", col(values)}, {"colormap", "Viridis"}}}};
}
// A one-element criteria array, so the errors it triggers name `filtering_criteria[0]`. `included`
// lists the codes that pass the criterion.
Json categories(std::vector<double> codes, std::vector<int> included) {
    return Json::array({Json{{"criteria_mode", "Categorical"},
                             {"criteria_params", {{"codes", col(codes)}, {"included_codes", included}}}}});
}

// Walks the registry list from its head and builds with the first entry whose name matches, always
// with default view parameters. An unknown type throws rather than returning null.
LayerPtr make(const char* type, const Json& params) {
    for (const auto* e = kelvo::registry::head(); e; e = e->next)
        if (e->name == type) return e->factory(params, ViewParams{});
    throw std::runtime_error("not registered");
}

// An empty error text means construction succeeded. It is mapped to "<built>" so success and
// failure compare as strings in one table.
std::string construction_error(const char* type, const Json& params) {
    const std::string text = error_text([&] { make(type, params); });
    return text.empty() ? "<built>" : text;
}

// Shallow merge: each top-level key of `extra` replaces the whole value in the copy of `base`, so
// a nested record such as `polygon_offsets` is swapped, not merged.
Json with(Json base, const Json& extra) {
    for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
    return base;
}

// Three polygons of 4, 2 and 3 vertices.
const Json kThreePolygons{{"layer_id", "pg"},
                          {"polygons", col({0, 0, 1, 0, 1, 1, 0, 1, 5, 5, 6, 6, 2, 2, 3, 2, 2, 3})},
                          {"polygon_offsets", col({0, 4, 6, 9}, "Uint32")}};

// Expected whenever Data stroke widths meet a Pixels or Normalized position axis. The PolygonLayer
// Pixels-x case with `stroked` left at its default builds anyway, while the CurveLayer
// Normalized-y case with `stroked: false` still fails.
const char* kUnitMessage = "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'";

TEST(CurveAndPolygonLayers, ConstructionChecks) {
    const Json square = Json::parse(R"([["move_to", 0, 0], ["line_to", 1, 0], ["line_to", 1, 1], ["close"]])");
    struct Case {
        const char* label;
        const char* type;
        Json params;
        std::string expected;
    };
    // Besides validity, the cases fix the order of checks. An empty stroke colour is reported
    // before a wrong stroke width, and stroke opacity before the criteria. Stroke columns must
    // match the element count exactly, so 4 colours for 3 polygons fails. Fill columns may be
    // longer when only filled but never shorter. With no offset pairs the polygon count is 0, so
    // any non-empty column fails. A curve layer counts as 1 curve.
    const std::vector<Case> cases = {
        {"curve: no keys", "CurveLayer", Json::object(), "<built>"},
        {"curve: Data widths with Data positions", "CurveLayer", {{"stroke_width_unit_mode", "Data"}}, "<built>"},
        {"curve: Data widths with Normalized y, nothing built", "CurveLayer",
         {{"stroke_width_unit_mode", "Data"}, {"data_unit_mode_y", "Normalized"}, {"stroked", false}}, kUnitMessage},
        {"curve: two stroke widths", "CurveLayer", {{"stroke_width", sizes({1, 2})}},
         "stroke_width.size_params.values has length 2 but the layer has 1 curve (commands)"},
        {"curve: stroke colour before width", "CurveLayer",
         {{"stroke_color", colours({})}, {"stroke_width", sizes({1, 2})}},
         "stroke_color.color_params.values has length 0 but the layer has 1 curve (commands)"},
        {"curve: two fill opacities, fill only", "CurveLayer",
         {{"fill_opacity", opacities({1, 0.5})}, {"stroked", false}, {"filled", true}, {"commands", square}}, "<built>"},
        {"curve: a fill column holding no value", "CurveLayer",
         {{"fill_opacity", opacities({})}, {"stroked", false}, {"filled", true}},
         "fill_opacity.opacity_params.values has length 0 but the layer has 1 curve (commands): it needs a value for each"},
        {"curve: an empty fill criterion", "CurveLayer",
         {{"filtering_criteria", categories({}, {0})}, {"stroked", false}, {"filled", true}},
         "filtering_criteria[0].criteria_params.codes has length 0 but the layer has 1 curve (commands): it needs a value for each"},
        {"curve: huge subdivisions", "CurveLayer", {{"subdivisions", 4000000000u}, {"filled", true}, {"commands", square}},
         "path command 1 (line_to) needs 1 cubic segments; at subdivisions 4000000000 the curve would pass 16777216 "
         "points, the most a curve holds"},
        {"curve: unreadable command", "CurveLayer", {{"commands", Json::parse(R"([{"type": "jump"}])")}},
         "commands[0]: unknown variant `jump`, expected one of `move_to`, `line_to`, `cubic_to`, `quadratic_to`, `arc_to`, `close`"},
        {"curve: not a record", "CurveLayer", Json(1), "invalid type: integer `1`, expected struct CurveLayerParams"},
        {"polygon: no keys", "PolygonLayer", Json::object(), "<built>"},
        {"polygon: Data widths with Pixels positions", "PolygonLayer",
         {{"stroke_width_unit_mode", "Data"}, {"data_unit_mode_x", "Pixels"}}, "<built>"},
        {"polygon: stroke colour per polygon", "PolygonLayer", with(kThreePolygons, {{"stroke_color", colours({1, 2})}}),
         "stroke_color.color_params.values has length 2 but the layer has 3 polygons (polygon_offsets)"},
        {"polygon: stroke opacity before criteria", "PolygonLayer",
         with(kThreePolygons, {{"stroke_opacity", opacities({1})}, {"selection_criteria", categories({1}, {1})}}),
         "stroke_opacity.opacity_params.values has length 1 but the layer has 3 polygons (polygon_offsets)"},
        {"polygon: fill colour of another length, fill only, longer", "PolygonLayer",
         with(kThreePolygons, {{"fill_color", colours({1, 2, 3, 4})}, {"stroked", false}, {"filled", true}}), "<built>"},
        {"polygon: fill colour shorter than the polygons", "PolygonLayer",
         with(kThreePolygons, {{"fill_color", colours({1})}, {"stroked", false}, {"filled", true}}),
         "fill_color.color_params.values has length 1 but the layer has 3 polygons (polygon_offsets): it needs a value for each"},
        {"polygon: fill opacity shorter", "PolygonLayer",
         with(kThreePolygons, {{"fill_opacity", opacities({1, 1})}, {"filled", true}}),
         "fill_opacity.opacity_params.values has length 2 but the layer has 3 polygons (polygon_offsets): it needs a value for each"},
        {"polygon: the same colour column as a stroke", "PolygonLayer",
         with(kThreePolygons, {{"stroke_color", colours({1, 2, 3, 4})}}),
         "stroke_color.color_params.values has length 4 but the layer has 3 polygons (polygon_offsets)"},
        {"polygon: an offset past the last vertex, stroke only", "PolygonLayer",
         with(kThreePolygons, {{"polygon_offsets", col({0, 4, 10}, "Uint32")}}),
         "polygon_offsets do not fit polygons: polygon ring 1 has offsets 4 and 10, past the 9 vertices of the polygons"},
        {"polygon: an offset past the last whole vertex, fill only", "PolygonLayer",
         with(kThreePolygons, {{"polygons", col({0, 0, 1, 0, 1})}, {"polygon_offsets", col({0, 3}, "Uint32")},
                               {"stroked", false}, {"filled", true}}),
         "polygon_offsets do not fit polygons: polygon ring 0 has offsets 0 and 3, past the 2 vertices of the polygons"},
        {"polygon: offsets of 1e19", "PolygonLayer", with(kThreePolygons, {{"polygon_offsets", col({0, 1e19}, "Float64")}}),
         "polygon_offsets do not fit polygons: polygon ring 0 has offsets 0 and 10000000000000000000, past the 9 vertices of the polygons"},
        {"polygon: no offsets, so every column must be empty", "PolygonLayer",
         {{"polygon_offsets", col({0}, "Uint32")}, {"stroke_width", sizes({1})}},
         "stroke_width.size_params.values has length 1 but the layer has 0 polygons (polygon_offsets)"},
        {"polygon: not a record", "PolygonLayer", Json("x"), "invalid type: string \"x\", expected struct PolygonLayerParams"},
    };
    // Each case is independent, so one failing message does not stop the rest.
    for (const auto& c : cases) EXPECT_EQ(construction_error(c.type, c.params), c.expected) << c.label;
}

TEST(CurveAndPolygonLayers, PolygonPartsFromTheOffsets) {
    // A view of [0, 6] x [0, 6], which holds every polygon: none is cut to it or left out.
    ViewParams view;
    view.camera_view = std::array<double, 16>{1.0 / 6, 0, 0, 0, 0, 1.0 / 6, 0, 0, 0, 0, 1, 0, -5.0 / 6, -5.0 / 6, 0, 1};
    // Built directly rather than through the registry so the test can reach the stroked and filled
    // sublayers.
    const auto layer = polygon::PolygonLayer(view, polygon::read_polygon_layer_params(with(kThreePolygons, {{"filled", true}})));
    ASSERT_TRUE(layer.stroked() && layer.filled());
    // 4 + 2 + 3 edges; the fill has polygons 0 and 2 only.
    const auto& segments = layer.stroked()->segments();
    // Each ring yields one edge per vertex, its last closing back to the start: 4 + 2 + 3 = 9.
    ASSERT_EQ(segments.size(), 9u);
    // Index 4 is the first edge after polygon 0's four, so it begins at vertex 4, where polygon 1
    // starts.
    EXPECT_EQ(segments[4], (kelvo::layers::stroked_polygon_layer::SegmentEntry{4, 5, 0, 1}));
    const auto colour =
        kelvo::geometry::fill_triangulation::written_out(layer.filled()->triangles()).vertex_color_index;
    std::vector<double> elements;
    for (std::size_t i = 0; i < colour.len(); ++i) elements.push_back(colour.get_f64(i));
    // The quad gives two triangles (six entries) and the triangle one (three). The 2-vertex ring
    // gives none, so the index is the polygon's own number, 2, not its rank among the filled ones.
    EXPECT_EQ(elements, (std::vector<double>{0, 0, 0, 0, 0, 0, 2, 2, 2}));
    // Each sublayer's id is the layer id with a suffix, as the pick results below also show.
    EXPECT_EQ(layer.filled()->params().layer_id, "pg_filled");
    EXPECT_EQ(layer.stroked()->params().layer_id, "pg_stroked");

    // A decreasing pair is an empty ring: no edges, no triangles, and nothing wraps around.
    const auto decreasing = polygon::PolygonLayer(
        ViewParams{}, polygon::read_polygon_layer_params(with(kThreePolygons, {{"polygon_offsets", col({0, 4, 2, 9}, "Uint32")},
                                                                               {"filled", true}})));
    // Offsets 0, 4, 2, 9 give rings of 4 edges, none for the pair 4→2, and 7 for 2→9: 11 in all.
    EXPECT_EQ(decreasing.stroked()->segments().size(), 4u + 7u);
    // Fill is off when `filled` is not given.
    EXPECT_FALSE(polygon::PolygonLayer(ViewParams{}, polygon::read_polygon_layer_params(Json::object())).filled());
}

// Formats a pick as the layer id followed by " key=value" for each info entry in iteration order,
// or "-" when nothing is picked. The other two pick arguments are fixed at 0.
std::string pick(const LayerPtr& layer, std::optional<DataCoord> at) {
    const auto r = layer->pick(at, 0, 0);
    if (!r) return "-";
    std::string out = r->layer_id;
    for (const auto& [k, v] : r->info) out += " " + k + "=" + v;
    return out;
}

TEST(CurveAndPolygonLayers, PolygonPicks) {
    // Two overlapping squares (0 and 1), a square far right (2), and a 2-vertex ring (3).
    const Json overlapping = {{"layer_id", "pg"},
                              {"polygons", col({0, 0, 2, 0, 2, 2, 0, 2, 1, 1, 3, 1, 3, 3, 1, 3, 10, 0, 11, 0, 11, 1, 10, 1,
                                                0, 5, 4, 5})},
                              {"polygon_offsets", col({0, 4, 8, 12, 14}, "Uint32")}};
    const auto both = make("PolygonLayer", with(overlapping, {{"filled", true}}));
    // The codes give polygon 1 code 1, and only code 0 is included, so polygon 1 is filtered out
    // of both fill and stroke.
    const auto filtered = make("PolygonLayer", with(overlapping, {{"filled", true}, {"filtering_criteria", categories({0, 1, 0, 0}, {0})}}));
    const auto fill_only = make("PolygonLayer", with(overlapping, {{"filled", true}, {"stroked", false}}));
    // Picking answers only in Data units, so a Pixels x axis picks nothing.
    const auto pixels = make("PolygonLayer", with(overlapping, {{"filled", true}, {"data_unit_mode_x", "Pixels"}}));
    // An all-zero model matrix cannot be inverted to carry the coordinate back into data space, so
    // nothing is picked.
    const auto singular = make("PolygonLayer", with(overlapping, {{"filled", true}, {"model_matrix", std::vector<double>(16, 0)}}));
    struct Case {
        const char* label;
        const LayerPtr& layer;
        std::optional<DataCoord> at;
        std::string expected;
    };
    // Overlapping fills resolve to the later polygon. Outside every fill, the nearest stroked edge
    // wins at any distance. The 2-vertex ring is reachable only through its stroke. A filtered
    // polygon is skipped both as a fill and as a nearest edge.
    const std::vector<Case> cases = {
        {"inside both squares: the later one", both, DataCoord2d{1.5f, 1.5f}, "pg_filled index=1"},
        {"inside the first only", both, DataCoord2d{0.5f, 0.5f}, "pg_filled index=0"},
        {"the later square filtered out", filtered, DataCoord2d{1.5f, 1.5f}, "pg_filled index=0"},
        {"outside everything: the nearest edge", both, DataCoord2d{8.0f, 0.5f}, "pg_stroked index=2"},
        {"far away: still the nearest edge", both, DataCoord2d{1000.0f, 0.5f}, "pg_stroked index=2"},
        {"nearest to the 2-vertex ring, from either side", both, DataCoord2d{2.0f, 5.5f}, "pg_stroked index=3"},
        {"the 2-vertex ring is never filled", fill_only, DataCoord2d{2.0f, 5.0f}, "-"},
        {"fill only, outside", fill_only, DataCoord2d{8.0f, 0.5f}, "-"},
        {"a filtered ring is not the nearest", filtered, DataCoord2d{2.9f, 2.9f}, "pg_stroked index=0"},
        {"no data coordinate", both, std::nullopt, "-"},
        {"3-D coordinate", both, DataCoord3d{1, 1, 0}, "-"},
        {"Pixels units", pixels, DataCoord2d{0.5f, 0.5f}, "-"},
        {"a singular model matrix", singular, DataCoord2d{0.5f, 0.5f}, "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(pick(c.layer, c.at), c.expected) << c.label;
    // A layer without polygons returns no pick rather than failing.
    EXPECT_EQ(pick(make("PolygonLayer", Json::object()), DataCoord2d{0, 0}), "-");
}

TEST(CurveAndPolygonLayers, CurvePicks) {
    // Two overlapping triangles as two subpaths.
    const Json commands = Json::parse(R"([["move_to", 0, 0], ["line_to", 4, 0], ["line_to", 0, 4], ["close"],
                                          ["move_to", 1, 1], ["line_to", 5, 1], ["line_to", 1, 5], ["close"]])");
    // One subdivision keeps each straight segment as one piece, so segment indices follow the
    // commands.
    const Json base{{"layer_id", "cv"}, {"commands", commands}, {"subdivisions", 1}};
    const auto both = make("CurveLayer", with(base, {{"filled", true}}));
    const auto stroke_only = make("CurveLayer", base);
    // The curve layer has one element, given code 1. Only code 0 is included, so the whole curve
    // is filtered out.
    const auto filtered = make("CurveLayer", with(base, {{"filled", true}, {"filtering_criteria", categories({1}, {0})}}));
    const auto normalized = make("CurveLayer", with(base, {{"filled", true}, {"data_unit_mode_y", "Normalized"}}));
    // The model matrix shifts x by 100, so the pick at (102, -0.5) maps back to (2, -0.5), just
    // below the first segment from (0, 0) to (4, 0).
    const auto shifted = make("CurveLayer", with(base, {{"model_matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 100, 0, 0, 1}}}));
    struct Case {
        const char* label;
        const LayerPtr& layer;
        std::optional<DataCoord> at;
        std::string expected;
    };
    // A fill beats an outline lying inside it, and among equally near segments the earlier one
    // wins. At (-1, -1) the nearest point is the shared corner (0, 0), which resolves to segment
    // 0.
    const std::vector<Case> cases = {
        {"inside both: the later subpath", both, DataCoord2d{1.5f, 1.5f}, "cv_filled subpath_index=1"},
        {"inside the first only", both, DataCoord2d{0.5f, 0.5f}, "cv_filled subpath_index=0"},
        {"on an outline inside the fill: the fill", both, DataCoord2d{2.0f, 0.0f}, "cv_filled subpath_index=0"},
        {"outside: the nearest segment", both, DataCoord2d{2.0f, -1.0f}, "cv_stroked subpath_index=0 segment_index=0"},
        {"far away: still the nearest segment", both, DataCoord2d{100.0f, 1.0f}, "cv_stroked subpath_index=1 segment_index=0"},
        {"stroke only, inside; two segments equally near: the earlier", stroke_only, DataCoord2d{1.5f, 1.5f},
         "cv_stroked subpath_index=1 segment_index=0"},
        {"tie between two segments: the earlier", stroke_only, DataCoord2d{-1.0f, -1.0f},
         "cv_stroked subpath_index=0 segment_index=0"},
        {"element 0 filtered out", filtered, DataCoord2d{0.5f, 0.5f}, "-"},
        {"a unit other than Data", normalized, DataCoord2d{0.5f, 0.5f}, "-"},
        {"3-D coordinate", both, DataCoord3d{1, 1, 0}, "-"},
        {"no data coordinate", both, std::nullopt, "-"},
        {"through the model matrix", shifted, DataCoord2d{102.0f, -0.5f}, "cv_stroked subpath_index=0 segment_index=0"},
    };
    for (const auto& c : cases) EXPECT_EQ(pick(c.layer, c.at), c.expected) << c.label;
    EXPECT_EQ(pick(make("CurveLayer", Json::object()), DataCoord2d{0, 0}), "-");
    // `filled` defaults to false, so with `stroked` false there is nothing to pick.
    EXPECT_EQ(pick(make("CurveLayer", {{"stroked", false}, {"commands", commands}}), DataCoord2d{0.5f, 0.5f}), "-");
}

}  // namespace

namespace {

// The `d` of every path of every group the layer appends, group by group.
std::vector<std::vector<std::string>> path_data(const LayerPtr& layer) {
    // A fresh context, so its `current` children are only the groups this layer appends.
    kelvo::two::SvgContext ctx;
    // Drives the draw task to completion before the tree is read.
    kelvo::test::run_task(layer->draw_svg(ctx));
    std::vector<std::vector<std::string>> out;
    for (const auto& group : ctx.current.children) {
        out.emplace_back();
        // Every group child and every path is expected to be an element. `std::get` throws
        // otherwise, and `at("d")` throws when a path has no `d`.
        for (const auto& child : std::get<kelvo::two::svg::Element>(group.value).children)
            out.back().push_back(std::get<kelvo::two::svg::Element>(child.value).attributes.at("d"));
    }
    return out;
}

}  // namespace

// The outline writes its SVG from the commands as it walks them, the fill from the
// subpaths it keeps: both must trace the same samples.
TEST(CurveAndPolygonLayers, OutlineAndFillTraceTheSamePaths) {
    // The list mixes awkward commands: a `line_to` before any `move_to`, a `line_to` after
    // `close`, two `move_to` in a row, a zero-radius arc, a subpath that only closes, and a
    // zero-length line.
    const Json commands = Json::parse(R"([
        ["line_to", 30, 5], ["quadratic_to", 40, 40, 10, 30], ["close"], ["line_to", 0, 0],
        ["move_to", 60, 60], ["move_to", 70, 60], ["cubic_to", 90, 90, 50, 95, 70, 80],
        ["arc_to", 10, 5, 30, true, false, 60, 60], ["arc_to", 0, 0, 0, false, false, 61, 61], ["close"],
        ["move_to", 5, 90], ["close"], ["move_to", 1, 1], ["line_to", 1, 1]])");
    // Subdivisions 0, 1 and 5 cover no sampling, one sample and several samples per segment.
    for (const int n : {0, 1, 5}) {
        const auto d = path_data(make("CurveLayer", {{"commands", commands}, {"subdivisions", n}, {"filled", true}}));
        // One group for the outline, one for the fill.
        ASSERT_EQ(d.size(), 2u) << n;
        // The same path count is expected at every subdivision count.
        EXPECT_EQ(d[0].size(), 3u) << n;
        // String equality of every `d` means both groups sampled each subpath at identical points.
        EXPECT_EQ(d[1], d[0]) << n;
    }
}
