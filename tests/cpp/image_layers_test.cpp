// The image layers (multichannel bitmaps and label masks) below the GPU: their records,
// checks, axis orders and strides, the SVG placement and raster size, and the picks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/layers/bitmap_layer.hpp"
#include "core/layers/bitmask_layer.hpp"
#include "core/number_text.hpp"
#include "core/png_data_uri.hpp"
#include "core/registry.hpp"
#include "core/two/svg.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using kelvo::json::Json;
using kelvo::layers::bitmap_layer::BitmapLayer;
using kelvo::layers::bitmap_layer::DimensionOrder;
using kelvo::layers::bitmask_layer::BitmaskLayer;
using kelvo::render_traits::DataCoord;
using kelvo::render_traits::DataCoord2d;
using kelvo::render_traits::DataCoord3d;
using kelvo::render_traits::LayerPtr;
using kelvo::render_traits::ViewParams;
using kelvo::test::error_text;
using kelvo::test::run_task;
using kelvo::two::SvgContext;
using kelvo::two::svg::Element;
namespace bitmap = kelvo::layers::bitmap_layer;
namespace bitmask = kelvo::layers::bitmask_layer;

// Walks the registry's linked list from its head and builds the first entry whose name matches
// `type`, so every test here constructs layers through the same factories documents use; an
// unknown name throws before any factory runs, and the view defaults to a value-initialized
// ViewParams.
LayerPtr make(std::string_view type, const Json& params, const ViewParams& view = {}) {
    const auto* entry = kelvo::registry::head();
    while (entry && entry->name != type) entry = entry->next;
    if (!entry) throw std::runtime_error(std::string(type) + " is not registered");
    return entry->factory(params, view);
}

// A typed data column as documents write it: the dtype name beside its values, which are given as
// doubles whatever the dtype.
Json column(const char* dtype, std::vector<double> values) { return Json{{"dtype", dtype}, {"values", values}}; }
// A Uint8 column; the error texts below report data lengths from these.
Json u8s(std::vector<int> values) { return Json{{"dtype", "Uint8"}, {"values", values}}; }

// A one-channel image of `values` in CYX order, width w and height h.
Json gray(std::uint32_t w, std::uint32_t h, std::vector<double> values, Json extra = Json::object()) {
    // CYX shape lists the channel count, then height, then width, so {1, h, w} needs h * w values;
    // the single channel windows 0..255 onto white.
    Json p{{"shape", {1, h, w}},
           {"data", column("Float32", std::move(values))},
           {"channel_settings", {{{"window", {0, 255}}, {"color", {1, 1, 1}}}}}};
    // Each key of `extra` replaces the whole top-level value, so an `extra` holding
    // channel_settings swaps out the default channel list rather than merging into it.
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
}
// One channel given as an empty record, which the reader fills with defaults (black fill, band
// width 1, no criteria, as AcceptedFormsAndDefaults checks).
Json mask(std::uint32_t w, std::uint32_t h, std::vector<double> labels, Json extra = Json::object()) {
    Json p{{"shape", {1, h, w}}, {"data", column("Float32", std::move(labels))}, {"channel_settings", {Json::object()}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    return p;
}

// ---- Dimensions -----------------------------------------------------------------------

TEST(ImageDimensions, AxesStridesAndChannelPosition) {
    // Each case pairs an axis order and a shape with the strides, the image extents and the index
    // of the C axis that the order implies.
    struct Case {
        DimensionOrder order;
        std::vector<std::uint32_t> shape;
        std::vector<std::uint64_t> strides;
        std::uint32_t width, height, channels;
        std::size_t channel_position;
    };
    // The first five share shape {2, 3, 4}, so strides are always row-major {3*4, 4, 1} = {12, 4,
    // 1}; only the reading of the axes changes, e.g. CXY gives 2 channels, width 3, height 4, and
    // XCY gives width 2, 3 channels, height 4.
    const std::vector<Case> cases = {
        {DimensionOrder::CXY, {2, 3, 4}, {12, 4, 1}, 3, 4, 2, 0},
        {DimensionOrder::CYX, {2, 3, 4}, {12, 4, 1}, 4, 3, 2, 0},
        {DimensionOrder::XCY, {2, 3, 4}, {12, 4, 1}, 2, 4, 3, 1},
        {DimensionOrder::XYC, {2, 3, 4}, {12, 4, 1}, 2, 3, 4, 2},
        {DimensionOrder::YCX, {2, 3, 4}, {12, 4, 1}, 4, 2, 3, 1},
        // 512 wide, 256 high, 3 channels: channel c of pixel (x, y) is 3x + 1536y + c.
        {DimensionOrder::YXC, {256, 512, 3}, {1536, 3, 1}, 512, 256, 3, 2},
    };
    for (const auto& c : cases) {
        // The order's name labels each failure message.
        const std::string name(bitmap::as_str(c.order));
        EXPECT_EQ(bitmap::compute_strides(c.shape), c.strides) << name;
        const auto g = bitmap::image_geometry(c.order, c.shape);
        // Compared as one array so a mismatch shows width, height and channels together.
        EXPECT_EQ((std::array{g.width, g.height, g.channels}), (std::array{c.width, c.height, c.channels})) << name;
        EXPECT_EQ(bitmap::channel_dim_index(c.order), c.channel_position) << name;
        // parse_dimensions must place the C axis where channel_dim_index does.
        EXPECT_EQ(bitmap::parse_dimensions(c.order, c.shape).c.position, c.channel_position) << name;
    }
    const auto yxc = bitmap::image_geometry(DimensionOrder::YXC, std::vector<std::uint32_t>{256, 512, 3});
    // index takes channel, x, y: channel 2 of pixel (10, 7) in the YXC image is 3*10 + 1536*7 + 2
    // = 10784, using the strides from the last case.
    EXPECT_EQ(yxc.index(2, 10, 7), 3u * 10 + 1536u * 7 + 2);
    // An empty shape has no strides, and a single axis has stride 1.
    EXPECT_TRUE(bitmap::compute_strides({}).empty());
    EXPECT_EQ(bitmap::compute_strides(std::vector<std::uint32_t>{9}), std::vector<std::uint64_t>{1});
}

// ---- Construction and reading ---------------------------------------------------------

TEST(ImageLayers, ConstructionErrorsInTheOrderTheyAreChecked) {
    // Each case names the layer type, its JSON parameters and the exact message the factory must
    // throw.
    struct Case {
        const char* label;
        const char* type;
        Json params;
        std::string expected;
    };
    // A list holding one channel record: window 0..1 onto white.
    const Json one_channel = {{{"window", {0, 1}}, {"color", {1, 1, 1}}}};
    // Two copies of that record, for a C axis of size 1 that must reject it.
    const Json two_channels = {one_channel[0], one_channel[0]};
    // Several cases fail more than one check, so each one pins which check comes first: shape
    // length before data length before channel presence and count, and shape before the band-unit
    // rule; the 2^64 case shows the product is reported in full rather than wrapped.
    const std::vector<Case> cases = {
        {"no parameters", "BitmapLayer", Json::object(),
         "shape length (0) must match the number of dimensions in dimension_order CYX (3)"},
        {"two shape entries", "BitmapLayer", {{"shape", {2, 2}}, {"dimension_order", "YXC"}},
         "shape length (2) must match the number of dimensions in dimension_order YXC (3)"},
        {"data length", "BitmapLayer", {{"shape", {1, 2, 2}}, {"data", u8s({1, 2, 3, 4, 5})}, {"channel_settings", one_channel}},
         "data length (5) must equal the product of shape dimensions [1, 2, 2] (= 4)"},
        // 4 x 2^31 x 2^31 is 2^64: a 64-bit product wraps to 0 and passes for empty data.
        {"a product past 64 bits", "BitmapLayer",
         {{"shape", {4, 2147483648u, 2147483648u}}, {"channel_settings", one_channel}},
         "data length (0) must equal the product of shape dimensions [4, 2147483648, 2147483648] "
         "(= 18446744073709551616)"},
        {"no channel, even for an empty C axis", "BitmapLayer", {{"shape", {0, 2, 2}}},
         "channel_settings must contain at least one channel"},
        {"channel count", "BitmapLayer", {{"shape", {1, 2, 2}}, {"data", u8s({1, 2, 3, 4})}, {"channel_settings", two_channels}},
         "channel_settings length 2 did not match C dimension size (1)"},
        {"channel count in XYC", "BitmapLayer",
         {{"dimension_order", "XYC"}, {"shape", {1, 2, 3}}, {"data", u8s({1, 2, 3, 4, 5, 6})}, {"channel_settings", one_channel}},
         "channel_settings length 1 did not match C dimension size (3)"},
        {"colour above 1", "BitmapLayer",
         {{"shape", {2, 1, 1}}, {"data", u8s({1, 2})},
          {"channel_settings", {one_channel[0], {{"window", {0, 1}}, {"color", {0.5, 1.0000001, 0}}}}}},
         "Channel 1 color (0.5, 1.0000001, 0) has components outside the range [0.0, 1.0]."},
        {"negative colour", "BitmapLayer",
         {{"shape", {1, 1, 1}}, {"data", u8s({1})}, {"channel_settings", {{{"window", {0, 1}}, {"color", {-2, 0, 0}}}}}},
         "Channel 0 color (-2, 0, 0) has components outside the range [0.0, 1.0]."},
        {"mask: no parameters", "BitmaskLayer", Json::object(),
         "shape length (0) must match the number of dimensions in dimension_order CYX (3)"},
        {"mask: data length", "BitmaskLayer",
         {{"shape", {2, 3, 4}}, {"data", u8s(std::vector<int>(25, 0))}, {"channel_settings", {Json::object(), Json::object()}}},
         "data length (25) must equal the product of shape dimensions [2, 3, 4] (= 24)"},
        {"mask: channel count", "BitmaskLayer",
         {{"shape", {2, 3, 4}}, {"data", u8s(std::vector<int>(24, 0))},
          {"channel_settings", {Json::object(), Json::object(), Json::object()}}},
         "channel_settings length 3 did not match C dimension size (2)"},
        {"mask: data band widths need data y units", "BitmaskLayer",
         {{"shape", {1, 1, 1}}, {"data", u8s({1})}, {"channel_settings", {Json::object()}},
          {"stroke_width_unit_mode", "Data"}, {"data_unit_mode_y", "Normalized"}},
         "stroke_width_unit_mode cannot be 'data' when data_unit_mode_y is 'pixels' or 'normalized'"},
        {"mask: shape before the band unit", "BitmaskLayer",
         {{"stroke_width_unit_mode", "Data"}, {"data_unit_mode_y", "Pixels"}},
         "shape length (0) must match the number of dimensions in dimension_order CYX (3)"},
    };
    // Every case is expected to throw; the message text, not just the fact of failure, must match.
    for (const auto& c : cases) EXPECT_EQ(error_text([&] { make(c.type, c.params); }), c.expected) << c.label;

    // Accepted: a mask with data band widths needs only y in Data units; any colour range
    // is the bitmap's concern alone; windows are never checked.
    EXPECT_NO_THROW(make("BitmaskLayer", mask(1, 1, {1}, {{"stroke_width_unit_mode", "Data"}, {"data_unit_mode_x", "Pixels"}})));
    // An inverted window (5 above -5) constructs without error; the colour {0, 1, 0} sits inside
    // [0, 1], and this channel list replaces the default one.
    EXPECT_NO_THROW(make("BitmapLayer", gray(2, 1, {0, 1}, {{"channel_settings", {{{"window", {5, -5}}, {"color", {0, 1, 0}}}}}})));
}

// Reader errors carry the path to the bad value, such as channel_settings[0].window, ahead of what
// was expected there.
TEST(ImageLayers, ReaderErrorsNameWhatWasExpected) {
    struct Case {
        const char* label;
        const char* type;
        Json params;
        std::string expected;
    };
    // Thirteen nulls: a positional mask record longer than its field list, rejected by length
    // alone.
    Json too_long = Json::array();
    for (int i = 0; i < 13; ++i) too_long.push_back(nullptr);
    // Axis orders are matched case-sensitively, and pixel offsets and shape entries must be whole
    // numbers from 0 to 4,294,967,295, with negatives and fractions refused under different
    // wording.
    const std::vector<Case> cases = {
        {"not a record", "BitmapLayer", 7, "invalid type: integer `7`, expected struct BitmapLayerParams"},
        {"unknown order", "BitmapLayer", {{"dimension_order", "ZYX"}},
         "dimension_order: unknown variant `ZYX`, expected one of `CXY`, `CYX`, `XCY`, `XYC`, `YCX`, `YXC`"},
        {"order in lower case", "BitmaskLayer", {{"dimension_order", "cyx"}},
         "dimension_order: unknown variant `cyx`, expected one of `CXY`, `CYX`, `XCY`, `XYC`, `YCX`, `YXC`"},
        {"missing window", "BitmapLayer", {{"channel_settings", {{{"color", {1, 1, 1}}}}}}, "channel_settings[0]: missing field `window`"},
        {"missing color", "BitmapLayer", {{"channel_settings", {{{"window", {0, 1}}}}}}, "channel_settings[0]: missing field `color`"},
        {"channel not a record", "BitmapLayer", {{"channel_settings", {"red"}}},
         "channel_settings[0]: invalid type: string \"red\", expected struct ChannelSettings"},
        {"window of one number", "BitmapLayer", {{"channel_settings", {{{"window", {1}}, {"color", {1, 1, 1}}}}}},
         "channel_settings[0].window: invalid length 1, expected an array of length 2"},
        {"colour of four numbers", "BitmapLayer", {{"channel_settings", {{{"window", {0, 1}}, {"color", {1, 1, 1, 1}}}}}},
         "channel_settings[0].color: invalid length 4, expected fewer elements in array"},
        {"negative pixel offset", "BitmapLayer", {{"pixel_offset", {-1, 0}}}, "pixel_offset[0]: invalid value: integer `-1`, expected a whole number from 0 to 4,294,967,295"},
        {"fractional pixel offset", "BitmaskLayer", {{"pixel_offset", {1.5, 0}}},
         "pixel_offset[0]: invalid type: floating point `1.5`, expected a whole number from 0 to 4,294,967,295"},
        {"negative shape", "BitmapLayer", {{"shape", {1, -2, 3}}}, "shape[1]: invalid value: integer `-2`, expected a whole number from 0 to 4,294,967,295"},
        {"mask record too long", "BitmaskLayer", too_long, "invalid length 13, expected fewer elements in array"},
        {"mask channel not a record", "BitmaskLayer", {{"channel_settings", {true}}},
         "channel_settings[0]: invalid type: boolean `true`, expected struct BitmaskChannelSettings"},
        {"mask channel colour mode", "BitmaskLayer", {{"channel_settings", {{{"fill_color", {{"color_mode", "Rainbow"}}}}}}},
         "channel_settings[0].fill_color: unknown variant `Rainbow`, expected one of `UniformRgb`, `InstancedRgb`, `InstancedRgbInterleaved`, "
         "`Categorical`, `CategoricalCustom`, `Quantitative`"},
    };
    // Same check as the construction cases, one labelled failure per case.
    for (const auto& c : cases) EXPECT_EQ(error_text([&] { make(c.type, c.params); }), c.expected) << c.label;
}

TEST(ImageLayers, AcceptedFormsAndDefaults) {
    // The lambda's deduced return type drops any reference, so the params are copied out before
    // the temporary layer from make is destroyed; dynamic_cast on a reference throws std::bad_cast
    // if the factory built some other type.
    const auto bitmap_params = [](const Json& j) { return dynamic_cast<const BitmapLayer&>(*make("BitmapLayer", j)).params(); };
    const auto mask_params = [](const Json& j) { return dynamic_cast<const BitmaskLayer&>(*make("BitmaskLayer", j)).params(); };

    // Positional records and channels, the order as {name: null}, unknown keys ignored.
    const auto positional = bitmap_params(Json::array({"img", nullptr, "Pixels", "Data", {3, 4}, nullptr,
                                                       {{"XYC", nullptr}}, {1, 1, 1},
                                                       {Json::array({{0, 9}, {0, 1, 0}})}, 0.25,
                                                       u8s({7})}));
    // The positional record lists eleven fields in order; the order is read from a one-key object
    // whose value is null, and the channel from a [window, color] pair.
    EXPECT_EQ(positional.layer_id, "img");
    // XYC with shape {1, 1, 1} needs exactly the one Uint8 value given last.
    EXPECT_EQ(positional.dimension_order, DimensionOrder::XYC);
    EXPECT_EQ(positional.pixel_offset, (std::array<std::uint32_t, 2>{3, 4}));
    EXPECT_EQ(positional.channel_settings.at(0).window, (std::array<float, 2>{0, 9}));
    EXPECT_EQ(positional.opacity, 0.25f);
    // An unknown key is skipped and a null pixel_offset reads as absent; the rest comes from
    // gray's defaults.
    const auto defaults = bitmap_params(gray(1, 1, {0}, {{"no_such_key", 1}, {"pixel_offset", nullptr}}));
    EXPECT_EQ(defaults.dimension_order, DimensionOrder::CYX);
    EXPECT_FALSE(defaults.pixel_offset);
    EXPECT_EQ(defaults.opacity, 1.0f);
    // Parameters built in code with no data default to a Uint8 column.
    EXPECT_EQ(kelvo::layers::bitmap_layer::BitmapLayerParams{}.data.element_type(), kelvo::numeric_data::ElementType::Uint8);

    // A channel record given as {} fills, black at opacity 1, band width 1, no criteria;
    // null colours, widths and opacities are absent and draw the same.
    const auto m = mask_params(mask(1, 1, {1}));
    const auto& c = m.channel_settings.at(0);
    EXPECT_TRUE(c.filled);
    EXPECT_FALSE(c.stroked);
    EXPECT_EQ(std::get<kelvo::render_traits::Rgb8>(c.fill_color->value), (kelvo::render_traits::Rgb8{0, 0, 0}));
    EXPECT_EQ(std::get<float>(c.fill_opacity->value), 1.0f);
    // The default band width is held as a double.
    EXPECT_EQ(std::get<double>(c.stroke_width->value), 1.0f);
    EXPECT_TRUE(c.selection_criteria.empty() && c.filtering_criteria.empty());
    // Background colours are enabled by default; background opacities and width are not.
    EXPECT_TRUE(c.enable_background_fill_color && c.enable_background_stroke_color);
    EXPECT_FALSE(c.enable_background_fill_opacity || c.enable_background_stroke_opacity || c.enable_background_stroke_width);
    EXPECT_EQ(m.stroke_width_unit_mode, kelvo::render_traits::UnitsMode::Pixels);
    // Null stroke colour and width stay absent rather than taking the defaults.
    const auto nulls = mask_params(mask(1, 1, {1}, {{"channel_settings", {{{"stroke_color", nullptr}, {"stroke_width", nullptr}}}}}));
    EXPECT_FALSE(nulls.channel_settings.at(0).stroke_color || nulls.channel_settings.at(0).stroke_width);
    // A channel given as [true, false] reads positionally, stroked first and filled second.
    const auto channel_array = mask_params(mask(1, 1, {1}, {{"channel_settings", {Json::array({true, false})}}}));
    EXPECT_TRUE(channel_array.channel_settings.at(0).stroked);
    EXPECT_FALSE(channel_array.channel_settings.at(0).filled);
}

// ---- Picks ----------------------------------------------------------------------------

TEST(BitmapPick, ImagePixelUnderADataPoint) {
    // A 10 x 4 image with two channels: channel 0 holds the flat index, channel 1 its negative / 2.
    std::vector<double> values;
    // Channel planes come one after the other in CYX order: values 0..39 for channel 0, then 0,
    // -0.5, ..., -19.5 for channel 1.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 40; ++i) values.push_back(c == 0 ? i : -i / 2.0);
    // Windows and colours do not affect picks, which report raw values.
    const Json channels = {{{"window", {0, 1}}, {"color", {1, 0, 0}}}, {{"window", {0, 1}}, {"color", {0, 1, 0}}}};
    // Shape {2, 4, 10} is 2 channels, 4 rows, 10 columns.
    const Json base{{"shape", {2, 4, 10}}, {"data", column("Float32", values)}, {"channel_settings", channels}};
    // Copies the base and overrides the keys in `extra`, as gray does.
    const auto with = [&](Json extra) {
        Json p = base;
        for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
        return p;
    };
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    // `pixel` is absent when no pick is expected.
    struct Case {
        const char* label;
        Json params;
        std::optional<DataCoord> at;
        std::optional<std::array<int, 2>> pixel;  // column, row from the top
    };
    // Data y grows upward while rows count from the top, so y = 0.2 lands in row 3; the far corner
    // (10, 4) still counts as inside and maps to column 9, row 0, while 10.01 and -0.01 fall
    // outside; the offset (100, 2) moves (103.5, 2.2) back to texel (3.5, 0.2), and an x scale of
    // 2 maps 7.0 to 3.5.
    const std::vector<Case> cases = {
        {"inside, bottom row", base, DataCoord2d{3.5f, 0.2f}, std::array{3, 3}},
        {"far corner is inside", base, DataCoord2d{10.0f, 4.0f}, std::array{9, 0}},
        {"near corner", base, DataCoord2d{0.0f, 0.0f}, std::array{0, 3}},
        {"just right of the image", base, DataCoord2d{10.01f, 4.0f}, std::nullopt},
        {"just below the image", base, DataCoord2d{5.0f, -0.01f}, std::nullopt},
        {"NaN x", base, DataCoord2d{kNaN, 1.0f}, std::nullopt},
        {"NaN y", base, DataCoord2d{1.0f, kNaN}, std::nullopt},
        {"no data coordinate", base, std::nullopt, std::nullopt},
        {"a 3-D coordinate", base, DataCoord3d{1.0f, 1.0f, 0.0f}, std::nullopt},
        {"Pixels units", with({{"data_unit_mode_x", "Pixels"}}), DataCoord2d{3.5f, 0.2f}, std::nullopt},
        {"singular model matrix", with({{"model_matrix", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}}),
         DataCoord2d{3.5f, 0.2f}, std::nullopt},
        {"model matrix scales x by 2", with({{"model_matrix", {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}}),
         DataCoord2d{7.0f, 0.2f}, std::array{3, 3}},
        {"pixel offset", with({{"pixel_offset", {100, 2}}}), DataCoord2d{103.5f, 2.2f}, std::array{3, 3}},
        {"left of an offset image", with({{"pixel_offset", {100, 2}}}), DataCoord2d{3.5f, 2.2f}, std::nullopt},
    };
    for (const auto& c : cases) {
        const LayerPtr layer = make("BitmapLayer", c.params);
        // The data coordinate comes first; the remaining two arguments are zero in every case.
        const auto got = layer->pick(c.at, 0.0f, 0.0f);
        // A pick must exist exactly when a pixel is expected.
        ASSERT_EQ(got.has_value(), c.pixel.has_value()) << c.label;
        if (!got) continue;
        const auto [column, row] = *c.pixel;
        // The flat index counts from the top row: (3.5, 0.2) is column 3, row 3, index 33, so
        // channel_0 reads "33" and channel_1 the shortest text of -16.5.
        const int index = row * 10 + column;
        using Info = std::vector<std::pair<std::string, std::string>>;
        // Info lists x, y, then one entry per channel, with y as the row from the top.
        EXPECT_EQ(got->info, (Info{{"x", std::to_string(column)},
                                   {"y", std::to_string(row)},
                                   {"channel_0", std::to_string(index)},
                                   {"channel_1", kelvo::shortest_text(static_cast<float>(-index / 2.0))}}))
            << c.label;
    }
    // An empty axis answers nothing.
    EXPECT_FALSE(make("BitmapLayer", gray(0, 4, {}))->pick(DataCoord2d{0.0f, 0.0f}, 0, 0));
}

// Filtering changes what a pick reports, not only what is drawn: a label left out by the criteria
// reads as 0.
TEST(BitmaskPick, FilteredLabelsPickAsZero) {
    // Labels 7, 0 and 0 in channel 0, which filters out object 6; channel 1 keeps every label.
    const Json filter_out_6 = {{{"criteria_mode", "Categorical"},
                                {"criteria_params", {{"codes", u8s({0, 1, 2, 3, 4, 5, 6})}, {"included_codes", {0, 1, 2, 3, 4, 5}}}}}};
    // Shape {2, 1, 3}: one row three wide per channel, channel 0 holding 7, 0, 0 and channel 1
    // holding 7, 7, 7.
    const Json doc{{"layer_id", "cells"},
                   {"shape", {2, 1, 3}},
                   {"data", column("Float32", {7, 0, 0, 7, 7, 7})},
                   {"channel_settings", {{{"filtering_criteria", filter_out_6}}, Json::object()}}};
    // Only channel 0 has filtering criteria; channel 1 has none and reports every label as stored.
    auto layer = make("BitmaskLayer", doc);
    using Info = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        float x;
        Info info;
    };
    // At x = 0.5 the stored label 7 in channel 0 picks as 0 while channel 1 still gives 7; at x =
    // 1.5 the stored 0 reads 0.
    for (const auto& c : {Case{0.5f, {{"x", "0"}, {"y", "0"}, {"channel_0", "0"}, {"channel_1", "7"}}},
                          Case{1.5f, {{"x", "1"}, {"y", "0"}, {"channel_0", "0"}, {"channel_1", "7"}}}}) {
        const auto got = layer->pick(DataCoord2d{c.x, 0.5f}, 0, 0);
        ASSERT_TRUE(got);
        // The pick carries the layer's id from its parameters.
        EXPECT_EQ(got->layer_id, "cells");
        EXPECT_EQ(got->info, c.info) << c.x;
    }
    // A NaN label is no object: it answers its own text.
    auto p = dynamic_cast<const BitmaskLayer&>(*layer).params();
    p.data = kelvo::numeric_data::NumericData::from_vector(
        kelvo::Elements<float>{7, 0, std::numeric_limits<float>::quiet_NaN(), 7, 7, 7});
    const BitmaskLayer with_nan(ViewParams{}, p);
    // Entry 2 of the info is channel_0.
    EXPECT_EQ(with_nan.pick(DataCoord2d{2.5f, 0.5f}, 0, 0)->info.at(2).second, "NaN");
}

// ---- SVG ------------------------------------------------------------------------------

// The layer group's children as text, or nothing when the layer appended no group.
std::optional<std::vector<std::string>> svg_children(const LayerPtr& layer) {
    // The layer draws into a fresh context, so any group it appends is child 0.
    SvgContext ctx;
    run_task(layer->draw_svg(ctx));
    // A layer that draws nothing leaves no child, which reads as nullopt.
    if (ctx.current.children.empty()) return std::nullopt;
    // std::get throws if child 0 is not an element.
    const auto& group = std::get<Element>(ctx.current.children.at(0).value);
    std::vector<std::string> out;
    for (const auto& child : group.children) {
        // Each child of the layer's group becomes its serialized text.
        std::string text = std::get<Element>(child.value).to_string();
        // The data URI is long and opaque here; the Python tests decode it.
        const auto href = text.find("href=\"");
        // The 6 skips past `href="`; erasing up to the closing quote leaves href="" so the
        // expected strings stay short.
        if (href != std::string::npos) text.erase(href + 6, text.find('"', href + 6) - href - 6);
        out.push_back(text);
    }
    return out;
}

// With AspectRatioMode::Ignore the two axes scale independently, which the 400 x 300 transform
// below shows.
TEST(ImageSvg, PlacementAndScale) {
    ViewParams view;
    view.width = 400;
    view.height = 300;
    view.aspect_ratio_mode = kelvo::render_traits::AspectRatioMode::Ignore;
    // 200 values fill a 10-wide, 20-high image.
    std::vector<double> pixels(200, 1.0);
    const Json pixel_units{{"data_unit_mode_x", "Pixels"}, {"data_unit_mode_y", "Pixels"}};
    struct Case {
        const char* label;
        const char* type;
        Json params;
        std::optional<std::vector<std::string>> children;
    };
    // In Data units the 10 x 20 image is scaled by 400 and 300 into 4000 x 6000 pixels and shifted
    // up by 6000 - 300 = 5700 so its bottom meets the plot's bottom; in Pixels units it sits
    // unscaled at y = 300 - 20 = 280. Off the plot a bitmap is still written but a mask appends no
    // group, and a mask's layer opacity does not reach its element.
    const std::vector<Case> cases = {
        {"one screen pixel per image pixel: the image itself, top at H - 20", "BitmapLayer", gray(10, 20, pixels, pixel_units),
         std::vector<std::string>{
             "<image height=\"20\" href=\"\" opacity=\"1\" style=\"image-rendering: pixelated\" width=\"10\" x=\"0\" "
             "y=\"280\"/>"}},
        {"Data units: 4000 x 6000 pixels, a scaled group", "BitmapLayer", gray(10, 20, pixels, {{"opacity", 0.5}}),
         std::vector<std::string>{
             "<g transform=\"translate(0,-5700) scale(400,300)\">\n<image height=\"20\" href=\"\" opacity=\"0.5\" "
             "style=\"image-rendering: pixelated\" width=\"10\" x=\"0\" y=\"0\"/>\n</g>"}},
        {"an offset image outside the plot is still written", "BitmapLayer",
         gray(10, 20, pixels, {{"data_unit_mode_x", "Pixels"}, {"data_unit_mode_y", "Pixels"}, {"pixel_offset", {500, 0}}}),
         std::vector<std::string>{
             "<image height=\"20\" href=\"\" opacity=\"1\" style=\"image-rendering: pixelated\" width=\"10\" x=\"500\" "
             "y=\"280\"/>"}},
        {"a mask outside the plot appends nothing", "BitmaskLayer",
         mask(10, 20, pixels, {{"data_unit_mode_x", "Pixels"}, {"data_unit_mode_y", "Pixels"}, {"pixel_offset", {500, 0}}}),
         std::nullopt},
        {"a mask keeps opacity 1 on its element", "BitmaskLayer", mask(10, 20, pixels, {{"opacity", 0.5}, {"data_unit_mode_x", "Pixels"}, {"data_unit_mode_y", "Pixels"}}),
         std::vector<std::string>{
             "<image height=\"20\" href=\"\" opacity=\"1\" style=\"image-rendering: pixelated\" width=\"10\" x=\"0\" "
             "y=\"280\"/>"}},
    };
    // svg_children gives nullopt when no group was appended, which the off-plot mask case expects.
    for (const auto& c : cases) EXPECT_EQ(svg_children(make(c.type, c.params, view)), c.children) << c.label;
}

// The raster's size follows the band widths: whole texels where they give bands within
// half a screen pixel, supersampled up to the screen's resolution where they do not.
TEST(BitmaskSvg, RasterSizeFollowsTheBands) {
    // A 400 x 400 view against a 100 x 100 mask, so 4 screen pixels per texel fill the view
    // exactly.
    ViewParams view;
    view.width = 400;
    view.height = 400;
    const std::vector<double> labels(100 * 100, 1.0);
    // A diagonal model matrix in Pixels units makes each texel `ppt` screen pixels wide and high.
    const auto scaled = [&](double ppt, Json channel) {
        return mask(100, 100, labels,
                    {{"data_unit_mode_x", "Pixels"},
                     {"data_unit_mode_y", "Pixels"},
                     {"model_matrix", {ppt, 0, 0, 0, 0, ppt, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
                     {"channel_settings", {channel}}});
    };
    // A stroked channel with one uniform band width in screen pixels.
    const auto width = [](double w) {
        return Json{{"stroked", true}, {"stroke_width", {{"size_mode", "UniformSize"}, {"size_params", w}}}};
    };
    // `scaled` is true when the raster stays at texel resolution and the element is a group that
    // scales it up.
    struct Case {
        const char* label;
        Json params;
        std::string image_size;  // of the raster inside the element
        bool scaled;
    };
    // A 1-px band at 4 px per texel needs quarter texels, so the raster grows to 100 * 4 = 400 and
    // needs no scaling group; a 2.6-px band rounds to one whole 2.6-px texel, within half a screen
    // pixel of its width.
    const std::vector<Case> cases = {
        {"4 px per texel, a 1-px band: supersampled 4 times", scaled(4, width(1)), "height=\"400\"", false},
        {"3 px per texel, a 3-px band is one texel", scaled(3, width(3)), "height=\"100\"", true},
        {"2.6 px per texel, a 2.6-px band snaps to 3 px", scaled(2.6, width(2.6)), "height=\"100\"", true},
        {"no stroke: one raster pixel per texel", scaled(4, Json{{"stroked", false}}), "height=\"100\"", true},
        {"band width 0 draws no band", scaled(4, width(0)), "height=\"100\"", true},
    };
    for (const auto& c : cases) {
        const auto children = svg_children(make("BitmaskLayer", c.params, view));
        // Each case must yield exactly one element.
        ASSERT_TRUE(children && children->size() == 1) << c.label;
        const std::string& text = children->front();
        EXPECT_NE(text.find(c.image_size), std::string::npos) << c.label << ": " << text;
        // rfind from position 0 tests whether the text begins with a group tag.
        EXPECT_EQ(text.rfind("<g ", 0) == 0, c.scaled) << c.label << ": " << text;
    }
}

// Widths here are in texels and ppt is screen pixels per texel; the result is a whole raster
// pixels per texel.
TEST(BitmaskSvg, SupersamplingFactor) {
    struct Case {
        const char* label;
        std::vector<float> widths;
        float ppt;
        std::uint64_t w, h;
        std::uint32_t expected;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // 1000 x 1000 at factor 4 is 16,000,000 raster pixels, under 2^24 = 16,777,216, while factor 5
    // would be 25,000,000; 65536 x 65536 is already 2^32, so it stays at 1, as do empty images, an
    // infinite ppt and widths that are zero or negative.
    const std::vector<Case> cases = {
        {"whole texels", {1.0f, 2.0f}, 3.0f, 100, 100, 1},
        {"error at 0.4 px stays coarse", {3.0f / 2.6f}, 2.6f, 100, 100, 1},
        {"quarter texels at 4 px", {0.25f}, 4.0f, 100, 100, 4},
        {"no finer than the screen", {0.1f}, 7.5f, 10, 10, 8},
        {"under 2^24 raster pixels", {0.1f}, 100.0f, 1000, 1000, 4},
        {"sizes whose product passes 32 bits", {0.1f}, 8.0f, 65536, 65536, 1},
        {"no positive width", {0.0f, -1.0f}, 4.0f, 100, 100, 1},
        {"ppt unusable", {0.25f}, inf, 100, 100, 1},
        {"empty image", {0.25f}, 4.0f, 0, 100, 1},
    };
    // Each case is labelled in the failure output.
    for (const auto& c : cases)
        EXPECT_EQ(bitmask::supersampling_factor(c.widths, c.ppt, c.w, c.h), c.expected) << c.label;
}

// ---- PNG and base64 -------------------------------------------------------------------

TEST(PngDataUri, Base64IsStandardWithoutLineBreaks) {
    // Encoding appends after an existing "x", which checks that append_base64 keeps what the
    // string already holds.
    const auto encode = [](std::string_view text) {
        std::string out = "x";
        kelvo::png::append_base64(out, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        return out;
    };
    // Empty input appends nothing.
    EXPECT_EQ(encode(""), "x");
    EXPECT_EQ(encode("f"), "xZg==");
    EXPECT_EQ(encode("fo"), "xZm8=");
    EXPECT_EQ(encode("foo"), "xZm9v");
    EXPECT_EQ(encode("foobar"), "xZm9vYmFy");
    // Bytes 0xfb 0xff reach the two last alphabet characters, '+' and '/', showing the standard
    // alphabet rather than the URL-safe one.
    EXPECT_EQ(encode("\xfb\xff"), "x+/8=");
    // Past the encoder's chunk: one text, padded once at its end, no line breaks.
    std::vector<std::uint8_t> big((std::size_t{3} << 20) + 2);
    // Byte i is i * 7 mod 256, a pattern that changes across chunk boundaries.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    std::string text;
    kelvo::png::append_base64(text, big);
    // Every started group of 3 bytes yields 4 characters: (3145730 + 2) / 3 * 4.
    ASSERT_EQ(text.size(), (big.size() + 2) / 3 * 4);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // The only '=' is the final character, so no chunk was padded on its own.
    EXPECT_EQ(text.find('='), text.size() - 1);
    std::vector<std::uint8_t> back(text.size());
    // EVP_DecodeBlock counts padding as output, giving back.size() / 4 * 3 bytes, one more than
    // big holds, so only big.size() bytes are compared.
    const int n = EVP_DecodeBlock(back.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    ASSERT_EQ(n, static_cast<int>(back.size() / 4 * 3));
    EXPECT_TRUE(std::equal(big.begin(), big.end(), back.begin()));
}

TEST(PngDataUri, EncoderFailuresAreReported) {
    const std::vector<std::uint8_t> pixel{1, 2, 3, 4};
    // A 1 x 1 RGBA image needs exactly 4 bytes.
    const auto png = kelvo::png::encode_rgba(pixel, 1, 1);
    ASSERT_GT(png.size(), 8u);
    // Bytes 1 to 3 of the PNG signature spell "PNG".
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    // The data URI begins with the media type, the base64 marker and the encoded start of the
    // signature.
    EXPECT_EQ(kelvo::png::data_uri(pixel, 1, 1).rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
    // An empty image is no PNG; a buffer too short for the size is refused before libpng reads it.
    EXPECT_EQ(error_text([] { kelvo::png::encode_rgba({}, 0, 5); }).rfind("PNG encode: ", 0), 0u);
    // A 1 x 2 image needs 8 bytes; the 4 given are refused with the sizes named.
    EXPECT_EQ(error_text([&] { kelvo::png::encode_rgba(pixel, 1, 2); }),
              "PNG encode: 4 bytes do not hold 1 x 2 RGBA pixels");
    // 4294967295 x 4294967295 x 4 bytes overflows 64 bits, yet the size check still refuses it by
    // name.
    EXPECT_EQ(error_text([&] { kelvo::png::encode_rgba(pixel, 0xffffffffu, 0xffffffffu); }),
              "PNG encode: 4 bytes do not hold 4294967295 x 4294967295 RGBA pixels");
    // A width of 2^31 is past PNG's largest width of 2^31 - 1.
    EXPECT_EQ(error_text([] { kelvo::png::blank_rgba(std::uint64_t{1} << 31, 1); }),
              "PNG encode: a raster of 2147483648 x 1 pixels is larger than PNG allows");
    // A size PNG allows can still fail to allocate, which is reported as a lack of memory.
    EXPECT_EQ(error_text([] { kelvo::png::blank_rgba(0x7fffffff, 0x7fffffff); }),
              "PNG encode: no memory for a raster of 2147483647 x 2147483647 pixels");
    // A zero-sized image still reaches the SVG draw of a bitmap, which reports it.
    EXPECT_EQ(error_text([] {
                  SvgContext ctx;
                  // A bitmap 0 wide and 3 high constructs without error, and its SVG draw surfaces
                  // the encoder's failure.
                  run_task(make("BitmapLayer", gray(0, 3, {}))->draw_svg(ctx));
              }).rfind("PNG encode: ", 0),
              0u);
}

}  // namespace
