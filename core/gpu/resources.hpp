// Small GPU helpers every layer and reduction shares: uploads, uniform blocks, read-backs
// and one-shot compute passes. Every helper that submits or waits checks the context's
// error record afterwards and throws the GPU's text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/gpu/context.hpp"

namespace kelvo::gpu {

// A 2-D texture of `width` x `height` texels of `bytes_per_texel` bytes, usable as a
// texture binding and a copy destination (plus `extra_usage`), filled with `data` (rows
// packed without padding). The data size must match the texture exactly.
Texture create_texture_with_data(const Context& gpu, std::string_view label, std::uint32_t width,
                                 std::uint32_t height, WGPUTextureFormat format, std::uint32_t bytes_per_texel,
                                 std::span<const std::byte> data, WGPUTextureUsage extra_usage = WGPUTextureUsage_None);

// A buffer with the given usage holding `data`; its size is rounded up to a multiple of
// 4 bytes, as mapped buffers require.
Buffer create_buffer_with_data(const Context& gpu, std::string_view label, WGPUBufferUsage usage,
                               std::span<const std::byte> data);

// An empty buffer of `size` bytes, not mapped at creation.
Buffer create_buffer(const Context& gpu, std::string_view label, WGPUBufferUsage usage, std::uint64_t size);

// A uniform buffer (uniform + copy destination) holding `data`.
Buffer create_uniform_buffer(const Context& gpu, std::string_view label, std::span<const std::byte> data);

// A default view of the whole texture.
TextureView default_view(WGPUTexture texture);

// A sampler that clamps to the edge on every axis and filters with `filter` when
// magnifying and minifying (mipmaps nearest, level of detail 0 to 32, no comparison, no
// anisotropy).
Sampler create_sampler(const Context& gpu, std::string_view label, WGPUFilterMode filter);

// A pipeline layout over one bind group layout.
PipelineLayout create_pipeline_layout(const Context& gpu, std::string_view label, WGPUBindGroupLayout bind_group_layout);

// The layered pass carries a stencil buffer, cleared to 0, in which the fill of a tangled
// outline counts its winding numbers before painting where they are not zero; every
// pipeline drawn in that pass declares it. Its 8 bits count modulo 256.
inline constexpr WGPUTextureFormat kLayeredStencilFormat = WGPUTextureFormat_Stencil8;

// How a pipeline uses the layered pass's stencil.
enum class StencilUse {
    Keep,           // neither tests nor writes it: every ordinary layer
    CountWindings,  // writes no colour; front faces add 1, back faces take 1, both wrapping
    CoverNonzero,   // paints only where it is not 0, and sets it to 0 there: once a pixel
    // Paints only where it differs from the draw's reference, and sets it to the reference
    // there: a shape drawn as overlapping pieces under one reference paints each pixel once.
    PaintOnce,
    ClearMarks,     // writes no colour; sets it to 0 wherever it draws
    NoAttachment,   // for passes without a stencil (the un-premultiply pass)
};

// What differs between the render pipelines of the library: every one draws into one
// RGBA8 target with one sample, no culling and no depth, from the entry points "vs_main"
// and `fragment_entry` of one module. Most read their data from textures and have no
// vertex buffers.
struct RenderPipelineDesc {
    std::string_view label;
    WGPUPipelineLayout layout = nullptr;  // null: derived from the shader
    WGPUShaderModule module = nullptr;
    WGPUPrimitiveTopology topology = WGPUPrimitiveTopology_TriangleList;
    const WGPUBlendState* blend = nullptr;  // null: the fragment replaces the target
    std::span<const WGPUVertexBufferLayout> vertex_buffers = {};  // slot i is entry i
    StencilUse stencil = StencilUse::Keep;
    std::string_view fragment_entry = "fs_main";
    std::string_view vertex_entry = "vs_main";
};
RenderPipeline create_render_pipeline(const Context& gpu, const RenderPipelineDesc& desc);

// The contents of a buffer mapped for reading; unmapped when this dies.
class ReadMapping {
public:
    // Requests the read mapping of the first `size` bytes, waits for the device and
    // checks. A mapping the device refuses throws `failure_message`.
    ReadMapping(const Context& gpu, const Buffer& buffer, std::uint64_t size, std::string_view failure_message);
    ~ReadMapping();
    ReadMapping(const ReadMapping&) = delete;
    ReadMapping& operator=(const ReadMapping&) = delete;

    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

private:
    Buffer buffer_;
    std::span<const std::uint8_t> bytes_;
};

// Copies `size` bytes of `source` from `offset` into a staging buffer and reads them
// back. The source needs copy-source usage; offset and size must be multiples of 4.
std::vector<std::uint8_t> read_buffer(const Context& gpu, WGPUBuffer source, std::uint64_t offset,
                                      std::uint64_t size);

// Compiles a compute module and makes its pipeline with a layout derived from the
// shader (`layout` null) or the given one.
ComputePipeline create_compute_pipeline(const Context& gpu, std::string_view label, std::string_view wgsl,
                                        std::string_view entry_point = "main",
                                        WGPUPipelineLayout layout = nullptr);

// One compute pass of `workgroups` with `bind_group` at group 0, then the first `size`
// bytes of `output` copied back: one encoder, one submission, one wait.
std::vector<std::uint8_t> run_compute_and_read(const Context& gpu, std::string_view label,
                                               WGPUComputePipeline pipeline, WGPUBindGroup bind_group,
                                               std::array<std::uint32_t, 3> workgroups, WGPUBuffer output,
                                               std::uint64_t size);

// Writes a uniform block field by field, at the offsets of the WGSL struct, so that a
// layer's code reads like its table: `w.f32(0, x); w.vec4(16, colour); w.mat4(32, m)`.
// Writing past the end of the block, or at an offset the WGSL layout cannot have for
// the type, throws.
class UniformWriter {
public:
    explicit UniformWriter(std::size_t size);

    UniformWriter& f32(std::size_t offset, float value);
    UniformWriter& u32(std::size_t offset, std::uint32_t value);
    UniformWriter& i32(std::size_t offset, std::int32_t value);
    UniformWriter& vec2(std::size_t offset, std::array<float, 2> value);
    UniformWriter& vec3(std::size_t offset, std::array<float, 3> value);
    UniformWriter& vec4(std::size_t offset, std::array<float, 4> value);
    UniformWriter& uvec4(std::size_t offset, std::array<std::uint32_t, 4> value);
    // Column-major, as WGSL stores mat4x4<f32>.
    UniformWriter& mat4(std::size_t offset, const std::array<float, 16>& value);

    std::span<const std::byte> bytes() const noexcept { return data_; }
    std::size_t size() const noexcept { return data_.size(); }

private:
    void put(std::size_t offset, std::size_t align, const void* value, std::size_t size, std::string_view type);
    std::vector<std::byte> data_;
};

}  // namespace kelvo::gpu
