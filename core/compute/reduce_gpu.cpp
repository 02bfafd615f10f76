// The GPU room of the reduction: the compute pipeline of "compute/reduce.wgsl" over a
// column's data texture, and the host's fold of the partials it leaves.
#include "core/compute/reduce_gpu.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/gpu/context.hpp"
#include "core/gpu/resources.hpp"
#include "core/shader_modules.hpp"

namespace kelvo::compute::reduce {
namespace {

using shader_modules::ShaderBuilder;
using Kind = ReduceMode::Kind;

constexpr std::uint64_t kUniformBytes = 24;

void check_bins(std::uint32_t num_bins) {
    if (num_bins < 1 || num_bins > MAX_HISTOGRAM_BINS) {
        fail("A histogram needs 1 to {} bins, got {}", MAX_HISTOGRAM_BINS, num_bins);
    }
}

WGPUBindGroupLayoutEntry texture_entry(std::uint32_t binding, WGPUTextureSampleType sample_type) {
    WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    e.binding = binding;
    e.visibility = WGPUShaderStage_Compute;
    e.texture.sampleType = sample_type;
    e.texture.viewDimension = WGPUTextureViewDimension_2D;
    e.texture.multisampled = false;
    return e;
}

WGPUBindGroupLayoutEntry buffer_entry(std::uint32_t binding, WGPUBufferBindingType type, std::uint64_t min_size) {
    WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    e.binding = binding;
    e.visibility = WGPUShaderStage_Compute;
    e.buffer.type = type;
    e.buffer.hasDynamicOffset = false;
    e.buffer.minBindingSize = min_size;
    return e;
}

// Copies `size` bytes of `source` back to the CPU as floats.
std::vector<float> download(const gpu::Context& gpu, WGPUBuffer source, std::uint64_t size) {
    const std::vector<std::uint8_t> bytes = gpu::read_buffer(gpu, source, 0, size);
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

Partials gpu_reduce(const gpu::Context& gpu, const NumericData& data, const ReduceMode& mode,
                    const EmphasisCriteriaList& filtering, const EmphasisCriteriaList& selection) {
    const bool histogram = mode.kind == Kind::Histogram;
    if (histogram) check_bins(mode.num_bins);
    const std::uint64_t n = data.len();
    if (!gpu_can_reduce(gpu, n)) {
        fail("A column of {} elements does not fit one data texture of the device; reduce it on the CPU", n);
    }

    auto input = data.create_data_texture(gpu, "reduce_input");
    auto filter = emphasis_mode::prepare_emphasis_criteria(gpu, filtering, "is_filtered_in", "filter_data", 4);
    auto select = emphasis_mode::prepare_emphasis_criteria(
        gpu, selection, "is_selected_in", "select_data", 4 + static_cast<std::uint32_t>(filter.textures.size()));

    const std::string wgsl = ShaderBuilder(shaders::source("compute/reduce.wgsl"))
                                 .inject_dtype("input", shader_modules::texel_type_of(input.format))
                                 .define("flat_texel_coord", shader_modules::FLAT_TEXEL_COORD_WGSL)
                                 .define("filtering_wgsl", filter.wgsl)
                                 .define("selection_wgsl", select.wgsl)
                                 .finish();

    std::vector<const style_modules::PreparedTexture*> criteria_textures;
    for (const auto& t : filter.textures) criteria_textures.push_back(&t);
    for (const auto& t : select.textures) criteria_textures.push_back(&t);

    std::vector<WGPUBindGroupLayoutEntry> layout_entries{
        buffer_entry(0, WGPUBufferBindingType_Uniform, kUniformBytes),
        texture_entry(1, input.sample_type()),
        buffer_entry(histogram ? 3 : 2, WGPUBufferBindingType_Storage, 4),
    };
    for (std::size_t j = 0; j < criteria_textures.size(); ++j) {
        layout_entries.push_back(texture_entry(4 + static_cast<std::uint32_t>(j), criteria_textures[j]->sample_type));
    }
    WGPUBindGroupLayoutDescriptor bgl_descriptor = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
    bgl_descriptor.label = gpu::label("reduce BGL");
    bgl_descriptor.entryCount = layout_entries.size();
    bgl_descriptor.entries = layout_entries.data();
    gpu::BindGroupLayout bind_group_layout(gpu::driver_call([&] { return wgpuDeviceCreateBindGroupLayout(gpu.device(), &bgl_descriptor); }));
    gpu.check();

    WGPUBindGroupLayout layouts[] = {bind_group_layout.get()};
    WGPUPipelineLayoutDescriptor pl_descriptor = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
    pl_descriptor.label = gpu::label("reduce PLD");
    pl_descriptor.bindGroupLayoutCount = 1;
    pl_descriptor.bindGroupLayouts = layouts;
    gpu::PipelineLayout pipeline_layout(gpu::driver_call([&] { return wgpuDeviceCreatePipelineLayout(gpu.device(), &pl_descriptor); }));
    gpu.check();
    gpu::ComputePipeline pipeline = gpu::create_compute_pipeline(
        gpu, "reduce.wgsl", wgsl, histogram ? "main_histogram" : "main_scalar", pipeline_layout.get());

    gpu::Buffer histogram_buffer;
    const std::uint64_t histogram_bytes = 8ull * mode.num_bins;
    if (histogram) {
        histogram_buffer = gpu::create_buffer(gpu, "reduce_histogram_output",
                                       WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc, histogram_bytes);
    }

    const std::uint64_t chunk = std::uint64_t{WORKGROUP_SIZE} * std::max<std::uint32_t>(1, gpu.max_compute_workgroups_per_dimension());
    const std::uint32_t per_workgroup = mode.partials_per_workgroup();
    Partials out;
    for (std::uint64_t s = 0; s < n; s += chunk) {
        const std::uint64_t m = std::min(chunk, n - s);
        const auto workgroups = static_cast<std::uint32_t>((m + WORKGROUP_SIZE - 1) / WORKGROUP_SIZE);

        gpu::UniformWriter uniforms(kUniformBytes);
        uniforms.u32(0, mode.code()).u32(4, static_cast<std::uint32_t>(m)).u32(20, static_cast<std::uint32_t>(s));
        if (histogram) uniforms.u32(8, mode.num_bins).f32(12, mode.data_min).f32(16, mode.data_max);
        gpu::Buffer uniform_buffer = gpu::create_buffer(gpu, "reduce_uniforms",
                                                 WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst, kUniformBytes);
        gpu::driver_call([&] { wgpuQueueWriteBuffer(gpu.queue(), uniform_buffer.get(), 0, uniforms.bytes().data(), kUniformBytes); });

        gpu::Buffer output;
        const std::uint64_t output_bytes = std::uint64_t{workgroups} * per_workgroup * 4;
        if (!histogram) {
            output = gpu::create_buffer(gpu, "reduce_output", WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc, output_bytes);
        }

        std::vector<WGPUBindGroupEntry> entries(3 + criteria_textures.size(), WGPUBindGroupEntry(WGPU_BIND_GROUP_ENTRY_INIT));
        entries[0].binding = 0;
        entries[0].buffer = uniform_buffer.get();
        entries[0].size = kUniformBytes;
        entries[1].binding = 1;
        entries[1].textureView = input.view.get();
        entries[2].binding = histogram ? 3 : 2;
        entries[2].buffer = histogram ? histogram_buffer.get() : output.get();
        entries[2].size = histogram ? histogram_bytes : output_bytes;
        for (std::size_t j = 0; j < criteria_textures.size(); ++j) {
            entries[3 + j].binding = 4 + static_cast<std::uint32_t>(j);
            entries[3 + j].textureView = criteria_textures[j]->view.get();
        }
        WGPUBindGroupDescriptor bg_descriptor = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
        bg_descriptor.label = gpu::label("reduce BG");
        bg_descriptor.layout = bind_group_layout.get();
        bg_descriptor.entryCount = entries.size();
        bg_descriptor.entries = entries.data();
        gpu::BindGroup bind_group(gpu::driver_call([&] { return wgpuDeviceCreateBindGroup(gpu.device(), &bg_descriptor); }));
        gpu.check();

        WGPUCommandEncoderDescriptor encoder_descriptor = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
        encoder_descriptor.label = gpu::label("reduce");
        gpu::CommandEncoder encoder(gpu::driver_call([&] { return wgpuDeviceCreateCommandEncoder(gpu.device(), &encoder_descriptor); }));
        WGPUComputePassDescriptor pass_descriptor = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
        pass_descriptor.label = gpu::label("reduce");
        {
            gpu::ComputePassEncoder pass(gpu::driver_call([&] { return wgpuCommandEncoderBeginComputePass(encoder.get(), &pass_descriptor); }));
            wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
            wgpuComputePassEncoderSetBindGroup(pass.get(), 0, bind_group.get(), 0, nullptr);
            wgpuComputePassEncoderDispatchWorkgroups(pass.get(), workgroups, 1, 1);
            gpu::driver_call([&] { wgpuComputePassEncoderEnd(pass.get()); });
        }
        gpu.finish_and_submit(std::move(encoder), "reduce");

        if (!histogram) {
            const std::vector<float> partials = download(gpu, output.get(), output_bytes);
            for (std::size_t k = 0; k < partials.size(); k += per_workgroup) {
                const std::size_t half = per_workgroup / 2;
                out.background.insert(out.background.end(), partials.begin() + k, partials.begin() + k + half);
                out.foreground.insert(out.foreground.end(), partials.begin() + k + half,
                                      partials.begin() + k + per_workgroup);
            }
        }
    }

    if (histogram) {
        const std::vector<float> counts = download(gpu, histogram_buffer.get(), histogram_bytes);
        out.background.assign(counts.begin(), counts.begin() + mode.num_bins);
        out.foreground.assign(counts.begin() + mode.num_bins, counts.end());
    }
    return out;
}

// Minimum and maximum of a list of partials, skipping NaN.
std::pair<float, float> fold_extent(const std::vector<float>& partials) {
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k + 1 < partials.size(); k += 2) {
        if (partials[k] < lo) lo = partials[k];
        if (partials[k + 1] > hi) hi = partials[k + 1];
    }
    return {lo, hi};
}

std::vector<std::uint32_t> counts_of(const std::vector<float>& bits) {
    std::vector<std::uint32_t> out(bits.size());
    if (!bits.empty()) std::memcpy(out.data(), bits.data(), bits.size() * sizeof(float));
    return out;
}

}  // namespace

bool gpu_can_reduce(const gpu::Context& gpu, std::uint64_t n) {
    if (n >= (std::uint64_t{1} << 32)) return false;
    return !numeric_data::data_texture_layout(n, gpu.max_texture_dimension_2d()).truncated;
}

Task<Partials> compute_reduce_fg_bg(const gpu::Context& gpu, NumericData data, ReduceMode mode,
                                    EmphasisCriteriaList filtering, EmphasisCriteriaList selection) {
    auto opening = gpu.open();
    if (!co_await std::move(opening)) fail("The GPU device for the reduction was refused");
    co_return gpu_reduce(gpu, data, mode, filtering, selection);
}

Extent gpu_extent(const gpu::Context& gpu, const NumericData& data, const EmphasisCriteriaList& filtering,
                  const EmphasisCriteriaList& selection) {
    const Partials partials = gpu_reduce(gpu, data, ReduceMode{Kind::Extent}, filtering, selection);
    // The column is a Float32 one: its ends are exact as they are.
    const auto [bg_min, bg_max] = fold_extent(partials.background);
    const auto [fg_min, fg_max] = fold_extent(partials.foreground);
    return Extent::of(ExactRange{bg_min, bg_max}, ExactRange{fg_min, fg_max});
}

Histogram gpu_histogram(const gpu::Context& gpu, const NumericData& data, std::uint32_t num_bins, float data_min,
                        float data_max, const EmphasisCriteriaList& filtering, const EmphasisCriteriaList& selection) {
    const Partials partials =
        gpu_reduce(gpu, data, ReduceMode::histogram(num_bins, data_min, data_max), filtering, selection);
    return Histogram{counts_of(partials.background), counts_of(partials.foreground)};
}

}  // namespace kelvo::compute::reduce
