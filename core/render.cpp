#include "core/render.hpp"

#include <cmath>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/join.hpp"
#include "core/number_text.hpp"
#include "core/registry.hpp"
#include "core/render_raster.hpp"
#include "core/render_vector.hpp"
#include "core/runtime/draw_threads.hpp"

namespace kelvo::render {
namespace asio = boost::asio;
using render_types::PrepareResult;

render_traits::ViewParams view_from_params(const params::RenderParams& doc,
                                           render_traits::RequestStores stores) {
    render_traits::ViewParams view;
    view.plot_id = doc.plot_id;
    view.timeout = doc.timeout;
    view.margins = render_traits::MarginParams{doc.margin_left.value_or(0.0f), doc.margin_right.value_or(0.0f),
                                               doc.margin_top.value_or(0.0f), doc.margin_bottom.value_or(0.0f)};
    view.stores = doc.stores;
    view.store_handles = std::move(stores.handles);
    view.store_registrations = std::move(stores.registrations);
    view.camera_view = doc.camera_view;
    view.width = doc.width;
    view.height = doc.height;
    view.device_pixel_ratio = doc.device_pixel_ratio;
    view.wait_for_store_gets = doc.wait_for_store_gets;
    view.cache_enabled = doc.cache_enabled;
    view.aspect_ratio_mode = doc.aspect_ratio_mode;
    view.aspect_ratio_alignment_mode = doc.aspect_ratio_alignment_mode;
    return view;
}

namespace {

enum class GpuPolicy { Required, Requested, None };

GpuPolicy gpu_policy(const params::RenderParams& doc) {
    using params::RenderBackend;
    if (doc.render_backend == RenderBackend::Gpu || doc.compute_backend == RenderBackend::Gpu) return GpuPolicy::Required;
    if (doc.render_backend == RenderBackend::Cpu && doc.compute_backend == RenderBackend::Cpu) return GpuPolicy::None;
    return GpuPolicy::Requested;
}

// All prepares start at once and interleave on the request's strand; results come back
// in layer order. The first failure fails the request.
Task<std::vector<PrepareResult>> prepare_all(std::vector<render_traits::LayerPtr>& layers, const gpu::Context* gpu) {
    std::vector<Task<PrepareResult>> prepares;
    prepares.reserve(layers.size());
    for (auto& layer : layers) prepares.push_back(layer->prepare(gpu));
    auto joined = try_join_all(std::move(prepares));
    co_return co_await std::move(joined);
}

// What no output can be drawn with, refused by the key that says it before anything is
// built, alike for both formats: a side of 0 pixels (the raster's texture cannot have one,
// and an SVG of it shows nothing) and margins that are not finite, alone or added up
// across an axis (they would reach the SVG text as "inf"). The raster's upper limit is
// the device's, checked when it draws.
void check_output(const params::RenderParams& doc) {
    const std::string_view output = doc.format == params::GraphicsFormat::Raster ? "a raster" : "an SVG";
    if (doc.width == 0 || doc.height == 0) {
        fail("{}: Cannot render {} of {} x {} pixels: each side must be at least 1", doc.width == 0 ? "width" : "height",
             output, doc.width, doc.height);
    }
    const std::pair<std::string_view, const std::optional<float>&> margins[] = {
        {"margin_left", doc.margin_left},
        {"margin_right", doc.margin_right},
        {"margin_top", doc.margin_top},
        {"margin_bottom", doc.margin_bottom}};
    for (const auto& [key, margin] : margins) {
        if (!margin) continue;
        if (auto fault = render_traits::margin_fault(*margin)) fail("{}: {}", key, *fault);
    }
    const render_traits::MarginParams sides{doc.margin_left, doc.margin_right, doc.margin_top, doc.margin_bottom};
    if (auto fault = render_traits::margin_sums_fault(sides)) fail("{}", *fault);
}

}  // namespace

Task<Prologue> run_prologue(params::RenderParams& doc, render_traits::RequestStores stores,
                            timings::PhaseClock* clock) {
    Prologue p;
    p.view = view_from_params(doc, std::move(stores));
    // Layers first: an unknown type or unreadable parameters fail before any device exists.
    p.layers = registry::create_layers(doc.layers, p.view);
    std::vector<params::LayerParams>().swap(doc.layers);
    timings::lap(clock, "layer build");
    GpuPolicy policy = gpu_policy(doc);
    if (policy != GpuPolicy::None) {
        // Unopened: its device is made at the first GPU work, after the data it draws has
        // been loaded, so that a request waiting for a store holds no device permit.
        p.gpu = gpu::request_gpu_context();
        if (!p.gpu && policy == GpuPolicy::Required) {
            if (const char* refused = gpu::driver_refused()) fail("{}", refused);
            fail("No suitable GPU adapters found on the system!");
        }
    }
    timings::lap(clock, "device");
    std::vector<PrepareResult> prepared = co_await prepare_all(p.layers, p.gpu.get());
    for (PrepareResult r : prepared)
        if (r == PrepareResult::Incomplete) p.status = 1;
    timings::lap(clock, "prepare");
    co_return p;
}

// g++ 12 inlines boost.asio's coroutine-frame allocation (aligned_alloc) and the frame's
// own operator delete (which frees it with free) into this coroutine, whose frame holds
// the document, and warns of a mismatch that is not there (as in every coroutine of the
// sanitized builds).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<std::vector<std::uint8_t>> render(params::RenderParams doc, render_traits::RequestStores stores) {
    timings::PhaseClock clock;
    std::vector<std::uint8_t> out;
    check_output(doc);
    {
        Prologue p = co_await run_prologue(doc, std::move(stores), &clock);
        if (doc.format == params::GraphicsFormat::Raster) {
            if (!p.gpu) {
                if (const char* refused = gpu::driver_refused()) fail("{}", refused);
                fail("GPU context should be available for raster rendering");
            }
            // On the draw threads: the workers stay free for other requests' store reads,
            // CPU work and answers while this one draws.
            out = co_await runtime::on_draw_threads(render_raster(p.view, p.layers, *p.gpu, p.status, &clock));
        } else {
            std::string svg = co_await render_traits::draw_layers_to_vector(p.view, p.layers, doc.svg_include_document);
            out = vector_output_bytes(svg, doc.svg_compression_enabled);
            out.push_back(p.status);
            clock.lap("svg");
        }
    }
    clock.lap("release");
    clock.log("render");
    co_return out;
}
#pragma GCC diagnostic pop

}  // namespace kelvo::render
