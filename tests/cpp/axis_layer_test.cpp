/*
 * Tests the axis layers' tick maths, tick labels, parameter readers and edge geometry against
 * exact expected values. For linear axes it checks the nice-step tick rule on ordinary,
 * descending, non-finite and only-a-few-doubles-wide domains. It checks that given ticks and
 * labels are used as given, and how single values and runs of neighbouring ticks are formatted. It
 * also checks how the JSON reader takes fields or rejects them, and where each of the four
 * positions puts its line, ticks and labels. For band axes it checks band centres and their
 * reader.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/composite_layers/axis_band_layer.hpp"
#include "core/composite_layers/axis_linear_layer.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using kelvo::json::Json;
using namespace kelvo::composite_layers::axis_linear_layer;
using kelvo::composite_layers::axis_band_layer::band_centres;
using kelvo::composite_layers::axis_band_layer::read_axis_band_layer_params;
using kelvo::render_traits::MarginParams;
using kelvo::render_traits::ViewParams;

// The multiples k of the decimal step m·10^e for k from `first` to `last`, each the double
// nearest its decimal value, as the C library reads "{k·m}e{e}".
std::vector<double> multiples(long long m, int e, long long first, long long last) {
    // The step is written as a decimal string and parsed, so each value is the double nearest
    // k·m·10^e, not the product of an already rounded step. For example, multiples(5, 0, 0, 14)
    // parses "0e0", "5e0", … "70e0".
    std::vector<double> out;
    // Counts down when first > last. For example, multiples(-1, 1, -10, 0) parses "10e1" down to
    // "0e1", giving 100 down to 0 for a descending domain.
    const long long dir = first <= last ? 1 : -1;
    for (long long k = first;; k += dir) {
        out.push_back(std::stod(std::to_string(k * m) + "e" + std::to_string(e)));
        // The bound is inclusive and tested after the push, so first == last yields exactly one
        // value.
        if (k == last) break;
    }
    return out;
}

// In the "r" cases, r is the domain width divided by ten. The pairs bracket √2 ≈ 1.41 (1.4/1.5),
// √10 ≈ 3.16 (3.1/3.2) and √50 ≈ 7.07 (7.0/7.1), where the chosen step jumps from 1 to 2, 2 to 5
// and 5 to 10.
TEST(AxisLinearLayer, ResolveTicksFollowsTheNiceStepRule) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* label;
        double a, b;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"unit domain: step 0.1, eleven ticks", 0, 1, multiples(1, -1, 0, 10)},
        {"step 10", 0, 100, multiples(1, 1, 0, 10)},
        {"descending", 100, 0, multiples(-1, 1, -10, 0)},
        {"r just below sqrt(50): step 5", 0, 70, multiples(5, 0, 0, 14)},
        {"r just above sqrt(50): step 10", 0, 71, multiples(1, 1, 0, 7)},
        {"r at 3.2: step 5", 0, 32, multiples(5, 0, 0, 6)},
        {"r at 3.1: step 2", 0, 31, multiples(2, 0, 0, 15)},
        {"r at 1.5: step 2", 0, 15, multiples(2, 0, 0, 7)},
        {"r at 1.4: step 1", 0, 14, multiples(1, 0, 0, 14)},
        {"negative domain", -1, 1, multiples(2, -1, -5, 5)},
        {"ticks only inside the domain", 0.05, 0.95, multiples(1, -1, 1, 9)},
        {"huge domain", 0, 1e12, multiples(1, 11, 0, 10)},
        // The step 2e-6 as a double times 8.5e14 lands two steps of the doubles off.
        {"far from 0: each tick the double nearest its decimal value", 1.7e9, 1.7e9 + 2e-5,
         multiples(2, -6, 850'000'000'000'000, 850'000'000'000'010)},
        {"degenerate domain", 0.5, 0.5, {}},
        {"width overflows", -1e308, 1e308, {}},
        {"infinite end", 0, inf, {}},
        {"infinite start", -inf, 0, {}},
        {"NaN end", 0, nan, {}},
    };
    // Default params carry no tick_values, so resolve_ticks has to compute the ticks from the
    // domain.
    const AxisLinearLayerParams params;
    // Ticks are compared as exact doubles, so a tick off by a single rounding step fails.
    for (const auto& c : cases) EXPECT_EQ(resolve_ticks(params, c.a, c.b), c.expected) << c.label;

    // Domains a few steps of the doubles wide, where a decimal step's multiples round onto
    // one another, skip doubles or are miscounted: the ticks are multiples of the least
    // power of two times that step at least as wide as the decimal step, doubles all of
    // them, each once and evenly apart.
    const auto doubles_from = [](double a, double step, int n) {
        std::vector<double> out;
        for (int i = 0; i < n; ++i) out.push_back(a + step * i);
        return out;
    };
    // 1.7e9 lies in [2^30, 2^31), where neighbouring doubles are 2^-22 apart. 2.5e9 lies in [2^31,
    // 2^32), with gap 2^-21. 6.02e23 lies in [2^78, 2^79), with gap 2^26.
    const double at_1_7e9 = std::ldexp(1.0, -22), at_2_5e9 = std::ldexp(1.0, -21), at_6e23 = std::ldexp(1.0, 26);
    // The smallest positive subnormal, so 20·tiny spans only twenty representable steps above
    // zero.
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::vector<Case> narrow = {
        {"1.7e9 over 2 steps: step 5e-8, every double", 1.7e9, 1.7e9 + 2 * at_1_7e9,
         doubles_from(1.7e9, at_1_7e9, 3)},
        {"descending", 1.7e9 + 2 * at_1_7e9, 1.7e9, doubles_from(1.7e9 + 2 * at_1_7e9, -at_1_7e9, 3)},
        {"1.7e9 over 10 steps: step 2e-7, every double", 1.7e9, 1.7e9 + 10 * at_1_7e9,
         doubles_from(1.7e9, at_1_7e9, 11)},
        {"-2.5e9 over 10 steps: step 5e-7, every second double", -2.5e9, -2.5e9 + 10 * at_2_5e9,
         doubles_from(-2.5e9, 2 * at_2_5e9, 6)},
        {"6.02e23 over 2 steps: a count that rounded past 16", 6.02e23, 6.02e23 + 2 * at_6e23,
         doubles_from(6.02e23, at_6e23, 3)},
        {"subnormals: a step of 0", 0, 20 * tiny, doubles_from(0, 2 * tiny, 11)},
    };
    for (const auto& c : narrow) EXPECT_EQ(resolve_ticks(params, c.a, c.b), c.expected) << c.label;
    // Labels of the layer's own ticks read back as the doubles they stand at: over 30
    // steps at 1.7e9 the ticks are 8 steps apart, where 16 digits name a neighbour.
    for (const auto& [a, b] : {std::pair{1.7e9, 1.7e9 + 30 * at_1_7e9}, {-2.5e9, -2.5e9 + 30 * at_2_5e9},
                               {6.02e23, 6.02e23 + 30 * at_6e23}}) {
        const auto ticks = resolve_ticks(params, a, b);
        const auto labels = resolve_tick_labels(params, ticks);
        // ASSERT rather than EXPECT, so the loop below never indexes past the end of labels.
        ASSERT_EQ(labels.size(), ticks.size());
        for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(std::stod(labels[i]), ticks[i]) << labels[i];
    }
    // Subnormal ticks one or two gaps apart still get distinct three-significant-digit labels.
    EXPECT_EQ(format_tick_values(resolve_ticks(params, 0, 4 * tiny)),
              (std::vector<std::string>{"0", "4.94e-324", "9.88e-324", "1.48e-323", "1.98e-323"}));

    // Tiny domains keep their ticks inside the domain, at most 16 of them.
    for (double b : {1e-5, 3e-9, 7e-300}) {
        const auto ticks = resolve_ticks(params, 0, b);
        EXPECT_GE(ticks.size(), 5u) << b;
        EXPECT_LE(ticks.size(), 16u) << b;
        for (double t : ticks) {
            EXPECT_GE(t, 0) << b;
            EXPECT_LE(t, b) << b;
        }
    }
}

TEST(AxisLinearLayer, GivenTicksAndLabelsAreUsedAsGiven) {
    AxisLinearLayerParams params;
    // The values are neither sorted nor clipped to the domain, and 7.0 and -1.0 lie outside [0,
    // 1].
    params.tick_values = std::vector<double>{0.0, 0.5, 7.0, -1.0};
    params.tick_labels = std::vector<std::string>{"zero"};
    EXPECT_EQ(resolve_ticks(params, 0, 1), (std::vector<double>{0.0, 0.5, 7.0, -1.0}));
    // Only one label is given, so index 0 takes it and later indices fall back to
    // format_tick_value.
    EXPECT_EQ(resolve_tick_label(params, 0, 0.0), "zero");
    EXPECT_EQ(resolve_tick_label(params, 1, 0.5), "0.50");
    EXPECT_EQ(resolve_tick_label(params, 2, 7.0), "7");
}

// From these cases, values with magnitude 1e6 and above, and 0.000123, switch to
// three-significant-digit scientific notation. 250000 and other integral values print in full.
// Non-integral values get two decimals, while 9e-11 reads as "0" yet 1e-10 prints as "1.00e-10".
TEST(AxisLinearLayer, FormatTickValue) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double v;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {0.0, "0"},
        {-0.0, "0"},
        {9e-11, "0"},
        // scientific, carrying into the exponent
        {1234567, "1.23e6"},
        {0.000123, "1.23e-4"},
        {-2500000, "-2.50e6"},
        {9999999, "1.00e7"},
        {1e6, "1.00e6"},
        {1e-10, "1.00e-10"},
        {1.5e300, "1.50e300"},
        {inf, "inf"},
        {-inf, "-inf"},
        // integral values in full
        {5, "5"},
        {-40, "-40"},
        {250000, "250000"},
        {2.00000000001, "2.00000000001"},
        // two decimals
        {0.5, "0.50"},
        {2.25, "2.25"},
        {-0.125, "-0.12"},
        {0.1 * 3, "0.30"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        // ties go to the even digit; near-ties follow the exact binary value
        {0.125, "0.12"},
        {0.375, "0.38"},
        {1125000, "1.12e6"},
        {1135000, "1.14e6"},
        {1.005, "1.00"},  // 1.00499999999999989...
        {2.675, "2.67"},  // 2.67499999999999982...
    };
    // The value itself is streamed as the failure note, since Case has no label field.
    for (const auto& c : cases) EXPECT_EQ(format_tick_value(c.v), c.expected) << c.v;
}

// Labels of neighbouring ticks that differ differ too: a run takes the fewest decimals
// past two that tell them apart, and keeps two where those do.
TEST(AxisLinearLayer, TickLabelsTellNeighbouringValuesApart) {
    struct Case {
        const char* label;
        std::vector<double> values;
        std::vector<std::string> expected;
    } cases[] = {
        {"tenths keep two decimals", {0, 0.1, 0.2}, {"0", "0.10", "0.20"}},
        {"an hour in seconds since 1970", {1.7e9, 1.7e9 + 500, 1.7e9 + 1000},
         {"1.7000000e9", "1.7000005e9", "1.7000010e9"}},
        {"minutes in nanoseconds since 1970", {1.7e18, 1.7e18 + 1e11}, {"1.7000000e18", "1.7000001e18"}},
        {"thousandths past 1", {1.001, 1.002}, {"1.001", "1.002"}},
        {"coulombs", {1e-9, 1.5e-9, 2e-9}, {"1.00e-9", "1.50e-9", "2.00e-9"}},
        {"equal neighbours stay as they are", {5, 5, 6}, {"5", "5", "6"}},
        {"integral values far apart", {1.7e9, 1.8e9}, {"1.70e9", "1.80e9"}},
        {"ticks 1e-31 apart about zero", {-1e-31, 0, 1e-31, 2e-31}, {"-1.00e-31", "0", "1.00e-31", "2.00e-31"}},
        {"rounding left next to zero", {-0.1, 1e-17, 0.1}, {"-0.10", "0", "0.10"}},
        {"neighbouring doubles in scientific notation", {1.7e9, 1.7e9 + std::ldexp(1.0, -22)},
         {"1.7000000000000000e9", "1.7000000000000002e9"}},
        {"neighbouring doubles past 16 decimals", {0.01, std::nextafter(0.01, 1.0)},
         {"0.010000000000000000", "0.010000000000000002"}},
    };
    // For example, 1.7e9, 1.7e9+500 and 1.7e9+1000 would all read "1.70e9" with two decimals.
    // Decimals are added until neighbours differ, reaching seven: "1.7000005e9".
    for (const auto& c : cases) EXPECT_EQ(format_tick_values(c.values), c.expected) << c.label;
}

TEST(AxisLinearLayer, ReaderTakesEveryFieldAndRejectsBadOnes) {
    // Position may be an object keyed by variant name. The domain keeps its given order even when
    // descending, and the unknown key is ignored rather than rejected.
    const auto p = read_axis_linear_layer_params(Json::parse(
        R"({"layer_id": "ax", "position": {"Left": null}, "tick_values": [1, 2.5], "tick_labels": ["a"],
            "fit_outer_ticks": true, "domain": [3, -4], "unknown": [1, 2]})"));
    EXPECT_EQ(p.layer_id, "ax");
    EXPECT_EQ(p.position, AxisPosition::Left);
    EXPECT_EQ(p.tick_values, (std::vector<double>{1, 2.5}));
    EXPECT_EQ(p.tick_labels, (std::vector<std::string>{"a"}));
    EXPECT_TRUE(p.fit_outer_ticks);
    EXPECT_EQ(p.domain, (std::pair<double, double>{3, -4}));

    // Explicit nulls leave the optional fields empty, and a missing position defaults to Bottom.
    const auto defaults = read_axis_linear_layer_params(Json::parse(R"({"tick_values": null, "domain": null})"));
    EXPECT_EQ(defaults.position, AxisPosition::Bottom);
    EXPECT_FALSE(defaults.tick_values);
    EXPECT_FALSE(defaults.domain);
    // The array form takes fields in declaration order: layer_id, then position as a bare variant
    // name.
    const auto positional = read_axis_linear_layer_params(Json::parse(R"(["p", "Top"])"));
    EXPECT_EQ(positional.layer_id, "p");
    EXPECT_EQ(positional.position, AxisPosition::Top);

    struct Case {
        const char* json;
        const char* expected;
    };
    // Variant names are case-sensitive, the domain must have exactly two entries, and the array
    // form takes at most six fields, so a seventh is rejected.
    const std::vector<Case> cases = {
        {R"({"domain": [1]})", "domain: invalid length 1, expected a tuple of size 2"},
        {R"({"domain": [1, 2, 3]})", "domain: invalid length 3, expected fewer elements in array"},
        {R"({"position": "bottom"})", "position: unknown variant `bottom`, expected one of `Top`, `Right`, `Bottom`, `Left`"},
        {R"(5)", "invalid type: integer `5`, expected struct AxisLinearLayerParams"},
        {R"(["a", "Top", null, null, false, null, 1])", "invalid length 7, expected fewer elements in array"},
    };
    // Compares the text of the error raised while reading each malformed input with the expected
    // message.
    for (const auto& c : cases)
        EXPECT_EQ(kelvo::test::error_text([&] { read_axis_linear_layer_params(Json::parse(c.json)); }), c.expected)
            << c.json;
}

TEST(AxisLinearLayer, EdgeGeometryOfTheFourPositions) {
    ViewParams view;
    view.width = 400;
    view.height = 300;
    view.margins = MarginParams{50.0f, 10.0f, 20.0f, 30.0f};  // left, right, top, bottom
    // Edges come from view size minus margins, with y growing upward. right = 400 − 10 = 390, top
    // = 300 − 20 = 280, and bottom is the bottom margin, 30.
    const AxisEdges e = axis_edges(view);
    EXPECT_EQ(e.left, 50);
    EXPECT_EQ(e.right, 390);
    EXPECT_EQ(e.bottom, 30);
    EXPECT_EQ(e.top, 280);
    // Horizontal positions span left to right, and vertical ones span bottom to top.
    EXPECT_EQ(axis_range(AxisPosition::Bottom, e), (std::pair<double, double>{50, 390}));
    EXPECT_EQ(axis_range(AxisPosition::Left, e), (std::pair<double, double>{30, 280}));

    struct Case {
        AxisPosition position;
        std::vector<double> sx, sy, tx, ty, ax, ay;
        float rotation;
        bool align_end;
    };
    // Tick positions in view units along the axis, shared by all four cases.
    const std::vector<double> p{100.0, 200.0};
    // In every case, entry 0 of source/target is the axis line along the edge, and the rest are
    // one tick each. Ticks run 6 units outward from the edge and anchors sit 9 out. Top and Bottom
    // labels are rotated −90 and 90, and only Left aligns labels at their end.
    const std::vector<Case> cases = {
        {AxisPosition::Top, {50, 100, 200}, {280, 280, 280}, {390, 100, 200}, {280, 286, 286}, {100, 200}, {289, 289}, -90, false},
        {AxisPosition::Right, {390, 390, 390}, {30, 100, 200}, {390, 396, 396}, {280, 100, 200}, {399, 399}, {100, 200}, 0, false},
        {AxisPosition::Bottom, {50, 100, 200}, {30, 30, 30}, {390, 100, 200}, {30, 24, 24}, {100, 200}, {21, 21}, 90, false},
        {AxisPosition::Left, {50, 50, 50}, {30, 100, 200}, {50, 44, 44}, {280, 100, 200}, {41, 41}, {100, 200}, 0, true},
    };
    for (const auto& c : cases) {
        const AxisGeometry g = axis_geometry(c.position, e, p);
        // Indexes the name table by the enum's value to label failures.
        const auto label = kAxisPositionNames[static_cast<int>(c.position)];
        EXPECT_EQ(g.source_x, c.sx) << label;
        EXPECT_EQ(g.source_y, c.sy) << label;
        EXPECT_EQ(g.target_x, c.tx) << label;
        EXPECT_EQ(g.target_y, c.ty) << label;
        EXPECT_EQ(g.anchor_x, c.ax) << label;
        EXPECT_EQ(g.anchor_y, c.ay) << label;
        EXPECT_EQ(g.rotation, c.rotation) << label;
        EXPECT_EQ(g.align_end, c.align_end) << label;
    }
    // Without ticks only the axis line is left.
    EXPECT_EQ(axis_geometry(AxisPosition::Left, e, {}).source_x.size(), 1u);
}

TEST(AxisBandLayer, TicksAtBandCentresAndRepeatedNamesAtTheirLastBand) {
    // The range 50..390 is cut into three bands of width 340/3. Centres are 50 + 340/6 ≈ 106.67,
    // 220 and ≈ 333.33, compared as float because the doubles aren't exact.
    const std::vector<double> three = band_centres({"a", "b", "c"}, {50, 390});
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(static_cast<float>(three[0]), 106.666664f);
    EXPECT_EQ(static_cast<float>(three[1]), 220.0f);
    EXPECT_EQ(static_cast<float>(three[2]), 333.33334f);

    // "a" occupies bands 0 and 2: both its ticks sit on band 2, band 0 has none.
    const std::vector<double> repeated = band_centres({"a", "b", "a"}, {0, 300});
    // Bands over 0..300 are 100 wide with centres 50, 150 and 250. Both "a" entries take the
    // centre of its last band, 250.
    EXPECT_EQ(repeated, (std::vector<double>{250, 150, 250}));
    EXPECT_TRUE(band_centres({}, {0, 300}).empty());

    const auto p = read_axis_band_layer_params(Json::parse(R"({"layer_id": "b", "position": "Right", "domain": ["x", "y"]})"));
    EXPECT_EQ(p.position, AxisPosition::Right);
    EXPECT_EQ(*p.domain, (std::vector<std::string>{"x", "y"}));
    // An empty object yields a present but empty domain list, so dereferencing domain is valid
    // here.
    EXPECT_TRUE(read_axis_band_layer_params(Json::object()).domain->empty());
}

}  // namespace
