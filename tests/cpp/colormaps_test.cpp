/*
 * Checks the categorical palettes and quantitative colormaps against hex tables written into the
 * test, which its own `hex_colors` parses. Quantitative maps are sampled at their stops, at the
 * midpoints between stops, and outside [0, 1]. Their generated WGSL text is scanned with regular
 * expressions, and its literals are compared exactly with the CPU table. `quantitative_cases`
 * feeds both the sampling and the WGSL tests, and each of them first asserts one case per colormap
 * name. The last test checks the JSON readers of both colormap kinds on names, one-key maps and
 * error messages.
 */
#include <gtest/gtest.h>

#include "tests/cpp/test_support.hpp"

#include <cmath>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "core/colormaps_categorical.hpp"
#include "core/colormaps_quantitative.hpp"

using kelvo::Rgba;
using kelvo::json::Json;
using namespace kelvo::render_traits;
namespace cq = kelvo::colormaps_quantitative;

namespace {

using kelvo::test::error_text;

// "rrggbb rrggbb ..." parsed at run time, independently of the tables' own parser.
std::vector<Rgba> hex_colors(const std::string& text) {
    // Each colour takes six hex digits plus one separator, hence the step of 7. The bound `i + 6
    // <= size` admits a final entry with no trailing space. For "000000 ffffff" (13 characters) it
    // reads at 0 and 7, then stops at 14. Each channel is divided by 255, and alpha is always 1.
    std::vector<Rgba> out;
    for (std::size_t i = 0; i + 6 <= text.size(); i += 7) {
        Rgba c{};
        for (int ch = 0; ch < 3; ++ch)
            c[ch] = static_cast<float>(std::strtol(text.substr(i + 2 * ch, 2).c_str(), nullptr, 16)) / 255.0f;
        c[3] = 1.0f;
        out.push_back(c);
    }
    return out;
}

// Renders a colour with `to_string`'s six decimals, for use in failure messages.
std::string text_of(const Rgba& c) {
    return "(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) + ", " +
           std::to_string(c[3]) + ")";
}

TEST(ColormapCategorical, EveryPaletteEntry) {
    struct Case {
        CategoricalColormap colormap;
        const char* colors;
    } cases[] = {
        {CategoricalColormap::Accent, "7fc97f beaed4 fdc086 ffff99 386cb0 f0027f bf5b17 666666"},
        {CategoricalColormap::Category10, "1f77b4 ff7f0e 2ca02c d62728 9467bd 8c564b e377c2 7f7f7f bcbd22 17becf"},
        {CategoricalColormap::Category20,
         "1f77b4 aec7e8 ff7f0e ffbb78 2ca02c 98df8a d62728 ff9896 9467bd c5b0d5 8c564b c49c94 e377c2 f7b6d2 7f7f7f "
         "c7c7c7 bcbd22 dbdb8d 17becf 9edae5"},
        {CategoricalColormap::Category20b,
         "393b79 5254a3 6b6ecf 9c9ede 637939 8ca252 b5cf6b cedb9c 8c6d31 bd9e39 e7ba52 e7cb94 843c39 ad494a d6616b "
         "e7969c 7b4173 a55194 ce6dbd de9ed6"},
        {CategoricalColormap::Category20c,
         "3182bd 6baed6 9ecae1 c6dbef e6550d fd8d3c fdae6b fdd0a2 31a354 74c476 a1d99b c7e9c0 756bb1 9e9ac8 bcbddc "
         "dadaeb 636363 969696 bdbdbd d9d9d9"},
        {CategoricalColormap::Observable10, "4269d0 efb118 ff725c 6cc5b0 3ca951 ff8ab7 a463f2 97bbf5 9c6b4e 9498a0"},
        {CategoricalColormap::Dark2, "1b9e77 d95f02 7570b3 e7298a 66a61e e6ab02 a6761d 666666"},
        {CategoricalColormap::Paired, "a6cee3 1f78b4 b2df8a 33a02c fb9a99 e31a1c fdbf6f ff7f00 cab2d6 6a3d9a ffff99 b15928"},
        {CategoricalColormap::Pastel1, "fbb4ae b3cde3 ccebc5 decbe4 fed9a6 ffffcc e5d8bd fddaec f2f2f2"},
        {CategoricalColormap::Pastel2, "b3e2cd fdcdac cbd5e8 f4cae4 e6f5c9 fff2ae f1e2cc cccccc"},
        {CategoricalColormap::Set1, "e41a1c 377eb8 4daf4a 984ea3 ff7f00 ffff33 a65628 f781bf 999999"},
        {CategoricalColormap::Set2, "66c2a5 fc8d62 8da0cb e78ac3 a6d854 ffd92f e5c494 b3b3b3"},
        {CategoricalColormap::Set3, "8dd3c7 ffffb3 bebada fb8072 80b1d3 fdb462 b3de69 fccde5 d9d9d9 bc80bd ccebc5 ffed6f"},
        {CategoricalColormap::Tableau10, "4c78a8 f58518 e45756 72b7b2 54a24b eeca3b b279a2 ff9da6 9d755d bab0ac"},
        {CategoricalColormap::Tableau20,
         "4c78a8 9ecae9 f58518 ffbf79 54a24b 88d27a b79a20 f2cf5b 439894 83bcb6 e45756 ff9d98 79706e bab0ac d67195 "
         "fcbfd2 b279a2 d6a5c9 9e765f d8b5a5"},
    };
    // One case per name keeps every palette covered. Indexing the names by the enum's value below
    // assumes both follow the same order.
    ASSERT_EQ(std::size(cases), kCategoricalColormapNames.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(kCategoricalColormapNames[static_cast<std::size_t>(c.colormap)]);
        auto expected = hex_colors(c.colors);
        auto palette = kelvo::colormaps_categorical::palette(c.colormap);
        // The sizes are asserted first, so the loop never reads past either vector.
        ASSERT_EQ(palette.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(palette[i], expected[i]) << "entry " << i;
    }
}

struct QuantitativeCase {
    // `positions` are the stop positions in [0, 1], and `colors` holds one hex colour per
    // position. `function_name` is the name the generated WGSL function must carry.
    QuantitativeColormap colormap;
    const char* function_name;
    std::vector<float> positions;
    const char* colors;
};

// Nine stops from 0 to 1, about an eighth apart and rounded to two decimals; the nine-stop maps
// share them.
const std::vector<float> kNine{0, 0.13f, 0.25f, 0.38f, 0.5f, 0.63f, 0.75f, 0.88f, 1};

const std::vector<QuantitativeCase>& quantitative_cases() {
    using Q = QuantitativeColormap;
    // Built once and returned by reference, so every test walks the same list.
    static const std::vector<QuantitativeCase> cases{
        {Q::Plasma, "plasma", kNine, "0d0887 4b03a1 7d03a8 a82296 cb4679 e56b5d f89441 fdc328 f0f921"},
        {Q::Viridis, "viridis", kNine, "440154 472c7a 3b518b 2c718e 21908d 27ad81 5cc863 aadc32 fde725"},
        {Q::Greys, "greys", {0, 1}, "000000 ffffff"},
        {Q::Magma, "magma", kNine, "000004 1c1044 4f127b 812581 b5367a e55064 fb8761 fec287 fcfdbf"},
        {Q::Jet, "jet", {0, 0.125f, 0.375f, 0.625f, 0.875f, 1}, "000083 003caa 05ffff ffff00 fa0000 800000"},
        {Q::Bone, "bone", {0, 0.376f, 0.753f, 1}, "000000 545474 a9c8c8 ffffff"},
        {Q::Copper, "copper", {0, 0.804f, 1}, "000000 ffa066 ffc77f"},
        {Q::Density, "density", kNine, "360e24 591750 6e2d84 784db2 7871d5 7397e4 86b9e3 b1d6e3 e6f1f1"},
        {Q::Inferno, "inferno", kNine, "000004 1f0c48 550f6d 88226a ba3655 e35933 f98c0a f9c932 fcffa4"},
        {Q::Cool, "cool", kNine, "7d00b3 7400da 624aed 4492e7 00ccc5 00f792 00ff58 28ff08 93ff00"},
        {Q::Hot, "hot", {0, 0.3f, 0.6f, 1}, "000000 e60000 ffd200 ffffff"},
        {Q::Spring, "spring", {0, 1}, "ff00ff ffff00"},
        {Q::Summer, "summer", {0, 1}, "008066 ffff66"},
        {Q::Autumn, "autumn", {0, 1}, "ff0000 ffff00"},
        {Q::Winter, "winter", {0, 1}, "0000ff 00ff80"},
        {Q::Blues, "blues", kNine, "f7fbff deebf7 c6dbef 9ecae1 6baed6 4292c6 2171b5 08519c 08306b"},
        {Q::Greens, "greens", kNine, "f7fcf5 e5f5e0 c7e9c0 a1d99b 74c476 41ab5d 238b45 006d2c 00441b"},
        {Q::Oranges, "oranges", kNine, "fff5eb fee6ce fdd0a2 fdae6b fd8d3c f16913 d94801 a63603 7f2704"},
        {Q::Purples, "purples", kNine, "fcfbfd efedf5 dadaeb bcbddc 9e9ac8 807dba 6a51a3 54278f 3f007d"},
        {Q::Reds, "reds", kNine, "fff5f0 fee0d2 fcbba1 fc9272 fb6a4a ef3b2c cb181d a50f15 67000d"},
    };
    return cases;
}

// At every stop the sample is that stop's colour; halfway between two stops it is their
// average (smoothstep is 1/2 there); outside [0, 1] it is transparent black.
TEST(ColormapQuantitative, SamplesEveryColormapAtItsStops) {
    // One case per quantitative name, so a new colormap cannot go untested.
    ASSERT_EQ(quantitative_cases().size(), kQuantitativeColormapNames.size());
    for (const auto& c : quantitative_cases()) {
        SCOPED_TRACE(c.function_name);
        auto colors = hex_colors(c.colors);
        ASSERT_EQ(colors.size(), c.positions.size());
        for (std::size_t i = 0; i < colors.size(); ++i) {
            Rgba got = cq::sample(c.colormap, c.positions[i]);
            // At a stop the sample must match the table to within 1e-6 on every channel, alpha
            // included.
            for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(got[ch], colors[i][ch], 1e-6) << "stop " << i << " " << text_of(got);
        }
        for (std::size_t i = 0; i + 1 < colors.size(); ++i) {
            // A midpoint that is exact in f32 arithmetic, so that s is exactly 1/2.
            float lo = c.positions[i], hi = c.positions[i + 1];
            float mid = lo + (hi - lo) / 2;
            Rgba got = cq::sample(c.colormap, mid);
            for (int ch = 0; ch < 4; ++ch)
                EXPECT_NEAR(got[ch], (colors[i][ch] + colors[i + 1][ch]) / 2, 2e-3) << "segment " << i << text_of(got);
        }
        // Both infinities count as outside, along with values just beyond either end.
        for (float outside : {-0.1f, 1.1f, -INFINITY, INFINITY})
            EXPECT_EQ(cq::sample(c.colormap, outside), (Rgba{0, 0, 0, 0})) << outside;
    }
}

TEST(ColormapQuantitative, ExactValues) {
    using Q = QuantitativeColormap;
    // The end stops are checked for exact equality, not within a tolerance.
    EXPECT_EQ(cq::sample(Q::Viridis, 0), (Rgba{68 / 255.0f, 1 / 255.0f, 84 / 255.0f, 1}));
    EXPECT_EQ(cq::sample(Q::Viridis, 1), (Rgba{253 / 255.0f, 231 / 255.0f, 37 / 255.0f, 1}));
    // Both neighbouring segments are active at an inner stop; together they give the stop.
    EXPECT_EQ(cq::sample(Q::Viridis, 0.13f), (Rgba{0x47 / 255.0f, 0x2c / 255.0f, 0x7a / 255.0f, 1}));
    // Greys is one black-to-white segment, so the sample equals smoothstep(t) = 3t² − 2t³. At t =
    // 0.5 this is 0.75 − 0.25 = 0.5. At t = 0.25 it is 3/16 − 2/64 = 5/32.
    EXPECT_EQ(cq::sample(Q::Greys, 0.5f), (Rgba{0.5f, 0.5f, 0.5f, 1}));
    // 0.25 lies halfway between the Jet stops at 0.125 and 0.375, so the sample is the average of
    // those two colours.
    Rgba jet = cq::sample(Q::Jet, 0.25f);
    Rgba a = hex_colors("003caa")[0], b = hex_colors("05ffff")[0];
    for (int ch = 0; ch < 3; ++ch) EXPECT_FLOAT_EQ(jet[ch], (a[ch] + b[ch]) / 2) << ch;
    // Smoothstep, not a straight line: a quarter of the way gives 5/32 of the step.
    EXPECT_FLOAT_EQ(cq::sample(Q::Greys, 0.25f)[0], 0.15625f);
}

TEST(ColormapQuantitative, NanPropagatesToEveryChannel) {
    // No segment rejects a NaN input and each blends to NaN, so the caller sees NaN
    // (which its byte conversion turns into 0) rather than some colour of the map.
    for (auto colormap : {QuantitativeColormap::Greys, QuantitativeColormap::Viridis}) {
        // Every channel must be NaN, including alpha.
        Rgba got = cq::sample(colormap, NAN);
        for (int ch = 0; ch < 4; ++ch) EXPECT_TRUE(std::isnan(got[ch])) << ch;
    }
}

TEST(ColormapQuantitative, SegmentIsZeroOutsideItsClosedInterval) {
    Rgba c0{0, 0, 0, 1}, c1{1, 1, 1, 1};
    // The interval is closed: at its lower end the segment gives `c0` exactly, and at its upper
    // end `c1`.
    EXPECT_EQ(cq::segment(c0, c1, 0.25f, 0.75f, 0.25f), c0);
    EXPECT_EQ(cq::segment(c0, c1, 0.25f, 0.75f, 0.75f), c1);
    // Just outside the interval all four channels are zero, alpha too. So outside its range a
    // segment yields transparent black, not the nearest end colour.
    EXPECT_EQ(cq::segment(c0, c1, 0.25f, 0.75f, 0.2f), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(cq::segment(c0, c1, 0.25f, 0.75f, 0.8f), (Rgba{0, 0, 0, 0}));
    EXPECT_EQ(cq::segment(c0, c1, 0.25f, 0.75f, 0.5f), (Rgba{0.5f, 0.5f, 0.5f, 1}));
}

// The WGSL function is generated from the same table as the CPU sampler: its colour and
// position literals must parse to exactly the CPU's floats.
TEST(ColormapQuantitative, WgslFunctionMatchesTheCpuTable) {
    // Captures the four numbers of each `vec4<f32>(...)` literal. The class of digits, minus, dot
    // and `e` also admits exponent forms.
    const std::regex vec4(R"(vec4<f32>\(([-0-9.e]+), ([-0-9.e]+), ([-0-9.e]+), ([-0-9.e]+)\))");
    // Captures the two bounds of each `smoothstep(lo, hi, t)` call, one call per segment.
    const std::regex smooth(R"(smoothstep\(([-0-9.e]+), ([-0-9.e]+), t\))");
    for (const auto& c : quantitative_cases()) {
        SCOPED_TRACE(c.function_name);
        // The name returned with the source must equal the expected function name.
        auto [source, name] = kelvo::shader_modules::colormaps::wgsl_source_and_name(c.colormap);
        EXPECT_EQ(name, c.function_name);
        std::string text(source);
        std::string header = "fn " + std::string(name) + "(t: f32) -> vec4<f32> {";
        EXPECT_NE(text.find(header), std::string::npos) << text;
        // One function and no template slot that a later definition could clobber.
        std::size_t fns = 0;
        // Counts every occurrence of "fn " in the text, so exactly one function definition must
        // appear.
        for (auto pos = text.find("fn "); pos != std::string::npos; pos = text.find("fn ", pos + 1)) ++fns;
        EXPECT_EQ(fns, 1u) << text;
        EXPECT_EQ(text.find("{{"), std::string::npos);

        auto colors = hex_colors(c.colors);
        std::vector<Rgba> literal_colors;
        for (std::sregex_iterator it(text.begin(), text.end(), vec4), end; it != end; ++it) {
            Rgba v{};
            // Literals are parsed back with `strtof`, in text order. The exact comparisons below
            // then require each literal to round-trip to the very same float.
            for (int ch = 0; ch < 4; ++ch) v[ch] = std::strtof((*it)[ch + 1].str().c_str(), nullptr);
            literal_colors.push_back(v);
        }
        ASSERT_EQ(literal_colors.size(), colors.size()) << text;
        // Each literal colour is checked against both the table the sampler uses and the hex
        // written here.
        auto table = cq::stops(c.colormap);
        for (std::size_t i = 0; i < colors.size(); ++i) {
            EXPECT_EQ(literal_colors[i], table.colors[i]) << "colour " << i;
            EXPECT_EQ(literal_colors[i], colors[i]) << "colour " << i;
        }
        std::vector<float> bounds;
        for (std::sregex_iterator it(text.begin(), text.end(), smooth), end; it != end; ++it) {
            bounds.push_back(std::strtof((*it)[1].str().c_str(), nullptr));
            bounds.push_back(std::strtof((*it)[2].str().c_str(), nullptr));
        }
        // n stops make n − 1 segments, and each segment contributes two bounds.
        ASSERT_EQ(bounds.size(), 2 * (c.positions.size() - 1)) << text;
        for (std::size_t i = 0; i + 1 < c.positions.size(); ++i) {
            EXPECT_EQ(bounds[2 * i], c.positions[i]) << "segment " << i;
            EXPECT_EQ(bounds[2 * i + 1], c.positions[i + 1]) << "segment " << i;
            // The table's positions must match the test's as well, so the shader and the sampler
            // agree on where each stop lies.
            EXPECT_EQ(table.positions[i], c.positions[i]);
        }
    }
    auto density = cq::wgsl_function(QuantitativeColormap::Density);
    EXPECT_EQ(density.name, "density");
    // Static text: two look-ups hand out the same storage.
    EXPECT_EQ(density.source.data(), cq::wgsl_function(QuantitativeColormap::Density).source.data());
}

TEST(ColormapQuantitative, SourcesOnceDefineEachFunctionOnce) {
    using Q = QuantitativeColormap;
    // Viridis is listed twice. The result holds each function once, in order of first appearance.
    std::vector<Q> used{Q::Viridis, Q::Jet, Q::Viridis};
    std::string text = cq::wgsl_sources_once(used);
    EXPECT_EQ(text, std::string(cq::wgsl_function(Q::Viridis).source) + std::string(cq::wgsl_function(Q::Jet).source));
    // An empty list gives an empty string.
    EXPECT_EQ(cq::wgsl_sources_once({}), "");
}

TEST(ColormapReaders, NamesAndMessages) {
    std::string twenty =
        "unknown variant `viridis`, expected one of `Plasma`, `Viridis`, `Greys`, `Magma`, `Jet`, `Bone`, `Copper`, "
        "`Density`, `Inferno`, `Cool`, `Hot`, `Spring`, `Summer`, `Autumn`, `Winter`, `Blues`, `Greens`, `Oranges`, "
        "`Purples`, `Reds`";
    std::string fifteen =
        "unknown variant `Category11`, expected one of `Accent`, `Category10`, `Category20`, `Category20b`, "
        "`Category20c`, `Observable10`, `Dark2`, `Paired`, `Pastel1`, `Pastel2`, `Set1`, `Set2`, `Set3`, "
        "`Tableau10`, `Tableau20`";
    struct Case {
        const char* label;
        const char* json;
        bool categorical;
        // The index is the enum's position in its name list: Viridis 1, Reds 19, Accent 0,
        // Tableau20 14.
        int index;  // -1: fails with `message`
        std::string message;
    } cases[] = {
        {"name", R"("Viridis")", false, 1, ""},
        {"last name", R"("Reds")", false, 19, ""},
        {"one-entry map", R"({"Viridis": null})", false, 1, ""},
        {"lower case", R"("viridis")", false, -1, twenty},
        {"map value not null", R"({"Viridis": 1})", false, -1, "invalid type: integer `1`, expected unit"},
        {"map of two", R"({"Viridis": null, "Jet": null})", false, -1,
         "invalid value: map, expected map with a single key"},
        {"empty map", R"({})", false, -1, "invalid value: map, expected map with a single key"},
        {"number", R"(3)", false, -1, "invalid type: integer `3`, expected string or map"},
        {"null", R"(null)", false, -1, "invalid type: null, expected string or map"},
        {"categorical name", R"("Tableau20")", true, 14, ""},
        {"categorical map", R"({"Accent": null})", true, 0, ""},
        {"categorical unknown", R"("Category11")", true, -1, fifteen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case parses its JSON text first. Names are matched case-sensitively, as the
        // lower-case "viridis" case shows.
        Json v = Json::parse(c.json);
        auto read = [&] {
            // Both readers return an enum, compared here as its integer position.
            return c.categorical ? static_cast<int>(read_categorical_colormap(v))
                                 : static_cast<int>(read_quantitative_colormap(v));
        };
        // A case either expects an index or expects the read to fail with exactly `message`.
        if (c.index >= 0)
            EXPECT_EQ(read(), c.index);
        else
            EXPECT_EQ(error_text(read), c.message);
    }
}

}  // namespace
