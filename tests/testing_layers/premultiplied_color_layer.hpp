// A test-only layer that fills its whole target with one colour, written as it stands in
// the render texture (premultiplied, replacing what was there), and whose prepare can be
// told to report itself incomplete. Parameters: {"color": [r, g, b, a] in 0..1,
// "incomplete": bool}.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

#include "core/gpu/context.hpp"
#include "core/gpu/render_pass.hpp"
#include "core/gpu/resources.hpp"
#include "core/json_read.hpp"
#include "core/render_traits.hpp"

namespace kelvo::testing {

// By default the colour is transparent black (all zeros) and prepare reports itself complete.
struct PremultipliedColorLayerParams {
    std::array<float, 4> color{0.0f, 0.0f, 0.0f, 0.0f};
    bool incomplete = false;
};

// `color` is optional; when present it must hold exactly four floats, otherwise `invalid_length`
// is raised. The values are copied as given, with no range check.
inline PremultipliedColorLayerParams read_premultiplied_color_layer_params(const json::Json& v) {
    json::Record r(v, "struct PremultipliedColorLayerParams", {"color", "incomplete"});
    PremultipliedColorLayerParams p;
    if (const json::Json* c = r.find("color")) {
        auto values = json::read_vec(*c, json::read_f32);
        if (values.size() != 4) json::invalid_length(values.size(), "an array of length 4");
        std::copy(values.begin(), values.end(), p.color.begin());
    }
    p.incomplete = r.get_or("incomplete", false, json::read_bool);
    return p;
}

// The single triangle with corners (−1,−1), (3,−1) and (−1,3) covers the whole clip square from −1
// to 1, so three vertices fill the target. The fragment stage returns the uniform colour
// unchanged.
inline constexpr std::string_view kPremultipliedColorWgsl = R"(
struct Uniforms {
    color: vec4<f32>,
};
@group(0) @binding(0) var<uniform> u: Uniforms;

@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    var corners = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
    return vec4<f32>(corners[i], 0.0, 1.0);
}

@fragment
fn fs_main() -> @location(0) vec4<f32> {
    return u.color;
}
)";

class PremultipliedColorLayer final : public render_traits::PreparedAndDraw {
public:
    PremultipliedColorLayer(PremultipliedColorLayerParams params, render_traits::ViewParams view)
        : params_(params), view_(std::move(view)) {}

    Task<render_types::PrepareResult> prepare(const gpu::Context*) override {
        co_return params_.incomplete ? render_types::PrepareResult::Incomplete : render_types::PrepareResult::Complete;
    }

    Task<void> draw_svg(two::SvgContext&) const override { co_return; }

    // Every draw creates its uniform buffer, shader, pipeline and bind group afresh; nothing is
    // kept between draws.
    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override {
        // 16 bytes is one `vec4<f32>`, the whole `Uniforms` struct, and the same size is bound in
        // the entry below.
        gpu::UniformWriter uniforms(16);
        uniforms.vec4(0, params_.color);
        gpu::Buffer buffer = gpu::create_uniform_buffer(gpu, "PremultipliedColorLayer Uniforms", uniforms.bytes());
        gpu::ShaderModule module = gpu.create_shader_module("PremultipliedColorLayer Shader", kPremultipliedColorWgsl);

        gpu::RenderPipeline pipeline = gpu::create_render_pipeline(
            gpu, {.label = "PremultipliedColorLayer RPD", .module = module.get()});

        // The bind-group layout is taken from group 0 of the pipeline itself, so it matches the
        // shader's binding.
        gpu::BindGroupLayout layout(gpu::driver_call([&] { return wgpuRenderPipelineGetBindGroupLayout(pipeline.get(), 0); }));
        WGPUBindGroupEntry entry = WGPU_BIND_GROUP_ENTRY_INIT;
        entry.binding = 0;
        entry.buffer = buffer.get();
        entry.size = 16;
        WGPUBindGroupDescriptor group_descriptor = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
        group_descriptor.label = gpu::label("PremultipliedColorLayer BG");
        group_descriptor.layout = layout.get();
        group_descriptor.entryCount = 1;
        group_descriptor.entries = &entry;
        pass.before_bind_group();
        gpu::BindGroup group(gpu::driver_call([&] { return wgpuDeviceCreateBindGroup(gpu.device(), &group_descriptor); }));
        gpu.check();

        // The viewport and scissor span the view's full width and height, so the covering triangle
        // fills the whole view.
        pass.set_viewport(0.0f, 0.0f, static_cast<float>(view_.width), static_cast<float>(view_.height));
        pass.set_scissor_rect(0, 0, view_.width, view_.height);
        pass.set_pipeline(pipeline.get());
        pass.set_bind_group(0, group.get());
        // Three vertices with no vertex buffer; `vertex_index` picks each corner in the shader.
        pass.draw(3);
        co_return;
    }

private:
    PremultipliedColorLayerParams params_;
    render_traits::ViewParams view_;
};

}  // namespace kelvo::testing
