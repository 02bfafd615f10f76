/*
 * Tests the bar plot layer's parameter reader and its picking. `required` builds a keyed record
 * with the six keys the reader insists on, and each case merges extra keys over it or erases some.
 * The reader test covers both the keyed form and the ten-entry positional form, and checks the
 * exact text of every failure. The pick tests read the same record, ask `pick_bar` for the bar
 * under a screen x, and check the index, identifier and quantity it returns, or the error text it
 * raises.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/composite_layers/bar_plot_layer.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using kelvo::json::Json;
using namespace kelvo::composite_layers::bar_plot_layer;
using kelvo::render_traits::DataCoord;
using kelvo::render_traits::DataCoord2d;
using kelvo::render_traits::DataCoord3d;
using kelvo::render_traits::MarginParams;
using kelvo::render_traits::ViewParams;
using kelvo::test::error_text;

// Returns the six-key baseline with each key of `extra` written over it. A key present in both
// takes `extra`'s value, so `required({{"orientation", "Diagonal"}})` swaps only the orientation.
Json required(Json extra = Json::object()) {
    Json p{{"layer_id", "bars"},
           {"data_unit_mode_for_identifier_dim", "Pixels"},
           {"data_unit_mode_for_quantity_dim", "Data"},
           {"orientation", "Vertical"},
           {"identifier", {"a", "b", "c"}},
           {"quantity", {2.5, 3.0, 0.1}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
}

TEST(BarPlotLayer, ReaderNeedsTheSixRequiredKeys) {
    // Optional keys come in several shapes: false, null, a partial bounds object, and orientation
    // as a one-key map with a null value. The map form reads as the variant its key names, so it
    // overrides the baseline's "Vertical".
    const auto p = read_bar_plot_layer_params(required({{"render_categorical_axis", false},
                                                       {"render_quantitative_axis", nullptr},
                                                       {"bounds", {{"margin_left", 5}}},
                                                       {"orientation", {{"Horizontal", nullptr}}}}));
    EXPECT_EQ(p.layer_id, "bars");
    EXPECT_EQ(p.orientation, BarOrientation::Horizontal);
    // The identifiers are held behind a shared pointer, which is why the comparison dereferences
    // it.
    EXPECT_EQ(*p.identifier, (std::vector<std::string>{"a", "b", "c"}));
    // In the type they came in: 0.1 is no f32, so the column holds doubles.
    EXPECT_EQ(p.quantity.debug_text(), "Float64([2.5, 3.0, 0.1])");
    EXPECT_EQ(p.render_categorical_axis, false);
    // A null value reads as an empty optional, the same as a key left out, as `fill_color` below
    // shows.
    EXPECT_FALSE(p.render_quantitative_axis);
    EXPECT_EQ(p.bounds->margin_left, 5.0f);
    EXPECT_FALSE(p.fill_color);

    // In the positional form, entries follow the field order. Nulls fill the optional slots, and
    // the tenth entry lands in `render_quantitative_axis`.
    Json positional = Json::array({"bars", nullptr, "Pixels", "Data", "Vertical", {"a"}, {1.0}, nullptr, nullptr, true});
    EXPECT_EQ(read_bar_plot_layer_params(positional).render_quantitative_axis, true);

    struct Case {
        const char* label;
        Json params;
        std::string expected;
    };
    Json without_layer_id = required();
    without_layer_id.erase("layer_id");
    // Two keys are erased, but the message names only the one declared first.
    Json without_units_and_quantity = required();
    without_units_and_quantity.erase("data_unit_mode_for_quantity_dim");
    without_units_and_quantity.erase("quantity");
    // Both a bad orientation and a missing `layer_id` are present here. The bad value is the one
    // reported.
    Json bad_value_and_missing = required({{"orientation", "Diagonal"}});
    bad_value_and_missing.erase("layer_id");
    // The positional form must have exactly ten entries: the nine-entry and six-entry arrays fail
    // alike on their length.
    Json nine = positional;
    nine.erase(9);
    Json six = Json::array({"bars", nullptr, "Pixels", "Data", "Vertical", {"a"}});
    const std::vector<Case> cases = {
        {"no keys", Json::object(), "missing field `layer_id`"},
        {"no layer_id", without_layer_id, "missing field `layer_id`"},
        {"first missing in declaration order", without_units_and_quantity, "missing field `data_unit_mode_for_quantity_dim`"},
        {"a bad value before a missing key", bad_value_and_missing,
         "orientation: unknown variant `Diagonal`, expected `Vertical` or `Horizontal`"},
        {"positional, nine entries", nine, "invalid length 9, expected struct BarPlotLayerParams with 10 elements"},
        {"positional, six entries", six, "invalid length 6, expected struct BarPlotLayerParams with 10 elements"},
        {"not a record", Json("bars"), "invalid type: string \"bars\", expected struct BarPlotLayerParams"},
        {"quantity of texts", required({{"quantity", {"1"}}}), "quantity[0]: invalid type: string \"1\", expected a finite number"},
    };
    // Each failure is compared as the text `error_text` reports for it. A bad element of a column
    // is prefixed with its path, as in `quantity[0]: `.
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { read_bar_plot_layer_params(c.params); }), c.expected) << c.label;
}

TEST(BarPlotLayer, PickTakesTheBandUnderTheScreenX) {
    ViewParams view;
    view.width = 400;
    view.height = 300;
    // Width 400 less margins of 50 and 10 leaves the plot from x = 50 to x = 390. That is 340
    // pixels, split into three bands of w = 340/3 ≈ 113.3 each.
    view.margins = MarginParams{50.0f, 10.0f, 20.0f, 30.0f};
    const BarPlotLayerParams params = read_bar_plot_layer_params(required());
    const float w = 340.0f / 3.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* label;
        float x;
        std::string index;  // "" for no answer
    };
    const std::vector<Case> cases = {
        {"left edge", 50.0f, "0"},
        {"left of the plot clamps to the first bar", 10.0f, "0"},
        {"middle of the second band", 50.0f + 1.5f * w, "1"},
        {"just inside the third band", 50.0f + 2.0f * w + 0.01f, "2"},
        {"right edge picks the last bar", 390.0f, "2"},
        {"beyond the right edge", 500.0f, ""},
        {"NaN screen x", nan, ""},
    };
    for (const auto& c : cases) {
        // The data coordinate only has to be two-dimensional; the screen x alone chooses the band.
        const auto result = pick_bar(params, view, DataCoord(DataCoord2d{0.5f, 0.5f}), c.x);
        if (c.index.empty()) {
            EXPECT_FALSE(result) << c.label;
            continue;
        }
        ASSERT_TRUE(result) << c.label;
        EXPECT_EQ(result->layer_id, "bars");
        const int k = std::stoi(c.index);
        // Quantities are printed in their shortest form, so 3.0 shows as "3". Identifiers are "a",
        // "b", "c" by index.
        const std::vector<std::string> quantities{"2.5", "3", "0.1"};
        EXPECT_EQ(result->info, (std::vector<std::pair<std::string, std::string>>{
                                    {"index", c.index}, {"identifier", std::string(1, 'a' + k)}, {"quantity", quantities[k]}}))
            << c.label;
    }

    // No answer without a two-dimensional coordinate, or without bars.
    EXPECT_FALSE(pick_bar(params, view, std::nullopt, 100.0f));
    // A three-dimensional coordinate gives no answer, just as no coordinate does.
    EXPECT_FALSE(pick_bar(params, view, DataCoord(DataCoord3d{0, 0, 0}), 100.0f));
    // With no identifiers there is no bar to pick. The empty list gives no answer even in
    // horizontal orientation, where a list with bars raises an error below.
    BarPlotLayerParams empty = params;
    empty.identifier = std::make_shared<const std::vector<std::string>>();
    empty.orientation = BarOrientation::Horizontal;
    EXPECT_FALSE(pick_bar(empty, view, DataCoord(DataCoord2d{0, 0}), 100.0f));
}

TEST(BarPlotLayer, PickErrors) {
    const ViewParams view;
    const DataCoord at = DataCoord2d{0.5f, 0.5f};
    struct Case {
        const char* label;
        Json params;
        std::string expected;
    };
    // The reader accepts a quantity column shorter than the identifiers. The length mismatch is
    // raised only when picking.
    const std::vector<Case> cases = {
        {"horizontal", required({{"orientation", "Horizontal"}}), "not yet implemented: Not yet implemented"},
        {"identifiers in data units", required({{"data_unit_mode_for_identifier_dim", "Data"}}),
         "not yet implemented: Not yet implemented"},
        {"identifiers normalized", required({{"data_unit_mode_for_identifier_dim", "Normalized"}}),
         "not yet implemented: Not yet implemented"},
        {"too few quantities", required({{"quantity", {1.0}}}), "quantity has length 1 but identifier has length 3"},
    };
    // Every case picks at x = 50 in a default view with the data coordinate (0.5, 0.5).
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { pick_bar(read_bar_plot_layer_params(c.params), view, at, 50.0f); }), c.expected)
            << c.label;
}

}  // namespace
