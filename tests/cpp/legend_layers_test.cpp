/*
 * Exercises the legend building blocks: the text-fitting helpers that shift ink boxes into the
 * canvas and clear of other boxes, the colormap legend that turns a colormap into a ramp bitmap
 * with an axis and an optional title, and the point-size legend that lays out sized markers with
 * value labels. Each layout test reads JSON params through the layer's reader and runs prepare to
 * completion with run_task. It then downcasts the sublayers by position to check their params: the
 * title comes first when present, the ramp or markers next-to-last, and the axis or labels last.
 * Table-driven cases stream their label into every failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/colormaps_quantitative.hpp"
#include "core/composite_layers/axis_linear_layer.hpp"
#include "core/composite_layers/legend_colormap_quantitative_layer.hpp"
#include "core/composite_layers/legend_point_size_quantitative_layer.hpp"
#include "core/composite_layers/legend_text.hpp"
#include "core/layers/bitmap_layer.hpp"
#include "core/layers/point_layer.hpp"
#include "core/layers/text_layer.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using kelvo::json::Json;
using namespace kelvo::composite_layers::legend_colormap_quantitative_layer;
using namespace kelvo::composite_layers::legend_point_size_quantitative_layer;
using kelvo::composite_layers::axis_linear_layer::AxisLinearLayer;
using kelvo::composite_layers::axis_linear_layer::AxisPosition;
using kelvo::layers::bitmap_layer::BitmapLayer;
using kelvo::layers::point_layer::PointLayer;
using kelvo::layers::text_layer::TextLayer;
using kelvo::render_traits::MarginParams;
using kelvo::render_traits::ViewParams;
using kelvo::test::error_text;
using kelvo::test::run_task;

// Sets only the canvas size; every other ViewParams field keeps its default, so a layer sees no
// camera or margins unless a test adds them.
ViewParams canvas(std::uint32_t width, std::uint32_t height) {
    ViewParams view;
    view.width = width;
    view.height = height;
    return view;
}

// Copies a column's f32 view into a vector so whole coordinate lists compare with one EXPECT_EQ;
// the positions in these tests are exact, so no tolerance is needed.
std::vector<float> f32s(const kelvo::numeric_data::NumericData& column) {
    const auto values = column.as_f32();
    return std::vector<float>(values->begin(), values->end());
}

// ---- Fitting texts ------------------------------------------------------------------------

TEST(LegendText, FitMovesTheLeastThatKeepsInkInTheCanvasAndClear) {
    namespace lt = kelvo::composite_layers::legend_text;
    using lt::Along;
    using lt::InkBox;
    // Box and each avoid entry are ink extents ordered left, right, bottom, top; shift is the
    // expected x, y translation.
    struct Case {
        const char* label;
        InkBox box;
        Along along;
        std::vector<InkBox> avoid;
        std::array<float, 2> shift;
    };
    // A 100 x 50 canvas, y up.
    const std::vector<Case> cases = {
        {"inside", {10, 20, 10, 20}, Along::X, {}, {0, 0}},
        {"within half a pixel of the edges", {-0.5, 20, 10, 50.5}, Along::X, {}, {0, 0}},
        {"past the right edge", {90, 103, 10, 20}, Along::X, {}, {-3, 0}},
        {"past the bottom edge, moving along x", {10, 20, -2, 8}, Along::X, {}, {0, 2}},
        {"wider than the canvas keeps its left edge in", {-10, 120, 10, 20}, Along::X, {}, {10, 0}},
        {"taller than the canvas keeps its top edge in", {10, 20, -10, 60}, Along::Y, {}, {0, -10}},
        {"under a box it faces: down to a pixel below it", {30, 40, 30, 38}, Along::Y, {{0, 50, 35, 45}}, {0, -4}},
        {"beside a box it does not face: stays", {30, 40, 30, 38}, Along::Y, {{50, 60, 35, 45}}, {0, 0}},
        {"the nearer side wins", {30, 40, 40, 48}, Along::Y, {{0, 50, 35, 41}}, {0, 2}},
        {"no clear place in the canvas: only the canvas counts", {30, 40, 2, 10}, Along::Y, {{0, 50, 0, 50}},
         {0, 0}},
    };
    // Worked case "the nearer side wins": the box spans y 40..48 and overlaps the avoided 35..41.
    // Moving up puts its bottom a pixel above 41, a shift of +2, while moving down puts its top at
    // 34, a shift of -14, so +2 wins. "Past the bottom edge" shows that the canvas is enforced on
    // both axes even when along is X.
    for (const auto& c : cases) EXPECT_EQ(lt::fit(c.box, c.along, 100, 50, c.avoid), c.shift) << c.label;
}

TEST(LegendText, DropBelowClearsOnlyWhatTheGroupMeetsAcross) {
    namespace lt = kelvo::composite_layers::legend_text;
    // The group can only be pushed under boxes it overlaps in x; for the first check that is the
    // second box, x 50..60 with its bottom at 20.
    const std::vector<lt::InkBox> above{{0, 10, 40, 50}, {50, 60, 20, 50}};
    // Under the second box's bottom (20) by a pixel: 29 - 19.
    EXPECT_DOUBLE_EQ(lt::drop_below(std::vector<lt::InkBox>{{45, 80, 25, 29}}, above), 10.0);
    EXPECT_DOUBLE_EQ(lt::drop_below(std::vector<lt::InkBox>{{20, 40, 25, 29}}, above), 0.0);  // meets neither
    EXPECT_DOUBLE_EQ(lt::drop_below(std::vector<lt::InkBox>{{45, 80, 5, 18}}, above), 0.0);   // clear below
    EXPECT_DOUBLE_EQ(lt::drop_below(std::vector<lt::InkBox>{{0, 5, 52, 60}}, above), 0.0);    // wholly above
}

// ---- Colormap legend --------------------------------------------------------------------

TEST(LegendColormapQuantitativeLayer, RampBytesAreTheColormapAtEachSample) {
    // Every mix of reverse and orientation is checked against the colormap sampled directly, so
    // the byte layout and direction are pinned down without relying on the layer's own code.
    for (const bool reverse : {false, true}) {
        for (const bool vertical : {false, true}) {
            LegendColormapQuantitativeLayerParams p;
            p.layer_id = "cm";
            p.colormap = kelvo::render_traits::QuantitativeColormap::Magma;
            p.reverse = reverse;
            const LegendColormapQuantitativeLayer layer(canvas(200, 100), p);
            // The last four arguments act as left, right, bottom, top of the bar, judging by the
            // model matrix checked below: x 10..190, y 50..64.
            const auto ramp = layer.build_gradient_bitmap_params(vertical, 10, 190, 50, 64);
            const std::string label = std::string(reverse ? "reversed " : "") + (vertical ? "vertical" : "horizontal");
            EXPECT_EQ(ramp.layer_id, "cm_legend_colormap_quantitative_layer_gradient_sublayer");
            // Channels are stored as planes: three planes of 256 samples each, one row wide when
            // horizontal and one column tall when vertical.
            EXPECT_EQ(ramp.shape, vertical ? (std::vector<std::uint32_t>{3, 256, 1})
                                           : (std::vector<std::uint32_t>{3, 1, 256}))
                << label;
            const auto& bytes = **ramp.data.values_if<std::uint8_t>();
            ASSERT_EQ(bytes.size(), 768u);
            for (int i = 0; i < 256; ++i) {
                // Reversing maps sample i to t = 1 - i/255, so sample 0 reads the colormap's top.
                const float t = reverse ? 1.0f - static_cast<float>(i) / 255.0f : static_cast<float>(i) / 255.0f;
                const auto rgba = kelvo::colormaps_quantitative::sample(p.colormap, t);
                // A vertical ramp stores sample i at row 255 - i, so the first sample lands in the
                // last row.
                const int at = vertical ? 255 - i : i;
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(bytes[c * 256 + at], std::lround(rgba[c] * 255.0f)) << label << " sample " << i;
            }
            // The matrix divides by the bitmap's own extent and multiplies by the bar size.
            // Horizontally that gives 180/256 in x (190 - 10 over 256 samples) and 14/1 in y (64 -
            // 50); it then translates the bitmap to (10, 50).
            const float w = vertical ? 1.0f : 256.0f, h = vertical ? 256.0f : 1.0f;
            EXPECT_EQ(*ramp.model_matrix, (kelvo::positioning::Mat4{180 / w, 0, 0, 0, 0, 14 / h, 0, 0, 0, 0, 1, 0,
                                                                    10, 50, 0, 1}))
                << label;
        }
    }
    // Sample 0 of the reversed ramp is the colormap's top.
    LegendColormapQuantitativeLayerParams p;
    // Only reverse is set here, so the default colormap is used. bytes[0] is the red of sample 0,
    // and bytes[512] is its blue, because plane 2 starts at 2 * 256.
    p.reverse = true;
    const auto top = kelvo::colormaps_quantitative::sample(p.colormap, 1.0f);
    const auto ramp = LegendColormapQuantitativeLayer(canvas(10, 10), p).build_gradient_bitmap_params(false, 0, 1, 0, 1);
    const auto& bytes = **ramp.data.values_if<std::uint8_t>();
    EXPECT_EQ(bytes[0], std::lround(top[0] * 255.0f));
    EXPECT_EQ(bytes[512], std::lround(top[2] * 255.0f));
}

TEST(LegendColormapQuantitativeLayer, BoxLayout) {
    struct Case {
        const char* label;
        Json params;
        std::size_t sublayers;
        kelvo::positioning::Mat4 ramp_matrix;
        MarginParams axis_margins;
        AxisPosition axis_position;
        std::vector<std::string> labels;  // empty: the axis formats its ticks
    };
    // On the 200 x 100 canvas these margins leave a bar 180 wide from x 10, with the title's top
    // at 100 - 20 = 80.
    const Json box{{"margin_left", 10}, {"margin_right", 10}, {"margin_top", 20}};
    Json vertical_box = box;
    vertical_box["margin_bottom"] = 5;
    // With no scale the axis gets no tick labels and formats its own. A scale with domain 2..8
    // keeps the ticks at 0 and 1 in the range, while the labels show the domain ends "2" and "8".
    const std::vector<Case> cases = {
        {"horizontal with a title", Json{{"layer_id", "cm"}, {"bounds", box}, {"title", "Expression"}}, 3,
         {180.0f / 256, 0, 0, 0, 0, 14, 0, 0, 0, 0, 1, 0, 10, 50, 0, 1}, MarginParams{10.0f, 10.0f, 36.0f, 48.0f},
         AxisPosition::Bottom, {}},
        {"vertical without a title",
         Json{{"layer_id", "cm"}, {"bounds", vertical_box}, {"orientation", "Vertical"},
              {"scale", {{"domain", {2, 8}}, {"range", {0, 1}}, {"clamp", false}}}},
         2, {14, 0, 0, 0, 0, 59.0f / 256, 0, 0, 0, 0, 1, 0, 10, 5, 0, 1},
         MarginParams{std::nullopt, 174.0f, 36.0f, 5.0f}, AxisPosition::Right, {"2", "8"}},
    };
    for (const auto& c : cases) {
        ViewParams view = canvas(200, 100);
        // A camera zoom of 2 is set so the test can check that it does not reach the legend's
        // axis, whose view must come out with no camera_view.
        view.camera_view = std::array<double, 16>{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        LegendColormapQuantitativeLayer layer(view, read_legend_colormap_quantitative_layer_params(c.params));
        // Sublayers exist only after prepare, so it is driven to completion before they are read.
        run_task(layer.prepare(nullptr));
        const auto& subs = layer.sublayers();
        ASSERT_EQ(subs.size(), c.sublayers) << c.label;
        if (c.sublayers == 3) {
            const auto& title = dynamic_cast<const TextLayer&>(*subs[0]).params();
            EXPECT_EQ(title.layer_id, "cm_legend_colormap_quantitative_layer_title_sublayer");
            EXPECT_EQ(f32s(title.position_x), std::vector<float>{10});
            EXPECT_EQ(f32s(title.position_y), std::vector<float>{80});
            EXPECT_EQ(*title.text_vec, std::vector<std::string>{"Expression"});
            EXPECT_EQ(title.text_baseline_mode, kelvo::layers::text_layer::TextBaselineMode::Top);
        }
        // With a title the ramp is second of three; without one it is first of two, hence index
        // sublayers - 2.
        const auto& ramp = dynamic_cast<const BitmapLayer&>(*subs[c.sublayers - 2]).params();
        EXPECT_EQ(*ramp.model_matrix, c.ramp_matrix) << c.label;
        const auto& axis = dynamic_cast<const AxisLinearLayer&>(*subs.back());
        EXPECT_EQ(axis.params().layer_id, "cm_legend_colormap_quantitative_layer_axis_sublayer");
        EXPECT_EQ(axis.params().position, c.axis_position) << c.label;
        // Tick values sit in the scale's range, 0..1 in both cases, whatever the domain is.
        EXPECT_EQ(axis.params().tick_values, (std::vector<double>{0, 1})) << c.label;
        EXPECT_EQ(axis.params().tick_labels.value_or(std::vector<std::string>{}), c.labels) << c.label;
        // In the horizontal case the left and right margins match the ramp's 10 px insets, and a
        // top margin of 36 puts the axis's top at 100 - 36 = 64, the ramp's top.
        const auto& m = *axis.view().margins;
        EXPECT_EQ(m.margin_left, c.axis_margins.margin_left) << c.label;
        EXPECT_EQ(m.margin_right, c.axis_margins.margin_right) << c.label;
        EXPECT_EQ(m.margin_top, c.axis_margins.margin_top) << c.label;
        EXPECT_EQ(m.margin_bottom, c.axis_margins.margin_bottom) << c.label;
        EXPECT_FALSE(axis.view().camera_view) << c.label;
        EXPECT_EQ(axis.view().aspect_ratio_mode, kelvo::render_traits::AspectRatioMode::Ignore) << c.label;
    }
}

// A positional array is read in field order: layer id, bounds, title, colormap, reverse, scale as
// [domain, range, clamp], then orientation.
TEST(LegendColormapQuantitativeLayer, Reader) {
    const auto p = read_legend_colormap_quantitative_layer_params(
        Json::array({"l", nullptr, "T", "Jet", true, {{0, 5}, {0, 1}, false}, "Vertical"}));
    EXPECT_EQ(p.title, "T");
    EXPECT_EQ(p.colormap, kelvo::render_traits::QuantitativeColormap::Jet);
    EXPECT_TRUE(p.reverse);
    EXPECT_EQ(p.scale->domain, (std::pair<double, double>{0, 5}));
    EXPECT_EQ(p.orientation, BarOrientation::Vertical);
    // An object may omit keys; a null scale reads as no scale, and the other fields take their
    // defaults.
    const auto d = read_legend_colormap_quantitative_layer_params(Json{{"scale", nullptr}});
    EXPECT_EQ(d.colormap, kelvo::render_traits::QuantitativeColormap::Viridis);
    EXPECT_EQ(d.orientation, BarOrientation::Horizontal);
    EXPECT_FALSE(d.scale);
    // A value that is neither an array nor an object is rejected with a message naming the
    // expected struct.
    EXPECT_EQ(error_text([] { read_legend_colormap_quantitative_layer_params(Json("x")); }),
              "invalid type: string \"x\", expected struct LegendColormapQuantitativeLayerParams");
}

// ---- Point-size legend --------------------------------------------------------------------

TEST(LegendPointSizeQuantitativeLayer, ConstructionChecksNumSteps) {
    struct Case {
        const char* label;
        Json params;
        std::string expected;
    };
    // num_steps is bounded 2..1000000 inclusive, and both limits are probed from each side. Parse
    // errors surface through the same path, with the offending key prefixed to the message.
    const std::vector<Case> cases = {
        {"zero", Json{{"num_steps", 0}},
         "LegendPointSizeQuantitativeLayer num_steps must be >= 2 (got 0), so both ends of the domain are represented"},
        {"one", Json{{"num_steps", 1}},
         "LegendPointSizeQuantitativeLayer num_steps must be >= 2 (got 1), so both ends of the domain are represented"},
        {"two", Json{{"num_steps", 2}}, ""},
        {"a million", Json{{"num_steps", 1000000}}, ""},
        {"above a million", Json{{"num_steps", 1000001}},
         "LegendPointSizeQuantitativeLayer num_steps must be <= 1000000 (got 1000001)"},
        {"not a record", Json(1), "invalid type: integer `1`, expected struct LegendPointSizeQuantitativeLayerParams"},
        {"scale without clamp", Json{{"scale", {{"domain", {0, 1}}, {"range", {0, 1}}}}}, "scale: missing field `clamp`"},
        {"colour of two", Json{{"point_color", {1, 2}}}, "point_color: invalid length 2, expected an array of length 3"
         "; a colour is [r, g, b] from 0 to 255; its opacity is a key of its own (fill_opacity for fill_color)"},
        {"colour null", Json{{"point_color", nullptr}}, "point_color: invalid type: null, expected an array of length 3"
         "; a colour is [r, g, b] from 0 to 255; its opacity is a key of its own (fill_opacity for fill_color)"},
    };
    // Reading and constructing both run inside error_text, so an exception from either the reader
    // or the constructor is captured.
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] {
                      (void)LegendPointSizeQuantitativeLayer(canvas(100, 100),
                                                             read_legend_point_size_quantitative_layer_params(c.params));
                  }),
                  c.expected)
            << c.label;
}

TEST(LegendPointSizeQuantitativeLayer, Layouts) {
    struct Case {
        const char* label;
        Json params;
        std::vector<float> x, y, radii, label_x, label_y;
        std::vector<std::string> labels;
    };
    // The default range 2..10 over four steps at domain thirds gives radii 2, 2 + 8/3, 2 + 16/3
    // and 10.
    const float r1 = 2.0f + 8.0f / 3.0f, r2 = 2.0f + 16.0f / 3.0f;
    const std::vector<std::string> thirds{"0", "0.33", "0.67", "1"};
    // R is the largest radius, 10 by default. Markers sit 2R + 10 = 30 apart, the first R inside
    // the left margin (x 10), on a row at 100 - R = 90. Labels sit R + 4 = 14 below the row, at
    // 76. A title lowers the markers by 16 to 74. A vertical column sits at x 10 with labels at x
    // 24, ending at y 90 and stepping down by 30. Negative radii give R = 0: spacing 10, x from 0,
    // labels at 96.
    const std::vector<Case> cases = {
        {"defaults", Json::object(), {10, 40, 70, 100}, {90, 90, 90, 90}, {2, r1, r2, 10}, {10, 40, 70, 100},
         {76, 76, 76, 76}, thirds},
        {"titled", Json{{"title", "Size"}}, {10, 40, 70, 100}, {74, 74, 74, 74}, {2, r1, r2, 10}, {10, 40, 70, 100},
         {60, 60, 60, 60}, thirds},
        {"vertical", Json{{"orientation", "Vertical"}}, {10, 10, 10, 10}, {0, 30, 60, 90}, {2, r1, r2, 10},
         {24, 24, 24, 24}, {0, 30, 60, 90}, thirds},
        {"decreasing domain, shrinking radii, corner",
         Json{{"num_steps", 2},
              {"bounds", {{"margin_left", 5}, {"margin_top", 10}, {"margin_right", 99}}},
              {"scale", {{"domain", {1, 0}}, {"range", {10, 2}}, {"clamp", false}}}},
         {15, 45}, {80, 80}, {10, 2}, {15, 45}, {66, 66}, {"1", "0"}},
        {"negative radii leave R at 0", Json{{"num_steps", 2}, {"scale", {{"domain", {0, 1}}, {"range", {-4, -2}}, {"clamp", false}}}},
         {0, 10}, {100, 100}, {-4, -2}, {0, 10}, {96, 96}, {"0", "1"}},
        // Values past 32 bits are labelled as they are, not as the infinity an f32 makes
        // of them, and ends whose difference overflows still give the values between.
        {"a domain past the f32 range", Json{{"num_steps", 2}, {"orientation", "Vertical"}, {"scale", {{"domain", {0, 1e308}}, {"range", {2, 10}}, {"clamp", false}}}},
         {10, 10}, {60, 90}, {2, 10}, {24, 24}, {60, 90}, {"0", "1.00e308"}},
        {"ends whose difference overflows", Json{{"num_steps", 3}, {"orientation", "Vertical"}, {"scale", {{"domain", {-1e308, 1e308}}, {"range", {2, 10}}, {"clamp", false}}}},
         {10, 10, 10}, {30, 60, 90}, {2, 6, 10}, {24, 24, 24}, {30, 60, 90}, {"-1.00e308", "0", "1.00e308"}},
    };
    // Each case builds a fresh layer on a 100 x 100 canvas and prepares it before inspecting it.
    for (const auto& c : cases) {
        LegendPointSizeQuantitativeLayer layer(canvas(100, 100), read_legend_point_size_quantitative_layer_params(c.params));
        run_task(layer.prepare(nullptr));
        const auto& subs = layer.sublayers();
        // Whether a title is expected follows from the params, because a title adds a leading
        // sublayer.
        const bool titled = c.params.contains("title");
        ASSERT_EQ(subs.size(), titled ? 3u : 2u) << c.label;
        if (titled) {
            const auto& title = dynamic_cast<const TextLayer&>(*subs[0]).params();
            EXPECT_EQ(title.layer_id, "_legend_point_size_quantitative_layer_title_sublayer");
            EXPECT_EQ(f32s(title.position_x), std::vector<float>{0});
            // With no bounds given, the title is anchored at the canvas's top-left corner, (0,
            // 100) in y-up pixels.
            EXPECT_EQ(f32s(title.position_y), std::vector<float>{100});
        }
        const auto& markers = dynamic_cast<const PointLayer&>(*subs[subs.size() - 2]).params();
        EXPECT_EQ(markers.layer_id, "_legend_point_size_quantitative_layer_points_sublayer");
        EXPECT_EQ(f32s(markers.position_x), c.x) << c.label;
        EXPECT_EQ(f32s(markers.position_y), c.y) << c.label;
        // Radii come back as a per-point size column and are compared with a float tolerance,
        // since the thirds are not exact in f32.
        const auto& radii = std::get<kelvo::render_traits::InstancedSizeParams>(markers.point_radius->value).values;
        const std::vector<float> got_radii = f32s(radii);
        ASSERT_EQ(got_radii.size(), c.radii.size()) << c.label;
        for (std::size_t i = 0; i < c.radii.size(); ++i) EXPECT_FLOAT_EQ(got_radii[i], c.radii[i]) << c.label;
        // No point_color is given in any case, so the default grey fill is expected.
        EXPECT_EQ(std::get<kelvo::render_traits::Rgb8>(markers.fill_color->value),
                  (kelvo::render_traits::Rgb8{120, 120, 120}));
        const auto& labels = dynamic_cast<const TextLayer&>(*subs.back()).params();
        EXPECT_EQ(labels.layer_id, "_legend_point_size_quantitative_layer_labels_sublayer");
        EXPECT_EQ(f32s(labels.position_x), c.label_x) << c.label;
        EXPECT_EQ(f32s(labels.position_y), c.label_y) << c.label;
        // The labels show fractions to two decimals ("0.33") and whole values plainly. Values past
        // the f32 range are formatted from the double, as "1.00e308", and a domain whose span
        // overflows still yields the midpoint "0".
        EXPECT_EQ(*labels.text_vec, c.labels) << c.label;
    }
}

}  // namespace
