#include <gtest/gtest.h>

#include <algorithm>

#include "core/gpu/context.hpp"
#include "core/render_raster.hpp"
#include "tests/cpp/gpu_test_support.hpp"
#include "tests/testing_layers/premultiplied_color_layer.hpp"

namespace {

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
