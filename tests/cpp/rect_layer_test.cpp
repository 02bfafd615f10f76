/*
 * Tests for the rectangle mark layer in three parts: how its parameter record is read and checked
 * when the layer is built, the exact SVG it draws, and which rectangle a pick at a data coordinate
 * reports. Every layer is built by registry name through make, often from the three-rectangle
 * record that three produces and with extends. Each table case carries a label that is streamed
 * into failure messages, so a failing row can be identified without line numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/layers/rect_layer.hpp"
#include "tests/cpp/mark_layer_support.hpp"

namespace {

using kelvo::layers::rect_layer::RectLayer;
using kelvo::layers::rect_layer::RectLayerParams;
using kelvo::render_traits::DataCoord;
using kelvo::render_traits::DataCoord2d;
using kelvo::render_traits::DataCoord3d;
using kelvo::render_traits::UnitsMode;
using kelvo::render_traits::ViewParams;
using kelvo::test::Json;
using kelvo::test::categorical;
using kelvo::test::column;
using kelvo::test::ErrorCase;
using kelvo::test::expect_construction_errors;
using kelvo::test::f32s;
using kelvo::test::nulls;
using kelvo::test::opacities;
using kelvo::test::picked_index;
using kelvo::test::rgb;
using kelvo::test::sizes;
using kelvo::test::svg_marks;
using kelvo::test::uniform_size;
using kelvo::test::with;

// The default view is a value-initialised ViewParams; only the data-width SVG test passes its own
// size and aspect mode.
kelvo::render_traits::LayerPtr make(const Json& params, const ViewParams& view = {}) {
    return kelvo::test::make_layer("RectLayer", params, view);
}

// Three rectangles; each case adds or overrides keys.
Json three(Json extra) {
    // All four corner columns have length 3, so every length error in the tables names position_x0
    // with length 3 as the reference.
    return with({{"position_x0", f32s({0, 1, 2})},
                 {"position_y0", f32s({0, 1, 2})},
                 {"position_x1", f32s({1, 2, 3})},
                 {"position_y1", f32s({1, 2, 3})}},
                extra);
}

// Most cases hold two faults at once, and the expected text names the one checked first. For
// example, in "fill colour before fill opacity", fill_color values and fill_opacity both have
// length 1, but the message names fill_color. Cases expecting "<built>" are the ones whose labels
// say the layer builds.
TEST(RectLayerParams, ConstructionErrorsInTheOrderTheyAreChecked) {
    // A Data stroke width is refused if either axis is in Pixels or Normalized units. The second
    // case shows this unit check fires before the position_y1 length check, while a Normalized
    // width with pixel positions is accepted.
    const std::string units = "line_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'";
    const std::vector<ErrorCase> cases = {
        {"data width with pixel x", {{"stroke_width_unit_mode", "Data"}, {"data_unit_mode_x", "Pixels"}}, units},
        {"data width with normalized y, before lengths",
         three({{"stroke_width_unit_mode", "Data"}, {"data_unit_mode_y", "Normalized"}, {"position_y1", f32s({1})}}),
         units},
        {"normalized width with pixel positions builds",
         three({{"stroke_width_unit_mode", "Normalized"}, {"data_unit_mode_x", "Pixels"}}), "<built>"},
        {"data width with data positions builds", three({{"stroke_width_unit_mode", "Data"}}), "<built>"},
        {"fill colour before fill opacity",
         three({{"fill_color", {{"color_mode", "Quantitative"}, {"color_params", {{"values", f32s({1})}, {"colormap", "Viridis"}}}}},
                {"fill_opacity", opacities({1})}}),
         "fill_color.color_params.values has length 1 but position_x0 has length 3"},
        {"fill opacity before stroke colour",
         three({{"fill_opacity", opacities({1})},
                {"stroke_color", {{"color_mode", "Categorical"}, {"color_params", {{"codes", f32s({1})}, {"colormap", "Category10"}}}}}}),
         "fill_opacity.opacity_params.values has length 1 but position_x0 has length 3"},
        {"stroke colour before stroke width",
         three({{"stroke_color", {{"color_mode", "Categorical"}, {"color_params", {{"codes", f32s({1, 2})}, {"colormap", "Category10"}}}}},
                {"stroke_width", sizes({1})}}),
         "stroke_color.color_params.codes has length 2 but position_x0 has length 3"},
        {"stroke width before stroke opacity", three({{"stroke_width", sizes({1})}, {"stroke_opacity", opacities({1})}}),
         "stroke_width.size_params.values has length 1 but position_x0 has length 3"},
        {"stroke opacity before criteria",
         three({{"stroke_opacity", opacities({1, 2, 3, 4})}, {"selection_criteria", categorical({1}, {1})}}),
         "stroke_opacity.opacity_params.values has length 4 but position_x0 has length 3"},
        {"selection before filtering",
         three({{"selection_criteria", categorical({1}, {1})}, {"filtering_criteria", categorical({1, 2}, {1})}}),
         "selection_criteria[0].criteria_params.codes has length 1 but position_x0 has length 3"},
        {"filtering before corners",
         three({{"filtering_criteria", categorical({1, 2}, {1})}, {"position_y0", f32s({1})}}),
         "filtering_criteria[0].criteria_params.codes has length 2 but position_x0 has length 3"},
        {"style modes before corners", three({{"fill_opacity", opacities({1})}, {"position_x1", f32s({1})}}),
         "fill_opacity.opacity_params.values has length 1 but position_x0 has length 3"},
        {"position_y0 first among the corners", three({{"position_y0", f32s({1})}, {"position_x1", f32s({1, 2})}}),
         "position_y0 has length 1 but position_x0 has length 3"},
        {"position_x1 one short", three({{"position_x1", f32s({1, 2})}}),
         "position_x1 has length 2 but position_x0 has length 3"},
        {"position_y1 one long", three({{"position_y1", f32s({1, 2, 3, 4})}}),
         "position_y1 has length 4 but position_x0 has length 3"},
    };
    expect_construction_errors("RectLayer", cases);
}

TEST(RectLayerParams, ReaderErrorsNameWhatWasExpected) {
    // The positional array form is refused once it has 28 elements; the reader reports that fewer
    // are expected.
    const Json too_long = nulls(28);
    const std::vector<ErrorCase> cases = {
        {"not a record", 7, "invalid type: integer `7`, expected struct RectLayerParams"},
        {"positional form too long", too_long, "invalid length 28, expected fewer elements in array"},
        {"unit name", {{"stroke_width_unit_mode", "data"}},
         "stroke_width_unit_mode: unknown variant `data`, expected one of `Pixels`, `Data`, `Normalized`"},
        {"model matrix of 17", {{"model_matrix", std::vector<double>(17, 1.0)}},
         "model_matrix: invalid length 17, expected fewer elements in array"},
        {"background colour of 4", {{"background_fill_color", {1, 2, 3, 4}}},
         "background_fill_color: invalid length 4, expected fewer elements in array"},
        {"background colour below 0", {{"background_stroke_color", {1, -2, 3}}},
         "background_stroke_color[1]: invalid value: integer `-2`, expected a whole number from 0 to 255"},
        {"corner column without its type", {{"position_x0", {1, 2}}}, "position_x0: invalid type: integer `1`, expected variant identifier; a column is {\"dtype\": \"Float32\", \"values\": [...]}"},
        {"enable switch", {{"enable_background_fill_color", 1}}, "enable_background_fill_color: invalid type: integer `1`, expected a boolean"},
    };
    expect_construction_errors("RectLayer", cases);
}

TEST(RectLayerParams, DefaultsAndAcceptedForms) {
    // The record composite layers fill field by field starts from these defaults.
    const RectLayerParams d;
    EXPECT_EQ(d.layer_id, "");
    EXPECT_FALSE(d.bounds || d.stroke_width || d.model_matrix || d.fill_color || d.fill_opacity || d.stroke_color ||
                 d.stroke_opacity);
    EXPECT_EQ(d.data_unit_mode_x, UnitsMode::Data);
    EXPECT_EQ(d.data_unit_mode_y, UnitsMode::Data);
    EXPECT_EQ(d.stroke_width_unit_mode, UnitsMode::Pixels);
    EXPECT_EQ(d.position_x0.dtype_name(), "Float32");
    EXPECT_EQ(d.position_y1.len(), 0u);
    EXPECT_TRUE(d.enable_background_fill_color && d.enable_background_stroke_color);
    EXPECT_FALSE(d.enable_background_fill_opacity || d.enable_background_stroke_opacity ||
                 d.enable_background_stroke_width);

    // The built layer is cast back to RectLayer to read its stored params. A reference
    // dynamic_cast throws std::bad_cast if make returns some other layer type.
    auto params_of = [](const Json& j) { return dynamic_cast<const RectLayer&>(*make(j)).params(); };
    // A null stroke_width reads as absent, and an unknown key is ignored rather than rejected.
    EXPECT_FALSE(params_of({{"stroke_width", nullptr}, {"no_such_key", 1}}).stroke_width);
    // The positional form fills fields in order: "bars" becomes layer_id, "Pixels" becomes
    // data_unit_mode_x and the fifth element becomes stroke_width. Fields past the end of the
    // array keep their defaults, so stroke_width_unit_mode stays Pixels.
    const auto positional = params_of(Json::array({"bars", nullptr, "Pixels", "Data", uniform_size(2)}));
    EXPECT_EQ(positional.layer_id, "bars");
    EXPECT_EQ(positional.data_unit_mode_x, UnitsMode::Pixels);
    // The stroke width is stored as a double alternative of a variant; std::get throws if another
    // alternative is held.
    EXPECT_EQ(std::get<double>(positional.stroke_width->value), 2.0f);
    EXPECT_EQ(positional.stroke_width_unit_mode, UnitsMode::Pixels);

    // Built directly, as a bar plot does.
    RectLayerParams bars;
    // Only position_x0 is set, so the direct constructor runs the same length checks. The empty
    // position_y0 (length 0) fails against x0's length 1.
    bars.position_x0 = kelvo::numeric_data::NumericData::from_vector<float>({1});
    EXPECT_EQ(kelvo::test::error_text([&] { RectLayer(ViewParams{}, bars); }),
              "position_y0 has length 0 but position_x0 has length 1");
}

// ---- SVG ------------------------------------------------------------------------------

TEST(RectSvg, ExactAttributes) {
    // 100 x 100 output, pixel corners measured from the bottom-left.
    const Json base{{"data_unit_mode_x", "Pixels"}, {"data_unit_mode_y", "Pixels"},
                    {"position_x0", f32s({10})},    {"position_y0", f32s({20})},
                    {"position_x1", f32s({50})},    {"position_y1", f32s({80})}};
    struct Case {
        const char* label;
        Json params;
        std::string expected;
    };
    // Corners are given from the bottom-left, and SVG y runs downward. With y0 = 20 and y1 = 80 on
    // a 100 px output, the top edge is y = 100 - 80 = 20 and height = 60; similarly x = 10 and
    // width = 50 - 10 = 40. Attributes appear in alphabetical order.
    const std::vector<Case> cases = {
        {"no border: no stroke attributes, opaque fill has no fill-opacity", base,
         R"s(<rect fill="rgb(0, 0, 0)" height="60" opacity="1" width="40" x="10" y="20"/>)s"},
        {"border centred on the edge",
         with(base, {{"stroke_width", uniform_size(4)}, {"stroke_color", rgb(0, 0, 255)}, {"fill_color", rgb(255, 0, 0)},
                     {"fill_opacity", {{"opacity_mode", "UniformOpacity"}, {"opacity_params", 0.5}}},
                     {"stroke_opacity", {{"opacity_mode", "UniformOpacity"}, {"opacity_params", 0.25}}}}),
         R"s(<rect fill="rgb(255, 0, 0)" fill-opacity="0.5" height="60" opacity="1" stroke="rgb(0, 0, 255)" )s"
         R"s(stroke-opacity="0.25" stroke-width="4" width="40" x="10" y="20"/>)s"},
        {"swapped corners give the same rectangle",
         with(base, {{"position_x0", f32s({50})}, {"position_x1", f32s({10})}, {"position_y0", f32s({80})},
                     {"position_y1", f32s({20})}}),
         R"s(<rect fill="rgb(0, 0, 0)" height="60" opacity="1" width="40" x="10" y="20"/>)s"},
        {"normalized width is a fraction of the inner height",
         with(base, {{"stroke_width", uniform_size(0.05)}, {"stroke_width_unit_mode", "Normalized"}}),
         R"s(<rect fill="rgb(0, 0, 0)" height="60" opacity="1" stroke="rgb(0, 0, 0)" stroke-width="5" width="40" x="10" y="20"/>)s"},
        {"normalized positions",
         with(base, {{"data_unit_mode_x", "Normalized"}, {"position_x0", f32s({0.1})}, {"position_x1", f32s({0.5})}}),
         R"s(<rect fill="rgb(0, 0, 0)" height="60" opacity="1" width="40" x="10" y="20"/>)s"},
    };
    for (const auto& c : cases) {
        const auto marks = svg_marks(make(c.params));
        // ASSERT inside the loop returns from the whole test, so a case that draws no mark also
        // hides every later case.
        ASSERT_EQ(marks.size(), 1u) << c.label;
        EXPECT_EQ(marks[0], c.expected) << c.label;
    }
}

TEST(RectSvg, DataWidthIsMeasuredByItsHeight) {
    // Ignore on a 200 x 100 output: one data unit is 200 px wide and 100 px high, so a
    // data width of 0.1 is 10 px, as the raster measures it, not the 15 px of the mean.
    ViewParams view;
    view.width = 200;
    view.height = 100;
    view.aspect_ratio_mode = kelvo::render_traits::AspectRatioMode::Ignore;
    // With Ignore and no bounds given, x 0.25..0.75 maps to 50..150 px (x = 50, width = 100). y
    // 0.25..0.75 maps to 25..75 px, which flips to y = 100 - 75 = 25 with height 50.
    const Json params{{"position_x0", f32s({0.25})}, {"position_y0", f32s({0.25})}, {"position_x1", f32s({0.75})},
                      {"position_y1", f32s({0.75})}, {"stroke_width", uniform_size(0.1)},
                      {"stroke_width_unit_mode", "Data"}};
    const auto marks = svg_marks(make(params, view));
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0], R"s(<rect fill="rgb(0, 0, 0)" height="50" opacity="1" stroke="rgb(0, 0, 0)" stroke-width="10" )s"
                        R"s(width="100" x="50" y="25"/>)s");
}

TEST(RectSvg, FilteringSelectionAndBackgroundValues) {
    // 0 selected, 1 background, 2 filtered out, 3 background with every switch off.
    const Json params{{"data_unit_mode_x", "Pixels"},
                      {"data_unit_mode_y", "Pixels"},
                      {"position_x0", f32s({0, 10, 20, 30})},
                      {"position_y0", f32s({0, 0, 0, 0})},
                      {"position_x1", f32s({5, 15, 25, 35})},
                      {"position_y1", f32s({5, 5, 5, 5})},
                      {"fill_color", rgb(255, 0, 0)},
                      {"filtering_criteria", categorical({1, 1, 0, 1}, {1})},
                      {"selection_criteria", categorical({1, 0, 1, 0}, {1})},
                      {"background_fill_opacity", 0.5},
                      {"background_stroke_width", 2},
                      {"background_stroke_color", {0, 255, 0}},
                      {"enable_background_fill_opacity", true},
                      {"enable_background_stroke_width", true}};
    // Rectangle 2 is filtered out, so only three marks remain. marks[2] is rectangle 3 at x = 30,
    // which is why the indexes shift.
    const auto marks = svg_marks(make(params));
    ASSERT_EQ(marks.size(), 3u);
    // The selected rectangle keeps the layer's own style: red fill and no border. Its y of 95 is
    // 100 - 5 after the flip.
    EXPECT_EQ(marks[0], R"s(<rect fill="rgb(255, 0, 0)" height="5" opacity="1" width="5" x="0" y="95"/>)s");
    // A background border although the layer has none; the fill colour switch without a
    // colour paints grey.
    EXPECT_EQ(marks[1], R"s(<rect fill="rgb(200, 200, 200)" fill-opacity="0.5" height="5" opacity="1" )s"
                        R"s(stroke="rgb(0, 255, 0)" stroke-width="2" width="5" x="10" y="95"/>)s");
    EXPECT_EQ(marks[2], R"s(<rect fill="rgb(200, 200, 200)" fill-opacity="0.5" height="5" opacity="1" )s"
                        R"s(stroke="rgb(0, 255, 0)" stroke-width="2" width="5" x="30" y="95"/>)s");
}

// ---- Pick -----------------------------------------------------------------------------

TEST(RectPick, ContainmentTable) {
    // Wraps a 2-D data point in the optional coordinate that pick takes.
    auto at = [](float x, float y) { return std::optional<DataCoord>(DataCoord2d{x, y}); };
    // Eight rectangles share the origin corner. Only indexes 3 and 7 reach (1, 1); the rest stop
    // at (0.1, 0.1).
    const Json overlapping = {
        {"position_x0", f32s({0, 0, 0, 0, 0, 0, 0, 0})}, {"position_y0", f32s({0, 0, 0, 0, 0, 0, 0, 0})},
        {"position_x1", f32s({0.1, 0.1, 0.1, 1, 0.1, 0.1, 0.1, 1})}, {"position_y1", f32s({0.1, 0.1, 0.1, 1, 0.1, 0.1, 0.1, 1})}};
    // x0 = 5 and x1 = 1 are swapped, so the rectangle spans x 1..5 and y 1..3.
    const Json one{{"position_x0", f32s({5})}, {"position_y0", f32s({1})}, {"position_x1", f32s({1})},
                   {"position_y1", f32s({3})}};
    // An all-zero model matrix cannot be inverted, so picking through it finds nothing.
    Json singular(std::vector<double>(16, 0.0));
    Json scale_x(std::vector<double>(16, 0.0));
    // Only the diagonal is set (2, 1, 1, 1), so x is doubled and the layout order of the 16 values
    // does not matter. A query at x = 9 maps back to 4.5, inside 1..5; x = 1 maps back to 0.5,
    // outside.
    scale_x[0] = 2.0, scale_x[5] = 1.0, scale_x[10] = 1.0, scale_x[15] = 1.0;
    struct Case {
        const char* label;
        Json params;
        std::optional<DataCoord> coord;
        std::string expected;
    };
    // Edges and corners count as inside; 5.0001 is just past the right edge. When several
    // rectangles contain the point, the highest index wins. Filtered rectangles are skipped, but
    // selection does not affect picking. An answer is given only when both axes are in Data units
    // and the coordinate is 2-D. With a NaN x1, min and max give x 5..5, so x = 5 still hits. A
    // NaN query fails every comparison.
    const std::vector<Case> cases = {
        {"inside 3 and 7: the highest index wins", overlapping, at(0.5f, 0.5f), "7"},
        {"inside all eight", overlapping, at(0.05f, 0.05f), "7"},
        {"swapped corners contain the middle", one, at(3, 2), "0"},
        {"a corner is inside", one, at(5, 3), "0"},
        {"an edge is inside", one, at(1, 2), "0"},
        {"just outside", one, at(5.0001f, 2), "none"},
        {"filtered out is never hit", with(overlapping, {{"filtering_criteria", categorical({1, 1, 1, 1, 1, 1, 1, 0}, {1})}}),
         at(0.5f, 0.5f), "3"},
        {"unselected is still hit", with(overlapping, {{"selection_criteria", categorical({1, 1, 1, 1, 1, 1, 1, 0}, {1})}}),
         at(0.5f, 0.5f), "7"},
        {"pixel x answers nothing", with(one, {{"data_unit_mode_x", "Pixels"}}), at(3, 2), "none"},
        {"normalized y answers nothing", with(one, {{"data_unit_mode_y", "Normalized"}}), at(3, 2), "none"},
        {"no data coordinate", one, std::nullopt, "none"},
        {"a 3-D coordinate", one, DataCoord{DataCoord3d{3, 2, 0}}, "none"},
        {"singular model matrix", with(one, {{"model_matrix", singular}}), at(3, 2), "none"},
        {"model matrix undone", with(one, {{"model_matrix", scale_x}}), at(9, 2), "0"},
        {"model matrix undone, outside", with(one, {{"model_matrix", scale_x}}), at(1, 2), "none"},
        {"a NaN corner is skipped by min and max", with(one, {{"position_x1", f32s({NAN})}}), at(5, 2), "0"},
        {"a NaN query hits nothing", one, at(NAN, 2), "none"},
        {"empty layer", Json::object(), at(0, 0), "none"},
    };
    // picked_index yields the hit's index as text or "none", so the expected values can be
    // compared as strings.
    for (const auto& c : cases) EXPECT_EQ(picked_index(make(c.params), c.coord), c.expected) << c.label;
}

TEST(RectPick, AnswerFormatsTheStoredValues) {
    // Corners use three column dtypes. The pick answer prints each value as stored: Int32 as whole
    // numbers, and Float64 0.1 and Float32 2.5 in their short form.
    const Json params{{"layer_id", "bars"},
                      {"position_x0", column("Int32", {12, 40})},
                      {"position_y0", column("Float64", {0.1, 0.5})},
                      {"position_x1", column("Int32", {-3, 50})},
                      {"position_y1", column("Float32", {2.5, 1})}};
    // At (5, 1), rectangle 0 spans x -3..12 and y 0.1..2.5 and contains the point; rectangle 1 (x
    // 40..50) does not.
    const auto r = make(params)->pick(DataCoord{DataCoord2d{5.0f, 1.0f}}, 0, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->layer_id, "bars");
    const std::vector<std::pair<std::string, std::string>> expected{
        {"index", "0"}, {"x0", "12"}, {"y0", "0.1"}, {"x1", "-3"}, {"y1", "2.5"}};
    EXPECT_EQ(r->info, expected);
}

}  // namespace
