// Style modules on the GPU against their CPU twins, element by element.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/color_mode.hpp"
#include "core/emphasis_mode.hpp"
#include "core/scalar_mode.hpp"
#include "tests/cpp/gpu_test_support.hpp"
#include "tests/cpp/prepare_gpu_harness.hpp"

namespace {

using kelvo::numeric_data::NumericData;
using kelvo::render_traits::CategoricalColormap;
using kelvo::render_traits::CategoricalCriteriaParams;
using kelvo::render_traits::ColorMode;
using kelvo::render_traits::EmphasisCriteria;
using kelvo::render_traits::EmphasisCriteriaList;
using kelvo::render_traits::OpacityMode;
using kelvo::render_traits::QuantitativeColormap;
using kelvo::render_traits::QuantitativeCriteriaParams;
using kelvo::render_traits::SizeMode;
using kelvo::test::evaluate;
using kelvo::test::kFirstModuleBinding;
using kelvo::test::make_context;
using kelvo::test::ModuleRun;
namespace color_mode = kelvo::color_mode;
namespace scalar_mode = kelvo::scalar_mode;
namespace emphasis_mode = kelvo::emphasis_mode;
namespace rt = kelvo::render_traits;

// Used as inputs to check that GPU and CPU handle non-finite values the same way.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Keeps the element type of the vector (Int8, Float64, ...) in the column, so each case exercises
// the module's conversion for that type.
template <class T>
NumericData col(const std::vector<T>& v) {
    return NumericData::from_vector(kelvo::Elements<T>(v.begin(), v.end()));
}

// The CPU reference needs the domain explicitly: a quantitative mode's own domain when one is
// given, otherwise (0, 1).
std::array<float, 2> domain_of(const std::optional<ColorMode>& mode) {
    if (mode) {
        if (const auto* q = std::get_if<rt::QuantitativeParams>(&mode->value); q && q->domain) {
            return {q->domain->first, q->domain->second};
        }
    }
    return {0.0f, 1.0f};
}

// Red goes in the lowest byte: channel_byte turns each float channel into a byte before shifting,
// so Rgb8{1, 2, 3} packs to 1 + 2·256 + 3·65536 = 197121.
std::uint32_t pack(float r, float g, float b) {
    return std::uint32_t{color_mode::channel_byte(r)} | std::uint32_t{color_mode::channel_byte(g)} << 8 |
           std::uint32_t{color_mode::channel_byte(b)} << 16;
}

// Every byte of a and b within one step: the GPU's smoothstep and division may differ
// from the CPU's in the last bit, which can move a channel across a rounding edge.
bool bytes_near(std::uint32_t a, std::uint32_t b) {
    // Only the three colour bytes are compared; the top byte is never checked. For example,
    // 0x0000ff and 0x0001fe pass, because red differs by 1 and green by 1.
    for (int shift = 0; shift < 24; shift += 8) {
        const int x = static_cast<int>((a >> shift) & 0xff);
        const int y = static_cast<int>((b >> shift) & 0xff);
        if (std::abs(x - y) > 1) return false;
    }
    return true;
}

// Cases with `exact` false are compared byte by byte with a tolerance of one; all the quantitative
// cases below set it.
struct ColorCase {
    const char* label;
    std::optional<ColorMode> mode;
    std::size_t n;
    bool exact = true;
};

std::vector<ColorCase> color_cases() {
    // One shared column of codes: negative, beyond the palette length, fractional, NaN and very
    // large, for the categorical case with 11 elements.
    const auto codes = col<float>({-1, 0, 10, 23, 2.9f, -2.9f, kNaN, 9, -10, -11, 1e6f});
    return {
        {"no mode is black", std::nullopt, 3},
        {"uniform", ColorMode{rt::Rgb8{1, 2, 3}}, 3},
        {"instanced rgb, mixed types, out of range and NaN",
         ColorMode{rt::InstancedRgbParams{col<float>({255.6f, -3, kNaN, 0, 128.5f, 254.5f}),
                                          col<std::uint8_t>({0, 1, 2, 128, 254, 255}),
                                          col<std::int16_t>({-300, 300, 17, 64, 0, 255})}},
         6},
        {"interleaved rgb as Float64",
         ColorMode{rt::InstancedRgbInterleavedParams{col<double>({1, 2, 3, 250.4, 250.6, 7, 0, 0, 1e9})}}, 3},
        {"categorical, negative and out-of-range codes",
         ColorMode{rt::CategoricalParams{codes, CategoricalColormap::Category10}}, 11},
        {"categorical, Int8 codes in an 8-colour palette",
         ColorMode{rt::CategoricalParams{col<std::int8_t>({-128, -9, -8, -1, 0, 7, 8, 127}), CategoricalColormap::Accent}},
         8},
        {"categorical, Int32 codes past 2^24 round as the CPU reads them",
         ColorMode{rt::CategoricalParams{col<std::int32_t>({16777217, 16777219, -16777219, 2147483647, -2147483647 - 1}),
                                         CategoricalColormap::Category20}},
         5},
        {"categorical, codes beyond 32 bits and the saturated ends",
         ColorMode{rt::CategoricalParams{col<float>({3e9f, -3e9f, 1e18f, -1e18f, 9.2e18f, 1e19f, -1e19f, kInf, -kInf,
                                                     4294967296.0f, -2147483648.0f, 2147483648.0f}),
                                         CategoricalColormap::Paired}},
         12},
        {"categorical, Uint32 codes past 2^31",
         ColorMode{rt::CategoricalParams{col<std::uint32_t>({2147483648u, 4294967295u, 3000000001u}),
                                         CategoricalColormap::Category20b}},
         3},
        {"categorical, Uint16 codes", ColorMode{rt::CategoricalParams{col<std::uint16_t>({0, 65535, 20, 21}),
                                                                      CategoricalColormap::Tableau20}},
         4},
        {"custom palette", ColorMode{rt::CategoricalCustomParams{col<float>({-4, -1, 0, 1, 2, 3, 4, kNaN}),
                                                                 {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}}},
         8},
        {"custom palette without colours is black",
         ColorMode{rt::CategoricalCustomParams{col<float>({-1, 0, 5}), {}}}, 3},
        {"quantitative, default domain, NaN and infinities",
         ColorMode{rt::QuantitativeParams{col<float>({kNaN, -1, 0, 0.13f, 0.25f, 0.5f, 0.999f, 1, 2, kInf, -kInf}),
                                          QuantitativeColormap::Viridis, false, std::nullopt}},
         11, false},
        {"quantitative, reversed",
         ColorMode{rt::QuantitativeParams{col<float>({0, 0.25f, 0.5f, 0.75f, 1, kNaN}), QuantitativeColormap::Jet, true,
                                          std::nullopt}},
         6, false},
        {"quantitative, empty domain (10, 10)",
         ColorMode{rt::QuantitativeParams{col<float>({9, 10, 11}), QuantitativeColormap::Greys, false,
                                          std::pair{10.0f, 10.0f}}},
         3, false},
        {"quantitative, domain (1, 0) does not reverse",
         ColorMode{rt::QuantitativeParams{col<float>({0, 0.5f, 1, 2}), QuantitativeColormap::Hot, false,
                                          std::pair{1.0f, 0.0f}}},
         4, false},
        {"quantitative, NaN domain is black",
         ColorMode{rt::QuantitativeParams{col<float>({0, 0.5f, 1}), QuantitativeColormap::Plasma, false,
                                          std::pair{kNaN, 1.0f}}},
         3, false},
        {"quantitative, Uint16 values over (0, 1000)",
         ColorMode{rt::QuantitativeParams{col<std::uint16_t>({0, 130, 250, 777, 1000, 65535}),
                                          QuantitativeColormap::Magma, true, std::pair{0.0f, 1000.0f}}},
         6, false},
    };
}

// Each case runs twice, as fill and as stroke, and both are checked against cpu_fill_color, so the
// two GPU functions must agree with the same CPU rule.
TEST(PrepareColorMode, GpuMatchesCpuForEveryMode) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    for (const auto& c : color_cases()) {
        for (const bool stroke : {false, true}) {
            SCOPED_TRACE(fmt::format("{} ({})", c.label, stroke ? "stroke" : "fill"));
            // With a single module in the run, its textures start at kFirstModuleBinding, which is
            // what add_textures assumes when it appends them in order.
            auto prepared = stroke ? color_mode::prepare_stroke_color(*gpu, c.mode, kFirstModuleBinding)
                                   : color_mode::prepare_color_mode(*gpu, c.mode, kFirstModuleBinding);
            ModuleRun run;
            run.modules = prepared.wgsl;
            kelvo::test::add_textures(run, prepared.textures);
            // The mode, colour, domain and reverse values go into the uniform fields of whichever
            // side is tested; the other side keeps the constructor defaults.
            if (stroke)
                run.uniforms.stroke(prepared);
            else
                run.uniforms.fill(prepared);
            const std::string fn = stroke ? "get_stroke_color(i)" : "get_fill_color(i)";
            run.outputs = {fn + ".r", fn + ".g", fn + ".b"};
            const auto results = evaluate(*gpu, run, static_cast<std::uint32_t>(c.n));
            for (std::size_t i = 0; i < c.n; ++i) {
                // The GPU channels are floats; packing them with the same channel_byte conversion
                // lets a single integer comparison cover all three channels.
                const std::uint32_t on_gpu = pack(results[i][0], results[i][1], results[i][2]);
                const std::uint32_t on_cpu = color_mode::cpu_fill_color(c.mode, i, domain_of(c.mode));
                if (c.exact)
                    EXPECT_EQ(on_gpu, on_cpu) << "element " << i;
                else
                    EXPECT_TRUE(bytes_near(on_gpu, on_cpu))
                        << "element " << i << ": gpu " << std::hex << on_gpu << " cpu " << on_cpu;
            }
        }
    }
}

TEST(PrepareColorMode, CpuFillColourKnownValues) {
    const auto category10 = kelvo::colormaps_categorical::palette(CategoricalColormap::Category10);
    // Converts a palette or colormap entry to the packed form that cpu_fill_color returns.
    const auto rgb = [](const kelvo::Rgba& c) { return pack(c[0], c[1], c[2]); };
    const ColorMode categorical{rt::CategoricalParams{col<float>({-1, 0, 10, 23}), CategoricalColormap::Category10}};
    // 255.6 clamps to 255, -3 clamps to 0 and 127.6 rounds to 128, giving the expected value in
    // the "instanced channels" case.
    const ColorMode instanced{rt::InstancedRgbParams{col<float>({255.6f}), col<float>({-3}), col<float>({127.6f})}};
    // With reverse set and no domain, the value 0.25 is sampled at 1 - 0.25 = 0.75.
    const ColorMode reversed{rt::QuantitativeParams{col<float>({0.25f}), QuantitativeColormap::Viridis, true, {}}};
    struct Case {
        const char* label;
        std::optional<ColorMode> mode;
        std::size_t i;
        std::uint32_t expected;
    } cases[] = {
        {"absent is black", std::nullopt, 0, 0},
        {"uniform bytes, red lowest", ColorMode{rt::Rgb8{1, 2, 3}}, 0, 197121},
        {"code -1 is the last entry", categorical, 0, rgb(category10[9])},
        {"code 0", categorical, 1, rgb(category10[0])},
        {"code 10 wraps to 0", categorical, 2, rgb(category10[0])},
        {"code 23 wraps to 3", categorical, 3, rgb(category10[3])},
        {"instanced channels round and clamp", instanced, 0, 255u | 0u << 8 | 128u << 16},
        {"reverse samples at 1 - t", reversed, 0,
         rgb(kelvo::colormaps_quantitative::sample(QuantitativeColormap::Viridis, 0.75f))},
    };
    for (const auto& c : cases) EXPECT_EQ(color_mode::cpu_fill_color(c.mode, c.i, {0, 1}), c.expected) << c.label;
    // The categorical column has four elements, so index 4 is past its end and must raise
    // kelvo::Error rather than read beyond it.
    EXPECT_THROW(color_mode::cpu_fill_color(categorical, 4, {0, 1}), kelvo::Error);
}

TEST(PrepareColorMode, BindingsAndUniformValues) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    const auto three = col<float>({1, 2, 3});
    // Three per-element channels need three textures, bound consecutively from the binding passed
    // in (5, 6, 7).
    const auto instanced =
        color_mode::prepare_color_mode(*gpu, ColorMode{rt::InstancedRgbParams{three, three, three}}, 5);
    EXPECT_EQ(instanced.textures.size(), 3u);
    for (const char* b : {"@binding(5) var fill_color_r", "@binding(6) var fill_color_g", "@binding(7) var fill_color_b"})
        EXPECT_NE(instanced.wgsl.find(b), std::string::npos) << b;
    EXPECT_EQ(instanced.mode, 1u);

    // A stroke preparation names all its WGSL with stroke_color and defines no fill_color symbol,
    // so fill and stroke modules can share one shader.
    const auto categorical = color_mode::prepare_stroke_color(
        *gpu, ColorMode{rt::CategoricalParams{col<std::int8_t>({1}), CategoricalColormap::Set1}}, 5);
    ASSERT_EQ(categorical.textures.size(), 2u);
    EXPECT_NE(categorical.wgsl.find("@binding(5) var stroke_color_labels: texture_2d<i32>"), std::string::npos);
    EXPECT_NE(categorical.wgsl.find("@binding(6) var stroke_color_palette"), std::string::npos);
    EXPECT_NE(categorical.wgsl.find("fn get_stroke_color("), std::string::npos);
    EXPECT_EQ(categorical.wgsl.find("fill_color"), std::string::npos);
    // The Int8 labels are sampled as signed integers, which matches the `texture_2d<i32>`
    // declaration checked above.
    EXPECT_EQ(categorical.textures[0].sample_type, WGPUTextureSampleType_Sint);
    EXPECT_EQ(categorical.mode, 3u);

    const auto uniform = color_mode::prepare_color_mode(*gpu, ColorMode{rt::Rgb8{255, 0, 51}}, 5);
    EXPECT_TRUE(uniform.textures.empty());
    // Byte channels are divided by 255: 51 / 255 = 0.2, and alpha is always 1 here.
    EXPECT_EQ(uniform.color, (kelvo::Rgba{1.0f, 0.0f, 0.2f, 1.0f}));

    const auto quantitative = color_mode::prepare_color_mode(
        *gpu, ColorMode{rt::QuantitativeParams{three, QuantitativeColormap::Density, true, std::pair{2.0f, 4.0f}}}, 5);
    EXPECT_EQ(quantitative.domain, (std::array<float, 2>{2.0f, 4.0f}));
    EXPECT_EQ(quantitative.reverse, 1u);
    EXPECT_EQ(quantitative.mode, 5u);
    // A quantitative mode leaves `color` black; the colour comes from the colormap function
    // checked next.
    EXPECT_EQ(quantitative.color, (kelvo::Rgba{0, 0, 0, 1}));
    EXPECT_NE(quantitative.wgsl.find("fn density("), std::string::npos);

    // No mode gives mode 0, black and no textures, matching the "no mode is black" case on the
    // GPU.
    const auto none = color_mode::prepare_color_mode(*gpu, std::nullopt, 5);
    EXPECT_TRUE(none.textures.empty());
    EXPECT_EQ(none.mode, 0u);
    EXPECT_EQ(none.color, (kelvo::Rgba{0, 0, 0, 1}));
}

// A layer colouring fill and stroke with the same colormap defines its function once.
TEST(PrepareColorMode, FillAndStrokeShareOneColormapFunction) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    const std::optional<ColorMode> fill_mode{
        ColorMode{rt::QuantitativeParams{col<float>({0, 0.3f, 0.6f, 1}), QuantitativeColormap::Viridis, false, {}}}};
    const std::optional<ColorMode> stroke_mode{ColorMode{rt::QuantitativeParams{
        col<float>({1, 0.3f, 0.6f, 0}), QuantitativeColormap::Viridis, true, std::pair{0.0f, 2.0f}}}};
    auto fill = color_mode::prepare_color_mode(*gpu, fill_mode, kFirstModuleBinding);
    // Passing fill's colormap as already defined makes the stroke preparation leave out its own
    // `fn viridis(`; without it the combined WGSL would define the function twice.
    const QuantitativeColormap defined[] = {*fill.colormap};
    // Stroke textures start after fill's, so both preparations' bindings follow each other without
    // overlap when appended in this order.
    auto stroke = color_mode::prepare_stroke_color(
        *gpu, stroke_mode, kFirstModuleBinding + static_cast<std::uint32_t>(fill.textures.size()), defined);

    ModuleRun run;
    run.modules = fill.wgsl + "\n" + stroke.wgsl;
    kelvo::test::add_textures(run, fill.textures);
    kelvo::test::add_textures(run, stroke.textures);
    run.uniforms.fill(fill).stroke(stroke);
    run.outputs = {"get_fill_color(i).r",   "get_fill_color(i).g",   "get_fill_color(i).b",
                   "get_stroke_color(i).r", "get_stroke_color(i).g", "get_stroke_color(i).b"};
    std::size_t definitions = 0;
    // Counts every occurrence of the definition in the combined WGSL; exactly one shows that the
    // shared function was emitted once.
    for (auto at = run.modules.find("fn viridis("); at != std::string::npos; at = run.modules.find("fn viridis(", at + 1))
        ++definitions;
    EXPECT_EQ(definitions, 1u);

    const auto results = evaluate(*gpu, run, 4);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(bytes_near(pack(results[i][0], results[i][1], results[i][2]),
                               color_mode::cpu_fill_color(fill_mode, i, {0, 1})))
            << "fill " << i;
        // The stroke side has domain (0, 2) and reverse set, so its CPU reference uses that
        // domain, unlike fill's (0, 1).
        EXPECT_TRUE(bytes_near(pack(results[i][3], results[i][4], results[i][5]),
                               color_mode::cpu_fill_color(stroke_mode, i, {0, 2})))
            << "stroke " << i;
    }
}

TEST(PrepareScalarMode, GpuMatchesCpuForEveryPropertyAndMode) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    // `texts` identifies the property by address; the branches below compare against these
    // pointers to pick the preparation function and the uniform field.
    struct Property {
        const char* name;
        const char* getter;
        const scalar_mode::ScalarProperty* texts;
    } properties[] = {
        {"point radius", "get_point_radius", &scalar_mode::POINT_RADIUS},
        {"stroke width", "get_stroke_width", &scalar_mode::STROKE_WIDTH},
        {"fill opacity", "get_fill_opacity", &scalar_mode::FILL_OPACITY},
        {"stroke opacity", "get_stroke_opacity", &scalar_mode::STROKE_OPACITY},
    };
    struct Mode {
        const char* label;
        std::optional<float> uniform;
        std::optional<NumericData> values;
        bool absent = false;
    } modes[] = {
        {"absent", std::nullopt, std::nullopt, true},
        {"uniform 0.25", 0.25f, std::nullopt},
        {"per element Int8", std::nullopt, col<std::int8_t>({-1, 0, 2, 127, -128})},
        {"per element Float64, unclamped", std::nullopt, col<double>({2.0, -1.0, 0.5, 1e-3, 7.25})},
        {"per element Uint32", std::nullopt, col<std::uint32_t>({0, 1, 16777216, 3, 4})},
    };
    constexpr std::uint32_t n = 5;
    for (const auto& p : properties) {
        for (const auto& m : modes) {
            SCOPED_TRACE(fmt::format("{}, {}", p.name, m.label));
            // Point radius and stroke width are sizes and the other two are opacities; this picks
            // the CPU reference.
            const bool size = p.texts == &scalar_mode::POINT_RADIUS || p.texts == &scalar_mode::STROKE_WIDTH;
            std::optional<SizeMode> size_mode;
            std::optional<OpacityMode> opacity_mode;
            // Both optional modes are built from the same case; only the one matching the
            // property's kind is passed on.
            if (m.uniform) {
                size_mode = SizeMode{*m.uniform};
                opacity_mode = OpacityMode{*m.uniform};
            } else if (m.values) {
                size_mode = SizeMode{rt::InstancedSizeParams{*m.values}};
                opacity_mode = OpacityMode{rt::InstancedOpacityParams{*m.values}};
            }
            scalar_mode::PreparedScalarMode prepared;
            if (p.texts == &scalar_mode::POINT_RADIUS)
                prepared = scalar_mode::prepare_point_radius_mode(*gpu, size_mode, kFirstModuleBinding);
            else if (p.texts == &scalar_mode::STROKE_WIDTH)
                prepared = scalar_mode::prepare_stroke_width_mode(*gpu, size_mode, kFirstModuleBinding);
            else if (p.texts == &scalar_mode::FILL_OPACITY)
                prepared = scalar_mode::prepare_fill_opacity_mode(*gpu, opacity_mode, kFirstModuleBinding);
            else
                prepared = scalar_mode::prepare_stroke_opacity_mode(*gpu, opacity_mode, kFirstModuleBinding);

            EXPECT_EQ(prepared.texture.has_value(), m.values.has_value());
            // An absent or per-element mode still carries a uniform value of 1.0, which the
            // uniform field receives below.
            EXPECT_EQ(prepared.value, m.uniform.value_or(1.0f));
            ModuleRun run;
            run.modules = prepared.wgsl;
            // A per-element mode has exactly one texture, bound at kFirstModuleBinding.
            if (prepared.texture) run.textures.push_back(&*prepared.texture);
            if (p.texts == &scalar_mode::POINT_RADIUS) run.uniforms.point_radius(prepared.value);
            if (p.texts == &scalar_mode::STROKE_WIDTH) run.uniforms.stroke_width(prepared.value);
            if (p.texts == &scalar_mode::FILL_OPACITY) run.uniforms.fill_opacity(prepared.value);
            if (p.texts == &scalar_mode::STROKE_OPACITY) run.uniforms.stroke_opacity(prepared.value);
            run.outputs = {fmt::format("{}(i)", p.getter)};
            const auto results = evaluate(*gpu, run, n);
            for (std::size_t i = 0; i < n; ++i) {
                const float expected = size ? scalar_mode::cpu_size_value(size_mode, i, 1.0f)
                                            : scalar_mode::cpu_opacity_value(opacity_mode, i, 1.0f);
                // Exact equality: the GPU value must match the CPU conversion bit for bit,
                // including values that are not clamped, such as 7.25 or -1.
                EXPECT_EQ(results[i][0], expected) << "element " << i;
            }
        }
    }
}

TEST(PrepareScalarMode, PerElementTextureBindingAndType) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    const auto prepared = scalar_mode::prepare_fill_opacity_mode(
        *gpu, OpacityMode{rt::InstancedOpacityParams{col<std::int8_t>({1, 2})}}, 9);
    ASSERT_TRUE(prepared.texture);
    // The Int8 column is bound as a signed-integer texture at the binding passed in, 9.
    EXPECT_EQ(prepared.texture->sample_type, WGPUTextureSampleType_Sint);
    EXPECT_NE(prepared.wgsl.find("@binding(9) var fill_opacity_values: texture_2d<i32>"), std::string::npos);
    EXPECT_EQ(prepared.value, 1.0f);
    const auto absent = scalar_mode::prepare_stroke_width_mode(*gpu, std::nullopt, 9);
    EXPECT_FALSE(absent.texture);
    // Without a mode, no texture is made and the getter reads the harness uniform directly.
    EXPECT_NE(absent.wgsl.find("return u.stroke_width;"), std::string::npos);
}

// Bounds and exclusivity are optional; the cases below treat an absent exclusivity flag as
// inclusive.
EmphasisCriteria quantitative(NumericData values, std::optional<float> min, std::optional<float> max,
                              std::optional<bool> min_exclusive = {}, std::optional<bool> max_exclusive = {}) {
    return EmphasisCriteria{QuantitativeCriteriaParams{std::move(values), min, max, min_exclusive, max_exclusive}};
}
// Copies the included codes into the criterion's own container.
EmphasisCriteria categorical(NumericData codes, const std::vector<std::int64_t>& included) {
    return EmphasisCriteria{CategoricalCriteriaParams{std::move(codes), {included.begin(), included.end()}}};
}

// More codes than the constant array takes, out of order and repeated: the even codes
// from 40 down to 0, again, then `extra`.
std::vector<std::int64_t> long_list(std::vector<std::int64_t> extra) {
    // Two rounds of the 21 even codes from 40 down to 0 give 42 codes before `extra`, with every
    // code repeated.
    std::vector<std::int64_t> codes;
    for (int round = 0; round < 2; ++round)
        for (std::int64_t c = 40; c >= 0; c -= 2) codes.push_back(c);
    codes.insert(codes.end(), extra.begin(), extra.end());
    return codes;
}

TEST(PrepareEmphasisCriteria, GpuMatchesCpuForEveryKindOfTerm) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    // One fixture column read by every criterion, with the values where the bounds and
    // the code conversions have their edges.
    const auto v = col<float>({kNaN, -kInf, kInf, 0.5f, 0.50001f, 1, 3, 0.999f, 3.001f, 2.9f, -2.9f, 2, -0.0f, 1e30f,
                               -1e30f, 3e9f, 16777216, 5, -2, 1e18f});
    // Every column below has this same length of 20, since criteria in one list are evaluated for
    // the same elements.
    const auto n = static_cast<std::uint32_t>(v.len());
    const auto ints = col<std::int32_t>({16777217, -5, 2, 0, 7, 2147483647, -2147483647 - 1, 16777216, 1, 2, 3, 4, 5,
                                         6, 7, 8, 9, 10, 11, 12});
    // Uint8 values, including 255, for the byte-typed bound and code cases.
    const auto bytes = col<std::uint8_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 255});
    constexpr auto i64max = std::numeric_limits<std::int64_t>::max();
    constexpr auto i64min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* label;
        EmphasisCriteriaList criteria;
    } cases[] = {
        {"empty list admits everything", {}},
        {"min 0.5 exclusive", {quantitative(v, 0.5f, {}, true)}},
        {"min 0.5 inclusive (flag absent)", {quantitative(v, 0.5f, {})}},
        {"min 1 max 3 inclusive", {quantitative(v, 1.0f, 3.0f, false, false)}},
        {"min 1 max 3 exclusive", {quantitative(v, 1.0f, 3.0f, true, true)}},
        {"min above max admits nothing", {quantitative(v, 5.0f, 1.0f)}},
        {"no bounds admits everything", {quantitative(v, {}, {})}},
        {"categorical [2, 5] truncates toward zero", {categorical(v, {2, 5})}},
        {"categorical [-2]", {categorical(v, {-2})}},
        {"categorical [] admits nothing", {categorical(v, {})}},
        {"categorical [0] admits NaN and -0", {categorical(v, {0})}},
        {"codes outside 32 bits", {categorical(v, {3000000000, i64max, i64min, 16777217, 999999984306749440})}},
        {"Int32 codes past 2^24 round as the CPU reads them", {categorical(ints, {16777216, 2147483648, -2147483648})}},
        {"Int32 code 16777217 is never included", {categorical(ints, {16777217})}},
        {"min -inf inclusive", {quantitative(v, -kInf, {})}},
        {"min -inf exclusive", {quantitative(v, -kInf, {}, true)}},
        {"min +inf inclusive", {quantitative(v, kInf, {})}},
        {"min +inf exclusive", {quantitative(v, kInf, {}, true)}},
        {"max +inf inclusive", {quantitative(v, {}, kInf)}},
        {"max +inf exclusive", {quantitative(v, {}, kInf, {}, true)}},
        {"max -inf inclusive", {quantitative(v, {}, -kInf)}},
        {"max -inf exclusive", {quantitative(v, {}, -kInf, {}, true)}},
        {"NaN min admits nothing", {quantitative(v, kNaN, {})}},
        {"NaN max with a finite min admits nothing", {quantitative(v, 0.0f, kNaN)}},
        {"both infinite bounds", {quantitative(v, -kInf, kInf, true, true)}},
        {"Uint8 values with fractional bounds", {quantitative(bytes, 2.5f, 17.0f, false, true)}},
        {"mixed conjunction",
         {quantitative(v, {}, {}), categorical(ints, {2, 16777216, 7}), quantitative(bytes, 1.0f, {}),
          quantitative(v, -kInf, 1e31f, true)}},
        // Past the constant array's length the codes are searched in a texture.
        {"long list", {categorical(v, long_list({}))}},
        {"long list with 0, the saturated ends and codes outside 32 bits",
         {categorical(v, long_list({0, i64max, i64min, 3000000000, 16777217, 999999984306749440, -2}))}},
        {"long list of Int32 codes", {categorical(ints, long_list({16777216, 2147483648, -2147483648, 12}))}},
        {"long list of one code repeated", {categorical(bytes, std::vector<std::int64_t>(40, 255))}},
        {"long list beside a short one", {categorical(bytes, long_list({})), categorical(v, {2, 5})}},
    };
    // Each case prepares its list as is_filtered_in with textures named filter_data, starting at
    // kFirstModuleBinding.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto prepared = emphasis_mode::prepare_emphasis_criteria(*gpu, c.criteria, "is_filtered_in",
                                                                       "filter_data", kFirstModuleBinding);
        ModuleRun run;
        run.modules = prepared.wgsl;
        kelvo::test::add_textures(run, prepared.textures);
        // select turns the boolean into 1.0 or 0.0, so the float output buffer can carry it.
        run.outputs = {"select(0.0, 1.0, is_filtered_in(i))"};
        const auto results = evaluate(*gpu, run, n);
        for (std::uint32_t i = 0; i < n; ++i) {
            // Exact agreement per element: boundary values such as 0.5 against 0.50001, signed
            // zero, and the infinite and NaN bounds all have to match.
            EXPECT_EQ(results[i][0] == 1.0f, emphasis_mode::cpu_is_included(c.criteria, i)) << "element " << i;
        }
    }
}

TEST(PrepareEmphasisCriteria, CpuInclusionKnownAnswers) {
    const auto v = col<float>({0.5f, 0.50001f, 1, 3, 0.999f, 3.001f, kNaN, 2.9f, -2.9f});
    struct Case {
        const char* label;
        EmphasisCriteria criterion;
        std::vector<bool> expected;
    } cases[] = {
        {"min 0.5 exclusive", quantitative(v, 0.5f, {}, true), {false, true, true, true, true, true, false, true, false}},
        {"min 0.5 inclusive", quantitative(v, 0.5f, {}), {true, true, true, true, true, true, false, true, false}},
        {"min 1 max 3", quantitative(v, 1.0f, 3.0f), {false, false, true, true, false, false, false, true, false}},
        {"codes [2, -2, 0]", categorical(v, {2, -2, 0}), {true, true, false, false, true, false, true, true, true}},
        // Longer than the GPU's constant array, unsorted, repeated, with both saturated ends.
        {"codes searched by bisection", categorical(v, {40, 3, -2, 17, 3, 99, INT64_MAX, 25, 8, 11, 13, 60, 70, 80, 90,
                                                        91, 92, INT64_MIN, 93, 3}),
         {false, false, false, true, false, true, false, false, true}},
    };
    for (const auto& c : cases) {
        const EmphasisCriteriaList list{c.criterion};
        // The prepared CpuInclusionTest is checked beside the free function, so both CPU paths
        // must give the same answers.
        const emphasis_mode::CpuInclusionTest test(list);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(emphasis_mode::cpu_is_included(list, i), c.expected[i]) << c.label << ", element " << i;
            EXPECT_EQ(test(i), c.expected[i]) << c.label << ", prepared, element " << i;
        }
    }
    // An empty list admits every element without reading any column.
    EXPECT_TRUE(emphasis_mode::CpuInclusionTest(EmphasisCriteriaList{}).admits_all());
    const EmphasisCriteriaList past_end{quantitative(v, 0.0f, {})};
    const emphasis_mode::CpuInclusionTest past_end_test(past_end);
    // Index 9 is one past the nine-element column, so both the prepared test and the free function
    // must throw.
    EXPECT_THROW(past_end_test(9), kelvo::Error);
    // With no criteria, no column is read, so an index far past any column is still admitted.
    EXPECT_TRUE(emphasis_mode::cpu_is_included({}, 1000));
    EXPECT_THROW(emphasis_mode::cpu_is_included({quantitative(v, 0.0f, {})}, 9), kelvo::Error);
}

TEST(PrepareEmphasisCriteria, TermsNamesAndBindings) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    const auto codes = col<float>({2, 5});
    const auto empty = emphasis_mode::prepare_emphasis_criteria(*gpu, {}, "is_filtered_in", "filter_data", 4);
    EXPECT_TRUE(empty.textures.empty());
    // An empty list still emits the named function, returning true unconditionally, and binds no
    // texture.
    EXPECT_EQ(empty.wgsl, "fn is_filtered_in(instance_index: u32) -> bool {\n    return true;\n}\n");

    // A quantitative criterion without bounds emits no term and no texture. The categorical term
    // keeps its list index 1, but takes the first binding, 4.
    const auto skipped = emphasis_mode::prepare_emphasis_criteria(
        *gpu, {quantitative(codes, {}, {}), categorical(codes, {2, 5})}, "is_filtered_in", "filter_data", 4);
    ASSERT_EQ(skipped.textures.size(), 1u);
    EXPECT_EQ(skipped.wgsl.find("is_filtered_in_0"), std::string::npos);
    EXPECT_NE(skipped.wgsl.find("@binding(4) var filter_data_1"), std::string::npos);
    EXPECT_NE(skipped.wgsl.find("return is_filtered_in_1(instance_index);"), std::string::npos);

    const auto two = emphasis_mode::prepare_emphasis_criteria(
        *gpu, {quantitative(codes, 0.5f, {}, true), categorical(codes, {})}, "is_selected_in", "select_data", 7);
    ASSERT_EQ(two.textures.size(), 1u);
    // Bounds appear as literals in the form that bound_literal produces: 0.5 becomes `5e-1f`.
    EXPECT_NE(two.wgsl.find("value > 5e-1f"), std::string::npos);
    // An empty code list yields a term that returns false and needs no texture, so only the
    // quantitative column is bound.
    EXPECT_NE(two.wgsl.find("fn is_selected_in_1(instance_index: u32) -> bool {\n    return false;"),
              std::string::npos);
    // The terms are joined with `&&`, in list order.
    EXPECT_NE(two.wgsl.find("return is_selected_in_0(instance_index) && is_selected_in_1(instance_index);"),
              std::string::npos);
}

TEST(PrepareEmphasisCriteria, LongCodeListSearchesASortedTexture) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    // 100,000 codes (every third integer, shuffled by a stride) and a column that hits
    // both members and gaps, beside a quantitative criterion bound after it.
    std::vector<std::int64_t> included;
    // Since 7919 shares no factor with 100000, k·7919 mod 100000 visits every k below 100000 once.
    // So `included` is every multiple of 3 from 0 to 299997, shuffled.
    for (std::int64_t k = 0; k < 100000; ++k) included.push_back(((k * 7919) % 100000) * 3);
    std::vector<std::int32_t> codes;
    // Codes run from -500 to 302399 in steps of 101, so some fall on members and some in gaps, on
    // both sides of the included range.
    for (std::int32_t e = 0; e < 3000; ++e) codes.push_back(e * 101 - 500);
    const auto column = col<std::int32_t>(codes);
    const EmphasisCriteriaList criteria{categorical(column, included), quantitative(column, 0.0f, {})};
    const auto prepared = emphasis_mode::prepare_emphasis_criteria(*gpu, criteria, "is_filtered_in", "filter_data",
                                                                   kFirstModuleBinding);
    // Three textures: the code column, the included codes as floats, and the quantitative column.
    // They are bound in that order, as the checks below show.
    ASSERT_EQ(prepared.textures.size(), 3u);
    const auto binding = [](std::uint32_t k) { return fmt::format("@binding({}) var ", kFirstModuleBinding + k); };
    EXPECT_NE(prepared.wgsl.find(binding(0) + "filter_data_0: texture_2d<i32>"), std::string::npos);
    EXPECT_NE(prepared.wgsl.find(binding(1) + "filter_data_0_included: texture_2d<f32>"), std::string::npos);
    EXPECT_NE(prepared.wgsl.find(binding(2) + "filter_data_1"), std::string::npos);
    // No constant `array<f32` appears, so the long list is looked up only through the texture.
    EXPECT_EQ(prepared.wgsl.find("array<f32"), std::string::npos);

    const auto n = static_cast<std::uint32_t>(codes.size());
    ModuleRun run;
    run.modules = prepared.wgsl;
    kelvo::test::add_textures(run, prepared.textures);
    run.outputs = {"select(0.0, 1.0, is_filtered_in(i))"};
    const auto results = evaluate(*gpu, run, n);
    std::size_t admitted = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const bool cpu = emphasis_mode::cpu_is_included(criteria, i);
        admitted += cpu ? 1 : 0;
        EXPECT_EQ(results[i][0] == 1.0f, cpu) << "element " << i << ", code " << codes[i];
    }
    // Every third non-negative code below 300,000 passes.
    EXPECT_EQ(admitted, 990u);
}

TEST(PrepareEmphasisCriteria, FilteringAndSelectionBindConsecutively) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    const auto v = col<std::int16_t>({-3, -1, 0, 1, 2, 3, 4});
    // Filtering has two criteria with columns, so it binds two textures; selection has to start
    // two bindings later.
    const EmphasisCriteriaList filtering{quantitative(v, -1.0f, {}), categorical(v, {-1, 0, 1, 2, 3})};
    const EmphasisCriteriaList selection{quantitative(v, {}, 2.0f, {}, true)};
    const auto filter = emphasis_mode::prepare_emphasis_criteria(*gpu, filtering, "is_filtered_in", "filter_data",
                                                                 kFirstModuleBinding);
    const auto select = emphasis_mode::prepare_emphasis_criteria(
        *gpu, selection, "is_selected_in", "select_data",
        kFirstModuleBinding + static_cast<std::uint32_t>(filter.textures.size()));
    // Confirms the offset passed in: the selection's first texture is at kFirstModuleBinding + 2.
    EXPECT_NE(select.wgsl.find(fmt::format("@binding({}) var select_data_0", kFirstModuleBinding + 2)),
              std::string::npos);
    ModuleRun run;
    run.modules = filter.wgsl + "\n" + select.wgsl;
    kelvo::test::add_textures(run, filter.textures);
    kelvo::test::add_textures(run, select.textures);
    run.outputs = {"select(0.0, 1.0, is_filtered_in(i))", "select(0.0, 1.0, is_selected_in(i))"};
    // Both functions are evaluated in one run, so the two modules' textures and names must not
    // collide.
    const auto results = evaluate(*gpu, run, 7);
    for (std::uint32_t i = 0; i < 7; ++i) {
        EXPECT_EQ(results[i][0] == 1.0f, emphasis_mode::cpu_is_included(filtering, i)) << i;
        EXPECT_EQ(results[i][1] == 1.0f, emphasis_mode::cpu_is_included(selection, i)) << i;
    }
}

TEST(PrepareEmphasisCriteria, BoundLiterals) {
    struct Case {
        float value;
        const char* text;
    } cases[] = {{0.5f, "5e-1f"}, {100.0f, "1e2f"}, {1.25f, "1.25e0f"}, {-3.0f, "-3e0f"}, {0.0f, "0e0f"},
                 {0.1f, "1e-1f"}, {3.4028235e38f, "3.4028235e38f"}, {1e-40f, "1e-40f"}};
    for (const auto& c : cases) EXPECT_EQ(emphasis_mode::bound_literal(c.value), c.text) << c.text;
}

// A label mask indexes its per-object columns with whatever labels it holds: every read
// past a column gives 0, in the zeroed rest of the texture's last row and outside it.
TEST(PrepareStyleModules, ReadsPastAColumnGiveZero) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    // 8195 elements fill row 0 and three texels of row 1, so reads can land in the zeroed rest of
    // row 1 (8195 to 16383) or past the texture (16384 and up).
    const std::uint32_t n = 8195;  // two texture rows on a device 8192 texels wide
    const auto full = col<std::uint8_t>(std::vector<std::uint8_t>(n, 255));
    const auto ones = col<float>(std::vector<float>(n, 1.0f));
    // Instanced RGB takes bindings +0 to +2; the interleaved stroke takes +3, opacity +4 and the
    // filter +5, which matches the order in which textures are appended below.
    const auto rgb = color_mode::prepare_color_mode(*gpu, ColorMode{rt::InstancedRgbParams{full, full, full}},
                                                    kFirstModuleBinding);
    const auto interleaved = color_mode::prepare_stroke_color(
        *gpu, ColorMode{rt::InstancedRgbInterleavedParams{col<std::uint8_t>(std::vector<std::uint8_t>(3 * n, 255))}},
        kFirstModuleBinding + 3);
    const auto opacity = scalar_mode::prepare_fill_opacity_mode(*gpu, OpacityMode{rt::InstancedOpacityParams{ones}},
                                                                kFirstModuleBinding + 4);
    const auto filter = emphasis_mode::prepare_emphasis_criteria(*gpu, {quantitative(ones, 0.5f, {})}, "is_filtered_in",
                                                                 "filter_data", kFirstModuleBinding + 5);
    ModuleRun run;
    run.modules = rgb.wgsl + "\n" + interleaved.wgsl + "\n" + opacity.wgsl + "\n" + filter.wgsl;
    for (const auto* p : {&rgb.textures, &interleaved.textures}) kelvo::test::add_textures(run, *p);
    run.textures.push_back(&*opacity.texture);
    kelvo::test::add_textures(run, filter.textures);
    // Uniforms carry each colour module's mode, so the getters take the per-element path instead
    // of a uniform colour.
    run.uniforms.fill(rgb).stroke(interleaved);
    const std::vector<std::string> indices{"8194u", "8195u", "16383u", "16384u", "1000000u", "0x55555556u", "0xffffffffu"};
    for (const auto& i : indices) {
        run.outputs.push_back(fmt::format("get_fill_color({}).g", i));
        run.outputs.push_back(fmt::format("get_stroke_color({}).b", i));
        run.outputs.push_back(fmt::format("get_fill_opacity({})", i));
        run.outputs.push_back(fmt::format("select(0.0, 1.0, is_filtered_in({}))", i));
    }
    // Only one thread runs, because every output names its index as a literal rather than using
    // `i`. Row 0 thus holds four outputs for each index.
    const auto results = evaluate(*gpu, run, 1);
    for (std::size_t k = 0; k < indices.size(); ++k) {
        // At index 8194 the columns give 255 bytes, opacity 1 and a value of 1 that passes min
        // 0.5. Every later index must read 0, which also fails the filter.
        const float expected = k == 0 ? 1.0f : 0.0f;  // only the last element is inside
        for (std::size_t m = 0; m < 4; ++m) EXPECT_EQ(results[0][4 * k + m], expected) << indices[k] << " output " << m;
    }
}

}  // namespace
