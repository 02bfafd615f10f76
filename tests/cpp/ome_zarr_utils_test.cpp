// OME-Zarr axis orders, space units and channel records.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zarr/layers/ome_zarr_utils.hpp"

namespace {

using namespace kelvo::layers::ome_zarr_utils;
using kelvo::json::Json;
using kelvo::test::error_text;

// Parses dimension-order strings with try_from, which returns either the order or a message, and
// builds orders with the checking constructor. It also reads orders and channel settings from JSON
// and looks up space units by name. Failures are compared as full message texts through
// error_text.
std::string letters(const OmeDimensionOrder& order) {
    std::string out;
    for (OmeDim d : order.dims()) out += as_letter(d);
    return out;
}

// The order's letters, or the message prefixed with "error: ".
std::string parse(std::string_view text) {
    auto parsed = OmeDimensionOrder::try_from(text);
    // try_from returns a variant, so a failure is a string, not an exception.
    if (auto* message = std::get_if<std::string>(&parsed)) return "error: " + *message;
    return letters(std::get<OmeDimensionOrder>(parsed));
}

TEST(OmeDimensionOrder, ParsesOrNamesTheFirstFault) {
    struct Case {
        std::string_view text, expected;
    };
    // Cases are ordered by the parser's checks: bad characters first, then the count, then
    // duplicates, then a missing X, then a missing Y.
    const Case cases[] = {
        {"yx", "YX"},
        {"YX", "YX"},
        {"xy", "XY"},
        {"tczyx", "TCZYX"},
        {"CyX", "CYX"},
        {"", "error: OmeDimensionOrder must contain X"},
        {"x", "error: OmeDimensionOrder must contain Y"},
        {"zc", "error: OmeDimensionOrder must contain X"},
        {"yxq", "error: Invalid dimension character 'q'"},
        {"y x", "error: Invalid dimension character ' '"},
        // A character of several bytes is quoted whole.
        {"y\xc3\xa9x", "error: Invalid dimension character '\xc3\xa9'"},
        {"\xe6\x97\xa5yx", "error: Invalid dimension character '\xe6\x97\xa5'"},
        // Foreign characters are found before the count is looked at.
        {"tczyxtq", "error: Invalid dimension character 'q'"},
        // Six axes: the count, not the repeated T.
        {"tczyxt", "error: Too many dimensions: 6"},
        {"yxy", "error: Duplicate dimension 'Y'"},
        {"xyzx", "error: Duplicate dimension 'X'"},
        // The earliest axis that recurs, not the first recurrence.
        {"yxxy", "error: Duplicate dimension 'Y'"},
        {"zz", "error: Duplicate dimension 'Z'"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << "'" << c.text << "'";
}

TEST(OmeDimensionOrder, PositionsAndTheCheckedConstructor) {
    // Positions are zero-based indices into the string.
    const OmeDimensionOrder order = std::get<OmeDimensionOrder>(OmeDimensionOrder::try_from("tczyx"));
    EXPECT_EQ(order.position(OmeDim::T), 0u);
    EXPECT_EQ(order.position(OmeDim::C), 1u);
    EXPECT_EQ(order.x_position(), 4u);
    EXPECT_EQ(order.y_position(), 3u);
    // A default order is YX and has no C position.
    const OmeDimensionOrder plain;
    EXPECT_EQ(letters(plain), "YX");
    EXPECT_FALSE(plain.position(OmeDim::C).has_value());

    using enum OmeDim;
    // The constructor's count message differs from try_from's "Too many dimensions".
    EXPECT_EQ(error_text([] { OmeDimensionOrder({T, C, Z, Y, X, T}); }),
              "OmeDimensionOrder cannot have more than 5 dimensions");
    // Only a substring is checked: the constructor may add text around the duplicate message.
    EXPECT_NE(error_text([] { OmeDimensionOrder({Y, X, Y}); }).find("Duplicate dimension 'Y'"), std::string::npos);
    EXPECT_EQ(error_text([] { OmeDimensionOrder({Y}); }), "OmeDimensionOrder must contain X");
    EXPECT_EQ(error_text([] { OmeDimensionOrder({X}); }), "OmeDimensionOrder must contain Y");
    EXPECT_EQ(letters(OmeDimensionOrder({X, Y})), "XY");
}

TEST(OmeDimensionOrder, ReadFromJsonFailsWithTheParsersMessage) {
    EXPECT_EQ(letters(read_dimension_order(Json("czyx"))), "CZYX");
    EXPECT_EQ(error_text([] { read_dimension_order(Json("yxy")); }), "Duplicate dimension 'Y'");
    // A non-string JSON value fails before any order parsing.
    EXPECT_EQ(error_text([] { read_dimension_order(Json(3)); }), "invalid type: integer `3`, expected a string");
}

TEST(SpaceUnits, TableRowsByName) {
    // angstrom has code 0 and zettameter code 25, the last of the 26 rows.
    EXPECT_EQ(kSpaceUnits.size(), 26u);
    EXPECT_EQ(space_unit_code("angstrom"), 0u);
    EXPECT_EQ(space_unit_code("zettameter"), 25u);
    EXPECT_FALSE(space_unit_code("second").has_value());
    // Lookup is case-sensitive: "Meter" has no code.
    EXPECT_FALSE(space_unit_code("Meter").has_value());
    struct Case {
        std::string_view unit;
        UnitFactor factor;
    };
    const Case cases[] = {
        {"inch", {2.54, -2}},   {"meter", {1.0, 0}},        {"micrometer", {1.0, -6}}, {"millimeter", {1.0, -3}},
        {"foot", {3.048, -1}},  {"mile", {1.609344, 3}},    {"parsec", {3.0857, 16}},  {"yard", {9.144, -1}},
        {"yoctometer", {1.0, -24}}, {"yottameter", {1.0, 24}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(axis_unit_space_to_coefficient_and_exponent(*space_unit_code(c.unit)), c.factor) << c.unit;
    }
    // kMicrometre is the factor the metadata loader applies when an axis has no unit.
    EXPECT_EQ(kMicrometre, (UnitFactor{1.0, -6}));
}

TEST(ChannelSettings, ImageChannelForms) {
    const OmeZarrChannelSetting object = read_channel_setting(Json::parse(R"({"c_index": 2, "window": [0, 100], "color": [1, 0.5, 0]})"));
    EXPECT_EQ(object.c_index, 2u);
    EXPECT_EQ(object.settings.window, (std::array<float, 2>{0.0f, 100.0f}));
    EXPECT_EQ(object.settings.color, (std::array<float, 3>{1.0f, 0.5f, 0.0f}));
    // The array form is positional: c_index, window, color.
    const OmeZarrChannelSetting array = read_channel_setting(Json::parse(R"([1, [5, 6], [0, 0, 1]])"));
    EXPECT_EQ(array.c_index, 1u);
    EXPECT_EQ(array.settings.window, (std::array<float, 2>{5.0f, 6.0f}));

    struct Case {
        const char *label, *json, *message;
    };
    const Case cases[] = {
        {"no color", R"({"c_index": 0, "window": [0, 1]})", "missing field `color`"},
        {"no c_index", R"({"window": [0, 1], "color": [1, 1, 1]})", "missing field `c_index`"},
        {"short array", R"([0, [0, 1]])", "invalid length 2, expected struct OmeZarrChannelSetting with 3 elements"},
        {"long array", R"([0, [0, 1], [1, 1, 1], 4])", "invalid length 4, expected fewer elements in array"},
        {"string", R"("red")", "invalid type: string \"red\", expected struct OmeZarrChannelSetting"},
        {"negative index", R"({"c_index": -1, "window": [0, 1], "color": [1, 1, 1]})",
         "c_index: invalid value: integer `-1`, expected a whole number from 0 to 4,294,967,295"},
        {"window of 3", R"({"c_index": 0, "window": [0, 1, 2], "color": [1, 1, 1]})",
         "window: invalid length 3, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text([&] { read_channel_setting(Json::parse(c.json)); }), c.message) << c.label;
    // Colours are not checked here: the image layer refuses them later.
    EXPECT_NO_THROW(read_channel_setting(Json::parse(R"([0, [0, 1], [2, -1, 0]])")));
}

TEST(ChannelSettings, MaskChannelDefaultsAreTheMaskLayers) {
    // Default bitmask settings; the stroke colour read from JSON must equal this default.
    const kelvo::layers::bitmask_layer::BitmaskChannelSettings core;
    // The object and array forms give only c_index and must produce identical defaults.
    for (const char* json : {R"({"c_index": 3})", R"([3])"}) {
        const OmeZarrBitmaskChannelSetting s = read_bitmask_channel_setting(Json::parse(json));
        EXPECT_EQ(s.c_index, 3u) << json;
        const auto& got = s.settings;
        EXPECT_FALSE(got.stroked);
        EXPECT_TRUE(got.filled);
        ASSERT_TRUE(got.fill_color && got.stroke_color && got.stroke_width && got.fill_opacity && got.stroke_opacity);
        using kelvo::render_traits::Rgb8;
        // The fill colour defaults to black, unlike the stroke colour, which follows the mask
        // layer.
        EXPECT_EQ(std::get<Rgb8>(got.fill_color->value), (Rgb8{0, 0, 0}));
        EXPECT_EQ(std::get<Rgb8>(got.stroke_color->value), std::get<Rgb8>(core.stroke_color->value));
        EXPECT_EQ(std::get<double>(got.stroke_width->value), 1.0f);
        EXPECT_EQ(std::get<float>(got.fill_opacity->value), 1.0f);
        EXPECT_EQ(std::get<float>(got.stroke_opacity->value), 1.0f);
        EXPECT_TRUE(got.selection_criteria.empty() && got.filtering_criteria.empty());
        EXPECT_FALSE(got.background_fill_color || got.background_stroke_color || got.background_fill_opacity ||
                     got.background_stroke_opacity || got.background_stroke_width);
        EXPECT_TRUE(got.enable_background_fill_color && got.enable_background_stroke_color);
        EXPECT_FALSE(got.enable_background_fill_opacity || got.enable_background_stroke_opacity ||
                     got.enable_background_stroke_width);
    }
    // Null makes an optional style absent, not its default.
    const auto nulls = read_bitmask_channel_setting(Json::parse(R"({"c_index": 0, "fill_color": null, "stroke_width": null})"));
    EXPECT_FALSE(nulls.settings.fill_color.has_value());
    EXPECT_FALSE(nulls.settings.stroke_width.has_value());
    // The array form takes the keys in declaration order after c_index.
    const auto positional = read_bitmask_channel_setting(Json::parse(R"([1, true, false])"));
    EXPECT_TRUE(positional.settings.stroked);
    EXPECT_FALSE(positional.settings.filled);

    struct Case {
        const char *label, *json, *message;
    };
    const Case cases[] = {
        {"empty array", "[]", "invalid length 0, expected struct OmeZarrBitmaskChannelSetting with 20 elements"},
        {"no c_index", R"({"filled": false})", "missing field `c_index`"},
        {"21 values", "[0,false,true,null,null,null,null,null,[],[],null,null,null,null,null,true,true,false,false,false,1]",
         "invalid length 21, expected fewer elements in array"},
        {"wrong kind", R"({"c_index": 0, "stroked": 1})", "stroked: invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { read_bitmask_channel_setting(Json::parse(c.json)); }), c.message) << c.label;
    }
    // All 20 values are accepted.
    EXPECT_NO_THROW(read_bitmask_channel_setting(
        Json::parse("[0,false,true,null,null,null,null,null,[],[],null,null,null,null,null,true,true,false,false,false]")));
}

TEST(ChannelSettings, ListsKeepTheirOrderAndMustBeArrays) {
    // Array and object forms can be mixed in one list, and the list order is kept.
    const auto list = read_channel_settings(Json::parse(R"([[2, [0, 1], [1, 0, 0]], {"c_index": 0, "window": [0, 1], "color": [0, 1, 0]}])"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].c_index, 2u);
    EXPECT_EQ(list[1].c_index, 0u);
    EXPECT_TRUE(read_bitmask_channel_settings(Json::array()).empty());
    EXPECT_EQ(error_text([] { read_channel_settings(Json()); }), "invalid type: null, expected a sequence");
    EXPECT_EQ(error_text([] { read_bitmask_channel_settings(Json::object()); }), "invalid type: map, expected a sequence");
    // Errors inside a list name the element index first.
    EXPECT_EQ(error_text([] { read_bitmask_channel_settings(Json::parse("[5]")); }),
              "[0]: invalid type: integer `5`, expected struct OmeZarrBitmaskChannelSetting");
}

}  // namespace
