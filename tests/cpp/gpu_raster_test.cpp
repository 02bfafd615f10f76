#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/geometry/fill_triangulation.hpp"
#include "core/gpu/context.hpp"
#include "core/gpu/render_pass.hpp"
#include "core/layers/triangulated_layer.hpp"
#include "core/render_raster.hpp"
#include "tests/cpp/gpu_test_support.hpp"
#include "tests/cpp/mark_layer_support.hpp"
#include "tests/testing_layers/premultiplied_color_layer.hpp"

namespace {

namespace fill_triangulation = kelvo::geometry::fill_triangulation;
using kelvo::render_traits::LayerPtr;
using kelvo::render_traits::ViewParams;
using kelvo::test::error_text;
using kelvo::test::make_context;
using kelvo::test::run_task;
using kelvo::testing::PremultipliedColorLayer;
namespace gpu = kelvo::gpu;

ViewParams view_of(std::uint32_t width, std::uint32_t height) {
    ViewParams view;
    view.width = width;
    view.height = height;
    return view;
}

std::vector<std::uint8_t> render(const gpu::Context& ctx, const ViewParams& view, const std::vector<LayerPtr>& layers,
                                 std::uint8_t status = 0) {
    return run_task(kelvo::render::render_raster(view, layers, ctx, status));
}

LayerPtr color_layer(const ViewParams& view, std::array<float, 4> color) {
    return std::make_unique<PremultipliedColorLayer>(kelvo::testing::PremultipliedColorLayerParams{color, false},
                                                     view);
}

// A pentagram around (x, y): its middle is wound twice, its points once.
kelvo::geometry::fill_triangulation::Ring pentagram(double x, double y, double radius) {
    kelvo::geometry::fill_triangulation::Ring star;
    for (int k = 0; k < 5; ++k) {
        const double a = M_PI / 2 + k * 4 * M_PI / 5;
        star.push_back({static_cast<float>(x + radius * std::cos(a)), static_cast<float>(y + radius * std::sin(a))});
    }
    return star;
}

// The record of a fill of `t`, in pixels.
kelvo::layers::triangulated_layer::TriangulatedLayerParams pixel_fill(
    const kelvo::geometry::fill_triangulation::Triangulation& t) {
    kelvo::layers::triangulated_layer::TriangulatedLayerParams fill;
    fill.data_unit_mode_x = fill.data_unit_mode_y = kelvo::render_traits::UnitsMode::Pixels;
    fill.vertices = t.vertices;
    fill.vertex_color_index = t.vertex_color_index;
    fill.indices = t.indices;
    fill.winding_runs = t.winding_runs;
    return fill;
}

class GpuRaster : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ctx_ = make_context().release(); }
    static void TearDownTestSuite() {
        delete ctx_;
        ctx_ = nullptr;
    }
    static gpu::Context* ctx_;
};
gpu::Context* GpuRaster::ctx_ = nullptr;

// Widths around the 256-byte row padding of the copy: 64 pixels fill a row exactly, 65
// spill into a second one, 1 pads 4 bytes to 256.
TEST_F(GpuRaster, NoLayersGiveTransparentRowsWithoutPadding) {
    ASSERT_TRUE(ctx_);
    struct Case {
        std::uint32_t width, height;
        std::uint8_t status;
    } cases[] = {{100, 100, 0}, {65, 3, 1}, {1, 1, 0}, {64, 2, 1}};
    for (const auto& c : cases) {
        const auto out = render(*ctx_, view_of(c.width, c.height), {}, c.status);
        const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height);
        ASSERT_EQ(out.size(), 4u * c.width * c.height + 1) << label;
        EXPECT_TRUE(std::all_of(out.begin(), out.end() - 1, [](auto b) { return b == 0; })) << label;
        EXPECT_EQ(out.back(), c.status) << label;
    }
}

TEST_F(GpuRaster, SizesOutsideTheTextureLimitsFailClearly) {
    ASSERT_TRUE(ctx_);
    struct Case {
        std::uint32_t width, height;
    } cases[] = {{0, 10}, {10, 0}, {0, 0}, {8193, 1}, {1, 8193}};
    for (const auto& c : cases) {
        const std::string key = c.width == 0 || c.width > 8192 ? "width: " : "height: ";
        const std::string expected = key + "Cannot render a raster of " + std::to_string(c.width) + " x " +
                                     std::to_string(c.height) + " pixels: each side must be between 1 and 8192";
        EXPECT_EQ(error_text([&] { render(*ctx_, view_of(c.width, c.height), {}); }), expected);
    }
    EXPECT_NO_THROW(ctx_->check());
}

TEST_F(GpuRaster, UnpremultipliesEveryPixel) {
    ASSERT_TRUE(ctx_);
    struct Case {
        const char* label;
        std::vector<std::array<float, 4>> layers;  // drawn in order, each replacing the last
        std::array<int, 4> expected;
    } cases[] = {
        {"half-transparent red", {{64 / 255.f, 0, 0, 128 / 255.f}}, {128, 0, 0, 128}},
        {"transparent texel keeps its colour", {{0.5f, 0.25f, 0, 0}}, {128, 64, 0, 0}},
        {"opaque colour unchanged", {{0.2f, 0.4f, 0.6f, 1.0f}}, {51, 102, 153, 255}},
        {"the last layer drawn wins", {{1, 1, 1, 1}, {0, 0, 64 / 255.f, 128 / 255.f}}, {0, 0, 128, 128}},
    };
    const ViewParams view = view_of(65, 3);
    for (const auto& c : cases) {
        std::vector<LayerPtr> layers;
        for (const auto& color : c.layers) layers.push_back(color_layer(view, color));
        const auto out = render(*ctx_, view, layers);
        ASSERT_EQ(out.size(), 65u * 3 * 4 + 1) << c.label;
        for (std::size_t px = 0; px < 65 * 3; ++px) {
            for (std::size_t ch = 0; ch < 4; ++ch) {
                // The GPU rounds 64 / 128 * 255 = 127.5 either way.
                ASSERT_NEAR(out[px * 4 + ch], c.expected[ch], 1) << c.label << " pixel " << px << " channel " << ch;
            }
        }
    }
}

// A software adapter un-premultiplies on the CPU with the pass's own answers, read once
// per process: its rows equal those of the pass on the device, byte for byte, for
// premultiplied texels across the alphas and values (colours above their alpha and
// transparent texels with a colour included), at widths with and without row padding.
TEST_F(GpuRaster, CpuAdapterUnpremultipliesAsThePass) {
    ASSERT_TRUE(ctx_);
    ASSERT_TRUE(ctx_->cpu_adapter());
    using kelvo::render::Unpremultiply;
    std::vector<std::array<float, 4>> colors;
    const int alphas[] = {0, 1, 2, 3, 17, 64, 127, 128, 129, 200, 254, 255};
    std::uint32_t state = 5;
    for (const int a : alphas) {
        for (int k = 0; k < 4; ++k) {
            state = state * 1664525u + 1013904223u;
            const int value = k == 0 ? a / 2 : k == 1 ? std::min(255, a + 1) : static_cast<int>(state >> 24);
            colors.push_back({value / 255.f, (value * 7 % 256) / 255.f, (255 - value) / 255.f, a / 255.f});
        }
    }
    for (const ViewParams& view : {view_of(65, 3), view_of(64, 2)}) {
        for (const auto& color : colors) {
            std::vector<LayerPtr> layers;
            layers.push_back(color_layer(view, color));
            const auto on_cpu = run_task(kelvo::render::render_raster(view, layers, *ctx_, 0, nullptr, Unpremultiply::ByAdapter));
            const auto on_device = run_task(kelvo::render::render_raster(view, layers, *ctx_, 0, nullptr, Unpremultiply::OnDevice));
            ASSERT_EQ(on_cpu, on_device) << view.width << " px, colour " << color[0] * 255 << ", " << color[1] * 255
                                         << ", " << color[2] * 255 << ", " << color[3] * 255;
        }
    }
}

// Draws `inner` with the pass cut to `clip`, as a tiled image draws its tiles.
struct ClippedLayer final : kelvo::render_traits::PreparedAndDraw {
    ClippedLayer(LayerPtr inner, gpu::PixelRect clip) : inner(std::move(inner)), clip(clip) {}
    kelvo::Task<kelvo::render_types::PrepareResult> prepare(const gpu::Context* gpu) override {
        return inner->prepare(gpu);
    }
    kelvo::Task<void> draw_svg(kelvo::two::SvgContext&) const override { co_return; }
    kelvo::Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override {
        pass.set_clip(clip);
        co_await inner->draw_raster_gpu(gpu, pass);
        pass.set_clip(std::nullopt);
    }
    LayerPtr inner;
    gpu::PixelRect clip;
};

// Rows that mix runs of empty and opaque pixels, which the CPU copies whole, with
// translucent ones it looks up: a run ending at a translucent pixel, a lone translucent
// pixel between empty ones, translucent pixels first and last in a row, and rows with no
// pixel to look up at all. They equal the pass's rows byte for byte.
TEST_F(GpuRaster, CpuAdapterUnpremultipliesMixedRowsAsThePass) {
    ASSERT_TRUE(ctx_);
    ASSERT_TRUE(ctx_->cpu_adapter());
    using kelvo::render::Unpremultiply;
    const ViewParams view = view_of(65, 4);
    struct Patch {
        std::array<float, 4> color;
        gpu::PixelRect clip;
    } patches[] = {
        {{0.2f, 0.4f, 0.6f, 1.0f}, {5, 0, 15, 3}},                          // opaque columns 5 to 19
        {{64 / 255.f, 10 / 255.f, 0, 128 / 255.f}, {18, 0, 12, 3}},          // translucent over their end
        {{0.1f, 0.1f, 0.1f, 30 / 255.f}, {40, 0, 1, 3}},                     // one translucent pixel
        {{0.3f, 0.0f, 0.2f, 0.5f}, {0, 1, 1, 1}},                            // first of a row
        {{0.0f, 0.2f, 0.2f, 0.8f}, {64, 0, 1, 2}},                           // last of a row
        {{1.0f, 1.0f, 1.0f, 1.0f}, {50, 2, 10, 1}},                          // opaque within a row
    };
    std::vector<LayerPtr> layers;
    for (const Patch& p : patches) layers.push_back(std::make_unique<ClippedLayer>(color_layer(view, p.color), p.clip));
    const auto on_cpu = run_task(kelvo::render::render_raster(view, layers, *ctx_, 0, nullptr, Unpremultiply::ByAdapter));
    const auto on_device = run_task(kelvo::render::render_raster(view, layers, *ctx_, 0, nullptr, Unpremultiply::OnDevice));
    ASSERT_EQ(on_cpu.size(), on_device.size());
    for (std::size_t i = 0; i < on_cpu.size(); ++i)
        ASSERT_EQ(on_cpu[i], on_device[i]) << "pixel " << i / 4 % 65 << ", row " << i / 4 / 65 << ", channel " << i % 4;
    // The patches were drawn: a translucent pixel is there to look up.
    EXPECT_EQ(on_cpu[(0 * 65 + 40) * 4 + 3], 30);
}

// A tangled fill whose fan is cut into draws of a few vertices each, every draw with a
// bind group of its own: the counts of one fan then span several batches.
struct FillInParts final : kelvo::render_traits::PreparedAndDraw {
    explicit FillInParts(kelvo::layers::triangulated_layer::TriangulatedLayer layer, std::uint64_t max_texels = 12)
        : layer(std::move(layer)), max_texels(max_texels) {}
    kelvo::Task<kelvo::render_types::PrepareResult> prepare(const gpu::Context*) override {
        co_return kelvo::render_types::PrepareResult::Complete;
    }
    kelvo::Task<void> draw_svg(kelvo::two::SvgContext&) const override { co_return; }
    kelvo::Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override {
        layer.draw_in_parts(gpu, pass, max_texels);
        co_return;
    }
    kelvo::layers::triangulated_layer::TriangulatedLayer layer;
    std::uint64_t max_texels;
};

// A plot drawn in batches of any size, down to one bind group, is the plot drawn in one
// pass, byte for byte: each batch goes on from the colour and the stencil counts the one
// before left, and a clip set across a batch's end still holds.
TEST_F(GpuRaster, BatchesOfAnySizeDrawWhatOnePassDraws) {
    ASSERT_TRUE(ctx_);
    using kelvo::json::Json;
    using kelvo::test::f32s;
    using kelvo::test::make_layer;
    using kelvo::test::with;
    ViewParams view = view_of(96, 80);
    view.margins = kelvo::render_traits::MarginParams{30.0f, 4.0f, 4.0f, 20.0f};
    const Json pixels = {{"data_unit_mode_x", "Pixels"}, {"data_unit_mode_y", "Pixels"}};
    const Json half = {{"opacity_mode", "UniformOpacity"}, {"opacity_params", 0.5}};
    const Json colours = {{"color_mode", "InstancedRgb"},
                          {"color_params", {{"r_values", f32s({255, 0, 30})}, {"g_values", f32s({0, 200, 60})}, {"b_values", f32s({0, 0, 255})}}}};

    std::vector<LayerPtr> layers;
    layers.push_back(make_layer("PointLayer", with(pixels, {{"position_x", f32s({10, 20, 30})},
                                                             {"position_y", f32s({10, 20, 15})},
                                                             {"point_radius", kelvo::test::uniform_size(12)},
                                                             {"fill_color", colours},
                                                             {"fill_opacity", half}}),
                                view));
    const auto triangles = kelvo::geometry::fill_triangulation::triangulate_polygon_rings({{pentagram(32, 30, 26)}});
    ASSERT_FALSE(triangles.winding_runs.empty());
    kelvo::layers::triangulated_layer::TriangulatedLayerParams fill = pixel_fill(triangles);
    fill.fill_color = kelvo::render_traits::read_color_mode(kelvo::test::rgb(0, 90, 200));
    fill.fill_opacity = kelvo::render_traits::read_opacity_mode(half);
    layers.push_back(std::make_unique<FillInParts>(
        kelvo::layers::triangulated_layer::TriangulatedLayer(view.clone(), std::move(fill))));
    layers.push_back(make_layer("LineLayer", with(pixels, {{"source_position_x", f32s({0, 5})},
                                                            {"source_position_y", f32s({0, 50})},
                                                            {"target_position_x", f32s({60, 60})},
                                                            {"target_position_y", f32s({50, 0})},
                                                            {"stroke_width", kelvo::test::uniform_size(3)}}),
                                view));
    layers.push_back(make_layer("TextLayer", with(pixels, {{"text_vec", {"batch", "pass"}},
                                                            {"position_x", f32s({2, 20})},
                                                            {"position_y", f32s({40, 5})}}),
                                view));
    layers.push_back(make_layer("AxisLinearLayer", Json::object(), view));
    layers.push_back(std::make_unique<ClippedLayer>(
        make_layer("PointLayer", with(pixels, {{"position_x", f32s({40, 50})},
                                               {"position_y", f32s({30, 30})},
                                               {"point_radius", kelvo::test::uniform_size(14)},
                                               {"fill_color", kelvo::test::rgb(250, 150, 0)},
                                               {"fill_opacity", half}}),
                   view),
        gpu::PixelRect{60, 20, 20, 30}));
    for (const LayerPtr& layer : layers) run_task(layer->prepare(ctx_));

    const auto one_pass = render(*ctx_, view, layers);
    std::size_t painted = 0;
    for (std::size_t px = 0; px + 4 < one_pass.size(); px += 4) painted += one_pass[px + 3] != 0;
    EXPECT_GT(painted, 96u * 80 / 4);
    for (const std::uint32_t batch : {1u, 2u, 3u, 5u}) {
        const auto batched = run_task(kelvo::render::render_raster(view, layers, *ctx_, 0, nullptr,
                                                                   kelvo::render::Unpremultiply::ByAdapter, batch));
        ASSERT_EQ(batched.size(), one_pass.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < batched.size(); ++i) differ += batched[i] != one_pass[i];
        EXPECT_EQ(differ, 0u) << "batches of " << batch << " bind groups";
    }
}

// A fill drawn from its corners and its index list paints what its triangles written out
// corner by corner paint, byte for byte: fans from a corner and from a point inside, an
// ear clipping and a pentagram's winding run, half opaque, so a pixel painted twice shows.
// So does the list drawn where its corners fit one texture but the list does not.
TEST_F(GpuRaster, AFillDrawnByItsIndexListPaintsWhatItsTrianglesWrittenOutPaint) {
    ASSERT_TRUE(ctx_);
    using kelvo::geometry::fill_triangulation::Ring;
    const ViewParams view = view_of(90, 70);
    std::vector<Ring> rings = {
        {{4, 4}, {30, 4}, {30, 30}, {4, 30}},                    // convex
        {{40, 4}, {60, 4}, {60, 14}, {50, 14}, {50, 24}, {40, 24}},  // ear-clipped
    };
    Ring blob;
    for (int k = 0; k < 40; ++k) {
        const double a = 2 * M_PI * k / 40, r = 12 * (1 + 0.3 * std::sin(5 * a));
        blob.push_back({static_cast<float>(72 + r * std::cos(a)), static_cast<float>(20 + r * std::sin(a))});
    }
    rings.push_back(blob);
    rings.push_back(pentagram(40, 44, 24));
    const auto triangles = kelvo::geometry::fill_triangulation::triangulate_polygon_rings(rings);
    ASSERT_FALSE(triangles.indices.empty());
    ASSERT_EQ(triangles.winding_runs.size(), 1u);
    const auto written = kelvo::geometry::fill_triangulation::written_out(triangles);

    const auto draw = [&](const kelvo::geometry::fill_triangulation::Triangulation& t,
                          std::optional<std::uint64_t> max_texels = std::nullopt) {
        kelvo::layers::triangulated_layer::TriangulatedLayerParams fill = pixel_fill(t);
        fill.fill_color = kelvo::render_traits::read_color_mode(
            {{"color_mode", "InstancedRgb"},
             {"color_params",
              {{"r_values", kelvo::test::f32s({255, 0, 30, 200})},
               {"g_values", kelvo::test::f32s({0, 200, 60, 100})},
               {"b_values", kelvo::test::f32s({0, 0, 255, 50})}}}});
        fill.fill_opacity = kelvo::render_traits::read_opacity_mode({{"opacity_mode", "UniformOpacity"}, {"opacity_params", 0.5}});
        kelvo::layers::triangulated_layer::TriangulatedLayer layer(view.clone(), std::move(fill));
        std::vector<LayerPtr> layers;
        if (max_texels) layers.push_back(std::make_unique<FillInParts>(std::move(layer), *max_texels));
        else layers.push_back(std::make_unique<kelvo::layers::triangulated_layer::TriangulatedLayer>(std::move(layer)));
        return render(*ctx_, view, layers);
    };
    const auto corner_by_corner = draw(written);
    std::size_t painted = 0;
    for (std::size_t i = 3; i < corner_by_corner.size(); i += 4) painted += corner_by_corner[i] != 0;
    EXPECT_GT(painted, 1500u);
    const std::uint64_t corners = triangles.vertex_color_index.len();
    ASSERT_LT(corners, triangles.indices.len());
    for (const std::optional<std::uint64_t> max_texels : {std::optional<std::uint64_t>(), std::optional(2 * corners + 6)}) {
        const auto indexed = draw(triangles, max_texels);
        ASSERT_EQ(indexed.size(), corner_by_corner.size());
        std::size_t differ = 0;
        for (std::size_t i = 0; i < indexed.size(); ++i) differ += indexed[i] != corner_by_corner[i];
        EXPECT_EQ(differ, 0u) << (max_texels ? "with a list longer than a texture holds" : "whole");
    }
}

// A layer whose draw records invalid work fails the render with the GPU's text instead
// of returning a blank image (or aborting the process).
TEST(GpuRasterErrors, InvalidLayerWorkFailsTheRender) {
    struct DrawsWithoutPipeline final : kelvo::render_traits::PreparedAndDraw {
        kelvo::Task<kelvo::render_types::PrepareResult> prepare(const gpu::Context*) override {
            co_return kelvo::render_types::PrepareResult::Complete;
        }
        kelvo::Task<void> draw_svg(kelvo::two::SvgContext&) const override { co_return; }
        kelvo::Task<void> draw_raster_gpu(const gpu::Context&, gpu::RenderPassEncoder& pass) const override {
            pass.draw(3);
            co_return;
        }
    };
    auto ctx = make_context();
    ASSERT_TRUE(ctx);
    std::vector<LayerPtr> layers;
    layers.push_back(std::make_unique<DrawsWithoutPipeline>());
    const std::string message = error_text([&] { render(*ctx, view_of(8, 8), layers); });
    EXPECT_NE(message.find("Validation Error"), std::string::npos) << message;
    EXPECT_NE(message.find("Pipeline must be set"), std::string::npos) << message;
}

TEST(GpuRasterErrors, TestLayerReadsItsParameters) {
    using kelvo::json::Json;
    const auto p = kelvo::testing::read_premultiplied_color_layer_params(
        Json::parse(R"({"color": [0.25, 0.5, 0, 1], "incomplete": true})"));
    EXPECT_EQ(p.color, (std::array<float, 4>{0.25f, 0.5f, 0.0f, 1.0f}));
    EXPECT_TRUE(p.incomplete);
    EXPECT_EQ(error_text([] { kelvo::testing::read_premultiplied_color_layer_params(Json::parse(R"({"color": [1]})")); }),
              "invalid length 1, expected an array of length 4");
}

}  // namespace
