#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/gpu/render_pass.hpp"
#include "core/gpu/process_guards.hpp"
#include "core/numeric_cast.hpp"

namespace kelvo::gpu {
namespace {

// A draw of fewer vertex invocations than this is recorded whole, and so is a run of
// draws until it reaches this many: a render of a few hundred marks is submitted once.
constexpr std::uint64_t kCutFrom = std::uint64_t{1} << 12;
// The first part of a long draw: 1,024 quads, which take a millisecond where they are
// small and a second or two where each covers a 1024-pixel square. Later parts grow from
// there as fast as their time allows.
constexpr std::uint64_t kFirstPart = std::uint64_t{1} << 12;
// What each later part aims at, timed by the part before it (whatever else the machine
// runs meanwhile included): short enough that a fork's wait for the work in flight stays
// well inside its bound, long enough that cutting costs little (a submission's own cost,
// and the software rasteriser's threads idling at the end of each part's last tiles).
constexpr double kPartSeconds = 0.25;
// A part grows at most this many times over the one before it.
constexpr double kMostGrowth = 4.0;

}  // namespace

template <class Record>
void RenderPassEncoder::record_in_parts(std::uint32_t vertices, std::uint32_t instances, std::uint32_t first_instance,
                                        std::uint32_t split_step, Record record) {
    const std::uint64_t work = std::uint64_t{vertices} * instances;
    const bool by_instance = instances > 1;
    const bool cuttable = by_instance || (split_step > 0 && vertices / split_step > 1);
    if (!resumer_ || work < kCutFrom || !cuttable) {
        if (resumer_ && recorded_ > 0 && recorded_ + work > kCutFrom) resume();
        record(0, vertices, first_instance, instances);
        recorded_ += work;
        return;
    }
    // The parts are timed one by one, the first on its own too.
    if (recorded_ > 0) resume();
    // A unit is an instance, or a primitive of a draw cut between its primitives (the
    // vertices left over past the last whole primitive go with the last part).
    const std::uint64_t units = by_instance ? instances : vertices / split_step;
    const std::uint64_t unit_vertices = by_instance ? vertices : split_step;
    std::uint64_t part = std::max<std::uint64_t>(1, kFirstPart / std::max<std::uint64_t>(1, unit_vertices));
    std::uint64_t done = 0;
    while (true) {
        const std::uint64_t n = std::min(part, units - done);
        const bool last = done + n == units;
        if (by_instance) {
            record(0, vertices, first_instance + static_cast<std::uint32_t>(done), static_cast<std::uint32_t>(n));
        } else {
            const std::uint64_t from = done * split_step;
            const std::uint64_t count = last ? vertices - from : n * split_step;
            record(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(count), first_instance, 1);
        }
        recorded_ += n * unit_vertices;
        done += n;
        if (last) return;
        const double seconds = resume();
        const double scale = seconds > 0.0 ? std::min(kPartSeconds / seconds, kMostGrowth) : kMostGrowth;
        part = std::clamp<std::uint64_t>(saturating_cast<std::uint64_t>(std::floor(static_cast<double>(n) * scale)),
                                         1, units - done);
    }
}

void RenderPassEncoder::draw(std::uint32_t vertices, std::uint32_t instances, std::uint32_t first_vertex,
                             std::uint32_t first_instance, std::uint32_t split_step) {
    record_in_parts(vertices, instances, first_instance, split_step,
                    [&](std::uint32_t from, std::uint32_t count, std::uint32_t first, std::uint32_t n) {
                        wgpuRenderPassEncoderDraw(get(), count, n, first_vertex + from, first);
                    });
}

void RenderPassEncoder::draw_indexed(std::uint32_t indices, std::uint32_t instances, std::uint32_t first_index,
                                     std::int32_t base_vertex, std::uint32_t first_instance, std::uint32_t split_step) {
    record_in_parts(indices, instances, first_instance, split_step,
                    [&](std::uint32_t from, std::uint32_t count, std::uint32_t first, std::uint32_t n) {
                        wgpuRenderPassEncoderDrawIndexed(get(), count, n, first_index + from, base_vertex, first);
                    });
}

void RenderPassEncoder::end() {
    driver_call([&] { wgpuRenderPassEncoderEnd(get()); });
}

double RenderPassEncoder::resume() {
    const auto started = std::chrono::steady_clock::now();
    end();
    pass_ = resumer_->resume(std::move(pass_));
    if (viewport_) {
        const auto& v = *viewport_;
        wgpuRenderPassEncoderSetViewport(get(), v[0], v[1], v[2], v[3], v[4], v[5]);
    }
    if (scissor_) wgpuRenderPassEncoderSetScissorRect(get(), scissor_->x, scissor_->y, scissor_->width, scissor_->height);
    if (pipeline_) wgpuRenderPassEncoderSetPipeline(get(), pipeline_.get());
    // A pass begins with reference 0; a stroke painting each pixel once marks with its own.
    if (stencil_reference_ != 0) wgpuRenderPassEncoderSetStencilReference(get(), stencil_reference_);
    for (std::uint32_t i = 0; i < kBindGroups; ++i) {
        if (bind_groups_[i]) wgpuRenderPassEncoderSetBindGroup(get(), i, bind_groups_[i].get(), 0, nullptr);
    }
    for (std::uint32_t slot = 0; slot < kVertexBuffers; ++slot) {
        const BoundBuffer& b = vertex_buffers_[slot];
        if (b.buffer) wgpuRenderPassEncoderSetVertexBuffer(get(), slot, b.buffer.get(), b.offset, b.size);
    }
    if (index_buffer_.buffer) {
        wgpuRenderPassEncoderSetIndexBuffer(get(), index_buffer_.buffer.get(), index_buffer_.format,
                                            index_buffer_.offset, index_buffer_.size);
    }
    recorded_ = 0;
    bind_groups_made_ = 0;
    ++resumptions_;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace kelvo::gpu
