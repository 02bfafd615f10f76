#include "core/render_raster.hpp"

#include <algorithm>
#include <cstring>

#include "core/error.hpp"
#include "core/gpu/resources.hpp"
#include "core/shader_modules.hpp"

namespace kelvo::render {
namespace {

// Both passes of a raster render draw on one colour attachment that starts transparent
// and is stored; neither has depth, timestamps or occlusion queries.
gpu::RenderPassEncoder begin_cleared_pass(WGPUCommandEncoder encoder, WGPUTextureView view, std::string_view name) {
    WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
    attachment.view = view;
    attachment.loadOp = WGPULoadOp_Clear;
    attachment.storeOp = WGPUStoreOp_Store;
    attachment.clearValue = WGPUColor{0.0, 0.0, 0.0, 0.0};
    WGPURenderPassDescriptor descriptor = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
    descriptor.label = gpu::label(name);
    descriptor.colorAttachmentCount = 1;
    descriptor.colorAttachments = &attachment;
    return gpu::RenderPassEncoder(gpu::RawRenderPassEncoder(wgpuCommandEncoderBeginRenderPass(encoder, &descriptor)));
}

}  // namespace
}  // namespace kelvo::render

namespace kelvo::render_traits {

Task<void> draw_layers_to_raster(const ViewParams& view, const std::vector<LayerPtr>& layers,
                                 const gpu::Context& gpu, WGPUCommandEncoder encoder, WGPUTexture target) {
    gpu::TextureView target_view = gpu::default_view(target);
    gpu::RenderPassEncoder pass = render::begin_cleared_pass(encoder, target_view.get(), "Layered Render Pass");
    // Each layer sets its own viewport, scissor rectangle, pipeline and bind group.
    for (const auto& layer : layers) co_await layer->draw_raster_gpu(gpu, pass);
    pass.end();
    gpu.check();
}

}  // namespace kelvo::render_traits

namespace kelvo::render {
namespace {

constexpr std::uint32_t kCopyRowAlignment = 256;
constexpr std::string_view kUnpremultiplyPath = "layers/shaders/unpremultiply.wgsl";

gpu::Texture create_target(const gpu::Context& gpu, std::string_view name, std::uint32_t width,
                           std::uint32_t height, WGPUTextureUsage usage) {
    WGPUTextureDescriptor descriptor = WGPU_TEXTURE_DESCRIPTOR_INIT;
    descriptor.label = gpu::label(name);
    descriptor.usage = usage;
    descriptor.dimension = WGPUTextureDimension_2D;
    descriptor.size = {width, height, 1};
    descriptor.format = WGPUTextureFormat_RGBA8Unorm;
    descriptor.mipLevelCount = 1;
    descriptor.sampleCount = 1;
    gpu::Texture texture(wgpuDeviceCreateTexture(gpu.device(), &descriptor));
    gpu.check();
    return texture;
}

// Records the full-screen pass that divides colour by alpha, reading `premultiplied`
// and writing `straight`.
void record_unpremultiply(const gpu::Context& gpu, WGPUCommandEncoder encoder, WGPUTexture premultiplied,
                          WGPUTexture straight) {
    gpu::ShaderModule module = gpu.create_shader_module(kUnpremultiplyPath, shaders::source(kUnpremultiplyPath));

    WGPUBindGroupLayoutEntry layout_entry = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    layout_entry.binding = 0;
    layout_entry.visibility = WGPUShaderStage_Fragment;
    layout_entry.texture.sampleType = WGPUTextureSampleType_UnfilterableFloat;
    layout_entry.texture.viewDimension = WGPUTextureViewDimension_2D;
    layout_entry.texture.multisampled = false;
    WGPUBindGroupLayoutDescriptor layout_descriptor = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
    layout_descriptor.label = gpu::label("Un-premultiply Bind Group Layout");
    layout_descriptor.entryCount = 1;
    layout_descriptor.entries = &layout_entry;
    gpu::BindGroupLayout bind_group_layout(wgpuDeviceCreateBindGroupLayout(gpu.device(), &layout_descriptor));

    gpu::TextureView source_view = gpu::default_view(premultiplied);
    WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
    entry.binding = 0;
    entry.textureView = source_view.get();
    WGPUBindGroupDescriptor group_descriptor = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    group_descriptor.label = gpu::label("Un-premultiply Bind Group");
    group_descriptor.layout = bind_group_layout.get();
    group_descriptor.entryCount = 1;
    group_descriptor.entries = &entry;
    gpu::BindGroup bind_group(wgpuDeviceCreateBindGroup(gpu.device(), &group_descriptor));

    gpu::PipelineLayout pipeline_layout =
        gpu::create_pipeline_layout(gpu, "Un-premultiply Pipeline Layout", bind_group_layout.get());
    gpu::RenderPipeline pipeline = gpu::create_render_pipeline(
        gpu, {.label = "Un-premultiply Pipeline", .layout = pipeline_layout.get(), .module = module.get()});

    gpu::TextureView target_view = gpu::default_view(straight);
    gpu::RenderPassEncoder pass = begin_cleared_pass(encoder, target_view.get(), "Un-premultiply Pass");
    pass.set_pipeline(pipeline.get());
    pass.set_bind_group(0, bind_group.get());
    pass.draw(3, 1);
    pass.end();
    gpu.check();
}

}  // namespace

Task<std::vector<std::uint8_t>> render_raster(const render_traits::ViewParams& view,
                                              const std::vector<render_traits::LayerPtr>& layers,
                                              const gpu::Context& gpu, std::uint8_t status,
                                              timings::PhaseClock* clock) {
    const std::uint32_t width = view.width;
    const std::uint32_t height = view.height;
    const std::uint32_t limit = gpu.max_texture_dimension_2d();
    // Zero-sized or oversized targets would otherwise surface as an empty read-back or an
    // opaque validation error; say plainly what is wrong.
    if (width == 0 || height == 0 || width > limit || height > limit) {
        const bool width_wrong = width == 0 || width > limit;
        fail("{}: Cannot render a raster of {} x {} pixels: each side must be between 1 and {}",
             width_wrong ? "width" : "height", width, height, limit);
    }
    const std::size_t unpadded_row = std::size_t{width} * 4;
    const std::size_t padded_row = (unpadded_row + kCopyRowAlignment - 1) / kCopyRowAlignment * kCopyRowAlignment;
    const std::uint64_t buffer_size = std::uint64_t{padded_row} * height;

    gpu::Texture final_texture =
        create_target(gpu, "Final Render Texture", width, height,
                      WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopySrc);
    gpu::Texture straight_texture = create_target(gpu, "Un-premultiplied Render Texture", width, height,
                                                  WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc);

    gpu::Buffer output_buffer =
        gpu::create_buffer(gpu, "Output Buffer", WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, buffer_size);

    WGPUCommandEncoderDescriptor encoder_descriptor = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
    encoder_descriptor.label = gpu::label("Render Encoder");
    gpu::CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(gpu.device(), &encoder_descriptor));
    gpu.check();

    co_await render_traits::draw_layers_to_raster(view, layers, gpu, encoder.get(), final_texture.get());
    record_unpremultiply(gpu, encoder.get(), final_texture.get(), straight_texture.get());

    WGPUTexelCopyTextureInfo source = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    source.texture = straight_texture.get();
    source.mipLevel = 0;
    source.origin = {0, 0, 0};
    source.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferInfo destination = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
    destination.buffer = output_buffer.get();
    destination.layout.offset = 0;
    destination.layout.bytesPerRow = static_cast<std::uint32_t>(padded_row);
    destination.layout.rowsPerImage = WGPU_COPY_STRIDE_UNDEFINED;
    const WGPUExtent3D extent{width, height, 1};
    wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &source, &destination, &extent);

    timings::lap(clock, "encode");
    gpu.finish_and_submit(std::move(encoder), "Render Encoder");

    gpu::ReadMapping mapping(gpu, output_buffer, buffer_size, "Failed to map texture for reading");
    timings::lap(clock, "gpu");
    const auto padded = mapping.bytes();
    std::vector<std::uint8_t> out(unpadded_row * height + 1, 0);
    for (std::size_t row = 0; row < height; ++row) {
        std::memcpy(out.data() + row * unpadded_row, padded.data() + row * padded_row, unpadded_row);
    }
    out.back() = status;
    timings::lap(clock, "readback");
    co_return out;
}

}  // namespace kelvo::render
