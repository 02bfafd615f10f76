// The image layers on the GPU beside their SVG rasters, for values no JSON document can
// carry: NaN and infinite intensities and labels, labels past 32 bits. Both paths must
// give the same bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <openssl/evp.h>
#include <png.h>

#include "core/layers/bitmap_layer.hpp"
#include "core/layers/bitmask_layer.hpp"
#include "core/layers/point_layer.hpp"
#include "core/registry.hpp"
#include "core/render_raster.hpp"
#include "core/two/svg.hpp"
#include "tests/cpp/gpu_test_support.hpp"

namespace {

using kelvo::numeric_data::NumericData;
using kelvo::render_traits::LayerPtr;
using kelvo::render_traits::UnitsMode;
using kelvo::render_traits::ViewParams;
using kelvo::test::make_context;
using kelvo::test::run_task;
namespace bitmap = kelvo::layers::bitmap_layer;
namespace bitmask = kelvo::layers::bitmask_layer;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

ViewParams view_of(std::uint32_t width, std::uint32_t height) {
    ViewParams view;
    view.width = width;
    view.height = height;
    return view;
}

std::vector<std::uint8_t> gpu_pixels(const kelvo::gpu::Context& gpu, const ViewParams& view, LayerPtr layer) {
    std::vector<LayerPtr> layers;
    layers.push_back(std::move(layer));
    auto out = run_task(kelvo::render::render_raster(view, layers, gpu, 0));
    out.pop_back();  // the status byte
    return out;
}

// The RGBA pixels of the PNG behind the layer's one SVG image.
std::vector<std::uint8_t> svg_pixels(const LayerPtr& layer) {
    kelvo::two::SvgContext ctx;
    run_task(layer->draw_svg(ctx));
    const std::string text = std::get<kelvo::two::svg::Element>(ctx.current.children.at(0).value).to_string();
    const std::string prefix = "data:image/png;base64,";
    const auto from = text.find(prefix) + prefix.size();
    const std::string b64 = text.substr(from, text.find('"', from) - from);
    std::vector<std::uint8_t> png(b64.size());
    int n = EVP_DecodeBlock(png.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    n -= static_cast<int>(std::count(b64.end() - 2, b64.end(), '='));
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), static_cast<std::size_t>(n)));
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
    return pixels;
}

std::vector<std::array<int, 4>> as_pixels(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::array<int, 4>> out;
    for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) out.push_back({bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]});
    return out;
}

TEST(ImageGpu, NaNIntensitiesAreBlackOnBothPaths) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    // Two channels, red and green, over four pixels: NaN in either channel blackens the
    // pixel; infinities clamp like any value beyond the window.
    bitmap::BitmapLayerParams p;
    p.data_unit_mode_x = p.data_unit_mode_y = UnitsMode::Pixels;
    p.shape = {2, 1, 4};
    p.channel_settings = {{{0.0f, 1.0f}, {1.0f, 0.0f, 0.0f}}, {{0.0f, 1.0f}, {0.0f, 1.0f, 0.0f}}};
    p.data = NumericData::from_vector(kelvo::Elements<float>{kNaN, 1.0f, kInf, 0.5f, 1.0f, kNaN, -kInf, 1.0f});
    const ViewParams view = view_of(4, 1);
    const auto gpu_out = as_pixels(gpu_pixels(*gpu, view, std::make_unique<bitmap::BitmapLayer>(view, p)));
    const auto svg_out = as_pixels(svg_pixels(std::make_unique<bitmap::BitmapLayer>(view, p)));
    const std::vector<std::array<int, 4>> expected{{0, 0, 0, 255}, {0, 0, 0, 255}, {255, 0, 0, 255}, {128, 255, 0, 255}};
    EXPECT_EQ(gpu_out, expected);
    EXPECT_EQ(svg_out, expected);
}

TEST(ImageGpu, LabelsReadAsTruncatedFloatsOnBothPaths) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    // NaN is no object; fractions truncate toward zero (0.9 is 0, -0.9 is 0, 1.9 is 1);
    // labels beyond 32 bits and negative ones are objects like any other. With uniform
    // styles each object is red with a blue one-texel band where its neighbour differs.
    bitmask::BitmaskLayerParams p;
    p.data_unit_mode_x = p.data_unit_mode_y = UnitsMode::Pixels;
    const kelvo::Elements<float> labels{kNaN, 0.9f, -0.9f, 1.9f, 1.0f, 3e9f, 3e9f, 1e20f, -5.0f, -5.0f};
    p.shape = {1, 1, static_cast<std::uint32_t>(labels.size())};
    p.data = NumericData::from_vector(labels);
    bitmask::BitmaskChannelSettings c;
    c.fill_color = kelvo::render_traits::ColorMode{kelvo::render_traits::Rgb8{255, 0, 0}};
    p.channel_settings = {c};
    const ViewParams view = view_of(static_cast<std::uint32_t>(labels.size()), 1);
    const auto gpu_out = as_pixels(gpu_pixels(*gpu, view, std::make_unique<bitmask::BitmaskLayer>(view, p)));
    const auto svg_out = as_pixels(svg_pixels(std::make_unique<bitmask::BitmaskLayer>(view, p)));
    const std::array<int, 4> clear{0, 0, 0, 0}, red{255, 0, 0, 255};
    EXPECT_EQ(gpu_out, (std::vector<std::array<int, 4>>{clear, clear, clear, red, red, red, red, red, red, red}));
    EXPECT_EQ(svg_out, gpu_out);

    // Stroked: every change of label is a band, the NaN texel included.
    p.channel_settings[0].stroked = true;
    p.channel_settings[0].stroke_color = kelvo::render_traits::ColorMode{kelvo::render_traits::Rgb8{0, 0, 255}};
    const auto stroked = as_pixels(gpu_pixels(*gpu, view, std::make_unique<bitmask::BitmaskLayer>(view, p)));
    EXPECT_EQ(as_pixels(svg_pixels(std::make_unique<bitmask::BitmaskLayer>(view, p))), stroked);
    const std::array<int, 4> blue{0, 0, 255, 255};
    EXPECT_EQ(stroked, (std::vector<std::array<int, 4>>{clear, clear, clear, blue, blue, blue, blue, blue, blue, red}));
}

}  // namespace

namespace {

// Data with one row more than one data texture holds fails the draw, naming its size and
// the limit (an image by its shape), instead of drawing without its last row and
// reporting success.
TEST(ImageGpu, DataPastOneDataTextureIsRefusedNamingSizeAndLimit) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    ASSERT_EQ(gpu->max_texture_dimension_2d(), 8192u);
    const NumericData data = NumericData::from_vector(kelvo::Elements<std::uint8_t>(8193u * 8192u, 1));
    const ViewParams view = view_of(8, 8);
    bitmap::BitmapLayerParams image;
    image.shape = {1, 8193, 8192};
    image.channel_settings = {{{0.0f, 1.0f}, {1.0f, 1.0f, 1.0f}}};
    image.data = data;
    bitmask::BitmaskLayerParams mask;
    mask.shape = {1, 8193, 8192};
    mask.channel_settings.resize(1);
    mask.data = data;
    kelvo::layers::point_layer::PointLayerParams points;
    points.position_x = points.position_y = data;
    const std::string image_message =
        "data of shape [1, 8193, 8192] has 67117056 elements, more than one data texture of the device holds: at "
        "most 67108864 (8192x8192); draw the image in tiles";
    const struct Row {
        const char* label;
        std::function<LayerPtr()> make;
        std::string message;
    } rows[] = {
        {"bitmap", [&] { return std::make_unique<bitmap::BitmapLayer>(view, image); }, image_message},
        {"bitmask", [&] { return std::make_unique<bitmask::BitmaskLayer>(view, mask); }, image_message},
        {"points", [&] { return std::make_unique<kelvo::layers::point_layer::PointLayer>(view, points); },
         "position_x: X Coordinates Texture: 67117056 elements do not fit one data texture of the device, which holds "
         "at most 67108864 (8192x8192)"},
        // As a layer of a document: the layer by its id and type, the column by its path.
        {"points placed in a document",
         [&] {
             return kelvo::registry::placed_layer(std::make_unique<kelvo::layers::point_layer::PointLayer>(view, points),
                                                  2, "PointLayer", "cells");
         },
         "layer \"cells\" (PointLayer): plot_params.layers[2].layer_params.position_x: X Coordinates Texture: 67117056 "
         "elements do not fit one data texture of the device, which holds at most 67108864 (8192x8192)"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(kelvo::test::error_text([&] { gpu_pixels(*gpu, view, row.make()); }), row.message) << row.label;
    }
}

}  // namespace
