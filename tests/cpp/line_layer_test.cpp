/*
 * Tests the line layer built through the registry from JSON documents. The tables cover the order
 * in which construction errors are reported, the reader's messages, and the defaults and
 * positional form of LineLayerParams. The SVG tests check each `<line>` element a document yields,
 * and the pick tests check which segment index a data coordinate resolves to and how the answer
 * formats the stored columns. The `make` and `segments` helpers build every layer and document,
 * and each table row keeps its label so a failure names the case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/layers/line_layer.hpp"
#include "tests/cpp/mark_layer_support.hpp"

namespace {

using kelvo::layers::line_layer::LineLayer;
using kelvo::layers::line_layer::LineLayerParams;
using kelvo::render_traits::DataCoord;
using kelvo::render_traits::DataCoord2d;
using kelvo::render_traits::UnitsMode;
using kelvo::render_traits::ViewParams;
using kelvo::test::Json;
using kelvo::test::categorical;
using kelvo::test::column;
using kelvo::test::ErrorCase;
using kelvo::test::expect_construction_errors;
using kelvo::test::f32s;
using kelvo::test::nulls;
using kelvo::test::picked_index;
using kelvo::test::svg_marks;
using kelvo::test::uniform_size;
using kelvo::test::with;

// Looks the layer up by its registered name, so each test goes through the same factory path as
// any other caller; the view defaults unless a test sets its size or aspect mode.
kelvo::render_traits::LayerPtr make(const Json& params, const ViewParams& view = {}) {
    return kelvo::test::make_layer("LineLayer", params, view);
}

// Segments from (sx, sy) to (tx, ty).
Json segments(std::vector<double> sx, std::vector<double> sy, std::vector<double> tx, std::vector<double> ty,
              Json extra = Json::object()) {
    // The four end-point columns are Float32; `extra` is laid over them key by key, so a row can
    // replace one column, for example with one of the wrong length.
    return with({{"source_position_x", f32s(sx)},
                 {"source_position_y", f32s(sy)},
                 {"target_position_x", f32s(tx)},
                 {"target_position_y", f32s(ty)}},
                extra);
}

// Each row has two faults, and the expected message names the earlier one, so the rows together
// fix the order of the checks: the unit check, then stroke colour, width and opacity, then
// selection, filtering and the end points.
TEST(LineLayerParams, ConstructionErrorsInTheOrderTheyAreChecked) {
    // The unit check rejects only a Data stroke width with a Pixels or Normalized position axis;
    // the Normalized-width row builds.
    const std::string units = "stroke_width_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'";
    // Two segments, so source_position_x has length 2 and every other column is measured against
    // that 2.
    const Json two = segments({0, 1}, {0, 1}, {1, 2}, {1, 2});
    // A per-element opacity with one value, one short of the two segments.
    const Json per_element_one = {{"opacity_mode", "InstancedOpacity"}, {"opacity_params", {{"values", f32s({1})}}}};
    // The second row empties target_position_y and still gets the unit message, so the unit check
    // runs before any length is compared.
    const std::vector<ErrorCase> cases = {
        {"data width with normalized y", {{"stroke_width_unit_mode", "Data"}, {"data_unit_mode_y", "Normalized"}}, units},
        {"data width with pixel x, before lengths",
         with(two, {{"stroke_width_unit_mode", "Data"}, {"data_unit_mode_x", "Pixels"}, {"target_position_y", f32s({})}}),
         units},
        {"normalized width with pixel positions builds",
         with(two, {{"stroke_width_unit_mode", "Normalized"}, {"data_unit_mode_x", "Pixels"}, {"data_unit_mode_y", "Pixels"}}),
         "<built>"},
        {"stroke colour before stroke width",
         with(two, {{"stroke_color", {{"color_mode", "InstancedRgb"},
                                      {"color_params", {{"r_values", f32s({1})}, {"g_values", f32s({1, 2})},
                                                        {"b_values", f32s({1, 2})}}}}},
                    {"stroke_width", {{"size_mode", "InstancedSize"}, {"size_params", {{"values", f32s({1})}}}}}}),
         "stroke_color.color_params.r_values has length 1 but source_position_x has length 2"},
        {"stroke width before stroke opacity",
         with(two, {{"stroke_width", {{"size_mode", "InstancedSize"}, {"size_params", {{"values", f32s({1, 2, 3})}}}}},
                    {"stroke_opacity", per_element_one}}),
         "stroke_width.size_params.values has length 3 but source_position_x has length 2"},
        {"stroke opacity before criteria",
         with(two, {{"stroke_opacity", per_element_one}, {"selection_criteria", categorical({1}, {1})}}),
         "stroke_opacity.opacity_params.values has length 1 but source_position_x has length 2"},
        {"selection before filtering",
         with(two, {{"selection_criteria", categorical({1}, {1})}, {"filtering_criteria", categorical({1, 2, 3}, {1})}}),
         "selection_criteria[0].criteria_params.codes has length 1 but source_position_x has length 2"},
        {"filtering before end points",
         with(two, {{"filtering_criteria", categorical({1, 2, 3}, {1})}, {"source_position_y", f32s({1})}}),
         "filtering_criteria[0].criteria_params.codes has length 3 but source_position_x has length 2"},
        {"source_position_y first among the end points",
         with(two, {{"source_position_y", f32s({1})}, {"target_position_y", f32s({1})}}),
         "source_position_y has length 1 but source_position_x has length 2"},
        {"target_position_x one long", with(two, {{"target_position_x", f32s({1, 2, 3})}}),
         "target_position_x has length 3 but source_position_x has length 2"},
        {"target_position_y one short", with(two, {{"target_position_y", f32s({1})}}),
         "target_position_y has length 1 but source_position_x has length 2"},
    };
    // Each document is built once and its first error text, or "<built>", is compared with the
    // row.
    expect_construction_errors("LineLayer", cases);
}

// Errors from reading the document itself name the field path and the shape that was expected.
TEST(LineLayerParams, ReaderErrorsNameWhatWasExpected) {
    // Twenty-two nulls, one more than the positional form accepts, give the array-length message.
    const Json too_long = nulls(22);
    // A bare string is neither a record nor an array; a four-number model matrix fails because 16
    // are needed; a text background opacity fails the finite-number read.
    const std::vector<ErrorCase> cases = {
        {"not a record", "lines", "invalid type: string \"lines\", expected struct LineLayerParams"},
        {"positional form too long", too_long, "invalid length 22, expected fewer elements in array"},
        {"width mode name", {{"stroke_width", {{"size_mode", "Uniform"}, {"size_params", 1}}}},
         "stroke_width: unknown variant `Uniform`, expected `UniformSize` or `InstancedSize`"},
        {"model matrix of 4", {{"model_matrix", {1, 0, 0, 1}}}, "model_matrix: invalid length 4, expected an array of length 16"},
        {"background opacity", {{"background_stroke_opacity", "half"}},
         "background_stroke_opacity: invalid type: string \"half\", expected a finite number"},
    };
    // These rows fail while the document is read, before any of the length checks in the test
    // above.
    expect_construction_errors("LineLayer", cases);
}

// Checks the values a default LineLayerParams holds, that an explicit null in a record clears
// width and opacity, and that the array form fills fields by position.
TEST(LineLayerParams, DefaultsAndAcceptedForms) {
    // The record axes fill field by field starts from these defaults: width and opacity
    // are a uniform 1, not absent.
    const LineLayerParams d;
    // The uniform width is held as a double and the uniform opacity as a float, so each read uses
    // its own alternative.
    EXPECT_EQ(std::get<double>(d.stroke_width->value), 1.0f);
    EXPECT_EQ(std::get<float>(d.stroke_opacity->value), 1.0f);
    // Bounds, model matrix, stroke colour and background width start unset, while the background
    // colour switch starts on and the others off.
    EXPECT_FALSE(d.bounds || d.model_matrix || d.stroke_color || d.background_stroke_width);
    EXPECT_EQ(d.stroke_width_unit_mode, UnitsMode::Pixels);
    EXPECT_EQ(d.source_position_x.dtype_name(), "Float32");
    EXPECT_TRUE(d.enable_background_stroke_color);
    EXPECT_FALSE(d.enable_background_stroke_opacity || d.enable_background_stroke_width);

    // Builds through the registry and casts back to read the parameters the layer actually kept.
    auto params_of = [](const Json& j) { return dynamic_cast<const LineLayer&>(*make(j)).params(); };
    // An explicit null clears a field, unlike an absent key, which keeps the uniform 1.
    const auto nulls = params_of({{"stroke_width", nullptr}, {"stroke_opacity", nullptr}});
    EXPECT_FALSE(nulls.stroke_width || nulls.stroke_opacity);
    // The fifth position is stroke_width_unit_mode, here Normalized; the fields after the last
    // given element keep their defaults.
    const auto positional = params_of(Json::array({"axis", nullptr, "Pixels", "Pixels", "Normalized"}));
    EXPECT_EQ(positional.layer_id, "axis");
    EXPECT_EQ(positional.stroke_width_unit_mode, UnitsMode::Normalized);
    // The width was not among the given positions, so it is still the default uniform 1.
    EXPECT_EQ(std::get<double>(positional.stroke_width->value), 1.0f);
}

// ---- SVG ------------------------------------------------------------------------------

TEST(LineSvg, ExactAttributes) {
    // With both axes in Pixels, positions reach the SVG as given, except that y is flipped: in
    // these expectations y 20 becomes 80 and y 0 becomes 100.
    const Json pixels{{"data_unit_mode_x", "Pixels"}, {"data_unit_mode_y", "Pixels"}};
    // A uniform opacity of 0.5, used by more than one row.
    Json opacity_half = {{"opacity_mode", "UniformOpacity"}, {"opacity_params", 0.5}};
    struct Case {
        const char* label;
        Json params;
        std::vector<std::string> expected;
    };
    // In the background row, selection codes {1, 0, 0} with code 1 included select segment 0 only,
    // and filtering codes {1, 1, 0} drop segment 2. Segment 1 is then drawn in grey with opacity
    // 0.2 and width 4, and segment 0 keeps opacity 0.5. With the colour switch off and the width
    // switch left off, an unselected line keeps its own colour and width 1 even though
    // background_stroke_width is 4.
    const std::vector<Case> cases = {
        {"default and null width and opacity draw 1", segments({10, 0}, {20, 0}, {90, 0}, {20, 50}, with(pixels, {{"stroke_width", nullptr}})),
         {R"s(<line opacity="1" stroke="rgb(0, 0, 0)" stroke-width="1" x1="10" x2="90" y1="80" y2="80"/>)s",
          R"s(<line opacity="1" stroke="rgb(0, 0, 0)" stroke-width="1" x1="0" x2="0" y1="100" y2="50"/>)s"}},
        {"stroke opacity becomes the element's opacity",
         segments({10}, {20}, {90}, {20},
                  with(pixels, {{"stroke_opacity", opacity_half}, {"stroke_width", uniform_size(3)},
                                {"stroke_color", {{"color_mode", "UniformRgb"}, {"color_params", {1, 2, 3}}}}})),
         {R"s(<line opacity="0.5" stroke="rgb(1, 2, 3)" stroke-width="3" x1="10" x2="90" y1="80" y2="80"/>)s"}},
        {"background line: grey, its own opacity and width; filtered line absent",
         segments({0, 10, 20}, {0, 0, 0}, {5, 15, 25}, {5, 5, 5},
                  with(pixels, {{"stroke_opacity", opacity_half},
                                {"selection_criteria", categorical({1, 0, 0}, {1})},
                                {"filtering_criteria", categorical({1, 1, 0}, {1})},
                                {"background_stroke_opacity", 0.2},
                                {"enable_background_stroke_opacity", true},
                                {"background_stroke_width", 4},
                                {"enable_background_stroke_width", true}})),
         {R"s(<line opacity="0.5" stroke="rgb(0, 0, 0)" stroke-width="1" x1="0" x2="5" y1="100" y2="95"/>)s",
          R"s(<line opacity="0.2" stroke="rgb(200, 200, 200)" stroke-width="4" x1="10" x2="15" y1="100" y2="95"/>)s"}},
        {"background switches off", segments({0}, {0}, {5}, {5}, with(pixels, {{"selection_criteria", categorical({0}, {1})},
                                                                                {"enable_background_stroke_color", false},
                                                                                {"background_stroke_width", 4}})),
         {R"s(<line opacity="1" stroke="rgb(0, 0, 0)" stroke-width="1" x1="0" x2="5" y1="100" y2="95"/>)s"}},
        {"normalized width", segments({0}, {0}, {5}, {5}, with(pixels, {{"stroke_width", uniform_size(0.1)},
                                                                          {"stroke_width_unit_mode", "Normalized"}})),
         {R"s(<line opacity="1" stroke="rgb(0, 0, 0)" stroke-width="10" x1="0" x2="5" y1="100" y2="95"/>)s"}},
        // A segment with no direction shows nothing: a line of no length stays (flat ends
        // show nothing), one with an end that is not a number is left out, and its
        // neighbours are untouched.
        {"degenerate segments", segments({0, 1, NAN, 3}, {0, 1, 0, 3}, {5, 1, 5, NAN}, {5, 1, 5, 3}, pixels),
         {R"s(<line opacity="1" stroke="rgb(0, 0, 0)" stroke-width="1" x1="0" x2="5" y1="100" y2="95"/>)s",
          R"s(<line opacity="1" stroke="rgb(0, 0, 0)" stroke-width="1" x1="1" x2="1" y1="99" y2="99"/>)s"}},
    };
    // The marks of the layer's one group are compared in order with each row's texts.
    for (const auto& c : cases) EXPECT_EQ(svg_marks(make(c.params)), c.expected) << c.label;
}

// On a 200 x 100 view, x 0.25 and 0.75 map to 50 and 150 and y 0.5 maps to 50, while a Data width
// of 0.1 is scaled by the 100 px height, giving 10.
TEST(LineSvg, DataWidthIsMeasuredByItsHeight) {
    // Ignore on a 200 x 100 output: a data width of 0.1 is 10 px high (and 20 px wide).
    ViewParams view;
    view.width = 200;
    view.height = 100;
    view.aspect_ratio_mode = kelvo::render_traits::AspectRatioMode::Ignore;
    // The axes are left at their default unit mode, so the positions are treated as data and
    // scaled into the view.
    const auto marks = svg_marks(make(
        segments({0.25}, {0.5}, {0.75}, {0.5}, {{"stroke_width", uniform_size(0.1)}, {"stroke_width_unit_mode", "Data"}}),
        view));
    // One segment, so exactly one mark.
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0], R"s(<line opacity="1" stroke="rgb(0, 0, 0)" stroke-width="10" x1="50" x2="150" y1="50" y2="50"/>)s");
}

// ---- Pick -----------------------------------------------------------------------------

TEST(LinePick, NearestSegmentTable) {
    // Wraps a point as the optional 2-D data coordinate that pick takes.
    auto at = [](float x, float y) { return std::optional<DataCoord>(DataCoord2d{x, y}); };
    // 0: a horizontal segment from (0, 0) to (1, 0); 1: a vertical one from (3, 0) to (3, 2).
    const Json pair = segments({0, 3}, {0, 0}, {1, 3}, {0, 2});
    // Two segments crossing at (1, 1).
    const Json crossing = segments({0, 0}, {0, 2}, {2, 2}, {2, 0});
    // An all-zero matrix, which cannot be undone, so a pick through it answers nothing.
    Json singular(std::vector<double>(16, 0.0));
    Json scale_y(std::vector<double>(16, 0.0));
    // Only the diagonal is set, to 1, 10, 1 and 1, so the matrix scales y by 10 and leaves x
    // alone.
    scale_y[0] = 1.0, scale_y[5] = 10.0, scale_y[10] = 1.0, scale_y[15] = 1.0;
    struct Case {
        const char* label;
        Json params;
        std::optional<DataCoord> coord;
        std::string expected;
    };
    // For "past the target end", segment 0's end (1, 0) is about 1.21 from (2.1, 0.5), while the
    // vertical segment at x 3 is 0.9 away. For "past the source end", (-1, 0) is 2 from (1, 0) and
    // 6 from (5, 0). For the zero-length row, (9, 0) is 1 from (10, 0) and 7 from segment 1, so 0
    // wins. Filtering removes a segment from picking, but selection does not.
    const std::vector<Case> cases = {
        // Measured to the infinite line, 0 would be at distance 0.5 and win.
        {"past the target end measures to the end point", pair, at(2.1f, 0.5f), "1"},
        {"past the source end", segments({1, 5}, {0, 0}, {2, 5}, {0, 3}), at(-1.0f, 0.0f), "0"},
        {"crossing: the lower index on the tie", crossing, at(1, 1), "0"},
        {"crossing, filter drops the first", with(crossing, {{"filtering_criteria", categorical({0, 1}, {1})}}), at(1, 1),
         "1"},
        {"crossing, selection plays no part", with(crossing, {{"selection_criteria", categorical({0, 1}, {1})}}), at(1, 1),
         "0"},
        {"far away still answers", pair, at(1e6f, -1e6f), "1"},
        {"a segment of no length measures to its source", segments({10, 2}, {0, 0}, {10, 2}, {0, 5}), at(9, 0), "0"},
        {"a NaN segment never answers", segments({NAN, 5}, {0, 0}, {1, 6}, {0, 0}), at(0, 0), "1"},
        {"only NaN segments", segments({NAN}, {0}, {1}, {0}), at(0, 0), "none"},
        {"pixel units answer nothing", with(pair, {{"data_unit_mode_y", "Pixels"}}), at(0.5f, 0), "none"},
        {"no data coordinate", pair, std::nullopt, "none"},
        {"singular model matrix", with(pair, {{"model_matrix", singular}}), at(0.5f, 0), "none"},
        // The query is brought back into the layer's data: (3, 10) is (3, 1) there.
        {"model matrix undone", with(pair, {{"model_matrix", scale_y}}), at(3, 10), "1"},
        {"empty layer", Json::object(), at(0, 0), "none"},
    };
    // Each row's answer is the index field of the pick result, or "none" when pick returns
    // nothing.
    for (const auto& c : cases) EXPECT_EQ(picked_index(make(c.params), c.coord), c.expected) << c.label;
}

// One segment of four end-point columns, each with its own dtype. Picking at (0, 0) with screen
// position (0, 0) returns the layer id and the index, then the four stored values, each formatted
// from its own dtype: the Int32 7 as "7" and the Float32 2 as "2".
TEST(LinePick, AnswerFormatsTheStoredValues) {
    const Json params{{"layer_id", "ticks"},
                      {"source_position_x", column("Int32", {7})},
                      {"source_position_y", column("Float64", {0.25})},
                      {"target_position_x", column("Uint8", {9})},
                      {"target_position_y", column("Float32", {2})}};
    // The only segment is the nearest whatever the query, so a result must come back.
    const auto r = make(params)->pick(DataCoord{DataCoord2d{0.0f, 0.0f}}, 0, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->layer_id, "ticks");
    // The info pairs come in this order, so the row's index is always the first pair, which
    // picked_index reads.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"index", "0"}, {"source_x", "7"}, {"source_y", "0.25"}, {"target_x", "9"}, {"target_y", "2"}};
    EXPECT_EQ(r->info, expected);
}

}  // namespace
