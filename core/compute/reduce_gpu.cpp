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

// Six 32-bit words, as chunk_uniforms lays them out: the mode's code at 0, the element count at 4,
// the bin count at 8, data_min at 12, data_max at 16 and the first element at 20. The same size is
// binding 0's minimum and the uniform buffer's size.
constexpr std::uint64_t kUniformBytes = 24;

// Runs before anything is uploaded. Zero bins are rejected, so the histogram buffer of 8 *
// num_bins bytes is never empty and the read-back split always has a background half.
void check_bins(std::uint32_t num_bins) {
    if (num_bins < 1 || num_bins > MAX_HISTOGRAM_BINS) {
        fail("A histogram needs 1 to {} bins, got {}", MAX_HISTOGRAM_BINS, num_bins);
    }
}

// Each texture is bound as a plain 2D, non-multisampled view for the compute stage. The sample
// type comes from the texture itself, so the column's texture and each criteria texture keep their
// own types.
WGPUBindGroupLayoutEntry texture_entry(std::uint32_t binding, WGPUTextureSampleType sample_type) {
    WGPUBindGroupLayoutEntry e = WGPU_BIND_GROUP_LAYOUT_ENTRY_INIT;
    e.binding = binding;
    e.visibility = WGPUShaderStage_Compute;
    e.texture.sampleType = sample_type;
    e.texture.viewDimension = WGPUTextureViewDimension_2D;
    e.texture.multisampled = false;
    return e;
}

// The minimum size is checked by WebGPU when a bind group is made against this layout. Here it is
// 4 bytes for the output and kUniformBytes for the uniforms.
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
    // The float count rounds down, so trailing bytes short of a whole float are dropped. memcpy
    // copies bit patterns, which is what lets counts_of recover u32 histogram counts unchanged.
    std::vector<float> out(bytes.size() / sizeof(float));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// Fails unless the shader can reduce the column in this mode on this device.
void check_reducible(const gpu::Context& gpu, const NumericData& data, const ReduceMode& mode) {
    // Only a histogram has a bin count to check. Scalar modes skip straight to the size test.
    if (mode.kind == Kind::Histogram) check_bins(mode.num_bins);
    const std::uint64_t n = data.len();
    // gpu_can_reduce rejects columns of 2^32 elements or more, and columns whose texture layout
    // would be truncated. The caller is left to take the CPU path.
    if (!gpu_can_reduce(gpu, n)) {
        fail("A column of {} elements does not fit one data texture of the device; reduce it on the CPU", n);
    }
}

// Where the shader writes: the per-workgroup partials (binding 2) or, for a histogram,
// the counts of both sides (binding 3).
std::uint32_t output_binding(const ReduceMode& mode) { return mode.kind == Kind::Histogram ? 3 : 2; }

// What every chunk of one column binds: the column's data texture, the criteria's
// textures, and the pipeline that reads them.
struct ReduceProgram {
    // The layout and the pipeline are built together. bind_chunk must therefore fill exactly the
    // bindings build_program declared: 0, 1, the output binding, and 4 onward for criteria.
    numeric_data::DataTexture input;
    emphasis_mode::PreparedEmphasisCriteria filter;
    emphasis_mode::PreparedEmphasisCriteria select;
    gpu::BindGroupLayout bind_group_layout;
    gpu::ComputePipeline pipeline;

    // The filtering list's textures, then the selection list's, bound from 4 on.
    std::vector<const style_modules::PreparedTexture*> criteria_textures() const {
        // The order must match the shader's bindings. The filter's textures start at 4, and the
        // selection's start after them, since build_program prepared the selection with that
        // offset.
        std::vector<const style_modules::PreparedTexture*> textures;
        for (const auto& t : filter.textures) textures.push_back(&t);
        for (const auto& t : select.textures) textures.push_back(&t);
        return textures;
    }
};

// Uploads the column and the criteria's data, and builds the shader for their texel
// types and the pipeline of the mode's entry point.
ReduceProgram build_program(const gpu::Context& gpu, const NumericData& data, const ReduceMode& mode,
                            const EmphasisCriteriaList& filtering, const EmphasisCriteriaList& selection) {
    // The selection is left empty here and prepared next. Its first binding, 4 plus the filter's
    // texture count, is only known once the filter exists.
    ReduceProgram p{data.create_data_texture(gpu, "reduce_input"),
                    emphasis_mode::prepare_emphasis_criteria(gpu, filtering, "is_filtered_in", "filter_data", 4),
                    {},
                    {},
                    {}};
    p.select = emphasis_mode::prepare_emphasis_criteria(gpu, selection, "is_selected_in", "select_data",
                                                        4 + static_cast<std::uint32_t>(p.filter.textures.size()));

    // The shader is specialised per column and per criteria. The input texel type follows the
    // texture's format, and the two criteria lists arrive as injected WGSL.
    const std::string wgsl = ShaderBuilder(shaders::source("compute/reduce.wgsl"))
                                 .inject_dtype("input", shader_modules::texel_type_of(p.input.format))
                                 .define("flat_texel_coord", shader_modules::FLAT_TEXEL_COORD_WGSL)
                                 .define("filtering_wgsl", p.filter.wgsl)
                                 .define("selection_wgsl", p.select.wgsl)
                                 .finish();

    const std::vector<const style_modules::PreparedTexture*> criteria_textures = p.criteria_textures();
    // Three fixed entries come first. The output sits at binding 2 for partials or 3 for histogram
    // counts, and the criteria textures are appended after it.
    std::vector<WGPUBindGroupLayoutEntry> layout_entries{
        buffer_entry(0, WGPUBufferBindingType_Uniform, kUniformBytes),
        texture_entry(1, p.input.sample_type()),
        buffer_entry(output_binding(mode), WGPUBufferBindingType_Storage, 4),
    };
    for (std::size_t j = 0; j < criteria_textures.size(); ++j) {
        layout_entries.push_back(texture_entry(4 + static_cast<std::uint32_t>(j), criteria_textures[j]->sample_type));
    }
    WGPUBindGroupLayoutDescriptor bgl_descriptor = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
    bgl_descriptor.label = gpu::label("reduce BGL");
    bgl_descriptor.entryCount = layout_entries.size();
    bgl_descriptor.entries = layout_entries.data();
    // gpu.check() after each creation surfaces a device error at the object that caused it, rather
    // than at a later dispatch.
    p.bind_group_layout = gpu::BindGroupLayout(
        gpu::driver_call([&] { return wgpuDeviceCreateBindGroupLayout(gpu.device(), &bgl_descriptor); }));
    gpu.check();

    WGPUBindGroupLayout layouts[] = {p.bind_group_layout.get()};
    WGPUPipelineLayoutDescriptor pl_descriptor = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
    pl_descriptor.label = gpu::label("reduce PLD");
    pl_descriptor.bindGroupLayoutCount = 1;
    pl_descriptor.bindGroupLayouts = layouts;
    gpu::PipelineLayout pipeline_layout(gpu::driver_call([&] { return wgpuDeviceCreatePipelineLayout(gpu.device(), &pl_descriptor); }));
    gpu.check();
    // The entry point follows the mode. Every scalar kind shares main_scalar and is told apart by
    // the mode code in the uniforms.
    p.pipeline = gpu::create_compute_pipeline(gpu, "reduce.wgsl", wgsl,
                                              mode.kind == Kind::Histogram ? "main_histogram" : "main_scalar",
                                              pipeline_layout.get());
    return p;
}

// The uniforms of the chunk of `count` elements from `first`.
gpu::Buffer chunk_uniforms(const gpu::Context& gpu, const ReduceMode& mode, std::uint64_t first, std::uint64_t count) {
    // count and first are written as u32, which gpu_can_reduce keeps below 2^32. The histogram
    // range goes in as f32, so the shader bins in f32.
    gpu::UniformWriter uniforms(kUniformBytes);
    uniforms.u32(0, mode.code()).u32(4, static_cast<std::uint32_t>(count)).u32(20, static_cast<std::uint32_t>(first));
    if (mode.kind == Kind::Histogram) uniforms.u32(8, mode.num_bins).f32(12, mode.data_min).f32(16, mode.data_max);
    gpu::Buffer buffer =
        gpu::create_buffer(gpu, "reduce_uniforms", WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst, kUniformBytes);
    // Each chunk gets its own uniform buffer, written through the queue before its dispatch is
    // submitted.
    gpu::driver_call([&] { wgpuQueueWriteBuffer(gpu.queue(), buffer.get(), 0, uniforms.bytes().data(), kUniformBytes); });
    return buffer;
}

// The bind group of one chunk: its uniforms, the program's textures and where it writes.
gpu::BindGroup bind_chunk(const gpu::Context& gpu, const ReduceProgram& program, const ReduceMode& mode,
                          WGPUBuffer uniforms, WGPUBuffer output, std::uint64_t output_bytes) {
    const std::vector<const style_modules::PreparedTexture*> criteria_textures = program.criteria_textures();
    // The entries are built in the same order as the layout: uniforms, input texture, output, then
    // criteria textures from binding 4.
    std::vector<WGPUBindGroupEntry> entries(3 + criteria_textures.size(), WGPUBindGroupEntry(WGPU_BIND_GROUP_ENTRY_INIT));
    entries[0].binding = 0;
    entries[0].buffer = uniforms;
    entries[0].size = kUniformBytes;
    entries[1].binding = 1;
    entries[1].textureView = program.input.view.get();
    entries[2].binding = output_binding(mode);
    entries[2].buffer = output;
    // For partials this is workgroups * per_workgroup * 4 bytes. For a histogram it is the whole 8
    // * num_bins buffer that every chunk shares.
    entries[2].size = output_bytes;
    for (std::size_t j = 0; j < criteria_textures.size(); ++j) {
        entries[3 + j].binding = 4 + static_cast<std::uint32_t>(j);
        entries[3 + j].textureView = criteria_textures[j]->view.get();
    }
    WGPUBindGroupDescriptor bg_descriptor = WGPU_BIND_GROUP_DESCRIPTOR_INIT;
    bg_descriptor.label = gpu::label("reduce BG");
    bg_descriptor.layout = program.bind_group_layout.get();
    bg_descriptor.entryCount = entries.size();
    bg_descriptor.entries = entries.data();
    gpu::BindGroup bind_group(gpu::driver_call([&] { return wgpuDeviceCreateBindGroup(gpu.device(), &bg_descriptor); }));
    gpu.check();
    return bind_group;
}

// Runs `workgroups` workgroups of the program over one chunk and submits them.
void dispatch(const gpu::Context& gpu, const ReduceProgram& program, const gpu::BindGroup& bind_group,
              std::uint32_t workgroups) {
    // One encoder and one compute pass carry one chunk. The pass is ended and released inside the
    // inner scope before the encoder is finished and submitted.
    WGPUCommandEncoderDescriptor encoder_descriptor = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
    encoder_descriptor.label = gpu::label("reduce");
    gpu::CommandEncoder encoder(gpu::driver_call([&] { return wgpuDeviceCreateCommandEncoder(gpu.device(), &encoder_descriptor); }));
    WGPUComputePassDescriptor pass_descriptor = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
    pass_descriptor.label = gpu::label("reduce");
    {
        gpu::ComputePassEncoder pass(gpu::driver_call([&] { return wgpuCommandEncoderBeginComputePass(encoder.get(), &pass_descriptor); }));
        wgpuComputePassEncoderSetPipeline(pass.get(), program.pipeline.get());
        wgpuComputePassEncoderSetBindGroup(pass.get(), 0, bind_group.get(), 0, nullptr);
        wgpuComputePassEncoderDispatchWorkgroups(pass.get(), workgroups, 1, 1);
        gpu::driver_call([&] { wgpuComputePassEncoderEnd(pass.get()); });
    }
    gpu.finish_and_submit(std::move(encoder), "reduce");
}

// Appends one chunk's partials, each workgroup's background half then its foreground
// half, to the two sides.
void append_partials(const std::vector<float>& partials, std::uint32_t per_workgroup, Partials& out) {
    // Each workgroup's block holds its background half, then its foreground half. With
    // per_workgroup 4, [a,b,c,d,e,f,g,h] gives background [a,b,e,f] and foreground [c,d,g,h].
    const std::size_t half = per_workgroup / 2;
    for (std::size_t k = 0; k < partials.size(); k += per_workgroup) {
        out.background.insert(out.background.end(), partials.begin() + k, partials.begin() + k + half);
        out.foreground.insert(out.foreground.end(), partials.begin() + k + half, partials.begin() + k + per_workgroup);
    }
}

// The column in chunks of as many workgroups as one dispatch may have: a scalar mode
// reads each chunk's partials back, a histogram adds every chunk into one buffer of
// counts read back at the end.
Partials gpu_reduce(const gpu::Context& gpu, const NumericData& data, const ReduceMode& mode,
                    const EmphasisCriteriaList& filtering, const EmphasisCriteriaList& selection) {
    check_reducible(gpu, data, mode);
    const bool histogram = mode.kind == Kind::Histogram;
    // The program is built once. Every chunk then binds the same textures and pipeline, with only
    // uniforms and output changing.
    const ReduceProgram program = build_program(gpu, data, mode, filtering, selection);

    gpu::Buffer histogram_buffer;
    // The buffer holds num_bins u32 counts for the background, then num_bins for the foreground.
    // WebGPU zero-fills new buffers, so the counts start at zero and each chunk adds onto the
    // last.
    const std::uint64_t histogram_bytes = 8ull * mode.num_bins;
    if (histogram) {
        histogram_buffer = gpu::create_buffer(gpu, "reduce_histogram_output",
                                              WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc, histogram_bytes);
    }

    const std::uint64_t n = data.len();
    // The chunk is as many 64-element workgroups as one dispatch dimension allows, at least one.
    // With a limit of 65535 that is 4,194,240 elements.
    const std::uint64_t chunk = std::uint64_t{WORKGROUP_SIZE} * std::max<std::uint32_t>(1, gpu.max_compute_workgroups_per_dimension());
    const std::uint32_t per_workgroup = mode.partials_per_workgroup();
    Partials out;
    for (std::uint64_t s = 0; s < n; s += chunk) {
        const std::uint64_t m = std::min(chunk, n - s);
        // This rounds up: a chunk of 100 elements runs 2 workgroups, the second with 36 lanes past
        // the end.
        const auto workgroups = static_cast<std::uint32_t>((m + WORKGROUP_SIZE - 1) / WORKGROUP_SIZE);
        const gpu::Buffer uniforms = chunk_uniforms(gpu, mode, s, m);
        if (histogram) {
            dispatch(gpu, program, bind_chunk(gpu, program, mode, uniforms.get(), histogram_buffer.get(), histogram_bytes),
                     workgroups);
            continue;
        }
        const std::uint64_t output_bytes = std::uint64_t{workgroups} * per_workgroup * 4;
        const gpu::Buffer output =
            gpu::create_buffer(gpu, "reduce_output", WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc, output_bytes);
        dispatch(gpu, program, bind_chunk(gpu, program, mode, uniforms.get(), output.get(), output_bytes), workgroups);
        // Chunks are appended in order, so the partials stay in element order across chunks.
        append_partials(download(gpu, output.get(), output_bytes), per_workgroup, out);
    }

    if (histogram) {
        const std::vector<float> counts = download(gpu, histogram_buffer.get(), histogram_bytes);
        // The first num_bins words are the background counts and the rest the foreground.
        out.background.assign(counts.begin(), counts.begin() + mode.num_bins);
        out.foreground.assign(counts.begin() + mode.num_bins, counts.end());
    }
    return out;
}

// Minimum and maximum of a list of partials, skipping NaN.
std::pair<float, float> fold_extent(const std::vector<float>& partials) {
    // Starting from the infinities, an empty list gives (inf, -inf). A NaN compares false and is
    // passed over. The partials are read as (lo, hi) pairs, and a trailing odd value is ignored.
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k + 1 < partials.size(); k += 2) {
        if (partials[k] < lo) lo = partials[k];
        if (partials[k + 1] > hi) hi = partials[k + 1];
    }
    return {lo, hi};
}

std::vector<std::uint32_t> counts_of(const std::vector<float>& bits) {
    // The floats are copied as bits, not converted, because the shader wrote u32 counts into the
    // same words.
    std::vector<std::uint32_t> out(bits.size());
    if (!bits.empty()) std::memcpy(out.data(), bits.data(), bits.size() * sizeof(float));
    return out;
}

}  // namespace

bool gpu_can_reduce(const gpu::Context& gpu, std::uint64_t n) {
    // The shader receives count and first as u32. Past that the test is whether the column's
    // texture layout fits the device's largest 2D texture.
    if (n >= (std::uint64_t{1} << 32)) return false;
    return !numeric_data::data_texture_layout(n, gpu.max_texture_dimension_2d()).truncated;
}

Task<Partials> compute_reduce_fg_bg(const gpu::Context& gpu, NumericData data, ReduceMode mode,
                                    EmphasisCriteriaList filtering, EmphasisCriteriaList selection) {
    // The device must be open before any upload. A refused device fails the task instead of
    // reducing.
    auto opening = gpu.open();
    if (!co_await std::move(opening)) fail("The GPU device for the reduction was refused");
    co_return gpu_reduce(gpu, data, mode, filtering, selection);
}

Extent gpu_extent(const gpu::Context& gpu, const NumericData& data, const EmphasisCriteriaList& filtering,
                  const EmphasisCriteriaList& selection) {
    // Each side's partials fold separately, so an empty side keeps (inf, -inf) from fold_extent.
    const Partials partials = gpu_reduce(gpu, data, ReduceMode{Kind::Extent}, filtering, selection);
    // The column is a Float32 one: its ends are exact as they are.
    const auto [bg_min, bg_max] = fold_extent(partials.background);
    const auto [fg_min, fg_max] = fold_extent(partials.foreground);
    return Extent::of(ExactRange{bg_min, bg_max}, ExactRange{fg_min, fg_max});
}

// The range reaches the shader as f32, so bins are those of the shader's f32 arithmetic, as on the
// CPU's Float32 path.
Histogram gpu_histogram(const gpu::Context& gpu, const NumericData& data, std::uint32_t num_bins, float data_min,
                        float data_max, const EmphasisCriteriaList& filtering, const EmphasisCriteriaList& selection) {
    const Partials partials =
        gpu_reduce(gpu, data, ReduceMode::histogram(num_bins, data_min, data_max), filtering, selection);
    return Histogram{counts_of(partials.background), counts_of(partials.foreground)};
}

}  // namespace kelvo::compute::reduce
