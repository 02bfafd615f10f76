/*
 * Exercises the text layer at several levels: parsing its parameters through the registry,
 * building glyph data (instances plus a one-byte-per-pixel atlas) from built-in faces, packing
 * atlas cells into shelves, picking the nearest label in data coordinates, and refusing to draw
 * before prepare. Most glyph tests go through `build`, which anchors every text at the origin, so
 * quad offsets read directly as pixel shifts from the anchor. Tables of cases run under
 * SCOPED_TRACE, so a failure names its case. The draw test needs a GPU context and calls prepare
 * before its second draw.
 */
#include <gtest/gtest.h>

#include "tests/cpp/gpu_test_support.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fonts/builtin_fonts.hpp"
#include "core/fonts/font_face.hpp"
#include "core/gpu/render_pass.hpp"
#include "core/layers/text_glyphs.hpp"
#include "core/layers/text_layer.hpp"
#include "core/registry.hpp"

namespace {

using kelvo::json::Json;
using kelvo::layers::CachedInternalTextLayerData;
using kelvo::layers::GlyphInstance;
using kelvo::layers::text_layer::build_internal_text_layer_data;
using kelvo::layers::text_layer::pack_shelves;
using kelvo::layers::text_layer::TextAlignMode;
using kelvo::layers::text_layer::TextBaselineMode;
using kelvo::layers::text_layer::TextLayer;
using kelvo::layers::text_layer::TextLayerParams;
using kelvo::numeric_data::NumericData;
using kelvo::render_traits::FontStyle;
using kelvo::render_traits::FontWeight;
using kelvo::test::error_text;
using kelvo::test::run_task;

// One coordinate per text, all zero; `build` passes it for both x and y.
NumericData zeros(std::size_t n) { return NumericData::from_vector(kelvo::Elements<float>(n, 0.0f)); }

// The glyph data of `texts`, all anchored at 0, in the built-in face of `family`.
CachedInternalTextLayerData build(const std::vector<std::string>& texts, float size = 12.0f,
                                  TextAlignMode align = TextAlignMode::Start,
                                  TextBaselineMode baseline = TextBaselineMode::Alphabetic,
                                  const std::string& family = "Helvetica") {
    // The lookup result is checked for emptiness before use, so an unknown family becomes a thrown
    // error rather than a null dereference.
    const auto font = kelvo::fonts::builtin_face(family, FontWeight::Normal, FontStyle::Normal);
    if (!font) throw std::runtime_error("not a built-in family");
    // The face key is family/weight/style, matching the Normal weight and style looked up above;
    // each coordinate column has one entry per text.
    return build_internal_text_layer_data(*font, family + "/Normal/Normal", texts, size, zeros(texts.size()),
                                          zeros(texts.size()), align, baseline);
}

// ---- Parameters -----------------------------------------------------------------------

kelvo::render_traits::LayerPtr make(const Json& params) {
    // Searches the registry's linked list by name, so parameters go through the same factory the
    // registry exposes instead of a constructor.
    const auto* entry = kelvo::registry::head();
    while (entry && entry->name != "TextLayer") entry = entry->next;
    if (!entry) throw std::runtime_error("TextLayer is not registered");
    return entry->factory(params, {});
}

TEST(TextLayerParams, DefaultsAndPositionalForm) {
    // The reference dynamic_cast throws std::bad_cast if the factory builds some other layer type.
    auto params_of = [](const Json& j) {
        auto layer = make(j);
        return dynamic_cast<const TextLayer&>(*layer).params();
    };
    // An object whose only key is unrecognised is still accepted and leaves every field at its
    // default, so this reads the defaults.
    const TextLayerParams defaults = params_of(Json::object({{"unknown", 1}}));
    EXPECT_EQ(defaults.text_size, 12.0f);
    EXPECT_EQ(defaults.text_align_mode, TextAlignMode::Start);
    EXPECT_EQ(defaults.text_baseline_mode, TextBaselineMode::Alphabetic);
    EXPECT_EQ(defaults.data_unit_mode_x, kelvo::render_traits::UnitsMode::Data);
    EXPECT_FALSE(defaults.font_family);
    EXPECT_TRUE(defaults.text_vec && defaults.text_vec->empty());
    EXPECT_TRUE(defaults.enable_background_fill_color);

    // The array form maps elements to fields by position: 0 is the layer id, 4 the size, 6 the
    // align mode, 7 the baseline (given as a one-key object) and 8 the rotation.
    Json positional = Json::array({"t", nullptr, "Pixels", "Pixels", 20, "Pixels", "End", {{"Top", nullptr}}, 45});
    const TextLayerParams p = params_of(positional);
    EXPECT_EQ(p.layer_id, "t");
    EXPECT_EQ(p.text_size, 20.0f);
    EXPECT_EQ(p.text_align_mode, TextAlignMode::End);
    EXPECT_EQ(p.text_baseline_mode, TextBaselineMode::Top);
    EXPECT_EQ(p.text_rotation, 45.0f);
    // Twenty-two elements is more than the positional form accepts, so parsing fails on the
    // length.
    Json too_long = Json::array();
    for (int i = 0; i < 22; ++i) too_long.push_back(nullptr);
    EXPECT_EQ(error_text([&] { make(too_long); }), "invalid length 22, expected fewer elements in array");
    // A bare integer is neither an object nor an array and fails on its type.
    EXPECT_EQ(error_text([&] { make(5); }), "invalid type: integer `5`, expected struct TextLayerParams");
}

// ---- Glyph data -----------------------------------------------------------------------

TEST(TextGlyphData, NothingToDraw) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* label;
        std::vector<std::string> texts;
        float size;
        std::uint32_t atlas_width, atlas_height;
    };
    // Each row also gives the expected atlas size. Non-finite, zero or negative sizes give a 0 x 0
    // atlas.
    const Case cases[] = {
        {"no texts", {}, 12, 0, 0},
        {"empty texts", {"", ""}, 12, 0, 0},
        // A blank glyph still takes a cell of (1 + 2) x (1 + 2) pixels, but draws nothing.
        {"spaces", {"   "}, 12, 9, 3},
        {"NaN size", {"abc"}, nan, 0, 0},
        {"infinite size", {"abc"}, inf, 0, 0},
        {"zero size", {"abc"}, 0, 0, 0},
        {"negative size", {"abc"}, -3, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto data = build(c.texts, c.size);
        EXPECT_TRUE(data.instances.empty());
        EXPECT_EQ(data.atlas_width, c.atlas_width);
        EXPECT_EQ(data.atlas_height, c.atlas_height);
        // The buffer holds exactly width x height bytes; widening to size_t first keeps the
        // product in 64 bits.
        EXPECT_EQ(data.atlas.size(), std::size_t{c.atlas_width} * c.atlas_height);
    }
}

TEST(TextGlyphData, SizesFarBelowAPixelGiveBlankCells) {
    // The rasteriser hands back some of these glyphs zero pixels wide and without a
    // buffer, the others a pixel at most; none of them covers anything.
    for (const float size : {0.01f, 0.02f}) {
        SCOPED_TRACE(size);
        const auto data = build({"Hello, world", "iii", "W"}, size);
        // "Hello, world", "iii" and "W" have 12 + 3 + 1 = 16 characters, each taking a blank 3 x 3
        // cell, all on one shelf: 48 x 3.
        EXPECT_EQ(data.atlas_width, 16u * 3);
        EXPECT_EQ(data.atlas_height, 3u);
        EXPECT_EQ(data.atlas, std::vector<std::uint8_t>(data.atlas_width * data.atlas_height, 0));
        for (const GlyphInstance& g : data.instances) {
            // The quad's last two components stay within half a pixel.
            EXPECT_LE(g.glyph_px[2], 0.5f);
            EXPECT_LE(g.glyph_px[3], 0.5f);
        }
    }
}

TEST(TextGlyphData, ShelvesWrapBeforeCrossing8192) {
    using Sizes = std::vector<std::array<std::uint32_t, 2>>;
    struct Case {
        const char* label;
        Sizes sizes;
        std::vector<std::array<std::uint32_t, 2>> corners;
        std::uint64_t width, height;
    };
    // Rows wrap when the next cell would pass 8192. In "one more wraps", 8190 + 3 = 8193, so the 3
    // x 5 cell opens a shelf at y = 3 and the 4 x 2 follows it at x = 3. The width is the widest
    // shelf (8190) and the height 3 + 5 = 8. A 9000-wide cell fills a shelf alone, so the next one
    // starts at y = 2 + 3 = 5.
    const std::vector<Case> cases = {
        {"one row", {{3, 4}, {5, 6}}, {{0, 0}, {3, 0}}, 8, 6},
        {"exactly 8192 wide stays", {{8190, 3}, {2, 5}}, {{0, 0}, {8190, 0}}, 8192, 5},
        {"one more wraps", {{8190, 3}, {3, 5}, {4, 2}}, {{0, 0}, {0, 3}, {3, 3}}, 8190, 8},
        {"a cell wider than a row gets a row of its own", {{2, 2}, {9000, 3}, {1, 1}}, {{0, 0}, {0, 2}, {0, 5}}, 9000, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The cells are top-left corners, in the order of the input sizes.
        const auto packing = pack_shelves(c.sizes);
        EXPECT_EQ(packing.cells, c.corners);
        EXPECT_EQ(packing.width, c.width);
        EXPECT_EQ(packing.height, c.height);
    }
}

TEST(TextGlyphData, RepeatsKeepTheirOwnCellsWhileTheAtlasFits) {
    const auto data = build({"ab", "ab"});
    ASSERT_EQ(data.instances.size(), 4u);
    // Same bitmaps, different cells.
    EXPECT_EQ(data.instances[0].glyph_px, data.instances[2].glyph_px);
    EXPECT_NE(data.instances[0].uv_rect, data.instances[2].uv_rect);
    // Instance 2 is the first glyph of the second text; elem_index records which text a glyph
    // belongs to.
    EXPECT_EQ(data.instances[2].elem_index, 1u);
    for (const GlyphInstance& g : data.instances) {
        // uv_rect is normalised to the atlas, so no component passes 1.
        EXPECT_LE(g.uv_rect[2], 1.0f);
        EXPECT_LE(g.uv_rect[3], 1.0f);
    }
}

TEST(TextGlyphData, AnAtlasPastTheTextureLimitSharesTheCellsOfRepeats) {
    // 10,000 eight-character labels at size 24 would need some 8,700 rows of cells.
    std::vector<std::string> labels;
    // Labels run from 10000000 to 10009999: eight digits each, and every digit 0 to 9 appears.
    for (int i = 0; i < 10000; ++i) labels.push_back(std::to_string(10000000 + i));
    const auto data = build(labels, 24.0f);
    EXPECT_LE(data.atlas_height, 8192u);
    EXPECT_LE(data.atlas_width, 8192u);
    // 10,000 labels x 8 glyphs = 80,000 instances, even though the cells are shared.
    ASSERT_EQ(data.instances.size(), 80000u);
    std::set<std::array<float, 4>> cells;
    for (const GlyphInstance& g : data.instances) cells.insert(g.uv_rect);
    EXPECT_EQ(cells.size(), 10u);  // one per digit
    // The last instance still maps to label 9999, so sharing cells does not change the element
    // indices.
    EXPECT_EQ(data.instances.back().elem_index, 9999u);
}

TEST(TextGlyphData, SizesBeyondTheAtlasFailBeforeRasterising) {
    // The size is written as 1000000 in the message. The match is on a substring, so the rest of
    // the message may vary.
    EXPECT_NE(error_text([] { build({"A"}, 1e6f); }).find("text_size 1000000 is too large"), std::string::npos);
    // The largest that fits still builds.
    EXPECT_EQ(build({"A"}, 2000.0f).instances.size(), 1u);
}

TEST(TextGlyphData, AlignmentShiftsByTheExactAdvances) {
    // Courier's glyphs advance 0.6 em: at size 50/3 (P = 33.33) "ab" advances 40 pixels at
    // P, so the text is 20 wide and Middle shifts it by -10.
    const float size = 50.0f / 3.0f;
    // All three builds use the same text and size, so instance l of each can be compared with
    // instance l of the Start build.
    const auto start = build({"ab"}, size, TextAlignMode::Start, TextBaselineMode::Alphabetic, "Courier");
    const auto middle = build({"ab"}, size, TextAlignMode::Middle, TextBaselineMode::Alphabetic, "Courier");
    const auto end = build({"ab"}, size, TextAlignMode::End, TextBaselineMode::Alphabetic, "Courier");
    ASSERT_EQ(start.instances.size(), 2u);
    for (std::size_t l = 0; l < 2; ++l) {
        EXPECT_NEAR(middle.instances[l].glyph_px[0] - start.instances[l].glyph_px[0], -10.0f, 0.01f);
        // End shifts by the full 20-pixel width, so its tolerance is twice that of Middle.
        EXPECT_NEAR(end.instances[l].glyph_px[0] - start.instances[l].glyph_px[0], -20.0f, 0.02f);
    }
    // A repeated glyph starts one exact advance (10 px at the text size) after the first.
    const auto twice = build({"aa"}, size, TextAlignMode::Start, TextBaselineMode::Alphabetic, "Courier");
    ASSERT_EQ(twice.instances.size(), 2u);
    EXPECT_NEAR(twice.instances[1].glyph_px[0] - twice.instances[0].glyph_px[0], 10.0f, 0.01f);
}

TEST(TextGlyphData, BaselineShifts) {
    // "H" sits on the baseline, so its quad's bottom is the baseline's height above the
    // anchor: about 0 for Alphabetic, below for Top, above for Bottom.
    struct Case {
        TextBaselineMode mode;
        float low, high;
    };
    // At 12 px, a cap height of 0.73 em is 0.73 x 12 = 8.76, which lies inside the Top range of
    // -9.5 to -8.
    const Case cases[] = {
        {TextBaselineMode::Alphabetic, -1.0f, 1.0f},
        {TextBaselineMode::Top, -9.5f, -8.0f},  // hangs: the cap height (0.73 em) below the anchor
        {TextBaselineMode::Middle, -3.5f, -2.0f},
        {TextBaselineMode::Bottom, 2.5f, 4.0f},  // the descender depth above the anchor
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        const auto data = build({"H"}, 12.0f, TextAlignMode::Start, c.mode);
        ASSERT_EQ(data.instances.size(), 1u);
        // glyph_px[1] is the quad's bottom relative to the anchor, which sits at 0.
        EXPECT_GE(data.instances[0].glyph_px[1], c.low);
        EXPECT_LE(data.instances[0].glyph_px[1], c.high);
    }
}

TEST(TextGlyphData, BadFontBytesFailWithTheParsersReason) {
    // Eight arbitrary bytes are not a loadable font.
    const std::vector<std::uint8_t> junk{1, 2, 3, 4, 5, 6, 7, 8};
    const kelvo::fonts::FontBytes font{junk, nullptr};
    const std::string error = error_text([&] {
        build_internal_text_layer_data(font, "Junk/Normal/Normal", std::vector<std::string>{"a"}, 12, zeros(1),
                                       zeros(1), TextAlignMode::Start, TextBaselineMode::Alphabetic);
    });
    // The parser's own message follows the "load font: " prefix.
    EXPECT_EQ(error, "load font: invalid stream operation");
}

TEST(TextGlyphData, VerticalMetricsInEms) {
    using kelvo::fonts::vertical_metrics_in_em;
    struct Case {
        const char* label;
        kelvo::fonts::VerticalMetrics got, want;
    };
    // The arguments are ascender, descender, an optional x-height, and units per em; each value is
    // divided by units per em, e.g. 1536 / 2048 = 0.75. With 0 units per em, the given values are
    // ignored and 1, 0 and 0.45 come back.
    const Case cases[] = {
        {"the face's own", vertical_metrics_in_em(729, -271, 516, 1000), {0.729, -0.271, 0.516}},
        {"2048 units per em", vertical_metrics_in_em(1536, -512, 1024, 2048), {0.75, -0.25, 0.5}},
        {"no x-height: 45 % of its line", vertical_metrics_in_em(800, -200, std::nullopt, 1000), {0.8, -0.2, 0.45}},
        {"an x-height of 0 counts as none", vertical_metrics_in_em(800, -200, 0, 1000), {0.8, -0.2, 0.45}},
        {"0 units per em: nothing to scale", vertical_metrics_in_em(729, -271, 516, 0), {1.0, 0.0, 0.45}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // EXPECT_DOUBLE_EQ allows a few ulps, so results such as 729 / 1000 need not equal 0.729
        // bit for bit.
        EXPECT_DOUBLE_EQ(c.got.ascender, c.want.ascender);
        EXPECT_DOUBLE_EQ(c.got.descender, c.want.descender);
        EXPECT_DOUBLE_EQ(c.got.x_height, c.want.x_height);
    }
}

// ---- Pick ------------------------------------------------------------------------------

TEST(TextLayerPick, DataCoordinatesOnly) {
    using kelvo::render_traits::DataCoord2d;
    using kelvo::render_traits::DataCoord3d;
    TextLayerParams p;
    p.layer_id = "t";
    // Two labels at x = 1 and x = 2, both at y = 0.
    p.text_vec = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a", "b"});
    p.position_x = NumericData::from_vector(kelvo::Elements<float>{1.0f, 2.0f});
    p.position_y = NumericData::from_vector(kelvo::Elements<float>{0.0f, 0.0f});
    // m[0] is the x scale of the identity matrix; a scale of 0 makes the matrix singular.
    auto scaled_x = [](float s) {
        kelvo::positioning::Mat4 m = kelvo::positioning::identity();
        m[0] = s;
        return m;
    };
    struct Case {
        const char* label;
        std::optional<kelvo::positioning::Mat4> model;
        std::optional<kelvo::render_traits::DataCoord> at;
        std::optional<std::string> index;
    };
    // 1.9 lies 0.1 from x = 2 and 0.9 from x = 1, so label 1 wins. A three-dimensional query or a
    // missing coordinate picks nothing.
    const Case cases[] = {
        {"nearest", std::nullopt, DataCoord2d{1.9f, 0.0f}, "1"},
        // The query goes through the inverse model matrix: x = 4 is the stored 2.
        {"model matrix undone", scaled_x(2.0f), DataCoord2d{4.0f, 0.0f}, "1"},
        {"model matrix that cannot be undone", scaled_x(0.0f), DataCoord2d{1.0f, 0.0f}, std::nullopt},
        {"three-dimensional coordinate", std::nullopt, DataCoord3d{1.0f, 0.0f, 0.0f}, std::nullopt},
        {"outside the plot", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case copies the shared parameters so that setting its model matrix does not leak
        // into the next case.
        TextLayerParams params = p;
        params.model_matrix = c.model;
        const TextLayer layer({}, params);
        const auto picked = layer.pick(c.at, 0.0f, 0.0f);
        ASSERT_EQ(picked.has_value(), c.index.has_value());
        if (picked) {
            EXPECT_EQ(picked->layer_id, "t");
            // The first info entry is the label's index as a decimal string; the second is keyed
            // "text".
            EXPECT_EQ(picked->info.at(0), std::make_pair(std::string("index"), *c.index));
            EXPECT_EQ(picked->info.at(1).first, "text");
        }
    }
}

// ---- Draw before prepare --------------------------------------------------------------

TEST(TextLayerDraw, NeedsPreparedGlyphData) {
    // The test stops here if no GPU context can be made.
    auto gpu = kelvo::test::make_context();
    ASSERT_TRUE(gpu);
    TextLayer layer({}, TextLayerParams{});
    // A default-constructed encoder; the first draw throws before using it, and the prepared empty
    // layer records nothing into it.
    kelvo::gpu::RenderPassEncoder pass{kelvo::gpu::RawRenderPassEncoder()};
    EXPECT_EQ(error_text([&] { run_task(layer.draw_raster_gpu(*gpu, pass)); }),
              "Internal data was not prepared. Call prepare() first.");
    // Prepared, an empty layer has nothing to draw and records nothing.
    EXPECT_EQ(run_task(layer.prepare(gpu.get())), kelvo::render_types::PrepareResult::Complete);
    ASSERT_TRUE(layer.glyph_data());
    // With no texts, prepare still stores glyph data, with an empty 0-wide atlas, as in the "no
    // texts" case above.
    EXPECT_EQ(layer.glyph_data()->atlas_width, 0u);
    EXPECT_EQ(error_text([&] { run_task(layer.draw_raster_gpu(*gpu, pass)); }), "");
}

}  // namespace
