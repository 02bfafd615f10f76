/*
 * Tests for PointLayer and for the frame helpers that every mark layer shares. Parameter tests
 * cover the order of construction checks, reader error texts and the accepted input forms. Frame
 * tests cover plot_rect, drawable_instances and the empty group each mark layer type draws. SVG
 * tests check how the stroke band is placed inside the marker edge and how background and filtered
 * points are drawn. Pick tests cover the nearest admitted point in data or screen space, bounds
 * and model matrices, and how the answer is formatted.
 */
#include <gtest/gtest.h>

#include "tests/cpp/mark_layer_support.hpp"

#include <string>
#include <vector>

#include "core/layers/mark_layer.hpp"
#include "core/layers/point_layer.hpp"
#include "core/registry.hpp"
#include "core/two/svg.hpp"

namespace {

using kelvo::json::Json;
using kelvo::placement::PlotRect;
using kelvo::placement::plot_rect;
using kelvo::layers::point_layer::PointLayer;
using kelvo::render_traits::DataCoord;
using kelvo::render_traits::DataCoord2d;
using kelvo::render_traits::LayerPtr;
using kelvo::render_traits::MarginParams;
using kelvo::render_traits::ViewParams;
using kelvo::two::SvgContext;
using kelvo::two::svg::Element;

using kelvo::test::categorical;
using kelvo::test::ErrorCase;
using kelvo::test::expect_construction_errors;
using kelvo::test::f32s;
using kelvo::test::nulls;
using kelvo::test::opacities;
using kelvo::test::picked_index;
using kelvo::test::quantitative;
using kelvo::test::sizes;
using kelvo::test::with;

// An InstancedRgb colour that uses the same list for r, g and b; the length checks only look at
// the length, so the values do not matter.
Json rgb_columns(std::vector<double> r) {
    return Json{{"color_mode", "InstancedRgb"},
                {"color_params", {{"r_values", f32s(r)}, {"g_values", f32s(r)}, {"b_values", f32s(r)}}}};
}

// Four points on x and y; each case adds or overrides keys.
Json four_points(Json extra) { return with({{"position_x", f32s({1, 2, 3, 4})}, {"position_y", f32s({1, 2, 3, 4})}}, extra); }

// Forwards an optional view to make_layer; a default ViewParams is used when none is given.
LayerPtr make(const Json& params, const ViewParams& view = {}) {
    return kelvo::test::make_layer("PointLayer", params, view);
}

using kelvo::test::run_task;


// ---- Construction ---------------------------------------------------------------------


TEST(PointLayerParams, ConstructionErrorsInTheOrderTheyAreChecked) {
    // The message raised when the x and y radius unit modes differ.
    const std::string ellipse =
        "point_radius_unit_mode must be the same for X and Y axes. Please reach out if you need ellipse support";
    // Cases are ordered as the constructor checks them. Each one breaks two checks and expects the
    // earlier one's message, with every length compared to position_x (4). For example, "radius
    // before position_y" gives a radius length of 3 and a position_y length of 5, and only the
    // radius is named. The radius unit check comes first, even when the arrays are empty. The
    // interleaved form needs 3 values per point, so 4 points need 12.
    const std::vector<ErrorCase> cases = {
        {"radius units differ, arrays empty", {{"point_radius_unit_mode_x", "Data"}, {"point_radius_unit_mode_y", "Pixels"}},
         ellipse},
        {"radius units checked before lengths",
         four_points({{"point_radius_unit_mode_y", "Normalized"}, {"position_y", f32s({1})}}), ellipse},
        {"fill colour before fill opacity",
         four_points({{"fill_color", rgb_columns({1, 2, 3})}, {"fill_opacity", opacities({1})}}),
         "fill_color.color_params.r_values has length 3 but position_x has length 4"},
        {"fill opacity before radius", four_points({{"fill_opacity", opacities({1})}, {"point_radius", sizes({1})}}),
         "fill_opacity.opacity_params.values has length 1 but position_x has length 4"},
        {"radius before position_y", four_points({{"point_radius", sizes({1, 2, 3})}, {"position_y", f32s({1, 2, 3, 4, 5})}}),
         "point_radius.size_params.values has length 3 but position_x has length 4"},
        {"stroke colour before stroke width",
         four_points({{"stroke_color", rgb_columns({1})}, {"stroke_width", sizes({1})}}),
         "stroke_color.color_params.r_values has length 1 but position_x has length 4"},
        {"stroke width before stroke opacity",
         four_points({{"stroke_width", sizes({1, 2})}, {"stroke_opacity", opacities({1})}}),
         "stroke_width.size_params.values has length 2 but position_x has length 4"},
        {"stroke opacity before criteria",
         four_points({{"stroke_opacity", opacities({1})}, {"selection_criteria", quantitative({1})}}),
         "stroke_opacity.opacity_params.values has length 1 but position_x has length 4"},
        {"selection before filtering",
         four_points({{"selection_criteria", categorical({1, 2}, {1})}, {"filtering_criteria", quantitative({1})}}),
         "selection_criteria[0].criteria_params.codes has length 2 but position_x has length 4"},
        {"filtering before position_y",
         four_points({{"filtering_criteria", quantitative({1})}, {"position_y", f32s({1})}}),
         "filtering_criteria[0].criteria_params.values has length 1 but position_x has length 4"},
        {"position_y length", four_points({{"position_y", f32s({1, 2, 3, 4, 5})}}),
         "position_y has length 5 but position_x has length 4"},
        {"interleaved colours", four_points({{"fill_color", {{"color_mode", "InstancedRgbInterleaved"},
                                                             {"color_params", {{"rgb_values", f32s({1, 2, 3})}}}}}}),
         "fill_color.color_params.rgb_values has length 3 but position_x has length 4: it needs 3 values (r, g, b) for each, 12 in all"},
    };
    // Runs each case through construction by type name and compares the first error with the
    // expected text.
    expect_construction_errors("PointLayer", cases);
}

TEST(PointLayerParams, ReaderErrorsNameWhatWasExpected) {
    // A positional array of 32 nulls, longer than the positional form accepts.
    const Json too_long = nulls(32);
    // Shape and unit names are case-sensitive. The map form of a shape must have exactly one key,
    // and a number is refused outright. A model matrix needs exactly 16 entries, and a colour
    // needs 3 whole numbers from 0 to 255, with the failing index named, as in [2].
    const std::vector<ErrorCase> cases = {
        {"not a record", "abc", "invalid type: string \"abc\", expected struct PointLayerParams"},
        {"positional form too long", too_long, "invalid length 32, expected fewer elements in array"},
        {"shape name", {{"point_shape_mode", "Triangle"}}, "point_shape_mode: unknown variant `Triangle`, expected `Square` or `Circle`"},
        {"shape lower case", {{"point_shape_mode", "circle"}}, "point_shape_mode: unknown variant `circle`, expected `Square` or `Circle`"},
        {"shape map of two", {{"point_shape_mode", {{"Square", nullptr}, {"Circle", nullptr}}}},
         "point_shape_mode: invalid value: map, expected map with a single key"},
        {"shape number", {{"point_shape_mode", 1}}, "point_shape_mode: invalid type: integer `1`, expected string or map"},
        {"unit name", {{"data_unit_mode_x", "pixels"}},
         "data_unit_mode_x: unknown variant `pixels`, expected one of `Pixels`, `Data`, `Normalized`"},
        {"model matrix of 15", {{"model_matrix", std::vector<double>(15, 1.0)}},
         "model_matrix: invalid length 15, expected an array of length 16"},
        {"background colour of 2", {{"background_fill_color", {1, 2}}}, "background_fill_color: invalid length 2, expected an array of length 3"
         "; a colour is [r, g, b] from 0 to 255; its opacity is a key of its own (fill_opacity for fill_color)"},
        {"background colour above 255", {{"background_stroke_color", {1, 2, 256}}},
         "background_stroke_color[2]: invalid value: integer `256`, expected a whole number from 0 to 255"},
    };
    expect_construction_errors("PointLayer", cases);
}

TEST(PointLayerParams, AcceptedForms) {
    // Every default, unknown keys ignored, null as absent, both shape spellings, the
    // positional form with trailing defaults.
    auto params_of = [](const Json& j) {
        LayerPtr layer = make(j);
        return dynamic_cast<const PointLayer&>(*layer).params();
    };
    // An unknown key is ignored and every other field keeps its default: an empty id, Circle, a
    // uniform radius of 1, background fill and stroke colour switched on, background radius and
    // stroke width switched off, and no positions.
    const auto defaults = params_of(Json::object({{"no_such_key", {1, 2}}}));
    EXPECT_EQ(defaults.layer_id, "");
    EXPECT_EQ(defaults.point_shape_mode, kelvo::layers::point_layer::PointShapeMode::Circle);
    // point_radius is optional and holds a variant; the uniform default keeps a double, which is
    // compared with 1.0f.
    EXPECT_EQ(std::get<double>(defaults.point_radius->value), 1.0f);
    EXPECT_TRUE(defaults.enable_background_fill_color && defaults.enable_background_stroke_color);
    EXPECT_FALSE(defaults.enable_background_point_radius || defaults.enable_background_stroke_width);
    EXPECT_EQ(defaults.position_x.len(), 0u);

    // An explicit null means absent, not default, so point_radius ends up empty even though its
    // default is 1.
    EXPECT_FALSE(params_of({{"point_radius", nullptr}, {"bounds", nullptr}}).point_radius);
    EXPECT_EQ(params_of({{"point_shape_mode", {{"Square", nullptr}}}}).point_shape_mode,
              kelvo::layers::point_layer::PointShapeMode::Square);
    // Positional form: index 0 is layer_id, index 1 is null, and index 2 is data_unit_mode_x.
    // Entries left off the end keep their defaults, so the y unit stays Data.
    const auto positional = params_of(Json::array({"pts", nullptr, "Pixels"}));
    EXPECT_EQ(positional.layer_id, "pts");
    EXPECT_EQ(positional.data_unit_mode_x, kelvo::render_traits::UnitsMode::Pixels);
    EXPECT_EQ(positional.data_unit_mode_y, kelvo::render_traits::UnitsMode::Data);
}

// ---- Frame ----------------------------------------------------------------------------

TEST(MarkFramePlotRect, BoundsReplaceTheRequestMarginsWhole) {
    // All cases use a 200 by 100 output.
    ViewParams view;
    view.width = 200;
    view.height = 100;
    struct Case {
        const char* label;
        std::optional<MarginParams> request, bounds;
        PlotRect expected;
    };
    // Margins in the order left, right, top, bottom. This request leaves a width of 200 − 10 − 20
    // = 170 and a height of 100 − 5 − 15 = 80.
    const MarginParams request{10.0f, 20.0f, 5.0f, 15.0f};
    // Bounds replace the request margins as a whole: a margin left out of the bounds counts as 0,
    // not as the request's value, so 200 − 0 − 2.5 gives 197.5. The width is not clamped: margins
    // of 150 and 100 leave −50.
    const std::vector<Case> cases = {
        {"no margins at all", std::nullopt, std::nullopt, {0, 0, 0, 0, 200, 100}},
        {"request margins", request, std::nullopt, {10, 20, 5, 15, 170, 80}},
        {"bounds win", request, MarginParams{1.0f, 2.0f, 3.0f, 4.0f}, {1, 2, 3, 4, 197, 93}},
        {"absent margin in bounds is 0", request, MarginParams{std::nullopt, 2.5f, std::nullopt, std::nullopt},
         {0, 2.5f, 0, 0, 197.5f, 100}},
        {"empty bounds", request, MarginParams{}, {0, 0, 0, 0, 200, 100}},
        {"margins wider than the output", std::nullopt, MarginParams{150.0f, 100.0f, 0.0f, 0.0f},
         {150, 100, 0, 0, -50, 100}},
    };
    // The view is reused and only its request margins change between cases.
    for (const auto& c : cases) {
        view.margins = c.request;
        const PlotRect r = plot_rect(c.bounds, view);
        EXPECT_EQ((std::array{r.left, r.right, r.top, r.bottom, r.width, r.height}),
                  (std::array{c.expected.left, c.expected.right, c.expected.top, c.expected.bottom, c.expected.width,
                              c.expected.height}))
            << c.label;
    }
}

// The drawable count is n capped at side × side texels. Side 4 allows 16, so 17 becomes 16. 2^30
// on side 8192 gives 8192² = 67,108,864, and 0 stays 0.
TEST(MarkFrame, InstancesStopWhereTheDataTexturesWereCut) {
    using kelvo::layers::mark_layer::drawable_instances;
    struct Case {
        std::size_t n;
        std::uint32_t side;
        std::uint32_t expected;
    } cases[] = {{0, 8192, 0}, {9000, 8192, 9000}, {16, 4, 16}, {17, 4, 16}, {1u << 30, 8192, 8192u * 8192u}};
    for (const auto& c : cases) EXPECT_EQ(drawable_instances(c.n, c.side), c.expected) << c.n << " on " << c.side;
}

// Rows every mark layer type joins: minimal parameters build, an empty layer appends an
// empty group named by its id and answers no pick.
TEST(MarkFrame, EmptyLayersDrawEmptyGroupsAndPickNothing) {
    struct Row {
        const char* type;
        Json params;
    };
    // The same minimal params for each of the three mark layer types.
    const std::vector<Row> rows = {
        {"PointLayer", {{"layer_id", "empty"}}}, {"RectLayer", {{"layer_id", "empty"}}}, {"LineLayer", {{"layer_id", "empty"}}}};
    ViewParams view;
    // A left margin of 10 and a top margin of 20 produce the translate(10,20) on the group; the
    // clip path id is built from the layer id.
    view.margins = MarginParams{10.0f, 0.0f, 20.0f, 0.0f};
    for (const auto& row : rows) {
        // The registry is a singly linked list walked from head by next; a null entry means the
        // type name is not registered.
        const auto* entry = kelvo::registry::head();
        while (entry && entry->name != row.type) entry = entry->next;
        ASSERT_TRUE(entry) << row.type;
        LayerPtr layer = entry->factory(row.params, view);
        SvgContext ctx;
        run_task(layer->draw_svg(ctx));
        ASSERT_EQ(ctx.current.children.size(), 1u) << row.type;
        EXPECT_EQ(std::get<Element>(ctx.current.children[0].value).to_string(),
                  "<g clip-path=\"url(#empty_clip_path)\" transform=\"translate(10,20)\"/>")
            << row.type;
        // An empty layer answers no pick even for a data coordinate inside the area.
        EXPECT_FALSE(layer->pick(DataCoord{DataCoord2d{0.5f, 0.5f}}, 50.0f, 50.0f)) << row.type;
        // Preparing with a null argument still completes.
        EXPECT_EQ(run_task(layer->prepare(nullptr)), kelvo::render_types::PrepareResult::Complete) << row.type;
    }
}

// ---- SVG ------------------------------------------------------------------------------

TEST(PointSvg, StrokeBandLiesInsideTheMarkerEdge) {
    // The fill within the band, the band the stroke of an unfilled outline half its width
    // in from the edge: a translucent band shows what lies under the marker.
    struct Case {
        const char* label;
        Json params;
        std::vector<std::string> expected;
    };
    // One point at pixel (20, 30) with radius 5 and stroke width 2. The default view is 100 high
    // and y is flipped, so cy is 100 − 30 = 70. The fill radius is 5 − 2 = 3, and the stroke path
    // runs at radius 5 − 1 = 4, from x 16 to 24.
    const Json base{{"position_x", f32s({20})}, {"position_y", f32s({30})}, {"data_unit_mode_x", "Pixels"},
                    {"data_unit_mode_y", "Pixels"}, {"point_radius", {{"size_mode", "UniformSize"}, {"size_params", 5}}},
                    {"stroke_width", {{"size_mode", "UniformSize"}, {"size_params", 2}}}};
    // This local lambda hides the test-support with and makes a shallow copy of base with the
    // given keys replaced.
    auto with = [&](Json extra) {
        Json p = base;
        for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
        return p;
    };
    // The square draws a fill of 6 from 17 to 23 and a stroke path from 16 to 24. A stroke width
    // of 12 against a radius of 5 leaves no fill, only a full circle in the stroke colour. A null
    // or negative stroke width draws just the full fill, and a negative radius draws nothing. A
    // Normalized radius of 0.1 of the height 100 is 10, giving a fill radius of 8 and a path
    // radius of 9, from 11 to 29.
    const std::vector<Case> cases = {
        {"circle", base,
         {"<circle cx=\"20\" cy=\"70\" fill=\"rgb(0, 0, 0)\" opacity=\"1\" r=\"3\"/>",
          "<path d=\"M 16 70 A 4 4 0 1 0 24 70 A 4 4 0 1 0 16 70 Z\" fill=\"none\" opacity=\"1\" "
          "stroke=\"rgb(0, 0, 0)\" stroke-width=\"2\"/>"}},
        {"square", with({{"point_shape_mode", "Square"}}),
         {"<rect fill=\"rgb(0, 0, 0)\" height=\"6\" opacity=\"1\" width=\"6\" x=\"17\" y=\"67\"/>",
          "<path d=\"M 16 66 H 24 V 74 H 16 Z\" fill=\"none\" opacity=\"1\" stroke=\"rgb(0, 0, 0)\" "
          "stroke-width=\"2\"/>"}},
        {"a band as wide as the radius is the whole marker in the stroke colour",
         with({{"stroke_width", {{"size_mode", "UniformSize"}, {"size_params", 12}}},
               {"stroke_color", {{"color_mode", "UniformRgb"}, {"color_params", {0, 0, 255}}}}}),
         {"<circle cx=\"20\" cy=\"70\" fill=\"rgb(0, 0, 255)\" opacity=\"1\" r=\"5\"/>"}},
        {"no stroke width, no stroke", with({{"stroke_width", nullptr}}),
         {"<circle cx=\"20\" cy=\"70\" fill=\"rgb(0, 0, 0)\" opacity=\"1\" r=\"5\"/>"}},
        {"a negative stroke width, no band", with({{"stroke_width", {{"size_mode", "UniformSize"}, {"size_params", -2}}}}),
         {"<circle cx=\"20\" cy=\"70\" fill=\"rgb(0, 0, 0)\" opacity=\"1\" r=\"5\"/>"}},
        {"a negative radius, nothing", with({{"point_radius", {{"size_mode", "UniformSize"}, {"size_params", -5}}}}),
         {}},
        {"normalized radius is a fraction of the height",
         with({{"point_radius_unit_mode_x", "Normalized"}, {"point_radius_unit_mode_y", "Normalized"},
               {"point_radius", {{"size_mode", "UniformSize"}, {"size_params", 0.1}}}}),
         {"<circle cx=\"20\" cy=\"70\" fill=\"rgb(0, 0, 0)\" opacity=\"1\" r=\"8\"/>",
          "<path d=\"M 11 70 A 9 9 0 1 0 29 70 A 9 9 0 1 0 11 70 Z\" fill=\"none\" opacity=\"1\" "
          "stroke=\"rgb(0, 0, 0)\" stroke-width=\"2\"/>"}},
    };
    // svg_marks gives the mark elements as strings, in drawing order.
    for (const auto& c : cases) EXPECT_EQ(kelvo::test::svg_marks(make(c.params)), c.expected) << c.label;
}

TEST(PointSvg, BackgroundPointsAndFilteredPoints) {
    // Point 0 selected, 1 background, 2 filtered out. Background stroke width 3 gives
    // the background point a stroke although the layer has none; the opacity switch
    // without a value changes nothing; the colour switch without a colour paints grey.
    const Json params{{"position_x", f32s({10, 20, 30})},
                      {"position_y", f32s({10, 20, 30})},
                      {"data_unit_mode_x", "Pixels"},
                      {"data_unit_mode_y", "Pixels"},
                      {"point_radius", {{"size_mode", "UniformSize"}, {"size_params", 4}}},
                      {"fill_color", {{"color_mode", "UniformRgb"}, {"color_params", {255, 0, 0}}}},
                      {"fill_opacity", {{"opacity_mode", "UniformOpacity"}, {"opacity_params", 0.5}}},
                      {"filtering_criteria", categorical({1, 1, 0}, {1})},
                      {"background_stroke_color", {0, 0, 255}},
                      {"background_stroke_width", 3},
                      {"enable_background_stroke_width", true},
                      {"enable_background_fill_opacity", true}};
    // Quantitative selection values 1, 0, 1 with the first criterion's min raised to 0.5, so point
    // 1, whose value is 0, falls below and is drawn as a background point.
    Json selection = quantitative({1, 0, 1});
    selection[0]["criteria_params"]["min"] = 0.5;
    Json p = params;
    p["selection_criteria"] = selection;
    const auto marks = kelvo::test::svg_marks(make(p));
    // Three marks: point 0's fill, then point 1's fill and its stroke path. Point 2, whose filter
    // code is 0, draws nothing.
    ASSERT_EQ(marks.size(), 3u);
    // Point 0 has only a fill because the layer has no stroke width; cy is 100 − 10 = 90.
    EXPECT_EQ(marks[0], "<circle cx=\"10\" cy=\"90\" fill=\"rgb(255, 0, 0)\" fill-opacity=\"0.5\" opacity=\"1\" r=\"4\"/>");
    // The background fill radius is 4 − 3 = 1, since the background stroke width of 3 takes the
    // band. The fill-opacity of 0.5 is kept because the opacity switch carries no value.
    EXPECT_EQ(marks[1],
              "<circle cx=\"20\" cy=\"80\" fill=\"rgb(200, 200, 200)\" fill-opacity=\"0.5\" opacity=\"1\" r=\"1\"/>");
    // The background stroke path has radius 4 − 3/2 = 2.5 and spans x 17.5 to 22.5 around cx 20.
    EXPECT_EQ(marks[2],
              "<path d=\"M 17.5 80 A 2.5 2.5 0 1 0 22.5 80 A 2.5 2.5 0 1 0 17.5 80 Z\" fill=\"none\" opacity=\"1\" "
              "stroke=\"rgb(0, 0, 255)\" stroke-width=\"3\"/>");
}

// ---- Pick -----------------------------------------------------------------------------


TEST(PointPick, NearestAdmittedPoint) {
    // Cases that pass screen coordinates build their layers in pixel units, so screen and data
    // positions agree before margins.
    ViewParams view;  // 100 x 100
    const Json pixels{{"data_unit_mode_x", "Pixels"}, {"data_unit_mode_y", "Pixels"}};
    // base is taken by value, so each call merges its own copy of the keys.
    auto layer_of = [&](Json extra, Json base = Json::object()) {
        for (auto it = extra.begin(); it != extra.end(); ++it) base[it.key()] = it.value();
        return make(base, view);
    };
    auto at = [](float x, float y) { return std::optional<DataCoord>(DataCoord2d{x, y}); };
    struct Case {
        const char* label;
        LayerPtr layer;
        std::optional<DataCoord> coord;
        float sx, sy;
        std::string expected;
    };
    std::vector<Case> cases;
    // The queries are 0.1 away from each point, and the lower index is expected.
    cases.push_back({"ties go to the lower index",
                     layer_of({{"position_x", f32s({0.4, 0.6})}, {"position_y", f32s({0.5, 0.5})}}), at(0.5f, 0.5f), 0,
                     0, "0"});
    // Point 0 sits exactly on the query but its filter code 0 drops it, so the farther point 1
    // answers.
    cases.push_back({"filtered nearest is skipped",
                     layer_of({{"position_x", f32s({0.5, 0.9})}, {"position_y", f32s({0.5, 0.9})},
                               {"filtering_criteria", categorical({0, 1}, {1})}}),
                     at(0.5f, 0.5f), 0, 0, "1"});
    // There is no distance cutoff: a query a million units away still answers the only point.
    cases.push_back({"far query still answers",
                     layer_of({{"position_x", f32s({0.1})}, {"position_y", f32s({0.1})}}), at(1e6f, -1e6f), 0, 0, "0"});
    // A layer in data units needs a data coordinate, and the screen position alone answers
    // nothing.
    cases.push_back({"data query needs a data coordinate",
                     layer_of({{"position_x", f32s({0.1})}, {"position_y", f32s({0.1})}}), std::nullopt, 10, 10, "none"});
    cases.push_back({"NaN positions never win",
                     layer_of({{"position_x", f32s({NAN, 0.9})}, {"position_y", f32s({0.5, 0.9})}}), at(0.5f, 0.5f), 0,
                     0, "1"});
    // Column-major 4×4 with x scaled by 2. Undoing it maps the query x of 4 to 2, which is point
    // 0's position.
    Json scale_x(std::vector<double>(16, 0.0));
    scale_x[0] = 2.0, scale_x[5] = 1.0, scale_x[10] = 1.0, scale_x[15] = 1.0;
    cases.push_back({"model matrix undone",
                     layer_of({{"position_x", f32s({2, 4})}, {"position_y", f32s({0, 0})}, {"model_matrix", scale_x}}),
                     at(4.0f, 0.0f), 0, 0, "0"});
    // An all-zero matrix cannot be inverted, so the pick answers nothing instead of guessing.
    Json singular(std::vector<double>(16, 0.0));
    cases.push_back({"singular model matrix answers nothing",
                     layer_of({{"position_x", f32s({2})}, {"position_y", f32s({0})}, {"model_matrix", singular}}),
                     at(2.0f, 0.0f), 0, 0, "none"});
    const Json screen_points{{"position_x", f32s({10, 80})}, {"position_y", f32s({10, 80})}};
    // Point 1 at (80, 80) is nearest to the screen query (75, 75), and the data coordinate (10,
    // 10), which would pick point 0, is not used.
    cases.push_back({"screen query ignores the data coordinate", layer_of(screen_points, pixels), at(10, 10), 75, 75, "1"});
    // Screen x −3 is outside the plot rectangle, while x 0 on its edge still counts as inside.
    cases.push_back({"left of the plot rectangle", layer_of(screen_points, pixels), std::nullopt, -3, 50, "none"});
    cases.push_back({"on the left edge", layer_of(screen_points, pixels), std::nullopt, 0, 50, "0"});
    cases.push_back({"above the plot rectangle", layer_of(screen_points, pixels), std::nullopt, 50, 100.5f, "none"});
    Json bounded = pixels;
    // Bounds with a left margin of 20 and a bottom margin of 30 move the plot rectangle, so screen
    // queries are measured from its new corner.
    bounded["bounds"] = {{"margin_left", 20}, {"margin_bottom", 30}};
    cases.push_back({"bounds shift the screen query", layer_of(screen_points, bounded), std::nullopt, 60, 75, "0"});
    // Screen x 15 lies inside the 20-pixel left margin, so nothing is picked.
    cases.push_back({"outside the bounds", layer_of(screen_points, bounded), std::nullopt, 15, 50, "none"});
    for (const auto& c : cases) EXPECT_EQ(picked_index(c.layer, c.coord, c.sx, c.sy), c.expected) << c.label;
}

TEST(PointPick, AnswerFormatsValuesInTheirOwnType) {
    const Json params{{"layer_id", "pts"},
                      {"position_x", {{"dtype", "Int16"}, {"values", {-3, 7}}}},
                      {"position_y", {{"dtype", "Float64"}, {"values", {0.1, 2.0}}}}};
    // The query (7, 2) matches point 1 exactly. Its values print in their own types, Int16 7 and
    // Float64 2.0, as "7" and "2".
    auto r = make(params)->pick(DataCoord{DataCoord2d{7.0f, 2.0f}}, 0, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->layer_id, "pts");
    const std::vector<std::pair<std::string, std::string>> expected{{"index", "1"}, {"x", "7"}, {"y", "2"}};
    EXPECT_EQ(r->info, expected);
}

}  // namespace
