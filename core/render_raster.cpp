#include "core/render_raster.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

#include "core/error.hpp"
#include "core/gpu/device_gate.hpp"
#include "core/gpu/render_pass.hpp"
#include "core/gpu/resources.hpp"
#include "core/runtime/request_executor.hpp"
#include "core/shader_modules.hpp"

namespace kelvo::render {
namespace {

gpu::Texture create_target(const gpu::Context& gpu, std::string_view name, std::uint32_t width,
                           std::uint32_t height, WGPUTextureUsage usage,
                           WGPUTextureFormat format = WGPUTextureFormat_RGBA8Unorm) {
    WGPUTextureDescriptor descriptor = WGPU_TEXTURE_DESCRIPTOR_INIT;
    descriptor.label = gpu::label(name);
    descriptor.usage = usage;
    descriptor.dimension = WGPUTextureDimension_2D;
    descriptor.size = {width, height, 1};
    descriptor.format = format;
    descriptor.mipLevelCount = 1;
    descriptor.sampleCount = 1;
    gpu::Texture texture(gpu::driver_call([&] { return wgpuDeviceCreateTexture(gpu.device(), &descriptor); }));
    gpu.check();
    return texture;
}

// Both passes of a raster render draw on one colour attachment that is stored; neither
// has depth, timestamps or occlusion queries. The layered pass has a stencil (`stencil`),
// also stored: the pass may be cut into several submissions, and a fill counts its
// windings in one and covers them in the next. A pass that begins `cleared` starts
// transparent with a stencil of 0; otherwise it goes on from what they hold.
gpu::RawRenderPassEncoder begin_pass(WGPUCommandEncoder encoder, WGPUTextureView view, std::string_view name,
                                     WGPUTextureView stencil = nullptr, bool cleared = true) {
    WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
    attachment.view = view;
    attachment.loadOp = cleared ? WGPULoadOp_Clear : WGPULoadOp_Load;
    attachment.storeOp = WGPUStoreOp_Store;
    attachment.clearValue = WGPUColor{0.0, 0.0, 0.0, 0.0};
    WGPURenderPassDescriptor descriptor = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
    descriptor.label = gpu::label(name);
    descriptor.colorAttachmentCount = 1;
    descriptor.colorAttachments = &attachment;
    WGPURenderPassDepthStencilAttachment stencil_attachment = WGPU_RENDER_PASS_DEPTH_STENCIL_ATTACHMENT_INIT;
    if (stencil) {
        stencil_attachment.view = stencil;
        stencil_attachment.stencilLoadOp = cleared ? WGPULoadOp_Clear : WGPULoadOp_Load;
        stencil_attachment.stencilStoreOp = WGPUStoreOp_Store;
        stencil_attachment.stencilClearValue = 0;
        descriptor.depthStencilAttachment = &stencil_attachment;
    }
    return gpu::RawRenderPassEncoder(gpu::driver_call([&] { return wgpuCommandEncoderBeginRenderPass(encoder, &descriptor); }));
}

constexpr std::string_view kRenderEncoder = "Render Encoder";
constexpr std::string_view kLayeredPass = "Layered Render Pass";

gpu::CommandEncoder create_encoder(const gpu::Context& gpu) {
    WGPUCommandEncoderDescriptor descriptor = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
    descriptor.label = gpu::label(kRenderEncoder);
    gpu::CommandEncoder encoder(gpu::driver_call([&] { return wgpuDeviceCreateCommandEncoder(gpu.device(), &descriptor); }));
    gpu.check();
    return encoder;
}

// Submits the layered pass so far and goes on with it on a new encoder of the render.
class LayeredPassResumer final : public gpu::PassResumer {
public:
    LayeredPassResumer(const gpu::Context& gpu, gpu::CommandEncoder& encoder, WGPUTextureView target,
                       WGPUTextureView stencil)
        : gpu_(gpu), encoder_(encoder), target_(target), stencil_(stencil) {}

    gpu::RawRenderPassEncoder resume(gpu::RawRenderPassEncoder ended) override {
        // Between two parts of a long draw: a request cancelled meanwhile stops here,
        // before its next part is submitted, and gives up its device as it unwinds.
        runtime::stop_if_cancelled();
        ended.reset();
        gpu_.check();
        gpu_.finish_and_submit(std::move(encoder_), kRenderEncoder);
        gpu_.wait();
        encoder_ = create_encoder(gpu_);
        return begin_pass(encoder_.get(), target_, kLayeredPass, stencil_, false);
    }

private:
    const gpu::Context& gpu_;
    gpu::CommandEncoder& encoder_;
    WGPUTextureView target_;
    WGPUTextureView stencil_;
};

}  // namespace
}  // namespace kelvo::render

namespace kelvo::render_traits {

Task<void> draw_layers_to_raster(const ViewParams& view, const std::vector<LayerPtr>& layers,
                                 const gpu::Context& gpu, gpu::CommandEncoder& encoder, WGPUTexture target,
                                 std::uint32_t bind_groups_per_batch) {
    gpu::TextureView target_view = gpu::default_view(target);
    gpu::Texture stencil = render::create_target(gpu, "Layered Stencil Texture", wgpuTextureGetWidth(target),
                                                 wgpuTextureGetHeight(target), WGPUTextureUsage_RenderAttachment,
                                                 gpu::kLayeredStencilFormat);
    gpu::TextureView stencil_view = gpu::default_view(stencil.get());
    render::LayeredPassResumer resumer(gpu, encoder, target_view.get(), stencil_view.get());
    gpu::RenderPassEncoder pass(
        render::begin_pass(encoder.get(), target_view.get(), render::kLayeredPass, stencil_view.get()), &resumer,
        bind_groups_per_batch);
    // Each layer sets its own viewport, scissor rectangle, pipeline and bind group.
    for (const auto& layer : layers) {
        runtime::stop_if_cancelled();
        co_await layer->draw_raster_gpu(gpu, pass);
    }
    pass.end();
    gpu.check();
}

}  // namespace kelvo::render_traits

namespace kelvo::render {
namespace {

constexpr std::uint32_t kCopyRowAlignment = 256;
constexpr std::string_view kUnpremultiplyPath = "layers/shaders/unpremultiply.wgsl";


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
    gpu::BindGroupLayout bind_group_layout(gpu::driver_call([&] { return wgpuDeviceCreateBindGroupLayout(gpu.device(), &layout_descriptor); }));

    gpu::TextureView source_view = gpu::default_view(premultiplied);
    WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
    entry.binding = 0;
    entry.textureView = source_view.get();
    WGPUBindGroupDescriptor group_descriptor = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    group_descriptor.label = gpu::label("Un-premultiply Bind Group");
    group_descriptor.layout = bind_group_layout.get();
    group_descriptor.entryCount = 1;
    group_descriptor.entries = &entry;
    gpu::BindGroup bind_group(gpu::driver_call([&] { return wgpuDeviceCreateBindGroup(gpu.device(), &group_descriptor); }));

    gpu::PipelineLayout pipeline_layout =
        gpu::create_pipeline_layout(gpu, "Un-premultiply Pipeline Layout", bind_group_layout.get());
    gpu::RenderPipeline pipeline = gpu::create_render_pipeline(
        gpu, {.label = "Un-premultiply Pipeline",
              .layout = pipeline_layout.get(),
              .module = module.get(),
              .stencil = gpu::StencilUse::NoAttachment});

    gpu::TextureView target_view = gpu::default_view(straight);
    gpu::RenderPassEncoder pass(begin_pass(encoder, target_view.get(), "Un-premultiply Pass"));
    pass.set_pipeline(pipeline.get());
    pass.set_bind_group(0, bind_group.get());
    pass.draw(3, 1);
    pass.end();
    gpu.check();
}

// The un-premultiply pass's answer for every premultiplied texel: each colour channel's
// straight value depends only on that channel and the alpha, and the alpha on itself.
struct StraightTable {
    std::array<std::uint8_t, 256 * 256> colour;  // [alpha * 256 + premultiplied value]
    std::array<std::uint8_t, 256> alpha;
    // The texels of this alpha come out as they went in: most of a picture is empty (alpha
    // 0) or opaque (alpha 255), and those pixels are copied whole.
    std::array<bool, 256> unchanged;
};

// Read once per process from the pass itself, on the request's device: a texture whose
// texel (value, alpha) holds (value, value, value, alpha) goes through it. Kept without a
// lock (a request that loses the race drops its copy), so that a fork never finds one held.
std::atomic<const StraightTable*> g_straight_table{nullptr};

const StraightTable& straight_table(const gpu::Context& gpu) {
    if (const StraightTable* table = g_straight_table.load(std::memory_order_acquire)) return *table;
    constexpr std::uint32_t side = 256;
    std::vector<std::byte> texels(std::size_t{side} * side * 4);
    for (std::uint32_t alpha = 0; alpha < side; ++alpha) {
        for (std::uint32_t value = 0; value < side; ++value) {
            std::byte* texel = texels.data() + (std::size_t{alpha} * side + value) * 4;
            texel[0] = texel[1] = texel[2] = static_cast<std::byte>(value);
            texel[3] = static_cast<std::byte>(alpha);
        }
    }
    gpu::Texture premultiplied = gpu::create_texture_with_data(gpu, "Un-premultiply Table Input", side, side,
                                                               WGPUTextureFormat_RGBA8Unorm, 4, texels);
    gpu::Texture straight = create_target(gpu, "Un-premultiply Table Output", side, side,
                                          WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc);
    gpu::Buffer output = gpu::create_buffer(gpu, "Un-premultiply Table Buffer",
                                            WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, texels.size());
    WGPUCommandEncoderDescriptor encoder_descriptor = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
    encoder_descriptor.label = gpu::label("Un-premultiply Table Encoder");
    gpu::CommandEncoder encoder(gpu::driver_call([&] { return wgpuDeviceCreateCommandEncoder(gpu.device(), &encoder_descriptor); }));
    record_unpremultiply(gpu, encoder.get(), premultiplied.get(), straight.get());
    WGPUTexelCopyTextureInfo source = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    source.texture = straight.get();
    WGPUTexelCopyBufferInfo destination = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
    destination.buffer = output.get();
    destination.layout.bytesPerRow = side * 4;  // a multiple of the copy's row alignment
    destination.layout.rowsPerImage = side;
    const WGPUExtent3D extent{side, side, 1};
    gpu::driver_call([&] { wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &source, &destination, &extent); });
    gpu.finish_and_submit(std::move(encoder), "Un-premultiply Table Encoder");
    gpu::ReadMapping mapping(gpu, output, texels.size(), "Failed to map texture for reading");

    auto made = std::make_unique<StraightTable>();
    const auto bytes = mapping.bytes();
    for (std::size_t alpha = 0; alpha < side; ++alpha) {
        for (std::size_t value = 0; value < side; ++value) made->colour[alpha * side + value] = bytes[(alpha * side + value) * 4];
        made->alpha[alpha] = bytes[alpha * side * 4 + 3];
        bool unchanged = made->alpha[alpha] == alpha;
        for (std::size_t value = 0; value < side && unchanged; ++value)
            unchanged = made->colour[alpha * side + value] == value;
        made->unchanged[alpha] = unchanged;
    }
    const StraightTable* kept = nullptr;
    if (!g_straight_table.compare_exchange_strong(kept, made.get(), std::memory_order_acq_rel)) return *kept;
    return *made.release();  // leaked: requests read it until the process ends
}

// Straight-alpha RGBA rows from premultiplied ones, through the table.
void unpremultiply_row(const StraightTable& table, const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) {
    std::size_t p = 0;
    while (p < pixels) {
        // The run of pixels from p that the table leaves as they are, copied at once.
        std::size_t end = p;
        while (end < pixels && table.unchanged[in[4 * end + 3]]) ++end;
        std::memcpy(out + 4 * p, in + 4 * p, 4 * (end - p));
        if (end == pixels) return;
        const std::uint8_t* texel = in + 4 * end;
        std::uint8_t* straight = out + 4 * end;
        const std::uint8_t* colour = table.colour.data() + std::size_t{texel[3]} * 256;
        straight[0] = colour[texel[0]];
        straight[1] = colour[texel[1]];
        straight[2] = colour[texel[2]];
        straight[3] = table.alpha[texel[3]];
        p = end + 1;
    }
}

}  // namespace

std::uint32_t bind_groups_per_batch() {
    // The software driver maps memory for every bind group, and the kernel allows a
    // process some 65,000 mappings (vm.max_map_count), shared by the devices of every
    // request in flight (at most live_device_limit()) and everything else the process
    // maps: the batches of all of them together stay near a quarter of that.
    const std::size_t per_device = 16384 / std::max<std::size_t>(gpu::live_device_limit(), 1);
    return static_cast<std::uint32_t>(std::clamp<std::size_t>(per_device, 256, 4096));
}

Task<std::vector<std::uint8_t>> render_raster(const render_traits::ViewParams& view,
                                              const std::vector<render_traits::LayerPtr>& layers,
                                              const gpu::Context& gpu, std::uint8_t status,
                                              timings::PhaseClock* clock, Unpremultiply unpremultiply,
                                              std::uint32_t bind_groups_per_batch) {
    // The layers' CPU geometry is made while the device is: on a software adapter the two
    // take about as long for a thousand small fills. A failure is left for the layer's
    // draw to report in its place among the layers.
    auto opening = gpu.open([&layers] {
        for (const render_traits::LayerPtr& layer : layers) {
            try {
                layer->make_raster_geometry();
            } catch (...) {
            }
        }
    });
    if (!co_await std::move(opening)) fail("GPU context should be available for raster rendering");
    timings::lap(clock, "device open");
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

    // A software adapter compiles the pass's shader again for every device, which cost
    // more than the rest of an empty render: there the pass's answers are applied to the
    // premultiplied rows on the CPU instead.
    const StraightTable* table = unpremultiply == Unpremultiply::ByAdapter && gpu.cpu_adapter() ? &straight_table(gpu)
                                                                                                   : nullptr;
    gpu::Texture final_texture =
        create_target(gpu, "Final Render Texture", width, height,
                      WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopySrc);
    gpu::Texture straight_texture;
    if (!table) {
        straight_texture = create_target(gpu, "Un-premultiplied Render Texture", width, height,
                                         WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc);
    }

    gpu::Buffer output_buffer =
        gpu::create_buffer(gpu, "Output Buffer", WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, buffer_size);

    gpu::CommandEncoder encoder = create_encoder(gpu);
    co_await render_traits::draw_layers_to_raster(view, layers, gpu, encoder, final_texture.get(),
                                                  bind_groups_per_batch);
    if (!table) record_unpremultiply(gpu, encoder.get(), final_texture.get(), straight_texture.get());

    WGPUTexelCopyTextureInfo source = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    source.texture = table ? final_texture.get() : straight_texture.get();
    source.mipLevel = 0;
    source.origin = {0, 0, 0};
    source.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferInfo destination = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
    destination.buffer = output_buffer.get();
    destination.layout.offset = 0;
    destination.layout.bytesPerRow = static_cast<std::uint32_t>(padded_row);
    destination.layout.rowsPerImage = WGPU_COPY_STRIDE_UNDEFINED;
    const WGPUExtent3D extent{width, height, 1};
    gpu::driver_call([&] { wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &source, &destination, &extent); });

    timings::lap(clock, "encode");
    gpu.finish_and_submit(std::move(encoder), kRenderEncoder);

    gpu::ReadMapping mapping(gpu, output_buffer, buffer_size, "Failed to map texture for reading");
    timings::lap(clock, "gpu");
    const auto padded = mapping.bytes();
    std::vector<std::uint8_t> out(unpadded_row * height + 1, 0);
    for (std::size_t row = 0; row < height; ++row) {
        const std::uint8_t* in = padded.data() + row * padded_row;
        if (table) unpremultiply_row(*table, in, out.data() + row * unpadded_row, width);
        else std::memcpy(out.data() + row * unpadded_row, in, unpadded_row);
    }
    out.back() = status;
    timings::lap(clock, "readback");
    co_return out;
}

}  // namespace kelvo::render
