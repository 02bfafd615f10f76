/*
 * Tests the JSON readers for colour, size and opacity modes and for lists of emphasis criteria,
 * along with the validate_len checks on what they read. Each case turns a reader's result into one
 * text: a description built by describe or describe_scalar, or, when the reader throws, its
 * message caught by outcome. Success and failure are therefore compared the same way. The readers
 * accept a mode either as an object with tag and params keys in either order or as a two-element
 * array; the tag may be a name or a one-key map to null, and params may be named or positional.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include <fmt/format.h>

#include "core/color_mode.hpp"
#include "core/emphasis_mode.hpp"
#include "core/number_text.hpp"
#include "core/scalar_mode.hpp"

using kelvo::json::Json;
using namespace kelvo::render_traits;

namespace {

// Every case reads one JSON value and compares a text: the value read, described below,
// or the reader's error.
std::string outcome(auto&& read) {
    // Any exception derived from std::exception becomes its message. A reader that succeeds with
    // an empty description, such as an empty criteria list, also gives an empty text.
    try {
        return read();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// An absent optional prints as a dash. A present float goes through shortest_text, which the cases
// show writing 2 as 2 and a bound beyond float range as inf or -inf.
std::string describe(const std::optional<float>& v) { return v ? kelvo::shortest_text(*v) : "-"; }
std::string describe(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "-"; }

// An absent mode prints as absent; otherwise each alternative of the mode's variant prints with
// its own name and fields. Colormap enums become names by indexing kCategoricalColormapNames or
// kQuantitativeColormapNames with their value, so those tables must follow the enums' order.
std::string describe(const std::optional<ColorMode>& mode) {
    if (!mode) return "absent";
    return std::visit(
        [](const auto& p) -> std::string {
            using P = std::decay_t<decltype(p)>;
            // Rgb8 is the UniformRgb payload, with its three components read by index.
            if constexpr (std::is_same_v<P, Rgb8>) {
                return fmt::format("UniformRgb({}, {}, {})", p[0], p[1], p[2]);
            } else if constexpr (std::is_same_v<P, InstancedRgbParams>) {
                return fmt::format("InstancedRgb({}, {}, {})", p.r_values.debug_text(), p.g_values.debug_text(),
                                   p.b_values.debug_text());
            } else if constexpr (std::is_same_v<P, InstancedRgbInterleavedParams>) {
                return fmt::format("InstancedRgbInterleaved({})", p.rgb_values.debug_text());
            } else if constexpr (std::is_same_v<P, CategoricalParams>) {
                return fmt::format("Categorical({}, {})", p.codes.debug_text(),
                                   kCategoricalColormapNames[static_cast<std::size_t>(p.colormap)]);
            } else if constexpr (std::is_same_v<P, CategoricalCustomParams>) {
                // Custom colours are joined with no separator, so [[1, 2, 3], [255, 0, 7]] prints
                // as [1 2 3][255 0 7].
                std::string colors;
                for (const auto& c : p.colormap) colors += fmt::format("[{} {} {}]", c[0], c[1], c[2]);
                return fmt::format("CategoricalCustom({}, [{}])", p.values.debug_text(), colors);
            } else {
                // Every alternative not matched above lands here. The expected texts show it is
                // the quantitative one, whose domain prints as (lo, hi), or as a dash when absent.
                return fmt::format("Quantitative({}, {}, reverse {}, domain {})", p.values.debug_text(),
                                   kQuantitativeColormapNames[static_cast<std::size_t>(p.colormap)], p.reverse,
                                   p.domain ? fmt::format("({}, {})", kelvo::shortest_text(p.domain->first),
                                                          kelvo::shortest_text(p.domain->second))
                                            : "-");
            }
        },
        mode->value);
}

// Shared by size and opacity modes. Alternative 0 of the variant is the uniform number, and any
// other index is read as the Instanced type given as the template argument; std::get throws
// std::bad_variant_access if the types do not match.
template <class Mode, class Instanced>
std::string describe_scalar(const std::optional<Mode>& mode) {
    if (!mode) return "absent";
    if (mode->value.index() == 0) return "Uniform(" + kelvo::shortest_text(std::get<0>(mode->value)) + ")";
    return "Instanced(" + std::get<Instanced>(mode->value).values.debug_text() + ")";
}

// A categorical criterion prints its codes and its included codes, joined by commas. Anything else
// is taken as quantitative, and each optional bound and flag is printed by the overloads above.
std::string describe(const EmphasisCriteria& c) {
    if (const auto* p = std::get_if<CategoricalCriteriaParams>(&c.value))
        return fmt::format("Categorical({}, [{}])", p->codes.debug_text(), fmt::join(p->included_codes, ", "));
    const auto& q = std::get<QuantitativeCriteriaParams>(c.value);
    return fmt::format("Quantitative({}, min {}, max {}, min_exclusive {}, max_exclusive {})", q.values.debug_text(),
                       describe(q.min), describe(q.max), describe(q.min_exclusive), describe(q.max_exclusive));
}

// expected is either the description that outcome builds or the reader's exact error message.
struct Case {
    const char* label;
    const char* json;
    std::string expected;
};

// What the errors about a mode's or a colour's form add: the shape that was wanted.
const std::string kColourForm = R"(; a colour is {"color_mode": "UniformRgb", "color_params": [255, 0, 0]})";
// Appended to errors about a colour triple's length or type, such as [0, 0] or red, but not to a
// component out of range, whose message ends at the range.
const std::string kRgbForm = "; a colour is [r, g, b] from 0 to 255; its opacity is a key of its own (fill_opacity for "
                             "fill_color)";
// Appended when InstancedRgb or InstancedRgbInterleaved params have the wrong length; short params
// of the other colour modes get no such hint.
const std::string kInstancedRgbForm =
    R"(; per-element colours are {"color_mode": "InstancedRgbInterleaved", "color_params": {"rgb_values": )"
    R"({"dtype": "Uint8", "values": rgb}}}, rgb holding r0, g0, b0, r1, ... (from an (n, 3) uint8 array: )"
    R"(array.ravel().data; from (r, g, b) tuples: [c for t in tuples for c in t]), or {"color_mode": )"
    R"("InstancedRgb", "color_params": {"r_values": ..., "g_values": ..., "b_values": ...}}, a column each)";
// Appended when a size mode has no tag or is not a mode at all. For a bare number or a bare list,
// the hint is rewritten to show the given value inside a mode.
const std::string kSizeForm = R"(; a size is {"size_mode": "UniformSize", "size_params": 2}, and a size per element )"
                              R"(is {"size_mode": "InstancedSize", "size_params": {"values": {"dtype": "Float32", )"
                              R"("values": [...]}}})";

// The unknown-variant message lists the six colour modes in this order.
const std::string kSixModes =
    "expected one of `UniformRgb`, `InstancedRgb`, `InstancedRgbInterleaved`, `Categorical`, `CategoricalCustom`, "
    "`Quantitative`";

TEST(StyleColorMode, Reads) {
    // Several cases spell this same mode in different ways. The tag may be a name or a one-key map
    // to null. Params may be named or positional with trailing defaults left off. Values may be an
    // object with dtype and values or a two-element list. The domain may be null or absent.
    const std::string quantitative = "Quantitative(Float32([1.0, 2.0]), Viridis, reverse false, domain -)";
    // When params come before the tag in an object, the reader holds them back until the tag is
    // known, and its messages then differ. They give the path color_params and say expected 3
    // elements in sequence, where the array form gives [1] and says expected fewer elements in
    // array. Errors inside params carry their path, such as [1][1] for a component. A bare colour
    // list is shown back inside a UniformRgb mode. Components must be whole numbers from 0 to 255,
    // while a flat or reversed domain is accepted.
    const Case cases[] = {
        {"null is absent", "null", "absent"},
        {"uniform", R"({"color_mode": "UniformRgb", "color_params": [0, 128, 255]})", "UniformRgb(0, 128, 255)"},
        {"content first, extra keys", R"({"x": 1, "color_params": [1, 2, 3], "y": [], "color_mode": "UniformRgb"})",
         "UniformRgb(1, 2, 3)"},
        {"tag as one-entry map",
         R"({"color_mode": {"Quantitative": null}, "color_params": {"values": ["Float32", [1, 2]], "colormap": "Viridis"}})",
         quantitative},
        {"array form", R"(["Quantitative", {"values": {"dtype": "Float32", "values": [1, 2]}, "colormap": "Viridis"}])",
         quantitative},
        {"positional params, defaults left off", R"(["Quantitative", [["Float32", [1, 2]], "Viridis"]])", quantitative},
        {"domain null is absent",
         R"(["Quantitative", {"values": ["Float32", [1, 2]], "colormap": "Viridis", "domain": null}])", quantitative},
        {"reverse and a flat domain",
         R"(["Quantitative", [["Float32", [1, 2]], {"Viridis": null}, true, [5, 5]]])",
         "Quantitative(Float32([1.0, 2.0]), Viridis, reverse true, domain (5, 5))"},
        {"reversed domain is accepted",
         R"(["Quantitative", {"values": ["Int8", [-1]], "colormap": "Jet", "domain": [10, 0.5]}])",
         "Quantitative(Int8([-1]), Jet, reverse false, domain (10, 0.5))"},
        {"instanced rgb positional", R"(["InstancedRgb", [["Uint8", [1]], ["Uint8", [2]], ["Float64", [3]]]])",
         "InstancedRgb(Uint8([1]), Uint8([2]), Float64([3.0]))"},
        {"interleaved", R"({"color_mode": "InstancedRgbInterleaved", "color_params": {"rgb_values": ["Uint8", [1, 2, 3]]}})",
         "InstancedRgbInterleaved(Uint8([1, 2, 3]))"},
        {"categorical", R"(["Categorical", {"colormap": "Tableau10", "codes": ["Int32", [-1, 3]]}])",
         "Categorical(Int32([-1, 3]), Tableau10)"},
        {"custom, empty list", R"(["CategoricalCustom", {"values": ["Uint8", [0]], "colormap": []}])",
         "CategoricalCustom(Uint8([0]), [])"},
        {"custom list", R"(["CategoricalCustom", [["Uint8", [0]], [[1, 2, 3], [255, 0, 7]]]])",
         "CategoricalCustom(Uint8([0]), [[1 2 3][255 0 7]])"},
        {"held-back column may name its type by index",
         R"({"color_params": {"values": [8, [1, 2]], "colormap": "Viridis"}, "color_mode": "Quantitative"})",
         quantitative},

        {"not a mode", "5", "invalid type: integer `5`, expected adjacently tagged enum ColorMode" + kColourForm},
        {"bare name", R"("UniformRgb")",
         "invalid type: string \"UniformRgb\", expected adjacently tagged enum ColorMode" + kColourForm},
        {"bare colour, shown inside the mode", "[10, 20, 30]",
         R"(invalid type: integer `10`, expected variant identifier; a colour is {"color_mode": "UniformRgb", )"
         R"("color_params": [10,20,30]})"},
        {"empty object", "{}", "missing field `color_mode`" + kColourForm},
        {"content only", R"({"color_params": [0, 0, 0]})", "missing field `color_mode`" + kColourForm},
        {"uniform needs content too", R"({"color_mode": "UniformRgb"})", "missing field `color_params`"},
        {"tag of wrong type", R"({"color_mode": 0, "color_params": [0, 0, 0]})",
         "invalid type: integer `0`, expected string or map"},
        {"tag map of two", R"({"color_mode": {"UniformRgb": null, "Categorical": null}, "color_params": [0, 0, 0]})",
         "invalid value: map, expected map with a single key"},
        {"tag map value not null", R"({"color_mode": {"UniformRgb": 0}, "color_params": [0, 0, 0]})",
         "invalid type: integer `0`, expected unit"},
        {"unknown name lists all six", R"({"color_mode": "Uniform", "color_params": [0, 0, 0]})",
         "unknown variant `Uniform`, " + kSixModes},
        {"array name not a string", R"([0, [0, 0, 0]])",
         "invalid type: integer `0`, expected variant identifier" + kColourForm},
        {"array of one", R"(["UniformRgb"])", "invalid length 1, expected adjacently tagged enum ColorMode"},
        {"array of three", R"(["UniformRgb", [0, 0, 0], 1])", "invalid length 3, expected fewer elements in array"},
        {"rgb of two", R"(["UniformRgb", [0, 0]])", "[1]: invalid length 2, expected a tuple of size 3" + kRgbForm},
        {"rgb of four", R"(["UniformRgb", [0, 0, 0, 0]])",
         "[1]: invalid length 4, expected fewer elements in array" + kRgbForm},
        {"rgb of four, held back", R"({"color_params": [0, 0, 0, 0], "color_mode": "UniformRgb"})",
         "color_params: invalid length 4, expected 3 elements in sequence" + kRgbForm},
        {"rgb not an array", R"(["UniformRgb", "red"])",
         "[1]: invalid type: string \"red\", expected a tuple of size 3" + kRgbForm},
        {"component 256", R"(["UniformRgb", [0, 256, 0]])", "[1][1]: invalid value: integer `256`, expected a whole number from 0 to 255"},
        {"component -1", R"(["UniformRgb", [-1, 0, 0]])", "[1][0]: invalid value: integer `-1`, expected a whole number from 0 to 255"},
        {"component written as float", R"(["UniformRgb", [255.0, 0, 0]])",
         "[1][0]: invalid type: floating point `255.0`, expected a whole number from 0 to 255"},
        {"params of wrong type", R"(["Quantitative", "x"])", "[1]: invalid type: string \"x\", expected struct QuantitativeParams"},
        {"params missing field", R"(["Quantitative", {"colormap": "Viridis"}])", "[1]: missing field `values`"},
        {"categorical missing colormap", R"(["Categorical", {"codes": ["Uint8", []]}])", "[1]: missing field `colormap`"},
        {"instanced rgb short", R"(["InstancedRgb", [["Uint8", [1]]]])",
         "[1]: invalid length 1, expected struct InstancedRgbParams with 3 elements" + kInstancedRgbForm},
        {"interleaved empty", R"(["InstancedRgbInterleaved", []])",
         "[1]: invalid length 0, expected struct InstancedRgbInterleavedParams with 1 element" + kInstancedRgbForm},
        {"categorical short", R"(["Categorical", [["Uint8", [1]]]])",
         "[1]: invalid length 1, expected struct CategoricalParams with 2 elements"},
        {"custom short", R"(["CategoricalCustom", [["Uint8", [1]]]])",
         "[1]: invalid length 1, expected struct CategoricalCustomParams with 2 elements"},
        {"quantitative short", R"(["Quantitative", [["Uint8", [1]]]])",
         "[1]: invalid length 1, expected struct QuantitativeParams with 4 elements"},
        {"quantitative long", R"(["Quantitative", [["Uint8", [1]], "Jet", false, null, 0]])",
         "[1]: invalid length 5, expected fewer elements in array"},
        {"quantitative long, held back", R"({"color_params": [["Uint8", [1]], "Jet", false, null, 0], "color_mode": "Quantitative"})",
         "color_params: invalid length 5, expected 4 elements in sequence"},
        {"domain of one", R"(["Quantitative", {"values": ["Uint8", []], "colormap": "Jet", "domain": [1]}])",
         "[1].domain: invalid length 1, expected a tuple of size 2"},
        {"domain of three", R"(["Quantitative", {"values": ["Uint8", []], "colormap": "Jet", "domain": [1, 2, 3]}])",
         "[1].domain: invalid length 3, expected fewer elements in array"},
        {"domain not an array", R"(["Quantitative", {"values": ["Uint8", []], "colormap": "Jet", "domain": 1}])",
         "[1].domain: invalid type: integer `1`, expected a tuple of size 2"},
        {"reverse null", R"(["Quantitative", {"values": ["Uint8", []], "colormap": "Jet", "reverse": null}])",
         "[1].reverse: invalid type: null, expected a boolean"},
        {"colormap lower case", R"(["Quantitative", {"values": ["Uint8", []], "colormap": "viridis"}])",
         "[1].colormap: unknown variant `viridis`, expected one of `Plasma`, `Viridis`, `Greys`, `Magma`, `Jet`, `Bone`, `Copper`, "
         "`Density`, `Inferno`, `Cool`, `Hot`, `Spring`, `Summer`, `Autumn`, `Winter`, `Blues`, `Greens`, `Oranges`, "
         "`Purples`, `Reds`"},
        {"colormap map value", R"(["Quantitative", {"values": ["Uint8", []], "colormap": {"Viridis": 1}}])",
         "[1].colormap: invalid type: integer `1`, expected unit"},
        {"colormap of wrong type", R"(["Categorical", {"codes": ["Uint8", []], "colormap": 2}])",
         "[1].colormap: invalid type: integer `2`, expected string or map"},
        {"custom colour of wrong length", R"(["CategoricalCustom", {"values": ["Uint8", []], "colormap": [[1, 2]]}])",
         "[1].colormap[0]: invalid length 2, expected a tuple of size 3" + kRgbForm},
    };
    // Each JSON text is parsed, read as a colour mode and described, or the error text is kept.
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] { return describe(read_color_mode(Json::parse(c.json))); }), c.expected) << c.label;

    // The element-type index belongs to held-back content only.
    EXPECT_NE(outcome([] {
                  // Here the tag comes first, so the params are read directly rather than held
                  // back, and a dtype given by index must fail. rfind with position 0 returns 0
                  // only when the text begins with Quantitative, that is, when a description came
                  // back instead of an error.
                  return describe(read_color_mode(
                      Json::parse(R"({"color_mode": "Quantitative", "color_params": {"values": [8, [1]], "colormap": "Jet"}})")));
              }).rfind("Quantitative", 0),
              0u);
}

// validate_len(name, {n, column}) compares each per-element column of a mode with n. On a mismatch
// it throws a message naming name.color_params.field and the column. Uniform colours pass with n
// of 5 and of 0. InstancedRgb channels are checked r, g, b in turn, and the first mismatch is
// reported. Interleaved values need 3n. A custom colour list is not counted.
TEST(StyleColorMode, ValidateLen) {
    struct LenCase {
        const char* label;
        const char* json;
        std::size_t n;
        std::string expected;  // empty: passes
    } cases[] = {
        {"uniform, any n", R"(["UniformRgb", [0, 0, 0]])", 5, ""},
        {"uniform, no elements", R"(["UniformRgb", [0, 0, 0]])", 0, ""},
        {"empty arrays, no elements", R"(["InstancedRgb", [["Uint8", []], ["Uint8", []], ["Uint8", []]]])", 0, ""},
        {"first short channel is named", R"(["InstancedRgb", [["Uint8", [1, 2, 3]], ["Uint8", [1]], ["Uint8", [1]]]])", 3,
         "fill_color.color_params.g_values has length 1 but position_x has length 3"},
        {"blue long", R"(["InstancedRgb", [["Uint8", [1]], ["Uint8", [1]], ["Uint8", [1, 2]]]])", 1,
         "fill_color.color_params.b_values has length 2 but position_x has length 1"},
        {"interleaved 3n", R"(["InstancedRgbInterleaved", [["Uint8", [1, 2, 3, 4, 5, 6]]]])", 2, ""},
        {"interleaved 3n - 1", R"(["InstancedRgbInterleaved", [["Uint8", [1, 2, 3, 4, 5]]]])", 2,
         "fill_color.color_params.rgb_values has length 5 but position_x has length 2: it needs 3 values (r, g, b) "
         "for each, 6 in all"},
        {"codes", R"(["Categorical", [["Int8", [1, 2]], "Set1"]])", 3,
         "fill_color.color_params.codes has length 2 but position_x has length 3"},
        {"custom values; the colour list is not examined", R"(["CategoricalCustom", [["Int8", [1]], []]])", 0,
         "fill_color.color_params.values has length 1 but position_x has length 0"},
        {"quantitative values", R"(["Quantitative", [["Float64", [1, 2, 3, 4]], "Reds"]])", 5,
         "fill_color.color_params.values has length 4 but position_x has length 5"},
    };
    for (const auto& c : cases) {
        auto mode = read_color_mode(Json::parse(c.json));
        ASSERT_TRUE(mode) << c.label;
        EXPECT_EQ(outcome([&] {
                      // The pair carries the expected count and the name of the column it came
                      // from, which the message quotes.
                      mode->validate_len("fill_color", {c.n, "position_x"});
                      return std::string();
                  }),
                  c.expected)
            << c.label;
    }
}

// Size and opacity readers take the same forms as colour modes. A uniform value must be a finite
// number but has no range check, so -1 as a size and 1.5 as an opacity are both read. Each reader
// knows only its own two tags, so UniformSize is an unknown variant to the opacity reader.
TEST(StyleScalarModes, Reads) {
    // A missing tag, or a value that is not a mode, gets the size hint; a missing size_params does
    // not.
    const Case size_cases[] = {
        {"null is absent", "null", "absent"},
        {"integer", R"({"size_mode": "UniformSize", "size_params": 3})", "Uniform(3)"},
        {"fraction", R"({"size_mode": "UniformSize", "size_params": 2.5})", "Uniform(2.5)"},
        {"negative accepted", R"(["UniformSize", -1])", "Uniform(-1)"},
        {"instanced object", R"({"size_mode": "InstancedSize", "size_params": {"values": ["Uint16", [4]]}})",
         "Instanced(Uint16([4]))"},
        {"instanced positional", R"({"size_mode": "InstancedSize", "size_params": [["Uint16", [4]]]})",
         "Instanced(Uint16([4]))"},
        {"string value", R"({"size_mode": "UniformSize", "size_params": "3"})", "size_params: invalid type: string \"3\", expected a finite number"},
        {"no content", R"({"size_mode": "UniformSize"})", "missing field `size_params`"},
        {"no tag", R"({"size_params": 1})", "missing field `size_mode`" + kSizeForm},
        {"bare number, shown inside the mode", "5",
         R"(invalid type: integer `5`, expected adjacently tagged enum SizeMode; a size is {"size_mode": "UniformSize", )"
         R"("size_params": 5})"},
        {"bare list, shown as sizes per element", "[1.5, 2.5]",
         R"(invalid type: floating point `1.5`, expected variant identifier; a size per element is {"size_mode": )"
         R"("InstancedSize", "size_params": {"values": {"dtype": "Float32", "values": [...]}}})"},
        {"unknown name", R"(["Uniform", 1])", "unknown variant `Uniform`, expected `UniformSize` or `InstancedSize`"},
        {"not a mode", "true", "invalid type: boolean `true`, expected adjacently tagged enum SizeMode" + kSizeForm},
        {"array of one", R"(["UniformSize"])", "invalid length 1, expected adjacently tagged enum SizeMode"},
        {"array of three", R"(["UniformSize", 1, 2])", "invalid length 3, expected fewer elements in array"},
        {"instanced of wrong type", R"(["InstancedSize", 1])", "[1]: invalid type: integer `1`, expected struct InstancedSizeParams"},
        {"instanced empty array", R"(["InstancedSize", []])",
         "[1]: invalid length 0, expected struct InstancedSizeParams with 1 element"},
        {"instanced array of two", R"(["InstancedSize", [["Uint8", []], 1]])",
         "[1]: invalid length 2, expected fewer elements in array"},
        {"instanced array of two, held back", R"({"size_params": [["Uint8", []], 1], "size_mode": "InstancedSize"})",
         "size_params: invalid length 2, expected 1 element in sequence"},
        {"instanced without values", R"(["InstancedSize", {"value": 1}])", "[1]: missing field `values`"},
    };
    for (const auto& c : size_cases)
        EXPECT_EQ(outcome([&] {
                      // The template arguments say which params type the instanced alternative
                      // holds.
                      return describe_scalar<SizeMode, InstancedSizeParams>(read_size_mode(Json::parse(c.json)));
                  }),
                  c.expected)
            << c.label;

    const Case opacity_cases[] = {
        {"content first", R"({"opacity_params": 0.5, "opacity_mode": "UniformOpacity"})", "Uniform(0.5)"},
        {"array form", R"(["UniformOpacity", 0.5])", "Uniform(0.5)"},
        {"above one accepted", R"(["UniformOpacity", 1.5])", "Uniform(1.5)"},
        {"instanced", R"(["InstancedOpacity", {"values": ["Float32", [0.25]]}])", "Instanced(Float32([0.25]))"},
        {"unknown name", R"(["UniformSize", 1])", "unknown variant `UniformSize`, expected `UniformOpacity` or `InstancedOpacity`"},
        {"no content", R"({"opacity_mode": "UniformOpacity"})", "missing field `opacity_params`"},
        {"bare number, shown inside the mode", "1",
         R"(invalid type: integer `1`, expected adjacently tagged enum OpacityMode; an opacity is {"opacity_mode": )"
         R"("UniformOpacity", "opacity_params": 1})"},
        {"instanced empty array", R"(["InstancedOpacity", []])",
         "[1]: invalid length 0, expected struct InstancedOpacityParams with 1 element"},
    };
    for (const auto& c : opacity_cases)
        EXPECT_EQ(outcome([&] {
                      return describe_scalar<OpacityMode, InstancedOpacityParams>(read_opacity_mode(Json::parse(c.json)));
                  }),
                  c.expected)
            << c.label;
}

// The paths name size_params.values or opacity_params.values under the field given. Uniform sizes
// pass with counts of 0 and 7, and an empty instanced column passes for 0.
TEST(StyleScalarModes, ValidateLen) {
    // Reads and validates in one step, giving an empty text when the check passes and the message
    // otherwise.
    auto size = [](const char* json, std::size_t n) {
        return outcome([&] {
            read_size_mode(Json::parse(json))->validate_len("point_radius", {n, "position_x"});
            return std::string();
        });
    };
    auto opacity = [](const char* json, std::size_t n) {
        return outcome([&] {
            read_opacity_mode(Json::parse(json))->validate_len("fill_opacity", {n, "position_x"});
            return std::string();
        });
    };
    EXPECT_EQ(size(R"(["UniformSize", 1])", 0), "");
    EXPECT_EQ(size(R"(["UniformSize", 1])", 7), "");
    EXPECT_EQ(size(R"(["InstancedSize", [["Float32", []]]])", 0), "");
    EXPECT_EQ(size(R"(["InstancedSize", [["Float32", [1, 2, 3, 4]]]])", 5),
              "point_radius.size_params.values has length 4 but position_x has length 5");
    EXPECT_EQ(opacity(R"(["InstancedOpacity", [["Float32", [1]]]])", 1), "");
    EXPECT_EQ(opacity(R"(["InstancedOpacity", [["Float32", [1, 1]]]])", 1),
              "fill_opacity.opacity_params.values has length 2 but position_x has length 1");
}

// read_emphasis_criteria_list reads a JSON array into criteria in document order, each in object
// or array form. Quantitative criteria take values and optional min, max, min_exclusive and
// max_exclusive; null reads as absent. Min above max is read as given, and bounds beyond float
// range become infinite. Positional quantitative params need all five elements, unlike colour
// params, which may leave trailing defaults off. Included codes must be whole numbers in the
// 64-bit signed range, so 2.0 fails. Errors begin with the item's index, as in [0][1].min.
TEST(StyleEmphasisCriteria, Reads) {
    // Both the tag-first spelling and the content-first spelling with extra keys read to this
    // description.
    const std::string quantitative_2_3 = "Quantitative(Float32([1.0]), min 2, max 3, min_exclusive true, max_exclusive -)";
    const Case cases[] = {
        {"empty list", "[]", ""},
        {"tag first", R"([{"criteria_mode": "Quantitative", "criteria_params": {"values": ["Float32", [1]], "min": 2, "max": 3, "min_exclusive": true}}])",
         quantitative_2_3},
        {"content first, extra keys everywhere",
         R"([{"criteria_params": {"max": 3, "x": 0, "min_exclusive": true, "min": 2, "values": ["Float32", [1]]}, "note": 1, "criteria_mode": "Quantitative"}])",
         quantitative_2_3},
        {"only values: no bounds", R"([["Quantitative", {"values": ["Uint8", [1]]}]])",
         "Quantitative(Uint8([1]), min -, max -, min_exclusive -, max_exclusive -)"},
        {"null flag is absent", R"([["Quantitative", {"values": ["Uint8", [1]], "min": null, "min_exclusive": null}]])",
         "Quantitative(Uint8([1]), min -, max -, min_exclusive -, max_exclusive -)"},
        {"min above max reads", R"([["Quantitative", {"values": ["Uint8", []], "min": 5, "max": 1}]])",
         "Quantitative(Uint8([]), min 5, max 1, min_exclusive -, max_exclusive -)"},
        {"bound beyond float range", R"([["Quantitative", {"values": ["Uint8", []], "max": 1e39, "min": -1e39}]])",
         "Quantitative(Uint8([]), min -inf, max inf, min_exclusive -, max_exclusive -)"},
        {"positional bounds with null", R"([["Quantitative", [["Uint8", []], null, 3]]])",
         "Quantitative(Uint8([]), min -, max 3, min_exclusive -, max_exclusive -)"},
        {"positional all five", R"([["Quantitative", [["Uint8", []], 1, 3, false, true]]])",
         "Quantitative(Uint8([]), min 1, max 3, min_exclusive false, max_exclusive true)"},
        {"categorical, two in document order",
         R"([["Categorical", {"codes": ["Int32", [0, 1]], "included_codes": [-1, 9223372036854775807]}], {"criteria_mode": {"Categorical": null}, "criteria_params": [["Uint8", [2]], []]}])",
         "Categorical(Int32([0, 1]), [-1, 9223372036854775807]); Categorical(Uint8([2]), [])"},

        {"list null", "null", "invalid type: null, expected a sequence"},
        {"list of wrong type", R"({"criteria_mode": "Categorical"})", "invalid type: map, expected a sequence"},
        {"lower-case name", R"([{"criteria_mode": "categorical", "criteria_params": {}}])",
         "[0]: unknown variant `categorical`, expected `Categorical` or `Quantitative`"},
        {"no included codes", R"([["Categorical", {"codes": ["Uint8", [1]]}]])", "[0][1]: missing field `included_codes`"},
        {"no codes", R"([["Categorical", {"included_codes": []}]])", "[0][1]: missing field `codes`"},
        {"whole float code", R"([["Categorical", {"codes": ["Uint8", [1]], "included_codes": [1, 2.0]}]])",
         "[0][1].included_codes[1]: invalid type: floating point `2.0`, expected a whole number from -9,223,372,036,854,775,808 to 9,223,372,036,854,775,807"},
        {"code above i64", R"([["Categorical", {"codes": ["Uint8", [1]], "included_codes": [9223372036854775808]}]])",
         "[0][1].included_codes[0]: invalid value: integer `9223372036854775808`, expected a whole number from -9,223,372,036,854,775,808 to 9,223,372,036,854,775,807"},
        {"code as text", R"([["Categorical", {"codes": ["Uint8", [1]], "included_codes": ["1"]}]])",
         "[0][1].included_codes[0]: invalid type: string \"1\", expected a whole number from -9,223,372,036,854,775,808 to 9,223,372,036,854,775,807"},
        {"no params", R"([{"criteria_mode": "Quantitative"}])", "[0]: missing field `criteria_params`"},
        {"no mode", R"([{"criteria_params": {"values": ["Uint8", []]}}])", "[0]: missing field `criteria_mode`"},
        {"array of one", R"([["Categorical"]])", "[0]: invalid length 1, expected adjacently tagged enum EmphasisCriteria"},
        {"array of none", R"([[]])", "[0]: invalid length 0, expected adjacently tagged enum EmphasisCriteria"},
        {"array of three", R"([["Categorical", [["Uint8", []], []], 1]])", "[0]: invalid length 3, expected fewer elements in array"},
        {"criterion of wrong type", R"([5])", "[0]: invalid type: integer `5`, expected adjacently tagged enum EmphasisCriteria"},
        {"positional without bounds", R"([["Quantitative", [["Uint8", []]]]])",
         "[0][1]: invalid length 1, expected struct QuantitativeCriteriaParams with 5 elements"},
        {"positional without max", R"([["Quantitative", [["Uint8", []], 1]]])",
         "[0][1]: invalid length 2, expected struct QuantitativeCriteriaParams with 5 elements"},
        {"positional too long", R"([["Quantitative", [["Uint8", []], 1, 2, true, true, 0]]])",
         "[0][1]: invalid length 6, expected fewer elements in array"},
        {"positional too long, held back", R"([{"criteria_params": [["Uint8", []], [], 0], "criteria_mode": "Categorical"}])",
         "[0].criteria_params: invalid length 3, expected 2 elements in sequence"},
        {"categorical positional short", R"([["Categorical", [["Uint8", []]]]])",
         "[0][1]: invalid length 1, expected struct CategoricalCriteriaParams with 2 elements"},
        {"bound as text", R"([["Quantitative", {"values": ["Uint8", []], "min": "2"}]])",
         "[0][1].min: invalid type: string \"2\", expected a finite number"},
        {"flag as number", R"([["Quantitative", {"values": ["Uint8", []], "max_exclusive": 1}]])",
         "[0][1].max_exclusive: invalid type: integer `1`, expected a boolean"},
        {"params of wrong type", R"([["Quantitative", 1]])",
         "[0][1]: invalid type: integer `1`, expected struct QuantitativeCriteriaParams"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome([&] {
                      // Descriptions are joined by a semicolon and a space, so an empty list gives
                      // an empty text.
                      std::string out;
                      // The whole list is read before any item is described, so an error in any
                      // item throws and nothing is described.
                      for (const auto& criterion : read_emphasis_criteria_list(Json::parse(c.json)))
                          out += (out.empty() ? "" : "; ") + describe(criterion);
                      return out;
                  }),
                  c.expected)
            << c.label;
}

// The free validate_len walks the list in order, puts name[i] before each criterion's path, and
// throws at the first mismatch. With 5, the five codes pass and the four values fail; with 4, the
// codes fail first. Categorical criteria check their codes and quantitative ones their values.
TEST(StyleEmphasisCriteria, ValidateLen) {
    auto list = read_emphasis_criteria_list(Json::parse(R"([
        ["Categorical", {"codes": ["Uint8", [1, 2, 3, 4, 5]], "included_codes": [1, 2, 3]}],
        ["Quantitative", {"values": ["Float32", [1, 2, 3, 4]]}]])"));
    // The length of included_codes is compared with nothing.
    EXPECT_EQ(outcome([&] {
                  // Checking one criterion on its own uses the name given, with no index added.
                  list[0].validate_len("filtering_criteria[0]", {5, "position_x"});
                  return std::string();
              }),
              "");
    EXPECT_EQ(outcome([&] {
                  validate_len("filtering_criteria", list, {5, "position_x"});
                  return std::string();
              }),
              "filtering_criteria[1].criteria_params.values has length 4 but position_x has length 5");
    EXPECT_EQ(outcome([&] {
                  validate_len("filtering_criteria", list, {4, "position_x"});
                  return std::string();
              }),
              "filtering_criteria[0].criteria_params.codes has length 5 but position_x has length 4");
    EXPECT_EQ(outcome([] {
                  // An empty list has nothing to check, so it passes.
                  validate_len("filtering_criteria", {}, {3, "position_x"});
                  return std::string();
              }),
              "");
}

}  // namespace
