/*
 * Tests the linear and band scales. ScaleLinear cases are built from a domain, a range and a clamp
 * flag, and are run through either scale or invert. read_scale_linear takes a parsed JSON value,
 * either as a three-element array or as an object with named fields, and its errors are checked by
 * their exact text. A ScaleBand's range, paddings and rounding must be set before set_domain,
 * which fills step, bandwidth and one position per name for scale to look up.
 */
#include <gtest/gtest.h>

#include "tests/cpp/test_support.hpp"

#include <cmath>

#include "core/d3/scale.hpp"

using kelvo::json::Json;
using namespace kelvo::d3::scale;

namespace {

using kelvo::test::error_text;

// A reversed domain maps through the same fraction: with domain (10, 0), input 2.5 lies 0.75 of
// the way from 10 to 0, so it gives 75. A zero-width domain sends every input to the middle of the
// range, and so does a NaN domain end.
TEST(ScaleLinear, ScaleAndInvert) {
    struct Case {
        const char* label;
        ScaleLinear s;
        bool invert;
        double in, out;
    } cases[] = {
        {"inside", {{0, 10}, {0, 100}, false}, false, 5, 50},
        {"extends below", {{0, 10}, {0, 100}, false}, false, -5, -50},
        {"extends above", {{0, 10}, {0, 100}, false}, false, 15, 150},
        {"clamped below", {{0, 10}, {0, 100}, true}, false, -5, 0},
        {"clamped above", {{0, 10}, {0, 100}, true}, false, 15, 100},
        {"NaN clamps to the lower end", {{10, 0}, {0, 100}, true}, false, NAN, 100},
        {"reversed domain", {{10, 0}, {0, 100}, false}, false, 2.5, 75},
        {"degenerate domain", {{5, 5}, {0, 100}, false}, false, 123, 50},
        {"degenerate reversed range", {{5, 5}, {100, 0}, false}, false, -7, 50},
        {"a domain 1e-8 wide is no degenerate one", {{0, 1e-8}, {0, 100}, false}, false, 2.5e-9, 25},
        {"reversed, 2.4e-7 wide", {{0x1p-20 + 0x1p-22, 0x1p-20}, {0, 100}, false}, false, 0x1p-20 + 0x1p-24, 75},
        {"ten minutes at 1.7e18", {{1.7e18, 1.7e18 + 6e11}, {0, 100}, false}, false, 1.7e18 + 1.5e11, 25},
        {"ends whose difference overflows", {{-1e308, 1e308}, {0, 100}, false}, false, 5e307, 75},
        {"invert onto such ends", {{-1e308, 1e308}, {0, 100}, false}, true, 75, 5e307},
        {"NaN domain", {{NAN, 1}, {0, 100}, false}, false, 0.3, 50},
        {"invert reversed range", {{0, 10}, {100, 0}, false}, true, 25, 7.5},
        {"invert clamped", {{0, 10}, {100, 0}, true}, true, 150, 0},
        {"invert degenerate range", {{0, 10}, {3, 3}, false}, true, 99, 5},
    };
    for (const auto& c : cases) {
        // Each case picks one direction, so invert cases give a range value as `in` and expect a
        // domain value.
        double got = c.invert ? c.s.invert(c.in) : c.s.scale(c.in);
        EXPECT_DOUBLE_EQ(got, c.out) << c.label;
    }
}

TEST(ScaleLinear, Reader) {
    ScaleLinear s = read_scale_linear(Json::parse(R"([[0, 1], [0, 100.5], true])"));
    EXPECT_EQ(s.domain, std::make_pair(0.0, 1.0));
    EXPECT_EQ(s.range, std::make_pair(0.0, 100.5));
    EXPECT_TRUE(s.clamp);
    // An object reader takes the fields in any order and ignores unknown ones such as "extra".
    s = read_scale_linear(Json::parse(R"({"clamp": false, "range": [2, 3], "domain": [-1, 1], "extra": 1})"));
    EXPECT_EQ(s.domain, std::make_pair(-1.0, 1.0));
    EXPECT_FALSE(s.clamp);

    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"domain": [0, 1], "range": [0, 100]})", "missing field `clamp`"},
        {R"({"clamp": true})", "missing field `domain`"},
        {R"({"domain": [0, 1], "clamp": true})", "missing field `range`"},
        {R"({"domain": [0, 1, 2], "range": [0, 1], "clamp": true})", "domain: invalid length 3, expected fewer elements in array"},
        {R"({"domain": [0], "range": [0, 1], "clamp": true})", "domain: invalid length 1, expected a tuple of size 2"},
        {R"({"domain": [0, "1"], "range": [0, 1], "clamp": true})", "domain[1]: invalid type: string \"1\", expected a finite number"},
        {R"({"domain": [0, 1], "range": [0, 1], "clamp": 1})", "clamp: invalid type: integer `1`, expected a boolean"},
        {R"([[0, 1], [0, 1]])", "invalid length 2, expected struct ScaleLinear with 3 elements"},
        {R"([[0, 1], [0, 1], true, 4])", "invalid length 4, expected struct ScaleLinear with 3 elements"},
        {R"("linear")", "invalid type: string \"linear\", expected struct ScaleLinear"},
    };
    // error_text runs the reader and returns the message it throws, which must match word for
    // word.
    for (const auto& c : cases) EXPECT_EQ(error_text([&] { read_scale_linear(Json::parse(c.json)); }), c.message) << c.json;
}

// The expected values fit step = width / (n - inner + 2 * outer) and bandwidth = step * (1 -
// inner). For the "paddings" case that is 100 / 2.8 * ... = 100/3 and 80/3, with the first band at
// 10/3. Rounded, step is floored to 33 and bandwidth 26.4 becomes 26. With an empty domain, step
// is the whole width, 40.
TEST(ScaleBand, Rescale) {
    struct Case {
        const char* label;
        std::vector<std::string> names;
        std::pair<double, double> range;
        double inner, outer;
        bool round;
        double step, bandwidth;
        std::vector<double> positions;
    } cases[] = {
        {"four names", {"a", "b", "c", "d"}, {0, 100}, 0, 0, false, 25, 25, {0, 25, 50, 75}},
        {"reversed range", {"a", "b", "c", "d"}, {100, 0}, 0, 0, false, 25, 25, {100, 75, 50, 25}},
        {"paddings", {"a", "b", "c"}, {0, 100}, 0.2, 0.1, false, 100.0 / 3, 80.0 / 3, {10.0 / 3, 110.0 / 3, 70}},
        {"paddings rounded", {"a", "b", "c"}, {0, 100}, 0.2, 0.1, true, 33, 26, {4, 37, 70}},
        {"one name", {"a"}, {0, 10}, 0, 0, false, 10, 10, {0}},
        {"empty domain", {}, {0, 40}, 0, 0, false, 40, 40, {}},
    };
    for (const auto& c : cases) {
        ScaleBand s;
        s.range = c.range;
        s.padding_inner = c.inner;
        s.padding_outer = c.outer;
        s.round = c.round;
        // set_domain must come after the other fields, because it computes step, bandwidth and
        // positions from them.
        s.set_domain(c.names);
        EXPECT_DOUBLE_EQ(s.step, c.step) << c.label;
        EXPECT_DOUBLE_EQ(s.bandwidth, c.bandwidth) << c.label;
        for (std::size_t i = 0; i < c.positions.size(); ++i)
            EXPECT_NEAR(s.scale(c.names[i]), c.positions[i], 1e-12) << c.label << " " << c.names[i];
    }
}

TEST(ScaleBand, RepeatsAndUnknownNames) {
    ScaleBand s;
    // Before any set_domain there are no positions, so every name fails.
    EXPECT_EQ(error_text([&] { s.scale("a"); }), "ScaleBand has no band named \"a\"");
    s.range = {0, 90};
    s.set_domain({"a", "b", "a"});
    // The repeat counts in n, and the name keeps its last position.
    EXPECT_DOUBLE_EQ(s.step, 30);
    EXPECT_DOUBLE_EQ(s.scale("a"), 60);
    EXPECT_EQ(error_text([&] { s.scale("c"); }), "ScaleBand has no band named \"c\"");
    // A new domain drops the old positions.
    s.set_domain({"c"});
    EXPECT_DOUBLE_EQ(s.scale("c"), 0);
    EXPECT_EQ(error_text([&] { s.scale("a"); }), "ScaleBand has no band named \"a\"");
}

}  // namespace
