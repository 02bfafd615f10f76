// The raster road of a render: every layer draws, in request order, into one render pass
// on a transparent RGBA texture; a full-screen pass turns the premultiplied colour into
// straight alpha; the result is copied out with rows padded to 256 bytes, read back after
// the last submission and one device wait, and stripped of the padding.
//
// A plot of many layers draws in batches: the layered pass is ended, submitted and
// waited for once it holds a batch's worth of bind groups, and the next batch goes on
// in a new pass that loads what it left. Everything a batch's draws made is released
// before the next batch, so no layer count holds more than one batch of GPU objects.
#pragma once

#include <cstdint>
#include <vector>

#include "core/async.hpp"
#include "core/gpu/context.hpp"
#include "core/render_traits.hpp"
#include "core/timings.hpp"

namespace kelvo::render_traits {

// Records the "Layered Render Pass" on `target` (cleared to transparent) into `encoder`,
// awaiting each layer's GPU draw in order. Each full batch of `bind_groups_per_batch`
// bind groups is submitted from `encoder` and waited for, and `encoder` is replaced by a
// new one, which holds the rest of the pass when this returns.
Task<void> draw_layers_to_raster(const ViewParams& view, const std::vector<LayerPtr>& layers,
                                 const gpu::Context& gpu, gpu::CommandEncoder& encoder, WGPUTexture target,
                                 std::uint32_t bind_groups_per_batch);

}  // namespace kelvo::render_traits

namespace kelvo::render {

// 4 x width x height bytes of straight-alpha RGBA rows, top row first, then `status`.
// A width or height of 0, or beyond the device's largest 2-D texture, fails before any
// GPU work is made.
// `clock`, when given, laps "encode" (the layers record their draws), "gpu" (the device
// runs them) and "readback" (the rows are copied out).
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
