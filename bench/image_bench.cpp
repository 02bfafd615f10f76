// Times a multichannel image drawn by BitmapLayer without reading any document: the
// layer's record is filled field by field, as the Zarr-backed image layers fill it.
// Prints "name median_ms" lines: device creation, the raster render (draw, un-premultiply
// and read-back) and the SVG draw (compositing, PNG and base64), then the peak resident
// memory of each above the image data ("name MB"). bench/image_bench.py runs it beside
// the baselines.
//
//   image_bench [side=4096] [repeats=3]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

#include "core/gpu/context.hpp"
#include "core/layers/bitmap_layer.hpp"
#include "core/render_raster.hpp"
#include "core/two/svg.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kelvo::test::run_task;
namespace bitmap = kelvo::layers::bitmap_layer;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Resident memory now and at its peak since the last reset, in MB (Linux).
double status_mb(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0.0;
    char line[256];
    double kb = 0.0;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, field, n) == 0) kb = std::atof(line + n);
    }
    std::fclose(f);
    return kb / 1024.0;
}
void reset_peak() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

// The smooth test picture of bench/image_bench.py: three uint16 channels, C x Y x X.
kelvo::Elements<std::uint16_t> picture(std::uint32_t side) {
    const double tau = 2.0 * std::numbers::pi;
    kelvo::Elements<std::uint16_t> out(std::size_t{3} * side * side);
    const std::size_t plane = std::size_t{side} * side;
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x) {
            const double u = static_cast<double>(x) / side, v = static_cast<double>(y) / side;
            const std::size_t i = std::size_t{y} * side + x;
            out[i] = static_cast<std::uint16_t>(std::lround(32768 + 30000 * std::sin(tau * 3 * u) * std::cos(tau * 2 * v)));
            out[plane + i] = static_cast<std::uint16_t>(std::lround(65535 * u * v));
            out[2 * plane + i] = static_cast<std::uint16_t>(std::lround(20000 + 20000 * std::sin(tau * 5 * (u + v) / 2)));
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t side = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 4096;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 3;

    bitmap::BitmapLayerParams params;
    params.data_unit_mode_x = params.data_unit_mode_y = kelvo::render_traits::UnitsMode::Pixels;
    params.shape = {3, side, side};
    params.channel_settings = {{{2768.0f, 62768.0f}, {1.0f, 0.2f, 0.1f}},
                               {{0.0f, 65535.0f}, {0.1f, 1.0f, 0.2f}},
                               {{0.0f, 40000.0f}, {0.2f, 0.3f, 1.0f}}};
    params.data = kelvo::numeric_data::NumericData::from_vector(picture(side));
    kelvo::render_traits::ViewParams view;
    view.width = view.height = side;

    std::vector<double> device, raster, svg;
    const double before = status_mb("VmRSS:");
    double raster_peak = 0.0, svg_peak = 0.0;
    for (int i = 0; i < repeats; ++i) {
        reset_peak();
        auto t = Clock::now();
        std::unique_ptr<kelvo::gpu::Context> gpu = run_task(kelvo::gpu::get_or_init_gpu_context());
        device.push_back(ms_since(t));
        if (!gpu) {
            std::fprintf(stderr, "no GPU adapter\n");
            return 1;
        }
        t = Clock::now();
        std::vector<kelvo::render_traits::LayerPtr> layers;
        layers.push_back(std::make_unique<bitmap::BitmapLayer>(view, params));  // shares the data
        const auto pixels = run_task(kelvo::render::render_raster(view, layers, *gpu, 0));
        raster.push_back(ms_since(t));
        if (pixels.size() != std::size_t{4} * side * side + 1) return 1;
        raster_peak = std::max(raster_peak, status_mb("VmHWM:") - before);

        reset_peak();
        const double svg_before = status_mb("VmRSS:");
        t = Clock::now();
        kelvo::two::SvgContext ctx;
        run_task(layers.front()->draw_svg(ctx));
        svg.push_back(ms_since(t));
        svg_peak = std::max(svg_peak, status_mb("VmHWM:") - svg_before);
    }
    std::printf("device_creation %.3f\n", median(device));
    std::printf("raster_render %.3f\n", median(raster));
    std::printf("svg_draw %.3f\n", median(svg));
    // Above the image data itself, which the layer shares without copying.
    std::printf("raster_peak_mb %.1f\n", raster_peak);
    std::printf("svg_peak_mb %.1f\n", svg_peak);
    return 0;
}
