/*
 * Tests the precomputed histogram layer and the histogram layer that builds one. The precomputed
 * tests cover its parameter reader (keyed and positional forms, defaults, exact error texts), the
 * bar edges it derives from bins, counts, margins and the view's pixel size, its extent and its
 * sublayer order. The histogram tests prepare a layer, on the CPU when the context is null and on
 * the GPU when one is given, then inspect the single precomputed sublayer it produces. They also
 * check the range and counts memo, which is keyed by layer id and data digest, and that integer
 * and wide-range data is binned without f32 rounding. Tests that read the memo run their body on a
 * fresh thread through on_fresh_thread.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/cache.hpp"
#include "core/composite_layers/histogram_layer.hpp"
#include "core/composite_layers/precomputed_histogram_layer.hpp"
#include "core/layers/rect_layer.hpp"
#include "tests/cpp/gpu_test_support.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using kelvo::json::Json;
using namespace kelvo::composite_layers::precomputed_histogram_layer;
using kelvo::composite_layers::histogram_layer::counts_memo_key;
using kelvo::composite_layers::histogram_layer::data_digest;
using kelvo::composite_layers::histogram_layer::HistogramLayer;
using kelvo::composite_layers::histogram_layer::HistogramLayerParams;
using kelvo::composite_layers::histogram_layer::range_memo_key;
using kelvo::composite_layers::histogram_layer::RangeMemo;
using kelvo::compute::reduce::ExactRange;
using kelvo::compute::reduce::ExactValue;
using kelvo::numeric_data::NumericData;
using kelvo::composite_layers::histogram_layer::read_histogram_layer_params;
using kelvo::layers::rect_layer::RectLayer;
using kelvo::render_traits::LayerExtentResult;
using kelvo::render_traits::ViewParams;
using kelvo::test::error_text;
using kelvo::test::run_task;

// Empty or all-NaN data is expected to give the range (kInf, -kInf), so these constants serve as
// expected values as well as NaN inputs.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Wraps a float vector as a NumericData column; used where params are built directly rather than
// read from Json.
NumericData floats(const std::vector<float>& v) { return NumericData::from_vector(kelvo::Elements<float>(v.begin(), v.end())); }

// Generic over the element type, so the digest tests can compare the same numbers or the same
// bytes under different column types.
template <class T>
std::string digest_of(const std::vector<T>& v) {
    // Building the column through NumericData::from_vector gives the same digest the layer
    // computes from its own data column.
    return data_digest(NumericData::from_vector(kelvo::Elements<T>(v.begin(), v.end())));
}

// The whole numbers of a document's `data`, as the layer holds them.
std::string int_digest(const std::vector<std::int64_t>& v) { return digest_of(v); }

// 100 x 100 pixels showing data 0 to 1 on both axes: one pixel is 0.01.
ViewParams unit_view() {
    // Every bin-edge value below is derived from this 100 x 100 plot. On a 0..1 axis a pixel is
    // 0.01, so a half-pixel inset is 0.005.
    ViewParams view;
    view.width = 100;
    view.height = 100;
    // Ignore is set so both axes can be read independently as 0..1 across 100 pixels.
    view.aspect_ratio_mode = kelvo::render_traits::AspectRatioMode::Ignore;
    return view;
}

// ---- Precomputed histogram ------------------------------------------------------------

TEST(PrecomputedHistogramLayer, ReaderDefaultsPositionalFormAndErrors) {
    // An empty object is accepted, so every field here is optional. The defaults are 50 bins over
    // [0, 1], a quantity axis of [0, 1], no counts, and unset colours and margin.
    const PrecomputedHistogramLayerParams d = read_precomputed_histogram_layer_params(Json::object());
    EXPECT_EQ(d.layer_id, "");
    EXPECT_FALSE(d.bounds);
    EXPECT_EQ(d.orientation, BarOrientation::Vertical);
    EXPECT_EQ(d.bin_min.to_f64(), 0.0f);
    EXPECT_EQ(d.bin_max.to_f64(), 1.0f);
    EXPECT_EQ(d.num_bins, 50u);
    EXPECT_EQ(d.quantity_min, 0.0f);
    EXPECT_EQ(d.quantity_max, 1.0f);
    EXPECT_TRUE(d.quantity.empty());
    EXPECT_FALSE(d.background_quantity);
    EXPECT_FALSE(d.bar_margin);
    EXPECT_FALSE(d.fill_color);
    EXPECT_FALSE(d.background_fill_color);

    // Positional order is layer_id, bounds, orientation, bin_min, bin_max, num_bins, quantity_min,
    // quantity_max, quantity, background_quantity, bar_margin, fill_color. That is twelve of the
    // thirteen fields, and a shorter array leaves the rest at their defaults.
    const auto p = read_precomputed_histogram_layer_params(
        Json::array({"h", nullptr, "Horizontal", -1, 3, 4, 0.5, 9, {1, 2}, {3, 4, 5}, 2, {1, 2, 3}}));
    EXPECT_EQ(p.layer_id, "h");
    EXPECT_EQ(p.orientation, BarOrientation::Horizontal);
    EXPECT_EQ(p.bin_min.to_f64(), -1.0f);
    EXPECT_EQ(p.num_bins, 4u);
    EXPECT_EQ(*p.quantity.as_f32(), (std::vector<float>{1, 2}));
    EXPECT_EQ(*p.background_quantity->as_f32(), (std::vector<float>{3, 4, 5}));
    EXPECT_EQ(p.bar_margin, 2.0f);
    EXPECT_EQ(p.fill_color, (kelvo::render_traits::Rgb8{1, 2, 3}));
    EXPECT_FALSE(p.background_fill_color);  // the 13th value, left out
    // An explicit null for an optional key reads the same as leaving the key out.
    EXPECT_FALSE(read_precomputed_histogram_layer_params(Json{{"background_quantity", nullptr}}).background_quantity);

    struct Case {
        const char* label;
        Json params;
        std::string expected;
    };
    // Each expected string is the reader's exact message, including the field path prefix, such as
    // "quantity[0]: ". The fourteen-value array is one longer than the thirteen fields.
    const std::vector<Case> cases = {
        {"not a record", Json(5), "invalid type: integer `5`, expected struct PrecomputedHistogramLayerParams"},
        {"fourteen values", Json::array({"", nullptr, "Vertical", 0, 1, 50, 0, 1, {}, nullptr, nullptr, nullptr,
                                         nullptr, 0}),
         "invalid length 14, expected fewer elements in array"},
        {"negative bins", Json{{"num_bins", -1}}, "num_bins: invalid value: integer `-1`, expected a whole number from 0 to 4,294,967,295"},
        {"counts of texts", Json{{"quantity", {"1"}}}, "quantity[0]: invalid type: string \"1\", expected a finite number"},
        {"unknown orientation", Json{{"orientation", "Up"}},
         "orientation: unknown variant `Up`, expected `Vertical` or `Horizontal`"},
        {"colour of two", Json{{"fill_color", {1, 2}}}, "fill_color: invalid length 2, expected an array of length 3"
         "; a colour is [r, g, b] from 0 to 255; its opacity is a key of its own (fill_opacity for fill_color)"},
    };
    // error_text runs the lambda and returns the thrown message. The histogram test later expects
    // an empty text when nothing is thrown.
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { read_precomputed_histogram_layer_params(c.params); }), c.expected) << c.label;
}

TEST(PrecomputedHistogramLayer, BinEdges) {
    // The counts {0.5, 1.0} fix the number of bars at two, whatever num_bins says. Only min(bins,
    // count lengths) bars get edges.
    const ViewParams view = unit_view();
    PrecomputedHistogramLayerParams defaults;
    defaults.quantity = floats({0.5f, 1.0f});
    struct Case {
        const char* label;
        PrecomputedHistogramLayerParams params;
        std::vector<double> starts, ends;
    };
    std::vector<Case> cases;
    // Steps of 0.02; half of one pixel (0.01) off each side.
    cases.push_back({"defaults: two of fifty bins drawn", defaults, {0.005f, 0.025f}, {0.015f, 0.035f}});
    auto touching = defaults;
    // With no margin each bar spans its whole bin, so bar j covers [0.02j, 0.02(j+1)] and
    // neighbours share an edge.
    touching.bar_margin = 0.0f;
    cases.push_back({"bar_margin 0 touches", touching, {0.0f, 0.02f}, {0.02f, 0.04f}});
    auto wide = defaults;
    // The inset is clamped at half a bin step (0.01 here), so both edges collapse onto the bin
    // centre: 0.01 and 0.03.
    wide.bar_margin = 50.0f;  // half a step at most: bars of no width
    cases.push_back({"bar_margin wider than a bin", wide, {0.01f, 0.03f}, {0.01f, 0.03f}});
    auto background_longer = defaults;
    // Two foreground counts and three background counts give three bars. The edge list follows the
    // longer of the two lists.
    background_longer.background_quantity = floats({1, 2, 3});
    background_longer.bar_margin = 0.0f;
    cases.push_back({"the longer count list sets the length", background_longer, {0.0f, 0.02f, 0.04f},
                     {0.02f, 0.04f, 0.06f}});
    auto huge = touching;
    // With bin_max equal to num_bins the step is exactly 1. Only two edges are produced because
    // only two counts exist, so no list of four billion entries is built.
    huge.num_bins = 4294967295u;
    huge.bin_max = 4294967295.0f;  // steps of one
    cases.push_back({"num_bins 4294967295 lists only what is drawn", huge, {0.0f, 1.0f}, {1.0f, 2.0f}});
    // Ten minutes of nanoseconds since 1970 in ten bins: a 32-bit bin_min would stand all
    // of them on one f32 step of 137 seconds.
    auto nanoseconds = touching;
    // The step is 6e11 / 10 = 6e10. The three counts give bars starting at 1.7e18, 1.7e18 + 6e10
    // and 1.7e18 + 12e10.
    nanoseconds.bin_min = 1.7e18;
    nanoseconds.bin_max = 1.7e18 + 6e11;
    nanoseconds.num_bins = 10;
    nanoseconds.quantity = floats({1, 1, 1});
    cases.push_back({"minutes at 1.7e18 ns", nanoseconds, {1.7e18, 1.7e18 + 6e10, 1.7e18 + 12e10},
                     {1.7e18 + 6e10, 1.7e18 + 12e10, 1.7e18 + 18e10}});
    auto none = defaults;
    // Zero bins yields no bars even though counts are present.
    none.num_bins = 0;
    cases.push_back({"no bins", none, {}, {}});
    auto horizontal = defaults;
    horizontal.orientation = BarOrientation::Horizontal;
    // bar_margin 2 takes 0.01 off each side, where the default takes 0.005. On a 0.02 step that
    // leaves bars of zero width.
    horizontal.bar_margin = 2.0f;
    cases.push_back({"horizontal: the pixel along y", horizontal, {0.01f, 0.03f}, {0.01f, 0.03f}});
    for (const auto& c : cases) {
        const BinEdges e = bin_edges(c.params, view);
        ASSERT_EQ(e.starts.size(), c.starts.size()) << c.label;
        ASSERT_EQ(e.ends.size(), c.ends.size()) << c.label;
        for (std::size_t j = 0; j < c.starts.size(); ++j) {
            // Edges are reported as a double base plus offsets. At 1.7e18 adjacent doubles are 256
            // apart, so a 1e-7 tolerance demands that base plus offset lands on exactly the
            // expected double.
            EXPECT_NEAR(e.base + e.starts[j], c.starts[j], 1e-7) << c.label << " start " << j;
            EXPECT_NEAR(e.base + e.ends[j], c.ends[j], 1e-7) << c.label << " end " << j;
            // A clamped margin may leave zero width but never a negative one; the 1e-7 tolerance
            // only absorbs rounding.
            EXPECT_GE(e.ends[j] - e.starts[j], -1e-7) << c.label << " width " << j;
        }
    }

    // The pixel comes from the request's margins, not the layer's own bounds: a plot area
    // of 50 pixels makes one pixel 0.02.
    ViewParams narrow = unit_view();
    // The two 25-pixel margins leave 50 of the 100 pixels for the plot, so a pixel becomes 0.02
    // and the half-pixel inset 0.01.
    narrow.margins = kelvo::render_traits::MarginParams{25.0f, 25.0f, 0.0f, 0.0f};
    auto with_bounds = defaults;
    with_bounds.bin_max = 1.0f;
    // The layer's own bounds are zero margins, yet the inset below follows the request's margins,
    // not these.
    with_bounds.bounds = kelvo::render_traits::MarginParams{0.0f, 0.0f, 0.0f, 0.0f};
    // Default 50 bins on [0, 1]: bin 0 starts at 0, plus half of a 0.02 pixel, giving 0.01.
    EXPECT_NEAR(bin_edges(with_bounds, narrow).starts[0], 0.01f, 1e-7);
    // Under the full 100-pixel view the same layer is inset by half of 0.01, giving 0.005.
    EXPECT_NEAR(bin_edges(with_bounds, view).starts[0], 0.005f, 1e-7);
}

// The extent is the bin range on the value axis and quantity_min..quantity_max on the quantity
// axis. It is taken from the parameters, not from the counts, and has no z.
TEST(PrecomputedHistogramLayer, ExtentAnswersTheParameters) {
    struct Case {
        const char* label;
        BarOrientation orientation;
        std::vector<float> counts;
        std::pair<double, double> x, y;
    };
    const std::vector<Case> cases = {
        {"vertical", BarOrientation::Vertical, {1}, {2, 6}, {-1, 3}},
        {"horizontal swaps the pairs", BarOrientation::Horizontal, {1}, {-1, 3}, {2, 6}},
        {"counts above quantity_max still report it", BarOrientation::Vertical, {5, 40}, {2, 6}, {-1, 3}},
    };
    for (const auto& c : cases) {
        PrecomputedHistogramLayerParams p;
        p.layer_id = "h";
        p.orientation = c.orientation;
        p.bin_min = 2.0;
        p.bin_max = 6.0;
        p.quantity_min = -1;
        p.quantity_max = 3;
        p.quantity = floats(c.counts);
        // Each case builds a fresh layer; extent() is read without calling prepare.
        const PrecomputedHistogramLayer layer(unit_view(), p);
        const std::optional<LayerExtentResult> e = layer.extent();
        ASSERT_TRUE(e) << c.label;
        EXPECT_EQ(e->layer_id, "h") << c.label;
        EXPECT_EQ(e->x, c.x) << c.label;
        EXPECT_EQ(e->y, c.y) << c.label;
        EXPECT_FALSE(e->z) << c.label;
    }
}

// The ids of a prepared composite's sublayers.
template <class Layer>
std::vector<std::string> sublayer_ids(const Layer& layer) {
    // Labels each sublayer by dynamic type. Rect sublayers give their id, axes give their id plus
    // position name, and anything else gives "?" so an unexpected type shows up in the comparison.
    std::vector<std::string> ids;
    for (const auto& s : layer.sublayers()) {
        if (auto* rect = dynamic_cast<const RectLayer*>(s.get())) ids.push_back(rect->params().layer_id);
        else if (auto* axis = dynamic_cast<const kelvo::composite_layers::axis_linear_layer::AxisLinearLayer*>(s.get()))
            ids.push_back(axis->params().layer_id + " " +
                          std::string(kelvo::composite_layers::axis_linear_layer::kAxisPositionNames[static_cast<int>(
                              axis->params().position)]));
        else ids.push_back("?");
    }
    // The list follows sublayers() order, so the comparisons also check drawing order.
    return ids;
}

TEST(PrecomputedHistogramLayer, SublayersInOrder) {
    PrecomputedHistogramLayerParams p;
    p.layer_id = "h";
    p.quantity = floats({1, 2});
    PrecomputedHistogramLayer foreground_only(unit_view(), p);
    // A null context prepares without a GPU; building the sublayers needs none.
    run_task(foreground_only.prepare(nullptr));
    // A vertical histogram puts the value axis at the bottom and the quantity axis on the left,
    // with the foreground rects first and axes after.
    EXPECT_EQ(sublayer_ids(foreground_only),
              (std::vector<std::string>{"h_precomputed_histogram_rect_sublayer_foreground",
                                        "h_precomputed_histogram_value_axis_sublayer Bottom",
                                        "h_precomputed_histogram_quantity_axis_sublayer Left"}));

    // Adding background counts puts a background rect sublayer in front of the foreground one.
    // Switching to horizontal swaps the axis sides.
    p.background_quantity = floats({3, 4, 5});
    p.orientation = BarOrientation::Horizontal;
    p.fill_color = kelvo::render_traits::Rgb8{1, 2, 3};
    PrecomputedHistogramLayer with_background(unit_view(), p);
    run_task(with_background.prepare(nullptr));
    EXPECT_EQ(sublayer_ids(with_background),
              (std::vector<std::string>{"h_precomputed_histogram_rect_sublayer_background",
                                        "h_precomputed_histogram_rect_sublayer_foreground",
                                        "h_precomputed_histogram_value_axis_sublayer Left",
                                        "h_precomputed_histogram_quantity_axis_sublayer Bottom"}));
    const auto& background = dynamic_cast<const RectLayer&>(*with_background.sublayers()[0]).params();
    const auto& foreground = dynamic_cast<const RectLayer&>(*with_background.sublayers()[1]).params();
    // Each set draws min(bins, counts) bars; horizontal bars run along x from quantity_min.
    EXPECT_EQ(background.position_x1.debug_text(), "Float32([3.0, 4.0, 5.0])");
    // Horizontal bars start at quantity_min, which defaults to 0, so every x0 is 0.
    EXPECT_EQ(background.position_x0.debug_text(), "Float32([0.0, 0.0, 0.0])");
    EXPECT_EQ(foreground.position_x1.debug_text(), "Float32([1.0, 2.0])");
    // An unset background colour falls back to kDefaultBackgroundFillColor. The foreground takes
    // the explicit fill_color.
    EXPECT_EQ(std::get<kelvo::render_traits::Rgb8>(background.fill_color->value), kDefaultBackgroundFillColor);
    EXPECT_EQ(std::get<kelvo::render_traits::Rgb8>(foreground.fill_color->value), (kelvo::render_traits::Rgb8{1, 2, 3}));
}

// ---- Histogram --------------------------------------------------------------------------

Json histogram_params(Json extra = Json::object()) {
    // These are the four required keys. Data {1, 2, 2, 3} in two bins gives counts {1, 3} when the
    // range comes from the data.
    Json p{{"layer_id", "hist"}, {"orientation", "Vertical"}, {"data", {1, 2, 2, 3}}, {"num_bins", 2}};
    // Keys in extra replace or add to the base ones, so a case can override data or num_bins, or
    // add data_min/data_max.
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
}

TEST(HistogramLayer, ReaderAndConstructionErrors) {
    // Positional order is layer_id, bounds, orientation, data, num_bins, data_min, data_max,
    // fill_color. Bounds is itself a keyed record here, and a null data_min stays unset.
    const HistogramLayerParams p = read_histogram_layer_params(
        Json::array({"h", {{"margin_left", 3}}, "Horizontal", {1.5}, 7, nullptr, 2, {9, 8, 7}}));
    EXPECT_EQ(p.layer_id, "h");
    EXPECT_EQ(p.bounds->margin_left, 3.0f);
    EXPECT_EQ(p.orientation, BarOrientation::Horizontal);
    EXPECT_EQ(p.data.debug_text(), "Float32([1.5])");
    EXPECT_EQ(p.num_bins, 7u);
    EXPECT_FALSE(p.data_min);
    // data_max is an integer in the Json, so it stays an exact 64-bit integer rather than becoming
    // a float.
    EXPECT_EQ(p.data_max, kelvo::compute::reduce::ExactValue::of_i64(2));
    EXPECT_EQ(p.fill_color, (kelvo::render_traits::Rgb8{9, 8, 7}));

    struct Case {
        const char* label;
        Json params;
        std::string expected;
    };
    Json no_keys = Json::object();
    Json no_orientation_or_data = histogram_params();
    // With both orientation and data missing, the message names orientation. The check reports the
    // first missing field in field order.
    no_orientation_or_data.erase("orientation");
    no_orientation_or_data.erase("data");
    Json no_bins = histogram_params();
    no_bins.erase("num_bins");
    // The positional form needs all eight values; both shorter arrays fail with the same length
    // message. The num_bins range of 1 to 256 is enforced when reading and constructing run
    // together.
    const std::vector<Case> cases = {
        {"no keys", no_keys, "missing field `layer_id`"},
        {"orientation before data", no_orientation_or_data, "missing field `orientation`"},
        {"no num_bins", no_bins, "missing field `num_bins`"},
        {"seven values", Json::array({"h", nullptr, "Vertical", {1}, 2, nullptr, nullptr}),
         "invalid length 7, expected struct HistogramLayerParams with 8 elements"},
        {"three values", Json::array({"h", nullptr, "Vertical"}),
         "invalid length 3, expected struct HistogramLayerParams with 8 elements"},
        {"not a record", Json(true), "invalid type: boolean `true`, expected struct HistogramLayerParams"},
        {"data of texts", histogram_params({{"data", {"x"}}}), "data[0]: invalid type: string \"x\", expected a finite number"},
        {"zero bins", histogram_params({{"num_bins", 0}}), "HistogramLayer num_bins must be between 1 and 256 (got 0)"},
        {"257 bins", histogram_params({{"num_bins", 257}}),
         "HistogramLayer num_bins must be between 1 and 256 (got 257)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { (void)HistogramLayer(unit_view(), read_histogram_layer_params(c.params)); }), c.expected)
            << c.label;
    // 256 is the top of the allowed range, so nothing is thrown and error_text returns an empty
    // text.
    EXPECT_EQ(error_text([&] { (void)HistogramLayer(unit_view(), read_histogram_layer_params(histogram_params({{"num_bins", 256}}))); }), "");
}

// Prepares a histogram without a GPU and hands back its precomputed sublayer's record.
PrecomputedHistogramLayerParams prepared(HistogramLayer& layer) {
    // Preparing with a null context counts on the CPU.
    run_task(layer.prepare(nullptr));
    // A histogram prepares into exactly one sublayer. at(0) throws instead of reading past an
    // empty list if none was made.
    EXPECT_EQ(layer.sublayers().size(), 1u);
    // The params are copied out, so the result does not depend on the layer outliving it.
    return dynamic_cast<const PrecomputedHistogramLayer&>(*layer.sublayers().at(0)).params();
}

HistogramLayer histogram(Json params, bool cache_enabled = true) {
    ViewParams view = unit_view();
    // cache_enabled false makes the layer count afresh and store nothing in the memo.
    view.cache_enabled = cache_enabled;
    return HistogramLayer(view, read_histogram_layer_params(params));
}

// Runs the body on a new thread and waits for it to finish.
void on_fresh_thread(const std::function<void()>& body) { std::thread(body).join(); }

// A nanosecond timestamp in 2023.
constexpr std::int64_t kT0 = 1'700'000'000'000'000'000;

// The ranges work out as follows. For data {1, 2, 2, 3} in two bins over [1, 3], bin 0 holds 1,
// and bin 1 holds 2, 2 and 3 because the top edge is included. Given [0, 4], the steps are 2, so
// the counts are again {1, 3}. quantity_max is the largest count.
TEST(HistogramLayer, RangesAndCountsOnTheCpu) {
    on_fresh_thread([] {
        struct Case {
            const char* label;
            Json params;
            double min, max;
            std::vector<float> counts;
            float quantity_max;
        };
        // Every case has its own layer_id, so no case reads another's memo entries.
        const std::vector<Case> cases = {
            {"range from the data", histogram_params({{"layer_id", "a"}}), 1, 3, {1, 3}, 3},
            {"range given", histogram_params({{"layer_id", "b"}, {"data_min", 0}, {"data_max", 4}}), 0, 4, {1, 3}, 3},
            {"only data_min is ignored", histogram_params({{"layer_id", "c"}, {"data_min", -10}}), 1, 3, {1, 3}, 3},
            {"equal values in bin 0", histogram_params({{"layer_id", "d"}, {"data", {5, 5, 5}}, {"num_bins", 3}}), 5, 5,
             {3, 0, 0}, 3},
            {"empty data", histogram_params({{"layer_id", "e"}, {"data", Json::array()}}), kInf, -kInf, {0, 0}, 0},
            // Ten nanoseconds at 1.7e18 all lie within one f32: the range must be the
            // integers given, or every value counts in one bin.
            {"integer ends taken exactly",
             histogram_params({{"layer_id", "f"},
                               {"data", {kT0, kT0 + 1, kT0 + 2, kT0 + 3, kT0 + 4, kT0 + 5, kT0 + 6, kT0 + 7, kT0 + 8, kT0 + 9}},
                               {"num_bins", 10},
                               {"data_min", kT0},
                               {"data_max", kT0 + 10}}),
             static_cast<double>(kT0), static_cast<double>(kT0 + 10), {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1},
        };
        for (const auto& c : cases) {
            HistogramLayer layer = histogram(c.params);
            const PrecomputedHistogramLayerParams bars = prepared(layer);
            // The sublayer id is the layer id plus a fixed suffix.
            EXPECT_EQ(bars.layer_id, c.params["layer_id"].get<std::string>() + "_precomputed_histogram_sublayer")
                << c.label;
            EXPECT_EQ(bars.bin_min.to_f64(), c.min) << c.label;
            EXPECT_EQ(bars.bin_max.to_f64(), c.max) << c.label;
            EXPECT_EQ(*bars.quantity.as_f32(), c.counts) << c.label;
            EXPECT_EQ(bars.quantity_min, 0.0f) << c.label;
            EXPECT_EQ(bars.quantity_max, c.quantity_max) << c.label;
            // The precomputed sublayer gets one bin per count, here num_bins of the histogram.
            EXPECT_EQ(bars.num_bins, c.counts.size()) << c.label;
            EXPECT_FALSE(bars.background_quantity) << c.label;
            EXPECT_FALSE(bars.bar_margin) << c.label;
            EXPECT_FALSE(bars.fill_color) << c.label;
        }
        // A given range leaves no range entry behind.
        const std::string digest = int_digest({1, 2, 2, 3});
        // Layer "b" had its range given, so no range entry is stored for it. Its counts are still
        // stored, under the given range 0..4.
        EXPECT_FALSE(kelvo::cache::memo_find<RangeMemo>(range_memo_key("b", digest)));
        EXPECT_TRUE(kelvo::cache::memo_find<RangeMemo>(range_memo_key("a", digest)));
        EXPECT_TRUE(kelvo::cache::memo_find<kelvo::cache::VecF32Cache>(counts_memo_key("b", digest, 2, 0.0f, 4.0f)));
    });
}

// NaN at the start of the data must not seed the minimum and maximum. Only the finite values 1 to
// 3 set the range.
TEST(HistogramLayer, NanValuesDoNotMakeTheRangeNan) {
    on_fresh_thread([] {
        HistogramLayer layer =
            histogram(histogram_params({{"layer_id", "nan-first"}, {"data", {kNaN, 1, 2, 2, 3, kNaN}}}));
        const PrecomputedHistogramLayerParams bars = prepared(layer);
        EXPECT_EQ(bars.bin_min.to_f64(), 1.0f);
        EXPECT_EQ(bars.bin_max.to_f64(), 3.0f);
        // NaN values are in no bar, on either path.
        EXPECT_EQ(*bars.quantity.as_f32(), (std::vector<float>{1, 3}));

        HistogramLayer only_nan = histogram(histogram_params({{"layer_id", "only-nan"}, {"data", {kNaN, kNaN}}}));
        // Data made only of NaN behaves like empty data: an inverted infinite range and all-zero
        // counts.
        const PrecomputedHistogramLayerParams none = prepared(only_nan);
        EXPECT_EQ(none.bin_min.to_f64(), kInf);
        EXPECT_EQ(none.bin_max.to_f64(), -kInf);
        EXPECT_EQ(*none.quantity.as_f32(), (std::vector<float>{0, 0}));
    });
}

TEST(HistogramLayer, MemoReusesRangeAndCountsOfTheSameLayerIdAndData) {
    on_fresh_thread([] {
        using kelvo::cache::VecF32Cache;
        // The counts key below uses the range 1..3 found from this data and two bins.
        const std::string digest = int_digest({1, 2, 2, 3});
        HistogramLayer first = histogram(histogram_params({{"layer_id", "memo"}}));
        const PrecomputedHistogramLayerParams a = prepared(first);

        // Same layer id, same data: the stored range and counts come back, the very same lists.
        HistogramLayer again = histogram(histogram_params({{"layer_id", "memo"}}));
        const PrecomputedHistogramLayerParams b = prepared(again);
        // values_if gives a pointer to the column's stored handle, and comparing the dereferenced
        // handles checks that both layers share the one memoised list.
        EXPECT_EQ(*b.quantity.values_if<float>(), *a.quantity.values_if<float>());
        EXPECT_EQ(again.range(), first.range());
        EXPECT_EQ(*kelvo::cache::memo_find<VecF32Cache>(counts_memo_key("memo", digest, 2, 1.0f, 3.0f)),
                  (std::vector<float>{1, 3}));

        // Same layer id, other data, alternating: each data set shows its own bars.
        for (int round = 0; round < 3; ++round) {
            HistogramLayer other = histogram(histogram_params({{"layer_id", "memo"}, {"data", {10, 20}}}));
            const PrecomputedHistogramLayerParams c = prepared(other);
            EXPECT_EQ(c.bin_min.to_f64(), 10.0f) << round;
            EXPECT_EQ(c.bin_max.to_f64(), 20.0f) << round;
            EXPECT_EQ(*c.quantity.as_f32(), (std::vector<float>{1, 1})) << round;
            HistogramLayer back = histogram(histogram_params({{"layer_id", "memo"}}));
            const PrecomputedHistogramLayerParams d = prepared(back);
            EXPECT_EQ(d.bin_min.to_f64(), 1.0f) << round;
            EXPECT_EQ(*d.quantity.as_f32(), (std::vector<float>{1, 3})) << round;
            // Even after other data under the same id, the original stored list comes back, not a
            // recount.
            EXPECT_EQ(*d.quantity.values_if<float>(), *a.quantity.values_if<float>()) << round;
        }
        // The same values in another order are other bytes, but count the same.
        HistogramLayer reordered = histogram(histogram_params({{"layer_id", "memo"}, {"data", {3, 2, 2, 1}}}));
        EXPECT_EQ(*prepared(reordered).quantity.as_f32(), (std::vector<float>{1, 3}));

        // With the cache off the data is counted afresh and nothing is stored.
        HistogramLayer uncached = histogram(histogram_params({{"layer_id", "memo"}, {"data", {10, 30}}}), false);
        const PrecomputedHistogramLayerParams e = prepared(uncached);
        EXPECT_EQ(e.bin_max.to_f64(), 30.0f);
        EXPECT_FALSE(kelvo::cache::memo_find<VecF32Cache>(
            counts_memo_key("memo", int_digest({10, 30}), 2, 10.0f, 30.0f)));
        HistogramLayer uncached_new = histogram(histogram_params({{"layer_id", "never-stored"}}), false);
        prepared(uncached_new);
        // An uncached layer stores no range either. The earlier cached range for "memo" is still
        // found, stored as exact integers 1 and 3.
        EXPECT_FALSE(kelvo::cache::memo_find<RangeMemo>(range_memo_key("never-stored", digest)));
        EXPECT_EQ(*kelvo::cache::memo_find<RangeMemo>(range_memo_key("memo", digest)),
                  (ExactRange{ExactValue::of_i64(1), ExactValue::of_i64(3)}));
    });
}

TEST(HistogramLayer, GpuAndCpuFindTheSameRangeAndCounts) {
    // A GPU adapter is required; the test stops here if make_context found none.
    auto gpu = kelvo::test::make_context();
    ASSERT_TRUE(gpu);
    std::vector<float> random(3000);
    // A fixed seed makes the 3000 values the same on every run.
    std::uint32_t state = 12345;
    for (float& v : random) {
        state = state * 1664525u + 1013904223u;
        // state >> 8 keeps the top 24 bits. Dividing by 2^24 gives [0, 1), which is scaled to [-5,
        // 5).
        v = static_cast<float>(state >> 8) / 16777216.0f * 10.0f - 5.0f;
    }
    struct Case {
        const char* label;
        std::vector<float> data;
        std::uint32_t bins;
    };
    std::vector<float> nan_first = random;
    // NaN is put at index 0 so it is the first value either path sees when finding the range.
    nan_first.insert(nan_first.begin(), kNaN);
    const std::vector<Case> cases = {
        {"random, 256 bins", random, 256},
        {"bin edges and the maximum", {0, 1, 2, 3, 4, 4}, 4},
        {"NaN first", nan_first, 7},
    };
    for (const auto& c : cases) {
        HistogramLayerParams p;
        p.layer_id = "gpu-cpu";
        p.data = NumericData(floats(c.data));
        p.num_bins = c.bins;
        ViewParams view = unit_view();
        // Caching is off so each layer computes its own result. Otherwise the second could read
        // the first's memo under the shared layer id.
        view.cache_enabled = false;
        HistogramLayer on_gpu(view, p), on_cpu(view, p);
        run_task(on_gpu.prepare(gpu.get()));
        run_task(on_cpu.prepare(nullptr));
        // The range and counts must match exactly, not just approximately, between the two paths.
        EXPECT_EQ(*on_gpu.range(), *on_cpu.range()) << c.label;
        EXPECT_EQ(*on_gpu.counts(), *on_cpu.counts()) << c.label;
        EXPECT_FALSE(std::isnan(on_gpu.range()->min.to_f64())) << c.label;
    }
}

// A list of numbers keeps the type its numbers come in, so that nothing is rounded away
// before it is counted.
TEST(HistogramLayer, DataKeepsTheTypeOfItsNumbers) {
    struct Case {
        const char* label;
        Json data;
        std::string column;  // debug text, or the error
    };
    const std::vector<Case> cases = {
        {"integers", Json{1, -2}, "Int64([1, -2])"},
        {"integers past the signed range", Json{std::uint64_t{9223372036854775808u}, 1},
         "Uint64([9223372036854775808, 1])"},
        {"integers on both sides of the signed range", Json{std::uint64_t{9223372036854777856u}, -1},
         "Float64([9223372036854778000.0, -1.0])"},
        {"floats an f32 holds", Json{0.5, 2}, "Float32([0.5, 2.0])"},
        {"floats an f32 does not hold", Json{0.1, 1700000000.5}, "Float64([0.1, 1700000000.5])"},
        {"no numbers", Json::array(), "Int64([])"},
        {"a text", Json{1, "x"}, "[1]: invalid type: string \"x\", expected a finite number"},
        {"a null", Json{0.5, nullptr}, "[1]: invalid type: null, expected a finite number"},
        {"not a list", Json(3), "invalid type: integer `3`, expected a sequence"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            // Reads the Json straight into a column. A failure surfaces as a kelvo::Error whose
            // message is compared in place of the debug text.
            got = kelvo::numeric_data::read_number_column(c.data).debug_text();
        } catch (const kelvo::Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.column) << c.label;
    }
}

// Whole numbers count exactly, as numpy counts them, however large: ten consecutive
// nanosecond timestamps each fill one of ten bins (as f32s they are one value), and so
// do integers that lie on bin edges, on either path.
TEST(HistogramLayer, WholeNumbersCountExactly) {
    auto gpu = kelvo::test::make_context();
    ASSERT_TRUE(gpu);
    const std::int64_t t0 = 1700000000000000000;
    Json timestamps = Json::array(), past_signed = Json::array(), edges = Json::array();
    // Ten values t0..t0+9 give a range of width 9 and steps of 0.9, so each timestamp falls in its
    // own bin.
    for (std::int64_t i = 0; i < 10; ++i) timestamps.push_back(t0 + i);
    // The values are 2^63 + i * 2^30. They fit only a Uint64 column, and are spread one per bin
    // the same way.
    for (std::uint64_t i = 0; i < 10; ++i) past_signed.push_back((std::uint64_t{1} << 63) + (i << 30));
    // For 0..100 in 100 bins the step is 1, so each integer from 0 to 98 sits on its bin's lower
    // edge. 99 and the included maximum 100 share the last bin, giving the final count of 2.
    for (int i = 0; i <= 100; ++i) edges.push_back(i);
    std::vector<float> ones(100, 1.0f);
    ones.back() = 2.0f;  // 99 and 100
    struct Case {
        const char* label;
        Json data;
        std::uint32_t bins;
        std::vector<float> counts;
        double bin_min, bin_max;  // the range's nearest doubles
    } cases[] = {
        {"nanosecond timestamps", timestamps, 10, std::vector<float>(10, 1.0f), static_cast<double>(t0),
         static_cast<double>(t0 + 9)},
        {"Uint64 past 2^63", past_signed, 10, std::vector<float>(10, 1.0f), 9223372036854775808.0,
         9223372036854775808.0 + 9 * 1024.0 * 1024 * 1024},
        {"integers on the bin edges", edges, 100, ones, 0.0, 100.0},
        {"doubles an f32 merges", Json{1700000000.5, 1700000001.5, 1700000002.5, 1700000003.5}, 4,
         {1, 1, 1, 1}, 1700000000.5, 1700000003.5},
    };
    for (const auto& c : cases) {
        // Each case runs first on the CPU with a null context and then on the GPU, with identical
        // expectations.
        for (const kelvo::gpu::Context* context : std::array<const kelvo::gpu::Context*, 2>{nullptr, gpu.get()}) {
            HistogramLayer layer = histogram(histogram_params({{"layer_id", "whole"}, {"data", c.data}, {"num_bins", c.bins}}),
                                             false);
            run_task(layer.prepare(context));
            const auto& bars = dynamic_cast<const PrecomputedHistogramLayer&>(*layer.sublayers().at(0)).params();
            EXPECT_EQ(*bars.quantity.as_f32(), c.counts) << c.label << (context ? " gpu" : " cpu");
            EXPECT_EQ(bars.bin_min.to_f64(), c.bin_min) << c.label;
            EXPECT_EQ(bars.bin_max.to_f64(), c.bin_max) << c.label;
        }
    }
}

// Ranges past the reach of 32-bit floats are bins as any other: their edges are made in
// double and handed to the bars as Float64 columns, also where the width overflows.
TEST(HistogramLayer, RangesBeyondF32AreBinnedInDouble) {
    // Case arithmetic: 1e300 in two bins splits at 5e299. For [-1e308, 1e308] the difference max -
    // min overflows double, yet the expected middle edge is still 0.
    struct Case {
        const char* label;
        Json params;
        double min, max;
        std::vector<double> edges;  // where the two bars' bins start and end
    } cases[] = {
        {"doubles past the f32 range", histogram_params({{"data", {1, 1e300}}}), 1, 1e300, {1, 5e299, 1e300}},
        {"a width past the f32 range", histogram_params({{"data", {-3e38, 3e38}}}), -3e38, 3e38, {-3e38, 0, 3e38}},
        {"a given end past the f32 range", histogram_params({{"data_min", 0}, {"data_max", 1e39}}), 0, 1e39,
         {0, 5e38, 1e39}},
        {"a width past the f64 range", histogram_params({{"data", {-1e308, 1e308}}}), -1e308, 1e308,
         {-1e308, 0, 1e308}},
    };
    for (const auto& c : cases) {
        // The cache is off so that no range or counts from other tests under "hist" are reused.
        HistogramLayer layer = histogram(c.params, false);
        const PrecomputedHistogramLayerParams bars = prepared(layer);
        EXPECT_EQ(bars.bin_min.to_f64(), c.min) << c.label;
        EXPECT_EQ(bars.bin_max.to_f64(), c.max) << c.label;
        const auto& inner = dynamic_cast<const PrecomputedHistogramLayer&>(*layer.sublayers().at(0));
        // With no background counts, the precomputed layer's first sublayer is the foreground
        // rect.
        const auto& rects = dynamic_cast<const RectLayer&>(*inner.sublayers().at(0)).params();
        const auto* x0 = rects.position_x0.values_if<double>();
        const auto* x1 = rects.position_x1.values_if<double>();
        // Non-null values_if<double> pointers show that the rect edges were handed over as Float64
        // columns.
        ASSERT_TRUE(x0 && x1) << c.label << ": " << rects.position_x0.debug_text();
        ASSERT_EQ((*x0)->size(), 2u) << c.label;
        // The inset is half a pixel of the view [0, 1]: nothing at these magnitudes.
        for (std::size_t j = 0; j < 2; ++j) {
            // The tolerance allows the 0.005 half-pixel inset of the unit view plus a relative
            // 1e-15 for double rounding at these magnitudes.
            EXPECT_NEAR((**x0)[j], c.edges[j], 0.005 + 1e-15 * std::fabs(c.edges[j])) << c.label << " start " << j;
            EXPECT_NEAR((**x1)[j], c.edges[j + 1], 0.005 + 1e-15 * std::fabs(c.edges[j + 1])) << c.label << " end " << j;
        }
    }
}

TEST(HistogramLayer, CountsKeyWritesShortestNumbers) {
    // The counts key is "histogram", the layer id, the bin count, the range ends and the digest.
    // Each float is written as its shortest decimal that reads back the same.
    EXPECT_EQ(counts_memo_key("h", "d", 256, 1.0f, 0.5f),
              (kelvo::cache::MemoKey{"histogram", "h", "256", "1", "0.5", "d"}));
    // -0.1f is written as "-0.1", and 1e20f is written out in full digits with no exponent.
    EXPECT_EQ(counts_memo_key("h", "d", 3, -0.1f, 1e20f),
              (kelvo::cache::MemoKey{"histogram", "h", "3", "-0.1", "100000000000000000000", "d"}));
    // The range key has no bins or range in it, only the layer id and digest, under "extent".
    EXPECT_EQ(range_memo_key("h", "d"), (kelvo::cache::MemoKey{"extent", "h", "d"}));
}

// The digest names the bytes: equal lists agree, and any other list, however close,
// differs (also -0 against 0, and one element more).
TEST(HistogramLayer, DataDigestNamesTheBytes) {
    const std::string base = digest_of(std::vector<float>{1, 2, 2, 3});
    EXPECT_EQ(digest_of(std::vector<float>{1, 2, 2, 3}), base);
    // A digest is the column type name with a colon, then 32 characters.
    EXPECT_EQ(base.size(), std::string("Float32:").size() + 32u);
    for (const std::vector<float>& other : std::vector<std::vector<float>>{
             {1, 2, 2, 3.0000002f}, {3, 2, 2, 1}, {1, 2, 2, 3, 0}, {1, 2, 2}, {}, {-0.0f, 2, 2, 3}})
        EXPECT_NE(digest_of(other), base) << other.size();
    // 0.0 and -0.0 compare equal as floats but differ in their sign bit, so their digests differ.
    EXPECT_NE(digest_of(std::vector<float>{0.0f}), digest_of(std::vector<float>{-0.0f}));
    // The same bytes in another element type are other numbers.
    EXPECT_NE(digest_of(std::vector<std::int32_t>{1065353216}), digest_of(std::vector<float>{1.0f}));
}

}  // namespace
