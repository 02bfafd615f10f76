/*
 * Creates and fills the GPU objects the renderer needs (textures, buffers, samplers, layouts,
 * compute and render pipelines) and reads buffer contents back to the CPU. Each creator starts
 * from a WebGPU descriptor's defaults, sets the fields that matter, creates the object through
 * driver_call and then calls gpu.check() before handing it back. Read-backs copy into a fresh
 * MapRead staging buffer and submit through finish_and_submit. They then let ReadMapping map that
 * buffer, wait on the device and expose the bytes until it is destroyed. UniformWriter builds a
 * block's bytes field by field, and stencil_state turns a StencilUse into a render pipeline's
 * depth-stencil state.
 */
#include "core/gpu/resources.hpp"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace kelvo::gpu {

Texture create_texture_with_data(const Context& gpu, std::string_view name, std::uint32_t width,
                                 std::uint32_t height, WGPUTextureFormat format, std::uint32_t bytes_per_texel,
                                 std::span<const std::byte> data, WGPUTextureUsage extra_usage) {
    // Computed in 64 bits so the row size and the total do not wrap at 32 bits: width 4096 at 4
    // bytes per texel gives 16384 bytes per row, and 4096 rows need 67108864 bytes.
    const std::uint64_t row_bytes = std::uint64_t{width} * bytes_per_texel;
    // Rows are taken as tightly packed, so the data must be exactly width * bytes_per_texel *
    // height bytes; an empty span passes only when that product is 0.
    if (row_bytes * height != data.size()) {
        fail("Texture {} of {} x {} texels of {} bytes needs {} bytes of data, got {}", name, width, height,
             bytes_per_texel, row_bytes * height, data.size());
    }
    WGPUTextureDescriptor descriptor = WGPU_TEXTURE_DESCRIPTOR_INIT;
    descriptor.label = label(name);
    // TextureBinding and CopyDst are always set, because shaders sample the texture and the queue
    // write below fills it; extra_usage only adds to them.
    descriptor.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst | extra_usage;
    descriptor.dimension = WGPUTextureDimension_2D;
    descriptor.size = {width, height, 1};
    descriptor.format = format;
    descriptor.mipLevelCount = 1;
    descriptor.sampleCount = 1;
    // gpu.check() follows the creation straight away, so an error recorded for it is reported here
    // rather than at the write.
    Texture texture(driver_call([&] { return wgpuDeviceCreateTexture(gpu.device(), &descriptor); }));
    gpu.check();

    WGPUTexelCopyTextureInfo destination = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    destination.texture = texture.get();
    WGPUTexelCopyBufferLayout layout = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
    layout.offset = 0;
    // Queue texture writes, unlike buffer-to-texture copies, need no 256-byte row alignment, so
    // the packed row size is given as is, narrowed to the 32-bit field.
    layout.bytesPerRow = static_cast<std::uint32_t>(row_bytes);
    layout.rowsPerImage = height;
    const WGPUExtent3D extent{width, height, 1};
    // Empty data can only reach here for a texture of 0 bytes, since the size check has passed, so
    // there is nothing to upload.
    if (!data.empty()) {
        driver_call([&] { wgpuQueueWriteTexture(gpu.queue(), &destination, data.data(), data.size(), &layout, &extent); });
        gpu.check();
    }
    return texture;
}

Buffer create_buffer(const Context& gpu, std::string_view name, WGPUBufferUsage usage, std::uint64_t size) {
    WGPUBufferDescriptor descriptor = WGPU_BUFFER_DESCRIPTOR_INIT;
    descriptor.label = label(name);
    descriptor.usage = usage;
    descriptor.size = size;
    // Not mapped at creation, so this size need not be a multiple of 4, unlike in
    // create_buffer_with_data.
    descriptor.mappedAtCreation = false;
    Buffer buffer(driver_call([&] { return wgpuDeviceCreateBuffer(gpu.device(), &descriptor); }));
    gpu.check();
    return buffer;
}

Buffer create_buffer_with_data(const Context& gpu, std::string_view name, WGPUBufferUsage usage,
                               std::span<const std::byte> data) {
    WGPUBufferDescriptor descriptor = WGPU_BUFFER_DESCRIPTOR_INIT;
    descriptor.label = label(name);
    descriptor.usage = usage;
    // Rounds up to a multiple of 4, which WebGPU requires of a buffer mapped at creation: 5 bytes
    // give (5 + 3) / 4 * 4 = 8, 8 stays 8, 0 stays 0.
    descriptor.size = (data.size() + 3) / 4 * 4;
    descriptor.mappedAtCreation = true;
    Buffer buffer(driver_call([&] { return wgpuDeviceCreateBuffer(gpu.device(), &descriptor); }));
    gpu.check();
    // A zero-sized buffer has no range to fill, so only the unmap below is done for it.
    if (descriptor.size > 0) {
        void* mapped = driver_call([&] { return wgpuBufferGetMappedRange(buffer.get(), 0, descriptor.size); });
        gpu.check();
        if (mapped == nullptr) fail("Could not write the initial contents of buffer {}", name);
        // The whole range is zeroed before the data is copied over its front, so padding reads as
        // 0: with 5 bytes of data, bytes 5 to 7 of the 8 stay 0.
        std::memset(mapped, 0, descriptor.size);
        if (!data.empty()) std::memcpy(mapped, data.data(), data.size());
    }
    // Unmapping hands the written contents to the device; a buffer still mapped cannot be used in
    // a submission.
    driver_call([&] { wgpuBufferUnmap(buffer.get()); });
    gpu.check();
    return buffer;
}

Buffer create_uniform_buffer(const Context& gpu, std::string_view name, std::span<const std::byte> data) {
    // CopyDst lets the block be rewritten later through queue writes without making a new buffer.
    return create_buffer_with_data(gpu, name, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst, data);
}

TextureView default_view(WGPUTexture texture) { return TextureView(driver_call([&] { return wgpuTextureCreateView(texture, nullptr); })); }

Sampler create_sampler(const Context& gpu, std::string_view name, WGPUFilterMode filter) {
    WGPUSamplerDescriptor descriptor = WGPU_SAMPLER_DESCRIPTOR_INIT;
    descriptor.label = label(name);
    // Clamping on all three axes returns the edge texel for coordinates outside 0 to 1 instead of
    // repeating the texture.
    descriptor.addressModeU = WGPUAddressMode_ClampToEdge;
    descriptor.addressModeV = WGPUAddressMode_ClampToEdge;
    descriptor.addressModeW = WGPUAddressMode_ClampToEdge;
    descriptor.magFilter = filter;
    descriptor.minFilter = filter;
    descriptor.mipmapFilter = WGPUMipmapFilterMode_Nearest;
    descriptor.lodMinClamp = 0.0f;
    descriptor.lodMaxClamp = 32.0f;
    descriptor.compare = WGPUCompareFunction_Undefined;
    // With a nearest mipmap filter, WebGPU accepts only an anisotropy of 1.
    descriptor.maxAnisotropy = 1;
    Sampler sampler(driver_call([&] { return wgpuDeviceCreateSampler(gpu.device(), &descriptor); }));
    gpu.check();
    return sampler;
}

namespace {
// Written by whichever thread polls the device when the mapping ends, read by the
// thread that asked for it.
struct MapAnswer {
    // Stored with release only after status has been written, so a reader that loads true with
    // acquire also sees that status.
    std::atomic<bool> called = false;
    // Meaningful only once called is true.
    WGPUMapAsyncStatus status{};
};
}  // namespace

ReadMapping::ReadMapping(const Context& gpu, const Buffer& buffer, std::uint64_t size,
                         std::string_view failure_message)
    : buffer_(buffer.clone()) {
    // The callback gets its own reference to the answer: should it ever fire after this
    // constructor has thrown, it still writes into live memory.
    auto answer = std::make_shared<MapAnswer>();
    WGPUBufferMapCallbackInfo callback = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
    // In this mode the callback is not called spontaneously, only while events are processed,
    // which the wait below does.
    callback.mode = WGPUCallbackMode_AllowProcessEvents;
    callback.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void* userdata, void*) {
        // Takes back ownership of the heap shared_ptr passed as userdata1, so the firing deletes
        // it; the MapAnswer lives on while the constructor's answer still refers to it.
        std::unique_ptr<std::shared_ptr<MapAnswer>> keep(static_cast<std::shared_ptr<MapAnswer>*>(userdata));
        (*keep)->status = status;
        (*keep)->called.store(true, std::memory_order_release);
    };
    // A heap copy of the shared_ptr travels through the C userdata pointer, adding one reference
    // that only the callback releases.
    callback.userdata1 = new std::shared_ptr<MapAnswer>(answer);
    // The range starts at 0 and its size is narrowed to size_t; WebGPU wants a mapped size that is
    // a multiple of 4.
    driver_call([&] { wgpuBufferMapAsync(buffer_.get(), WGPUMapMode_Read, 0, static_cast<std::size_t>(size), callback); });
    // Blocks this worker thread until the GPU is done; the mapping callback runs inside.
    gpu.wait_unchecked();
    // Either the callback did not run during the wait or the device refused the mapping; both
    // cases throw the caller's message, not the device's text.
    if (!answer->called.load(std::memory_order_acquire) || answer->status != WGPUMapAsyncStatus_Success)
        throw Error(std::string(failure_message));
    gpu.check();
    const void* mapped = driver_call([&] { return wgpuBufferGetConstMappedRange(buffer_.get(), 0, static_cast<std::size_t>(size)); });
    // A null range counts as failure only for a non-empty size; for a size of 0, bytes_ is an
    // empty span.
    if (mapped == nullptr && size > 0) {
        gpu.check();
        fail("The mapped range of {} bytes could not be obtained", size);
    }
    // The span points into the mapped memory and stays valid only until the destructor unmaps
    // buffer_, so callers must copy the bytes before the ReadMapping goes.
    bytes_ = std::span(static_cast<const std::uint8_t*>(mapped), static_cast<std::size_t>(size));
}

// Only a constructed mapping is destroyed, and it is always mapped.
ReadMapping::~ReadMapping() { driver_call([&] { wgpuBufferUnmap(buffer_.get()); }); }

std::vector<std::uint8_t> read_buffer(const Context& gpu, WGPUBuffer source, std::uint64_t offset,
                                      std::uint64_t size) {
    // MapRead may only be combined with CopyDst, so the source cannot generally be mapped itself
    // and is copied into this buffer first.
    Buffer staging = create_buffer(gpu, "Read-back Buffer", WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, size);

    WGPUCommandEncoderDescriptor encoder_descriptor = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
    encoder_descriptor.label = label("Read-back Encoder");
    CommandEncoder encoder(driver_call([&] { return wgpuDeviceCreateCommandEncoder(gpu.device(), &encoder_descriptor); }));
    driver_call([&] { wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), source, offset, staging.get(), 0, size); });
    // The copy must be submitted before the map is requested, because the mapping completes only
    // after previously submitted work and so sees the copied bytes.
    gpu.finish_and_submit(std::move(encoder), "Read-back Commands");

    ReadMapping mapping(gpu, staging, size, "Failed to map buffer for reading");
    // The bytes are copied into the vector while the mapping is alive; mapping is destroyed, and
    // unmaps, before staging because it was declared after it.
    return {mapping.bytes().begin(), mapping.bytes().end()};
}

ComputePipeline create_compute_pipeline(const Context& gpu, std::string_view name, std::string_view wgsl,
                                        std::string_view entry_point, WGPUPipelineLayout layout) {
    ShaderModule module = gpu.create_shader_module(name, wgsl);
    WGPUComputePipelineDescriptor descriptor = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
    descriptor.label = label(name);
    descriptor.layout = layout;
    descriptor.compute.module = module.get();
    descriptor.compute.entryPoint = label(entry_point);
    // Default-constructed so that it can be assigned inside the scope below and returned after it.
    ComputePipeline pipeline;
    {
        // Turns the shader into the driver's own form, through compiler tables the driver
        // shares across the process.
        DriverCall call;
        pipeline = ComputePipeline(wgpuDeviceCreateComputePipeline(gpu.device(), &descriptor));
    }
    gpu.check();
    return pipeline;
}

std::vector<std::uint8_t> run_compute_and_read(const Context& gpu, std::string_view name,
                                               WGPUComputePipeline pipeline, WGPUBindGroup bind_group,
                                               std::array<std::uint32_t, 3> workgroups, WGPUBuffer output,
                                               std::uint64_t size) {
    Buffer staging = create_buffer(gpu, "Read-back Buffer", WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, size);

    WGPUCommandEncoderDescriptor encoder_descriptor = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
    encoder_descriptor.label = label(name);
    CommandEncoder encoder(driver_call([&] { return wgpuDeviceCreateCommandEncoder(gpu.device(), &encoder_descriptor); }));
    WGPUComputePassDescriptor pass_descriptor = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
    pass_descriptor.label = label(name);
    {
        // The pass lives in its own block; the command encoder accepts no other commands while a
        // pass is open, so End must come before the copy below.
        ComputePassEncoder pass(driver_call([&] { return wgpuCommandEncoderBeginComputePass(encoder.get(), &pass_descriptor); }));
        wgpuComputePassEncoderSetPipeline(pass.get(), pipeline);
        // Only group 0 is bound, with no dynamic offsets.
        wgpuComputePassEncoderSetBindGroup(pass.get(), 0, bind_group, 0, nullptr);
        wgpuComputePassEncoderDispatchWorkgroups(pass.get(), workgroups[0], workgroups[1], workgroups[2]);
        driver_call([&] { wgpuComputePassEncoderEnd(pass.get()); });
    }
    // Recorded after the pass in the same encoder, so the copy reads output as the dispatch left
    // it, starting at offset 0 of output.
    driver_call([&] { wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), output, 0, staging.get(), 0, size); });
    gpu.finish_and_submit(std::move(encoder), name);

    ReadMapping mapping(gpu, staging, size, "Failed to map buffer for reading");
    return {mapping.bytes().begin(), mapping.bytes().end()};
}

// The vector is value-initialised, so any field never written reads as 0 in the block.
UniformWriter::UniformWriter(std::size_t size) : data_(size) {}

void UniformWriter::put(std::size_t offset, std::size_t align, const void* value, std::size_t size,
                        std::string_view type) {
    // An offset that breaks the type's alignment is refused: a vec4 at offset 8 fails, since 8 %
    // 16 = 8.
    if (offset % align != 0) fail("A uniform {} cannot start at offset {}: it needs {}-byte alignment", type, offset, align);
    // Split into two tests so that offset + size cannot wrap: in a 64-byte block, a mat4 at offset
    // 16 needs 64 bytes but only 48 remain, so it throws.
    if (offset > data_.size() || size > data_.size() - offset) {
        fail("A uniform {} at offset {} does not fit in a block of {} bytes", type, offset, data_.size());
    }
    std::memcpy(data_.data() + offset, value, size);
}

UniformWriter& UniformWriter::f32(std::size_t offset, float value) {
    put(offset, 4, &value, 4, "f32");
    return *this;
}
UniformWriter& UniformWriter::u32(std::size_t offset, std::uint32_t value) {
    put(offset, 4, &value, 4, "u32");
    return *this;
}
UniformWriter& UniformWriter::i32(std::size_t offset, std::int32_t value) {
    put(offset, 4, &value, 4, "i32");
    return *this;
}
UniformWriter& UniformWriter::vec2(std::size_t offset, std::array<float, 2> value) {
    put(offset, 8, value.data(), 8, "vec2<f32>");
    return *this;
}
UniformWriter& UniformWriter::vec3(std::size_t offset, std::array<float, 3> value) {
    // A vec3<f32> is aligned to 16 bytes but fills only 12, so the 4 bytes after it are left
    // untouched for a following f32 at offset + 12.
    put(offset, 16, value.data(), 12, "vec3<f32>");
    return *this;
}
UniformWriter& UniformWriter::vec4(std::size_t offset, std::array<float, 4> value) {
    put(offset, 16, value.data(), 16, "vec4<f32>");
    return *this;
}
UniformWriter& UniformWriter::uvec4(std::size_t offset, std::array<std::uint32_t, 4> value) {
    put(offset, 16, value.data(), 16, "vec4<u32>");
    return *this;
}
UniformWriter& UniformWriter::mat4(std::size_t offset, const std::array<float, 16>& value) {
    put(offset, 16, value.data(), 64, "mat4x4<f32>");
    return *this;
}

PipelineLayout create_pipeline_layout(const Context& gpu, std::string_view label, WGPUBindGroupLayout bind_group_layout) {
    WGPUPipelineLayoutDescriptor descriptor = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
    // Qualified because the parameter named label hides the function.
    descriptor.label = gpu::label(label);
    descriptor.bindGroupLayoutCount = 1;
    // Points at the parameter, which outlives the creation call, the only place the descriptor is
    // read.
    descriptor.bindGroupLayouts = &bind_group_layout;
    PipelineLayout layout(driver_call([&] { return wgpuDeviceCreatePipelineLayout(gpu.device(), &descriptor); }));
    gpu.check();
    return layout;
}

namespace {

// Fail and depth-fail both keep the stored value, so only a fragment that passes changes it, by
// pass_op.
WGPUStencilFaceState stencil_face(WGPUCompareFunction compare, WGPUStencilOperation pass_op) {
    WGPUStencilFaceState face = WGPU_STENCIL_FACE_STATE_INIT;
    face.compare = compare;
    face.failOp = WGPUStencilOperation_Keep;
    face.depthFailOp = WGPUStencilOperation_Keep;
    face.passOp = pass_op;
    return face;
}

WGPUDepthStencilState stencil_state(StencilUse use) {
    WGPUDepthStencilState state = WGPU_DEPTH_STENCIL_STATE_INIT;
    state.format = kLayeredStencilFormat;
    // Depth is never written and the depth test always passes: Stencil8 has no depth aspect, and
    // only the stencil test decides.
    state.depthWriteEnabled = WGPUOptionalBool_False;
    state.depthCompare = WGPUCompareFunction_Always;
    state.stencilReadMask = 0xFF;
    // Keep gets a zero write mask so it cannot change the stencil; every other use may write all 8
    // bits.
    state.stencilWriteMask = use == StencilUse::Keep ? 0x00 : 0xFF;
    switch (use) {
        case StencilUse::CountWindings:
            // Both operations wrap between 0 and 255: a pixel covered by a single back face ends
            // at 255, which still counts as nonzero.
            state.stencilFront = stencil_face(WGPUCompareFunction_Always, WGPUStencilOperation_IncrementWrap);
            state.stencilBack = stencil_face(WGPUCompareFunction_Always, WGPUStencilOperation_DecrementWrap);
            break;
        case StencilUse::CoverNonzero:
            // The reference stays 0: the pass never sets another.
            state.stencilFront = state.stencilBack = stencil_face(WGPUCompareFunction_NotEqual, WGPUStencilOperation_Zero);
            break;
        case StencilUse::PaintOnce:
            // With reference 3, a stored 0 passes and becomes 3; a second piece of the same shape
            // then finds 3, fails NotEqual and paints nothing.
            state.stencilFront = state.stencilBack = stencil_face(WGPUCompareFunction_NotEqual, WGPUStencilOperation_Replace);
            break;
        case StencilUse::ClearMarks:
            state.stencilFront = state.stencilBack = stencil_face(WGPUCompareFunction_Always, WGPUStencilOperation_Zero);
            break;
        // Keep and NoAttachment end here; create_render_pipeline builds NoAttachment's state but
        // does not attach it.
        default:
            state.stencilFront = state.stencilBack = stencil_face(WGPUCompareFunction_Always, WGPUStencilOperation_Keep);
    }
    return state;
}

}  // namespace

RenderPipeline create_render_pipeline(const Context& gpu, const RenderPipelineDesc& desc) {
    WGPUColorTargetState target = WGPU_COLOR_TARGET_STATE_INIT;
    // Every pipeline made here targets RGBA8Unorm, so it can only draw into a colour attachment of
    // that format.
    target.format = WGPUTextureFormat_RGBA8Unorm;
    target.blend = desc.blend;
    // Winding counting and mark clearing only change the stencil, so colour writes are masked off
    // while the fragment shader still runs.
    const bool colourless = desc.stencil == StencilUse::CountWindings || desc.stencil == StencilUse::ClearMarks;
    target.writeMask = colourless ? WGPUColorWriteMask_None : WGPUColorWriteMask_All;
    WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
    fragment.module = desc.module;
    fragment.entryPoint = gpu::label(desc.fragment_entry);
    fragment.targetCount = 1;
    fragment.targets = &target;
    WGPURenderPipelineDescriptor descriptor = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
    descriptor.label = gpu::label(desc.label);
    descriptor.layout = desc.layout;
    descriptor.vertex.module = desc.module;
    descriptor.vertex.entryPoint = gpu::label(desc.vertex_entry);
    descriptor.vertex.bufferCount = desc.vertex_buffers.size();
    descriptor.vertex.buffers = desc.vertex_buffers.data();
    descriptor.primitive.topology = desc.topology;
    descriptor.primitive.stripIndexFormat = WGPUIndexFormat_Undefined;
    descriptor.primitive.frontFace = WGPUFrontFace_CCW;
    descriptor.primitive.cullMode = WGPUCullMode_None;
    // A local whose address goes into the descriptor; it outlives the creation call below, which
    // is all the descriptor needs.
    const WGPUDepthStencilState stencil = stencil_state(desc.stencil);
    descriptor.depthStencil = desc.stencil == StencilUse::NoAttachment ? nullptr : &stencil;
    descriptor.multisample.count = 1;
    // All sample bits set, as there is one sample.
    descriptor.multisample.mask = 0xFFFFFFFFu;
    descriptor.multisample.alphaToCoverageEnabled = false;
    descriptor.fragment = &fragment;
    RenderPipeline pipeline;
    {
        DriverCall call;  // as for compute pipelines
        pipeline = RenderPipeline(wgpuDeviceCreateRenderPipeline(gpu.device(), &descriptor));
    }
    gpu.check();
    return pipeline;
}

}  // namespace kelvo::gpu
