#include <gtest/gtest.h>

#include "core/json_read.hpp"
#include "core/number_text.hpp"
#include "core/numeric_cast.hpp"
#include "core/render_traits.hpp"

using kelvo::json::Json;

namespace {

std::string error_of(auto&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(NumberText, ShortestWithoutExponent) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0"},          {100.0, "100"},         {1.5, "1.5"},   {-2.25, "-2.25"},
        {1e21, "1000000000000000000000"}, {1.5e-7, "0.00000015"}, {0.1, "0.1"},
        {123456.789, "123456.789"},
    };
    for (const auto& c : cases) EXPECT_EQ(kelvo::shortest_text(c.value), c.text) << c.text;
    EXPECT_EQ(kelvo::shortest_text(0.1f), "0.1");
    EXPECT_EQ(kelvo::float_text_with_point(2.0), "2.0");
    EXPECT_EQ(kelvo::float_text_with_point(static_cast<double>(0.1f)), "0.10000000149011612");
}

TEST(SaturatingCast, UndefinedInputsSaturate) {
    EXPECT_EQ(kelvo::saturating_cast<int>(std::nan("")), 0);
    EXPECT_EQ(kelvo::saturating_cast<int>(1e300), INT32_MAX);
    EXPECT_EQ(kelvo::saturating_cast<int>(-1e300), INT32_MIN);
    EXPECT_EQ(kelvo::saturating_cast<std::uint32_t>(-5.0), 0u);
    EXPECT_EQ(kelvo::saturating_cast<std::int64_t>(9.3e18), INT64_MAX);
    EXPECT_EQ(kelvo::saturating_cast<int>(-2.7), -2);
}

TEST(Readers, Messages) {
    using namespace kelvo::render_traits;
    struct Case {
        const char* label;
        std::function<void()> read;
        const char* message;
    } cases[] = {
        {"u32 from float", [] { kelvo::json::read_u32(Json(2.0)); }, "invalid type: floating point `2.0`, expected u32"},
        {"u32 negative", [] { kelvo::json::read_u32(Json(-1)); }, "invalid value: integer `-1`, expected u32"},
        {"f32 from string", [] { kelvo::json::read_f32(Json("a")); }, "invalid type: string \"a\", expected f32"},
        {"units unknown", [] { read_units_mode(Json("pixels")); },
         "unknown variant `pixels`, expected one of `Pixels`, `Data`, `Normalized`"},
        {"units map value", [] { read_units_mode(Json::parse(R"({"Data": 1})")); },
         "invalid type: integer `1`, expected unit variant"},
        {"units two keys", [] { read_units_mode(Json::parse(R"({"Data": null, "Pixels": null})")); },
         "invalid value: map, expected map with a single key"},
        {"margins of three", [] { read_margin_params(Json::parse("[1, 2, 3]")); },
         "invalid length 3, expected struct MarginParams with 4 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.read), c.message) << c.label;
}

TEST(Readers, Values) {
    using namespace kelvo::render_traits;
    EXPECT_EQ(read_units_mode(Json::parse(R"({"Data": null})")), UnitsMode::Data);
    auto m = read_margin_params(Json::parse("[1, null, 2, 3]"));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->margin_left, 1.0f);
    EXPECT_FALSE(m->margin_right.has_value());
    EXPECT_EQ(m->margin_top, 2.0f);
    EXPECT_EQ(m->margin_bottom, 3.0f);
    EXPECT_FALSE(read_margin_params(Json()).has_value());
}

}  // namespace
