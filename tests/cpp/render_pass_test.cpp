// A render pass with a resumer cuts long draws into submissions of their own: every
// instance and every primitive is drawn once, at its place, with the state the draw had.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/gpu/context.hpp"
#include "core/gpu/render_pass.hpp"
#include "core/gpu/resources.hpp"
#include "tests/cpp/gpu_test_support.hpp"

namespace {

namespace gpu = kelvo::gpu;
using kelvo::test::make_context;

constexpr std::uint32_t kSide = 512;
constexpr std::uint32_t kPixels = kSide * kSide;
// The rows below the scissor rectangle stay clear.
constexpr std::uint32_t kScissorRows = kSide - 3;

// Pixel p of the target is element p: an instance of a strip of 4 vertices, or 2
// triangles (6 vertices) of a list. Its colour is its element's number, salted by the
// bind group's uniform and, for instances, by the instance's vertex buffer entry.
constexpr std::string_view kWgsl = R"(
struct Salt { value: u32 }
@group(0) @binding(0) var<uniform> salt: Salt;
struct Out {
    @builtin(position) position: vec4<f32>,
    @location(0) @interpolate(flat) colour: u32,
}
fn place(element: u32, corner: u32) -> vec4<f32> {
    let side = 512.0;
    let x = f32(element % 512u) + f32(corner & 1u);
    let y = f32(element / 512u) + f32(corner >> 1u);
    return vec4<f32>(x / side * 2.0 - 1.0, 1.0 - y / side * 2.0, 0.0, 1.0);
}
@vertex
fn vs_strip(@builtin(vertex_index) v: u32, @builtin(instance_index) i: u32, @location(0) mixed: u32) -> Out {
    return Out(place(i, v), (i ^ salt.value) ^ mixed);
}
@vertex
fn vs_list(@builtin(vertex_index) v: u32) -> Out {
    var corners = array<u32, 6>(0u, 1u, 2u, 1u, 3u, 2u);
    return Out(place(v / 6u, corners[v % 6u]), (v / 6u) ^ salt.value);
}
@fragment
fn fs_main(in: Out) -> @location(0) vec4<f32> {
    let c = in.colour;
    return vec4<f32>(f32(c & 255u), f32((c >> 8u) & 255u), f32((c >> 16u) & 255u), 255.0) / 255.0;
}
)";

constexpr std::uint32_t kSalt = 0x5a3c1;
constexpr std::uint32_t kIndexShift = 7;
std::uint32_t mixed(std::uint32_t i) { return (i * 2654435761u) & 0xffffffu; }

// Submits the encoder and begins a cleared-nothing pass again, as a raster render does.
struct CountingResumer final : gpu::PassResumer {
    const gpu::Context& gpu;
    gpu::CommandEncoder& encoder;
    WGPUTextureView target;
    int resumed = 0;
    CountingResumer(const gpu::Context& g, gpu::CommandEncoder& e, WGPUTextureView t) : gpu(g), encoder(e), target(t) {}
    gpu::RawRenderPassEncoder resume(gpu::RawRenderPassEncoder ended) override {
        ended.reset();
        gpu.finish_and_submit(std::move(encoder), "Cut Encoder");
        gpu.wait();
        encoder = gpu::CommandEncoder(wgpuDeviceCreateCommandEncoder(gpu.device(), nullptr));
        ++resumed;
        return begin(false);
    }
    gpu::RawRenderPassEncoder begin(bool cleared) const {
        WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
        attachment.view = target;
        attachment.loadOp = cleared ? WGPULoadOp_Clear : WGPULoadOp_Load;
        attachment.storeOp = WGPUStoreOp_Store;
        attachment.clearValue = {0, 0, 0, 0};
        WGPURenderPassDescriptor descriptor = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
        descriptor.colorAttachmentCount = 1;
        descriptor.colorAttachments = &attachment;
        return gpu::RawRenderPassEncoder(wgpuCommandEncoderBeginRenderPass(encoder.get(), &descriptor));
    }
};

// Draws every pixel's element with `draw` on a pass with a resumer; answers the pixels
// read back and how often the pass was resumed.
template <class Draw>
std::pair<std::vector<std::uint32_t>, int> draw_elements(const gpu::Context& ctx, WGPUPrimitiveTopology topology,
                                                         std::string_view vertex_entry, bool per_instance,
                                                         Draw&& draw) {
    gpu::ShaderModule module = ctx.create_shader_module("Cut Draw", kWgsl);
    const std::array<std::uint32_t, 4> salt{kSalt, 0, 0, 0};
    gpu::Buffer uniform = gpu::create_uniform_buffer(ctx, "Cut Salt", std::as_bytes(std::span(salt)));
    std::vector<std::uint32_t> mixes(kPixels);
    for (std::uint32_t i = 0; i < kPixels; ++i) mixes[i] = mixed(i);
    gpu::Buffer instances =
        gpu::create_buffer_with_data(ctx, "Cut Instances", WGPUBufferUsage_Vertex, std::as_bytes(std::span(mixes)));
    // Vertex i + kIndexShift at index i, drawn with a base vertex of -kIndexShift: the
    // vertex index each index draws is then the list's own.
    std::vector<std::uint32_t> list(std::size_t{kPixels} * 6 + 2);
    for (std::uint32_t i = 0; i < list.size(); ++i) list[i] = i + kIndexShift;
    gpu::Buffer indices =
        gpu::create_buffer_with_data(ctx, "Cut Indices", WGPUBufferUsage_Index, std::as_bytes(std::span(list)));

    WGPUColorTargetState target_state = WGPU_COLOR_TARGET_STATE_INIT;
    target_state.format = WGPUTextureFormat_RGBA8Unorm;
    WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
    fragment.module = module.get();
    fragment.entryPoint = gpu::label("fs_main");
    fragment.targetCount = 1;
    fragment.targets = &target_state;
    WGPUVertexAttribute attribute = WGPU_VERTEX_ATTRIBUTE_INIT;
    attribute.format = WGPUVertexFormat_Uint32;
    attribute.shaderLocation = 0;
    WGPUVertexBufferLayout layout = WGPU_VERTEX_BUFFER_LAYOUT_INIT;
    layout.stepMode = WGPUVertexStepMode_Instance;
    layout.arrayStride = 4;
    layout.attributeCount = 1;
    layout.attributes = &attribute;
    WGPURenderPipelineDescriptor pd = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
    pd.vertex.module = module.get();
    pd.vertex.entryPoint = gpu::label(vertex_entry);
    if (per_instance) {
        pd.vertex.bufferCount = 1;
        pd.vertex.buffers = &layout;
    }
    pd.primitive.topology = topology;
    pd.fragment = &fragment;
    gpu::RenderPipeline pipeline(wgpuDeviceCreateRenderPipeline(ctx.device(), &pd));
    ctx.check();
    gpu::BindGroupLayout group_layout(wgpuRenderPipelineGetBindGroupLayout(pipeline.get(), 0));
    WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
    entry.binding = 0;
    entry.buffer = uniform.get();
    entry.size = sizeof(salt);
    WGPUBindGroupDescriptor gd = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    gd.layout = group_layout.get();
    gd.entryCount = 1;
    gd.entries = &entry;

    WGPUTextureDescriptor td = WGPU_TEXTURE_DESCRIPTOR_INIT;
    td.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
    td.size = {kSide, kSide, 1};
    td.format = WGPUTextureFormat_RGBA8Unorm;
    gpu::Texture texture(wgpuDeviceCreateTexture(ctx.device(), &td));
    gpu::TextureView view = gpu::default_view(texture.get());

    gpu::CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(ctx.device(), nullptr));
    CountingResumer resumer(ctx, encoder, view.get());
    {
        gpu::RenderPassEncoder pass(resumer.begin(true), &resumer);
        pass.set_viewport(0, 0, kSide, kSide);
        pass.set_scissor_rect(0, 0, kSide, kScissorRows);
        pass.set_pipeline(pipeline.get());
        {
            // Dropped before the draw, as layers drop theirs: the pass keeps what it needs.
            gpu::BindGroup group(wgpuDeviceCreateBindGroup(ctx.device(), &gd));
            pass.set_bind_group(0, group.get());
        }
        if (per_instance) pass.set_vertex_buffer(0, instances.get());
        pass.set_index_buffer(indices.get(), WGPUIndexFormat_Uint32);
        draw(pass);
        pass.end();
    }
    const std::vector<std::uint8_t> texels =
        kelvo::test::submit_and_read_square(ctx, std::move(encoder), texture.get(), kSide, "Cut Read-back");
    std::vector<std::uint32_t> pixels(kPixels);
    std::memcpy(pixels.data(), texels.data(), pixels.size() * 4);
    return {pixels, resumer.resumed};
}

// The colour each pixel must hold, as a little-endian RGBA word, for elements drawn from
// `first` (earlier ones and the rows past the scissor rectangle stay clear).
std::uint32_t expected(std::uint32_t p, std::uint32_t first, bool per_instance) {
    if (p < first || p / kSide >= kScissorRows) return 0;
    const std::uint32_t c = (p ^ kSalt) ^ (per_instance ? mixed(p) : 0u);
    return (c & 0xffffffu) | 0xff000000u;
}

TEST(RenderPass, LongDrawsAreCutIntoSubmissionsThatDrawEveryElementOnce) {
    auto ctx = make_context();
    ASSERT_TRUE(ctx);
    // Past the first element, so that every part's first instance or vertex counts from
    // the draw's own.
    constexpr std::uint32_t first = 1000;
    constexpr std::uint32_t count = kPixels - first;
    struct Case {
        const char* label;
        WGPUPrimitiveTopology topology;
        const char* entry;
        bool per_instance;
        void (*draw)(gpu::RenderPassEncoder&);
    } cases[] = {
        {"instanced strips", WGPUPrimitiveTopology_TriangleStrip, "vs_strip", true,
         [](gpu::RenderPassEncoder& pass) { pass.draw(4, count, 0, first); }},
        // Two vertices past the last whole triangle: the list's tail goes with the last part.
        {"a triangle list cut between triangles", WGPUPrimitiveTopology_TriangleList, "vs_list", false,
         [](gpu::RenderPassEncoder& pass) { pass.draw(count * 6 + 2, 1, first * 6, 0, 3); }},
        {"an indexed triangle list cut between triangles", WGPUPrimitiveTopology_TriangleList, "vs_list", false,
         [](gpu::RenderPassEncoder& pass) {
             pass.draw_indexed(count * 6 + 2, 1, first * 6, -static_cast<std::int32_t>(kIndexShift), 0, 3);
         }},
    };
    for (const Case& c : cases) {
        const auto [pixels, resumed] = draw_elements(*ctx, c.topology, c.entry, c.per_instance, c.draw);
        ASSERT_NO_THROW(ctx->check()) << c.label;
        EXPECT_GT(resumed, 0) << c.label << ": the draw was not cut";
        std::uint32_t wrong = 0, first_wrong = 0;
        for (std::uint32_t p = 0; p < kPixels; ++p) {
            if (pixels[p] != expected(p, first, c.per_instance) && wrong++ == 0) first_wrong = p;
        }
        EXPECT_EQ(wrong, 0u) << c.label << ": " << wrong << " pixels wrong, the first at " << first_wrong << " ("
                             << std::hex << pixels[first_wrong] << " instead of "
                             << expected(first_wrong, first, c.per_instance) << ")";
    }
}

}  // namespace
