/*
 * Compiles and runs a one-off compute shader that evaluates WGSL expressions of the element index
 * for `n` elements, then returns the values row by row. HarnessUniforms fills a 96-byte block that
 * mirrors the template's `Uniforms` struct, at fixed byte offsets. `evaluate` puts the run's
 * module WGSL and one store per output into the template. It binds the uniforms at 0, the output
 * buffer at 1 and each run texture from kFirstModuleBinding onwards, writes the element count at
 * offset 80, dispatches and reads the output back.
 */
#include "tests/cpp/prepare_gpu_harness.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/shader_modules.hpp"

namespace kelvo::test {
namespace {

// Offsets run from fill_color at 0 to count at 80, so the struct ends at byte 84; WGSL rounds a
// uniform struct up to its vec4 alignment of 16, giving 96.
constexpr std::size_t kUniformBytes = 96;

// ShaderBuilder replaces the three `{{...}}` slots; the closing brace after `{{stores}}` ends
// harness_main, since each store line ends in a newline. The workgroup size of 64 must match the
// divisor in `evaluate`.
constexpr std::string_view kTemplate = R"(struct Uniforms {
    fill_color: vec4<f32>,
    fill_color_domain: vec2<f32>,
    fill_color_mode: u32,
    fill_color_reverse: u32,
    stroke_color: vec4<f32>,
    stroke_color_domain: vec2<f32>,
    stroke_color_mode: u32,
    stroke_color_reverse: u32,
    point_radius: f32,
    stroke_width: f32,
    fill_opacity: f32,
    stroke_opacity: f32,
    count: u32,
}

@group(0) @binding(0) var<uniform> u: Uniforms;
@group(0) @binding(1) var<storage, read_write> harness_out: array<f32>;

{{flat_texel_coord}}

{{modules}}

@compute @workgroup_size(64)
fn harness_main(@builtin(global_invocation_id) gid: vec3<u32>) {
    let i = gid.x;
    if (i >= u.count) {
        return;
    }
{{stores}}}
)";

}  // namespace

// Both colour domains start as (0, 1) and all four scalars as 1.0, so a run that sets only one
// module still reads usable values for the others.
HarnessUniforms::HarnessUniforms() : writer_(kUniformBytes) {
    writer_.vec2(16, {0.0f, 1.0f}).vec2(48, {0.0f, 1.0f});
    writer_.f32(64, 1.0f).f32(68, 1.0f).f32(72, 1.0f).f32(76, 1.0f);
}

// Offsets 0, 16, 24 and 28 are fill_color, fill_color_domain, fill_color_mode and
// fill_color_reverse in the template struct; `stroke` uses the same pattern shifted by 32.
HarnessUniforms& HarnessUniforms::fill(const color_mode::PreparedColorMode& p) {
    writer_.vec4(0, p.color).vec2(16, p.domain).u32(24, p.mode).u32(28, p.reverse);
    return *this;
}
HarnessUniforms& HarnessUniforms::stroke(const color_mode::PreparedColorMode& p) {
    writer_.vec4(32, p.color).vec2(48, p.domain).u32(56, p.mode).u32(60, p.reverse);
    return *this;
}
// The four scalar setters write point_radius, stroke_width, fill_opacity and stroke_opacity at 64,
// 68, 72 and 76.
HarnessUniforms& HarnessUniforms::point_radius(float v) {
    writer_.f32(64, v);
    return *this;
}
HarnessUniforms& HarnessUniforms::stroke_width(float v) {
    writer_.f32(68, v);
    return *this;
}
HarnessUniforms& HarnessUniforms::fill_opacity(float v) {
    writer_.f32(72, v);
    return *this;
}
HarnessUniforms& HarnessUniforms::stroke_opacity(float v) {
    writer_.f32(76, v);
    return *this;
}

// Only pointers are stored, so `textures` must outlive `evaluate` and must not reallocate in
// between.
void add_textures(ModuleRun& run, const std::vector<style_modules::PreparedTexture>& textures) {
    for (const auto& t : textures) run.textures.push_back(&t);
}

std::vector<std::vector<float>> evaluate(const gpu::Context& gpu, ModuleRun& run, std::uint32_t n) {
    const auto k = static_cast<std::uint32_t>(run.outputs.size());
    std::string stores;
    for (std::uint32_t j = 0; j < k; ++j) {
        // Outputs are stored row-major: with k = 3, element 2's output 1 lands at index 2 * 3 + 1
        // = 7.
        stores += fmt::format("    harness_out[i * {}u + {}u] = f32({});\n", k, j, run.outputs[j]);
    }
    const std::string wgsl = shader_modules::ShaderBuilder(kTemplate)
                                 .define("flat_texel_coord", shader_modules::FLAT_TEXEL_COORD_WGSL)
                                 .define("modules", run.modules)
                                 .define("stores", stores)
                                 .finish();

    std::vector<WGPUBindGroupLayoutEntry> layout_entries(2 + run.textures.size(),
                                                         WGPUBindGroupLayoutEntry(WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT));
    layout_entries[0].binding = 0;
    layout_entries[0].visibility = WGPUShaderStage_Compute;
    layout_entries[0].buffer.type = WGPUBufferBindingType_Uniform;
    layout_entries[1].binding = 1;
    layout_entries[1].visibility = WGPUShaderStage_Compute;
    layout_entries[1].buffer.type = WGPUBufferBindingType_Storage;
    for (std::size_t j = 0; j < run.textures.size(); ++j) {
        auto& e = layout_entries[2 + j];
        e.binding = kFirstModuleBinding + static_cast<std::uint32_t>(j);
        e.visibility = WGPUShaderStage_Compute;
        e.texture.sampleType = run.textures[j]->sample_type;
        e.texture.viewDimension = WGPUTextureViewDimension_2D;
    }
    WGPUBindGroupLayoutDescriptor bgl = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
    bgl.label = gpu::label("harness BGL");
    bgl.entryCount = layout_entries.size();
    bgl.entries = layout_entries.data();
    gpu::BindGroupLayout layout(wgpuDeviceCreateBindGroupLayout(gpu.device(), &bgl));
    gpu.check();
    WGPUBindGroupLayout layouts[] = {layout.get()};
    WGPUPipelineLayoutDescriptor pld = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
    pld.bindGroupLayoutCount = 1;
    pld.bindGroupLayouts = layouts;
    gpu::PipelineLayout pipeline_layout(wgpuDeviceCreatePipelineLayout(gpu.device(), &pld));
    gpu.check();
    gpu::ComputePipeline pipeline =
        gpu::create_compute_pipeline(gpu, "harness", wgsl, "harness_main", pipeline_layout.get());

    // `count` is set just before upload, so threads past `n` in the last workgroup return without
    // storing.
    run.uniforms.writer().u32(80, n);
    gpu::Buffer uniforms = gpu::create_uniform_buffer(gpu, "harness uniforms", run.uniforms.writer().bytes());
    // The floor of 4 bytes keeps the storage buffer non-empty when `n` or `k` is zero.
    const std::uint64_t out_bytes = std::max<std::uint64_t>(4, std::uint64_t{n} * k * 4);
    std::vector<std::byte> zeros(out_bytes);
    gpu::Buffer output = gpu::create_buffer_with_data(gpu, "harness output",
                                                      WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc, zeros);

    std::vector<WGPUBindGroupEntry> entries(2 + run.textures.size(), WGPUBindGroupEntry(WGPU_BIND_GROUP_ENTRY_INIT));
    entries[0].binding = 0;
    entries[0].buffer = uniforms.get();
    entries[0].size = kUniformBytes;
    entries[1].binding = 1;
    entries[1].buffer = output.get();
    entries[1].size = out_bytes;
    for (std::size_t j = 0; j < run.textures.size(); ++j) {
        entries[2 + j].binding = kFirstModuleBinding + static_cast<std::uint32_t>(j);
        entries[2 + j].textureView = run.textures[j]->view.get();
    }
    WGPUBindGroupDescriptor bgd = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    bgd.layout = layout.get();
    bgd.entryCount = entries.size();
    bgd.entries = entries.data();
    gpu::BindGroup bind_group(wgpuDeviceCreateBindGroup(gpu.device(), &bgd));
    gpu.check();

    // For n = 100 this gives 2 workgroups (128 threads, 28 return early); n = 0 still dispatches
    // one group, all of whose threads return.
    const std::uint32_t workgroups = std::max<std::uint32_t>(1, (n + 63) / 64);
    const auto bytes =
        gpu::run_compute_and_read(gpu, "harness", pipeline.get(), bind_group.get(), {workgroups, 1, 1}, output.get(),
                                  out_bytes);
    std::vector<std::vector<float>> results(n, std::vector<float>(k));
    for (std::uint32_t i = 0; i < n; ++i) std::memcpy(results[i].data(), bytes.data() + 4ull * i * k, 4ull * k);
    return results;
}

}  // namespace kelvo::test
