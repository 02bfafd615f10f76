// The raster road of a render: every layer draws, in request order, into one render pass
// on a transparent RGBA texture; a full-screen pass turns the premultiplied colour into
// straight alpha; the result is copied out with rows padded to 256 bytes, read back after
// the last submission and one device wait, and stripped of the padding. Long draws are
// submitted on the way, in short parts, so that no submission runs for long, and a plot
// of many layers in batches, so that no layer count holds more than one batch of GPU
// objects.
#pragma once

#include <cstdint>
#include <vector>

#include "core/async.hpp"
#include "core/gpu/context.hpp"
#include "core/render_traits.hpp"
#include "core/timings.hpp"

namespace kelvo::render_traits {

// Records the "Layered Render Pass" on `target` (cleared to transparent) into `encoder`,
// awaiting each layer's GPU draw in order. Long draws are submitted in parts on the way,
// each on an encoder of its own: `encoder` is then the one the pass ended on.
// A pass holding `bind_groups_per_batch` bind groups is submitted the same way before the
// next one is made, which releases what its draws made.
Task<void> draw_layers_to_raster(const ViewParams& view, const std::vector<LayerPtr>& layers,
                                 const gpu::Context& gpu, gpu::CommandEncoder& encoder, WGPUTexture target,
                                 std::uint32_t bind_groups_per_batch);

}  // namespace kelvo::render_traits

namespace kelvo::render {

// 4 x width x height bytes of straight-alpha RGBA rows, top row first, then `status`.
// A width or height of 0, or beyond the device's largest 2-D texture, fails before any
// GPU work is made.
// `clock`, when given, laps "device open" (the request's device is made, the layers' CPU
// geometry alongside), "encode" (the layers record their draws, and the device runs the
// parts of a long draw submitted meanwhile), "gpu" (the device runs the rest) and
// "readback" (the rows are copied out).
// The colours are divided by alpha in a last pass on the device; with a CPU adapter the
// same pass's answers, read once per process, are applied on the CPU instead, unless
// `OnDevice` asks for the pass.
// `bind_groups_per_batch` is the size of a batch (above).
enum class Unpremultiply { ByAdapter, OnDevice };
std::uint32_t bind_groups_per_batch();
Task<std::vector<std::uint8_t>> render_raster(const render_traits::ViewParams& view,
                                              const std::vector<render_traits::LayerPtr>& layers,
                                              const gpu::Context& gpu, std::uint8_t status,
                                              timings::PhaseClock* clock = nullptr,
                                              Unpremultiply unpremultiply = Unpremultiply::ByAdapter,
                                              std::uint32_t bind_groups_per_batch = render::bind_groups_per_batch());

}  // namespace kelvo::render
