// The open render pass of one raster render, which every layer's draw records into:
// how a long draw is cut into short submissions and a pass's state set again after each.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/gpu/handle.hpp"

namespace kelvo::gpu {

// A rectangle of whole output pixels: columns [x, x + width), rows [y, y + height).
struct PixelRect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};

// Ends a render pass, submits what its encoder recorded and waits until the device has
// done it, then begins the pass again on a new encoder, over the same attachments and
// keeping what they hold. Given by the render that owns the encoder and the attachments.
class PassResumer {
public:
    virtual ~PassResumer() = default;
    // Takes the pass, ended; answers the new one.
    virtual RawRenderPassEncoder resume(RawRenderPassEncoder ended) = 0;
};

// The open render pass of one raster render, lent to each layer's draw in turn. Layers
// set their own viewport and scissor rectangle, pipeline and bind group on it.
//
// A pass with a resumer keeps every driver call short: a software GPU runs a submission
// on the CPU, and a fork, or the process exit, waits for the submission in flight. Long
// draws are cut into parts of about a quarter of a second each, every part submitted and
// waited for on its own (so the draws of a minute take many short submissions); the pass
// is then begun again with the pipeline, bind groups, buffers, viewport and scissor
// rectangle the layer had set, which it therefore keeps referenced.
//
// It is also cut by the count of bind groups. Everything a draw makes (its bind group,
// textures and buffers) lives until the submission that uses it has finished, so one
// submission over tens of thousands of layers would hold them all at once; a software
// driver backs each bind group with a memory mapping of its own and crashes when the
// process runs out of them. Once the pass holds `bind_groups_per_batch` of them (0: no
// bound), the next one begins a new submission, which releases what the last one used.
class RenderPassEncoder {
public:
    explicit RenderPassEncoder(RawRenderPassEncoder pass, PassResumer* resumer = nullptr,
                               std::uint32_t bind_groups_per_batch = 0) noexcept
        : pass_(std::move(pass)), resumer_(resumer), bind_groups_per_batch_(bind_groups_per_batch) {}

    WGPURenderPassEncoder get() const noexcept { return pass_.get(); }

    // Called by a draw before it makes a bind group for this pass: a full batch is
    // submitted and the pass goes on with the state the draws had set.
    void before_bind_group() {
        if (resumer_ && bind_groups_per_batch_ > 0 && bind_groups_made_ >= bind_groups_per_batch_) resume();
        ++bind_groups_made_;
    }

    void set_viewport(float x, float y, float width, float height, float min_depth = 0.0f,
                      float max_depth = 1.0f) {
        viewport_ = {x, y, width, height, min_depth, max_depth};
        wgpuRenderPassEncoderSetViewport(get(), x, y, width, height, min_depth, max_depth);
    }
    // Cut to the clip while one is set (an empty cut draws nothing).
    void set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
        if (clip_) {
            const std::uint64_t x0 = std::max(x, clip_->x), y0 = std::max(y, clip_->y);
            const std::uint64_t x1 = std::min(std::uint64_t{x} + width, std::uint64_t{clip_->x} + clip_->width);
            const std::uint64_t y1 = std::min(std::uint64_t{y} + height, std::uint64_t{clip_->y} + clip_->height);
            x = static_cast<std::uint32_t>(x0);
            y = static_cast<std::uint32_t>(y0);
            width = static_cast<std::uint32_t>(x1 > x0 ? x1 - x0 : 0);
            height = static_cast<std::uint32_t>(y1 > y0 ? y1 - y0 : 0);
        }
        scissor_ = PixelRect{x, y, width, height};
        wgpuRenderPassEncoderSetScissorRect(get(), x, y, width, height);
    }
    // Keeps the draws that follow inside `clip` (which lies inside the output), whatever
    // scissor rectangle they set: a layer drawn by another one through only part of its
    // area. std::nullopt lifts it.
    void set_clip(std::optional<PixelRect> clip) noexcept { clip_ = clip; }
    void set_pipeline(WGPURenderPipeline pipeline) {
        if (resumer_) pipeline_ = referenced<RenderPipeline>(pipeline);
        wgpuRenderPassEncoderSetPipeline(get(), pipeline);
    }
    void set_stencil_reference(std::uint32_t reference) {
        stencil_reference_ = reference;
        wgpuRenderPassEncoderSetStencilReference(get(), reference);
    }
    void set_bind_group(std::uint32_t index, WGPUBindGroup group) {
        if (resumer_ && index < kBindGroups) bind_groups_[index] = referenced<BindGroup>(group);
        wgpuRenderPassEncoderSetBindGroup(get(), index, group, 0, nullptr);
    }
    void set_vertex_buffer(std::uint32_t slot, WGPUBuffer buffer, std::uint64_t offset = 0,
                           std::uint64_t size = WGPU_WHOLE_SIZE) {
        if (resumer_ && slot < kVertexBuffers) vertex_buffers_[slot] = {referenced<Buffer>(buffer), offset, size};
        wgpuRenderPassEncoderSetVertexBuffer(get(), slot, buffer, offset, size);
    }
    void set_index_buffer(WGPUBuffer buffer, WGPUIndexFormat format, std::uint64_t offset = 0,
                          std::uint64_t size = WGPU_WHOLE_SIZE) {
        if (resumer_) index_buffer_ = {referenced<Buffer>(buffer), offset, size, format};
        wgpuRenderPassEncoderSetIndexBuffer(get(), buffer, format, offset, size);
    }
    // `split_step`: how many vertices make one primitive that the draw may be cut after (3
    // for a triangle list); 0 where only whole instances may be cut apart (a strip).
    void draw(std::uint32_t vertices, std::uint32_t instances = 1, std::uint32_t first_vertex = 0,
              std::uint32_t first_instance = 0, std::uint32_t split_step = 0);
    // The same over the index buffer: `split_step` counts indices.
    void draw_indexed(std::uint32_t indices, std::uint32_t instances = 1, std::uint32_t first_index = 0,
                      std::int32_t base_vertex = 0, std::uint32_t first_instance = 0, std::uint32_t split_step = 0);
    // Records the pass into its encoder, which reaches the driver.
    void end();

    // How many submissions the pass has been cut into so far, past its first.
    std::uint32_t resumptions() const noexcept { return resumptions_; }

private:
    static constexpr std::uint32_t kBindGroups = 4;
    static constexpr std::uint32_t kVertexBuffers = 8;
    struct BoundBuffer {
        Buffer buffer;
        std::uint64_t offset = 0, size = WGPU_WHOLE_SIZE;
        WGPUIndexFormat format = WGPUIndexFormat_Undefined;
    };
    template <class Kept, class Raw>
    static Kept referenced(Raw raw) {
        Kept borrowed(raw);
        Kept kept = borrowed.clone();
        borrowed.release();
        return kept;
    }
    // Submits what was recorded, waits for it and begins the pass again with the state the
    // draws had; answers the seconds the submission took.
    double resume();
    // Records a draw of `vertices` (or indices) per instance, cut into parts as `draw`
    // says, through record(first vertex past the draw's own first, vertex count, first
    // instance, instance count).
    template <class Record>
    void record_in_parts(std::uint32_t vertices, std::uint32_t instances, std::uint32_t first_instance,
                         std::uint32_t split_step, Record record);

    RawRenderPassEncoder pass_;
    PassResumer* resumer_ = nullptr;
    std::optional<PixelRect> clip_;
    // What the draws that follow a resumption need set again.
    std::optional<std::array<float, 6>> viewport_;
    std::optional<PixelRect> scissor_;
    RenderPipeline pipeline_;
    std::uint32_t stencil_reference_ = 0;
    std::array<BindGroup, kBindGroups> bind_groups_;
    std::array<BoundBuffer, kVertexBuffers> vertex_buffers_;
    BoundBuffer index_buffer_;
    // Vertices (times instances) drawn since the last submission.
    std::uint64_t recorded_ = 0;
    std::uint32_t resumptions_ = 0;
    // Bind groups made for the pass since the last submission.
    std::uint32_t bind_groups_per_batch_ = 0;
    std::uint32_t bind_groups_made_ = 0;
};

}  // namespace kelvo::gpu
