/*
 * Defines every continuous colormap once as a table of stops and derives from it both the CPU
 * colour (sample through segment) and the WGSL function text (generate_wgsl), so both evaluate the
 * same maximum-over-smoothstep-segments rule. stops_of range-checks the enumerator for each lookup
 * by enumerator. The WGSL texts are generated on first request and kept for the program's life, so
 * wgsl_function and wgsl_source_and_name hand out views into them. Colormap names are also read
 * from JSON here, with a hint added when a reversed spelling such as "viridis_r" is given.
 */
#include "core/colormaps_quantitative.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/number_text.hpp"

namespace kelvo::colormaps_quantitative {
namespace {

using render_traits::QuantitativeColormap;

using colormap_tables::from_hex;

// Stop positions, some shared by several colormaps; each list must have as many entries as its
// colour table, e.g. kJetAt's six positions for kJet's six colours.
constexpr std::array<float, 9> kNine{0.0f, 0.13f, 0.25f, 0.38f, 0.5f, 0.63f, 0.75f, 0.88f, 1.0f};
constexpr std::array<float, 2> kTwo{0.0f, 1.0f};
constexpr std::array<float, 6> kJetAt{0.0f, 0.125f, 0.375f, 0.625f, 0.875f, 1.0f};
constexpr std::array<float, 4> kBoneAt{0.0f, 0.376f, 0.753f, 1.0f};
constexpr std::array<float, 3> kCopperAt{0.0f, 0.804f, 1.0f};
constexpr std::array<float, 4> kHotAt{0.0f, 0.3f, 0.6f, 1.0f};

constexpr auto kPlasma = from_hex("0d0887 4b03a1 7d03a8 a82296 cb4679 e56b5d f89441 fdc328 f0f921");
constexpr auto kViridis = from_hex("440154 472c7a 3b518b 2c718e 21908d 27ad81 5cc863 aadc32 fde725");
constexpr auto kGreys = from_hex("000000 ffffff");
constexpr auto kMagma = from_hex("000004 1c1044 4f127b 812581 b5367a e55064 fb8761 fec287 fcfdbf");
constexpr auto kJet = from_hex("000083 003caa 05ffff ffff00 fa0000 800000");
constexpr auto kBone = from_hex("000000 545474 a9c8c8 ffffff");
constexpr auto kCopper = from_hex("000000 ffa066 ffc77f");
constexpr auto kDensity = from_hex("360e24 591750 6e2d84 784db2 7871d5 7397e4 86b9e3 b1d6e3 e6f1f1");
constexpr auto kInferno = from_hex("000004 1f0c48 550f6d 88226a ba3655 e35933 f98c0a f9c932 fcffa4");
constexpr auto kCool = from_hex("7d00b3 7400da 624aed 4492e7 00ccc5 00f792 00ff58 28ff08 93ff00");
constexpr auto kHot = from_hex("000000 e60000 ffd200 ffffff");
constexpr auto kSpring = from_hex("ff00ff ffff00");
constexpr auto kSummer = from_hex("008066 ffff66");
constexpr auto kAutumn = from_hex("ff0000 ffff00");
constexpr auto kWinter = from_hex("0000ff 00ff80");
constexpr auto kBlues = from_hex("f7fbff deebf7 c6dbef 9ecae1 6baed6 4292c6 2171b5 08519c 08306b");
constexpr auto kGreens = from_hex("f7fcf5 e5f5e0 c7e9c0 a1d99b 74c476 41ab5d 238b45 006d2c 00441b");
constexpr auto kOranges = from_hex("fff5eb fee6ce fdd0a2 fdae6b fd8d3c f16913 d94801 a63603 7f2704");
constexpr auto kPurples = from_hex("fcfbfd efedf5 dadaeb bcbddc 9e9ac8 807dba 6a51a3 54278f 3f007d");
constexpr auto kReds = from_hex("fff5f0 fee0d2 fcbba1 fc9272 fb6a4a ef3b2c cb181d a50f15 67000d");

template <std::size_t N>
consteval Stops make(std::string_view function_name, const std::array<float, N>& at, const std::array<Rgba, N>& colors) {
    return Stops{function_name, at, colors};
}

// In enumeration order; the arrays' sizes make a stop count mismatch a compile error.
constexpr std::array<Stops, 20> kStops{
    make("plasma", kNine, kPlasma),    make("viridis", kNine, kViridis), make("greys", kTwo, kGreys),
    make("magma", kNine, kMagma),      make("jet", kJetAt, kJet),        make("bone", kBoneAt, kBone),
    make("copper", kCopperAt, kCopper), make("density", kNine, kDensity), make("inferno", kNine, kInferno),
    make("cool", kNine, kCool),        make("hot", kHotAt, kHot),        make("spring", kTwo, kSpring),
    make("summer", kTwo, kSummer),     make("autumn", kTwo, kAutumn),    make("winter", kTwo, kWinter),
    make("blues", kNine, kBlues),      make("greens", kNine, kGreens),   make("oranges", kNine, kOranges),
    make("purples", kNine, kPurples),  make("reds", kNine, kReds)};

// Every lookup by enumerator passes through this range check, so an out-of-range value calls fail
// instead of indexing past kStops.
const Stops& stops_of(QuantitativeColormap colormap) {
    auto index = static_cast<std::size_t>(colormap);
    if (index >= kStops.size()) fail("QuantitativeColormap {} is out of range", index);
    return kStops[index];
}

// A channel as a WGSL literal: the decimal value of byte / 255, which a WGSL compiler
// rounds to the same f32 as the CPU table's byte / 255.0f.
std::string channel_literal(float channel) {
    double byte = std::round(static_cast<double>(channel) * 255.0);
    return float_text_with_point(byte / 255.0);
}

std::string vec4_literal(const Rgba& c) {
    return fmt::format("vec4<f32>({}, {}, {}, {})", channel_literal(c[0]), channel_literal(c[1]),
                       channel_literal(c[2]), channel_literal(c[3]));
}

// The generated function declares each stop as a constant c0, c1 and so on; the first segment
// declares var color and each later one is folded in with max, mirroring sample. In WGSL, step(lo,
// t) * step(t, hi) is 1 exactly when lo <= t <= hi, so a stop shared by two segments counts in
// both.
std::string generate_wgsl(std::string_view colormap_name, const Stops& s) {
    std::string out = fmt::format(
        "// {}: each segment blends its two stops with smoothstep and counts only on its closed interval;\n"
        "// the colour is the channel-wise maximum over the segments (transparent black outside 0 to 1).\n"
        "fn {}(t: f32) -> vec4<f32> {{\n",
        colormap_name, s.function_name);
    for (std::size_t i = 0; i < s.colors.size(); ++i) out += fmt::format("    let c{} = {};\n", i, vec4_literal(s.colors[i]));
    for (std::size_t i = 0; i + 1 < s.positions.size(); ++i) {
        std::string lo = float_text_with_point(s.positions[i]);
        std::string hi = float_text_with_point(s.positions[i + 1]);
        std::string blended =
            fmt::format("mix(c{}, c{}, smoothstep({}, {}, t)) * step({}, t) * step(t, {})", i, i + 1, lo, hi, lo, hi);
        if (i == 0)
            out += fmt::format("    var color = {};\n", blended);
        else
            out += fmt::format("    color = max(color, {});\n", blended);
    }
    out += "    return color;\n}\n";
    return out;
}

const std::array<std::string, 20>& wgsl_sources() {
    // A function-local static is built once on first use, and C++ makes that initialisation
    // thread-safe; entry i belongs to enumerator i.
    static const std::array<std::string, 20> sources = [] {
        std::array<std::string, 20> out;
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = generate_wgsl(render_traits::kQuantitativeColormapNames[i], kStops[i]);
        return out;
    }();
    return sources;
}

}  // namespace

// The returned Stops is a copy of views whose spans still point into the static tables.
Stops stops(QuantitativeColormap colormap) { return stops_of(colormap); }

Rgba segment(const Rgba& c0, const Rgba& c1, float lo, float hi, float t) {
    // E.g. lo 0, hi 0.5, t 0.25 gives s 0.5 and w 0.5 * 0.5 * (3 - 1) = 0.5, halfway between the
    // colours; clamping s keeps w within [0, 1].
    float s = (t - lo) / (hi - lo);
    if (s < 0.0f) s = 0.0f;
    if (s > 1.0f) s = 1.0f;
    float w = s * s * (3.0f - 2.0f * s);
    // Comparisons with a NaN t are false, so factor stays 1 and the NaN in s reaches every
    // channel.
    float factor = (t > hi || t < lo) ? 0.0f : 1.0f;
    Rgba out;
    for (std::size_t ch = 0; ch < 4; ++ch) out[ch] = factor * (c0[ch] + w * (c1[ch] - c0[ch]));
    return out;
}

Rgba sample(QuantitativeColormap colormap, float t) {
    const Stops& s = stops_of(colormap);
    // The first segment seeds the result, so a colormap needs at least two stops, which each table
    // has. E.g. t 0.25 on a nine-stop map: segment [0.13, 0.25] gives c2 in full, [0.25, 0.38]
    // gives c2 at weight 0, all others give zero, so the maximum is c2.
    Rgba out = segment(s.colors[0], s.colors[1], s.positions[0], s.positions[1], t);
    for (std::size_t i = 1; i + 1 < s.positions.size(); ++i) {
        Rgba next = segment(s.colors[i], s.colors[i + 1], s.positions[i], s.positions[i + 1], t);
        // fmax returns the other operand when one is NaN.
        for (std::size_t ch = 0; ch < 4; ++ch) out[ch] = std::fmax(out[ch], next[ch]);
    }
    return out;
}

WgslFunction wgsl_function(QuantitativeColormap colormap) {
    const Stops& s = stops_of(colormap);
    // The source is a view into the static generated strings, valid for the program's life.
    return WgslFunction{s.function_name, wgsl_sources()[static_cast<std::size_t>(colormap)]};
}

std::string wgsl_sources_once(std::span<const QuantitativeColormap> colormaps) {
    std::string out;
    for (std::size_t i = 0; i < colormaps.size(); ++i) {
        // A colormap already seen earlier in the span is skipped, so {Viridis, Jet, Viridis}
        // yields the viridis source followed by the jet source.
        if (std::find(colormaps.begin(), colormaps.begin() + static_cast<std::ptrdiff_t>(i), colormaps[i]) !=
            colormaps.begin() + static_cast<std::ptrdiff_t>(i))
            continue;
        out += wgsl_function(colormaps[i]).source;
    }
    return out;
}

}  // namespace kelvo::colormaps_quantitative

namespace kelvo::shader_modules::colormaps {

std::pair<std::string_view, std::string_view> wgsl_source_and_name(render_traits::QuantitativeColormap colormap) {
    // Both views point into static storage, so the pair may outlive this call.
    auto f = colormaps_quantitative::wgsl_function(colormap);
    return {f.source, f.name};
}

}  // namespace kelvo::shader_modules::colormaps

namespace kelvo::render_traits {

QuantitativeColormap read_quantitative_colormap(const json::Json& v) {
    return static_cast<QuantitativeColormap>(json::read_unit_enum(v, kQuantitativeColormapNames));
}

namespace {
// The colormap a name ending in "_r" reverses, whatever the case of its letters; empty
// for any other name.
std::string_view reversed_colormap(const json::Json& v) {
    // A non-string gives empty, which makes the caller rethrow the original error.
    if (!v.is_string()) return {};
    const std::string& name = v.get_ref<const std::string&>();
    if (!name.ends_with("_r") && !name.ends_with("_R")) return {};
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 2);
    const auto same = [](std::string_view a, std::string_view b) {
        // The four-iterator form of std::equal also requires equal lengths; characters go through
        // unsigned char because std::tolower is undefined for negative values other than EOF.
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
        });
    };
    // The canonical spelling is returned, so "viridis_R" gives "Viridis".
    for (std::string_view known : kQuantitativeColormapNames)
        if (same(stem, known)) return known;
    return {};
}
}  // namespace

QuantitativeColormap read_reversible_quantitative_colormap(const json::Json& v) {
    // The plain read is tried first; only when it throws ReadError is the name checked for a
    // reversed spelling.
    try {
        return read_quantitative_colormap(v);
    } catch (const ReadError& e) {
        const std::string_view reversed = reversed_colormap(v);
        // The bare throw rethrows the original exception unchanged when the name is not a reversed
        // colormap.
        if (reversed.empty()) throw;
        // The doubled braces print literal braces, so for "viridis_r" the note reads {"colormap":
        // "Viridis", "reverse": True}.
        json::rethrow_noting_form(e, fmt::format(R"(a reversed colormap is {{"colormap": "{}", "reverse": True}})",
                                                 reversed));
    }
}

}  // namespace kelvo::render_traits
