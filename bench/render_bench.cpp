// Times an empty raster render and its parts: device creation, the layered and
// un-premultiply passes with the read-back, and the whole request body. Prints
// milliseconds as "name median_ms"; bench/render_empty.py runs it beside matplotlib.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/gpu/context.hpp"
#include "core/render.hpp"
#include "core/render_raster.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using kelvo::test::run_task;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int repeats = argc > 1 ? std::atoi(argv[1]) : 10;
    // render_bench [repeats] [width] [height]; the height defaults to the width.
    const std::uint32_t width = argc > 2 ? static_cast<std::uint32_t>(std::atoi(argv[2])) : 1000;
    const std::uint32_t height = argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : width;
    kelvo::params::RenderParams doc;
    doc.width = width;
    doc.height = height;
    std::vector<double> device, passes, whole;
    for (int i = 0; i < repeats; ++i) {
        auto t0 = Clock::now();
        std::unique_ptr<kelvo::gpu::Context> gpu = run_task(kelvo::gpu::get_or_init_gpu_context());
        auto t1 = Clock::now();
        if (!gpu) {
            std::fprintf(stderr, "no GPU adapter\n");
            return 1;
        }
        kelvo::render_traits::ViewParams view = kelvo::render::view_from_params(doc, {});
        std::vector<kelvo::render_traits::LayerPtr> layers;
        auto pixels = run_task(kelvo::render::render_raster(view, layers, *gpu, 0));
        auto t2 = Clock::now();
        auto bytes = run_task(kelvo::render::render(doc, {}));
        auto t3 = Clock::now();
        if (pixels.size() != bytes.size()) return 1;
        device.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        passes.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
        whole.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    }
    std::printf("device_creation %.3f\n", median(device));
    std::printf("passes_and_read_back %.3f\n", median(passes));
    std::printf("whole_render %.3f\n", median(whole));
    return 0;
}
