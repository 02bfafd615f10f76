#include "core/compute/reduce.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "core/gpu/context.hpp"
#include "core/gpu/resources.hpp"
#include "core/number_text.hpp"
#include "core/parallel.hpp"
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
    gpu::BindGroupLayout bind_group_layout(wgpuDeviceCreateBindGroupLayout(gpu.device(), &bgl_descriptor));
    gpu.check();

    WGPUBindGroupLayout layouts[] = {bind_group_layout.get()};
    WGPUPipelineLayoutDescriptor pl_descriptor = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
    pl_descriptor.label = gpu::label("reduce PLD");
    pl_descriptor.bindGroupLayoutCount = 1;
    pl_descriptor.bindGroupLayouts = layouts;
    gpu::PipelineLayout pipeline_layout(wgpuDeviceCreatePipelineLayout(gpu.device(), &pl_descriptor));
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
        wgpuQueueWriteBuffer(gpu.queue(), uniform_buffer.get(), 0, uniforms.bytes().data(), kUniformBytes);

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
        gpu::BindGroup bind_group(wgpuDeviceCreateBindGroup(gpu.device(), &bg_descriptor));
        gpu.check();

        WGPUCommandEncoderDescriptor encoder_descriptor = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
        encoder_descriptor.label = gpu::label("reduce");
        gpu::CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(gpu.device(), &encoder_descriptor));
        WGPUComputePassDescriptor pass_descriptor = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
        pass_descriptor.label = gpu::label("reduce");
        {
            gpu::ComputePassEncoder pass(wgpuCommandEncoderBeginComputePass(encoder.get(), &pass_descriptor));
            wgpuComputePassEncoderSetPipeline(pass.get(), pipeline.get());
            wgpuComputePassEncoderSetBindGroup(pass.get(), 0, bind_group.get(), 0, nullptr);
            wgpuComputePassEncoderDispatchWorkgroups(pass.get(), workgroups, 1, 1);
            wgpuComputePassEncoderEnd(pass.get());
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

// Calls f with the column's elements as a span of their own type.
template <class F>
decltype(auto) with_values(const NumericData& data, F&& f) {
    return data.visit([&](const auto& shared) {
        using T = typename std::decay_t<decltype(*shared)>::value_type;
        return f(std::span<const T>(*shared));
    });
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

// The CPU twins of the shader's is_bg and is_fg run in chunks over the computing threads
// and are then folded in chunk order, so that the results are those of one pass from the
// first element to the last: counts do not depend on the order, and each extent keeps
// what a sequential pass keeps (below). Chunks shorter than this cost more to hand out
// than to count.
constexpr std::size_t kMinChunk = std::size_t{1} << 16;

// Admits every element without looking at it: an empty criteria list is tested once.
struct AdmitsAll {
    bool operator()(std::size_t) const { return true; }
};

// Calls f(filter, select) with the two lists' tests, an empty list as AdmitsAll so that
// the loops over the elements make no call for it.
template <class F>
decltype(auto) with_tests(const EmphasisCriteriaList& filtering, const EmphasisCriteriaList& selection, F&& f) {
    const emphasis_mode::CpuInclusionTest filter(filtering);
    const emphasis_mode::CpuInclusionTest select(selection);
    const auto with_select = [&](const auto& filter_test) -> decltype(auto) {
        if (select.admits_all()) return f(filter_test, AdmitsAll{});
        return f(filter_test, select);
    };
    if (filter.admits_all()) return with_select(AdmitsAll{});
    return with_select(filter);
}

// The extent of one side over some elements, compared in T (NaN elements never reach
// it). Ties keep the earlier value.
template <class T>
struct SideExtent {
    bool any = false;  // an element was included
    T lo{}, hi{};

    void add(T v) {
        if (!any) {
            lo = hi = v;
            any = true;
            return;
        }
        if (v < lo) lo = v;
        if (v > hi) hi = v;
    }
    // Folds in the extent of the elements after these.
    void then(const SideExtent& later) {
        if (!later.any) return;
        if (!any) {
            *this = later;
            return;
        }
        if (later.lo < lo) lo = later.lo;
        if (later.hi > hi) hi = later.hi;
    }
    ExactRange result() const {
        if (!any) return ExactRange{};
        return ExactRange{ExactValue::of_element(lo), ExactValue::of_element(hi)};
    }
};

// An extent from its exact ends, the floats their nearest.
Extent extent_of(const ExactRange& background, const ExactRange& foreground) {
    return Extent{background.min.to_f32(), background.max.to_f32(), foreground.min.to_f32(),
                  foreground.max.to_f32(),  background,              foreground};
}

// Only numbers have a place in a range or a bin: every path passes over NaN and the
// infinities, wherever they stand (a pass that started from a leading NaN would keep it
// as both ends, and an infinite end leaves no bin a width).
template <class T>
bool is_number(T v) {
    if constexpr (std::is_floating_point_v<T>) return std::isfinite(v);
    else return true;
}

Extent cpu_extent(const NumericData& data, const EmphasisCriteriaList& filtering,
                  const EmphasisCriteriaList& selection) {
    Extent out;
    with_values(data, [&](auto values) {
        using T = std::remove_cv_t<typename decltype(values)::element_type>;
        const auto chunks = parallel::chunks_of(values.size(), kMinChunk);
        std::vector<SideExtent<T>> bg(chunks.count), fg(chunks.count);
        with_tests(filtering, selection, [&](const auto& filter, const auto& select) {
            constexpr bool kSplit = !std::is_same_v<std::decay_t<decltype(select)>, AdmitsAll>;
            parallel::run_jobs(chunks.count, [&](std::size_t k) {
                SideExtent<T> b, f;
                for (std::size_t i = chunks.begin(k), end = chunks.end(k); i < end; ++i) {
                    const T v = values[i];
                    if (!is_number(v) || !filter(i)) continue;
                    b.add(v);
                    if constexpr (kSplit) {
                        if (select(i)) f.add(v);
                    }
                }
                bg[k] = b;
                fg[k] = kSplit ? f : b;
            });
            return 0;
        });
        SideExtent<T> b, f;
        for (std::size_t k = 0; k < chunks.count; ++k) {
            b.then(bg[k]);
            f.then(fg[k]);
        }
        out = extent_of(b.result(), f.result());
        return 0;
    });
    return out;
}

Extent gpu_extent(const gpu::Context& gpu, const NumericData& data, const EmphasisCriteriaList& filtering,
                  const EmphasisCriteriaList& selection) {
    const Partials partials = gpu_reduce(gpu, data, ReduceMode{Kind::Extent}, filtering, selection);
    // The column is a Float32 one: its ends are exact as they are.
    const auto [bg_min, bg_max] = fold_extent(partials.background);
    const auto [fg_min, fg_max] = fold_extent(partials.foreground);
    return extent_of(ExactRange{bg_min, bg_max}, ExactRange{fg_min, fg_max});
}

// The shader's min and max as the device computes them (no NaN reaches them): of two
// equal operands (+0 and -0) the second is kept.
float device_min(float a, float b) { return a < b ? a : b; }
float device_max(float a, float b) { return a > b ? a : b; }

// The extent of one side as the shader leaves it: each workgroup of 64 elements starts
// from the identities, and the host keeps the first workgroup result that is smaller
// (larger), passing over NaN.
struct ShaderSide {
    float lo = std::numeric_limits<float>::infinity();
    float hi = -std::numeric_limits<float>::infinity();

    void then(float workgroup_lo, float workgroup_hi) {
        if (workgroup_lo < lo) lo = workgroup_lo;
        if (workgroup_hi > hi) hi = workgroup_hi;
    }
    void then(const ShaderSide& later) { then(later.lo, later.hi); }
};

// The tree reduction of one workgroup over elements [first, end) (at most 64), lanes of
// excluded elements, NaN and infinities and lanes past the end at the identities.
template <class Values, class Included>
std::pair<float, float> workgroup_tree(const Values& values, std::size_t first, std::size_t end,
                                       const Included& included) {
    std::array<float, WORKGROUP_SIZE> lo, hi;
    lo.fill(std::numeric_limits<float>::max());
    hi.fill(-std::numeric_limits<float>::max());
    for (std::size_t i = first; i < end; ++i) {
        const float v = static_cast<float>(values[i]);
        if (std::isfinite(v) && included(i)) lo[i - first] = hi[i - first] = v;
    }
    for (std::uint32_t stride = WORKGROUP_SIZE / 2; stride > 0; stride /= 2) {
        for (std::uint32_t l = 0; l < stride; ++l) {
            lo[l] = device_min(lo[l], lo[l + stride]);
            hi[l] = device_max(hi[l], hi[l + stride]);
        }
    }
    return {lo[0], hi[0]};
}

Extent shader_extent_on_cpu(const NumericData& data, const EmphasisCriteriaList& filtering,
                            const EmphasisCriteriaList& selection) {
    Extent out;
    with_values(data, [&](auto values) {
        using T = std::remove_cv_t<typename decltype(values)::element_type>;
        // Chunks of whole workgroups, so that each one lines up with the shader's.
        parallel::Chunks chunks = parallel::chunks_of(values.size(), kMinChunk);
        chunks.length = (chunks.length + WORKGROUP_SIZE - 1) / WORKGROUP_SIZE * WORKGROUP_SIZE;
        chunks.count = (chunks.n + chunks.length - 1) / chunks.length;
        std::vector<ShaderSide> bg(chunks.count), fg(chunks.count);
        with_tests(filtering, selection, [&](const auto& filter, const auto& select) {
            constexpr bool kSplit = !std::is_same_v<std::decay_t<decltype(select)>, AdmitsAll>;
            const auto both = [&](std::size_t i) { return filter(i) && select(i); };
            parallel::run_jobs(chunks.count, [&](std::size_t k) {
                ShaderSide b, f;
                for (std::size_t s = chunks.begin(k), end = chunks.end(k); s < end; s += WORKGROUP_SIZE) {
                    const std::size_t group_end = std::min(end, s + WORKGROUP_SIZE);
                    constexpr float kInf = std::numeric_limits<float>::infinity();
                    float b_lo = kInf, b_hi = -kInf, f_lo = kInf, f_hi = -kInf;
                    std::size_t b_lanes = 0, f_lanes = 0;
                    // Bit 1: a +0 was seen, bit 2: a -0.
                    unsigned b_zeros = 0, f_zeros = 0;
                    for (std::size_t i = s; i < group_end; ++i) {
                        const float v = static_cast<float>(values[i]);
                        if (!std::isfinite(v) || !filter(i)) continue;
                        const unsigned zero = v == 0.0f ? (std::signbit(v) ? 2u : 1u) : 0u;
                        ++b_lanes;
                        b_zeros |= zero;
                        if (v < b_lo) b_lo = v;
                        if (v > b_hi) b_hi = v;
                        if constexpr (kSplit) {
                            if (select(i)) {
                                ++f_lanes;
                                f_zeros |= zero;
                                if (v < f_lo) f_lo = v;
                                if (v > f_hi) f_hi = v;
                            }
                        }
                    }
                    // Lanes of excluded elements, NaN and infinities and lanes past the end
                    // hold the identities, which take part in the tree like any value; a
                    // group whose 64 lanes all hold included numbers never meets them.
                    const auto with_identities = [](std::size_t lanes, float& lo, float& hi) {
                        if (lanes == WORKGROUP_SIZE) return;
                        lo = std::min(lo, std::numeric_limits<float>::max());
                        hi = std::max(hi, -std::numeric_limits<float>::max());
                    };
                    with_identities(b_lanes, b_lo, b_hi);
                    with_identities(f_lanes, f_lo, f_hi);
                    // Which zero the tree keeps when +0 and -0 meet depends on their lanes.
                    if constexpr (std::is_floating_point_v<T>) {
                        if (b_zeros == 3u) std::tie(b_lo, b_hi) = workgroup_tree(values, s, group_end, filter);
                        if (kSplit && f_zeros == 3u) std::tie(f_lo, f_hi) = workgroup_tree(values, s, group_end, both);
                    }
                    b.then(b_lo, b_hi);
                    if constexpr (kSplit) f.then(f_lo, f_hi);
                }
                bg[k] = b;
                fg[k] = kSplit ? f : b;
            });
            return 0;
        });
        ShaderSide b, f;
        for (std::size_t k = 0; k < chunks.count; ++k) {
            b.then(bg[k]);
            f.then(fg[k]);
        }
        out = extent_of(ExactRange{b.lo, b.hi}, ExactRange{f.lo, f.hi});
        return 0;
    });
    return out;
}

// Histograms with more bins than this are counted in one chunk: each chunk keeps its own
// counts of every bin.
constexpr std::uint32_t kMaxChunkedBins = std::uint32_t{1} << 16;

// A chunk's elements are binned a block at a time and only then counted: a loop that
// adds each element to its bin as soon as it is binned waits on the previous add
// whenever neighbouring values share a bin (smooth or sorted data), which made the count
// several times slower than the binning.
constexpr std::size_t kBinBlock = 512;

// Counts with four interleaved copies of the bins, so that four elements in a row in the
// same bin do not wait on one another; histograms with more bins than this keep one copy.
constexpr std::uint32_t kMaxInterleavedBins = 4096;

class BinCounter {
public:
    explicit BinCounter(std::uint32_t num_bins)
        : num_bins_(num_bins), lanes_(num_bins <= kMaxInterleavedBins ? 4 : 1), counts_(std::size_t{lanes_} * num_bins, 0) {}

    void add(std::span<const std::uint32_t> bins) {
        std::uint32_t* c = counts_.data();
        const std::size_t stride = lanes_ == 4 ? num_bins_ : 0;
        std::size_t j = 0;
        for (; j + 4 <= bins.size(); j += 4) {
            c[bins[j]] += 1;
            c[stride + bins[j + 1]] += 1;
            c[2 * stride + bins[j + 2]] += 1;
            c[3 * stride + bins[j + 3]] += 1;
        }
        for (; j < bins.size(); ++j) c[bins[j]] += 1;
    }
    std::vector<std::uint32_t> counts() const {
        std::vector<std::uint32_t> out(counts_.begin(), counts_.begin() + num_bins_);
        for (std::uint32_t l = 1; l < lanes_; ++l) {
            for (std::uint32_t j = 0; j < num_bins_; ++j) out[j] += counts_[std::size_t{l} * num_bins_ + j];
        }
        return out;
    }

private:
    std::uint32_t num_bins_;
    std::uint32_t lanes_;
    std::vector<std::uint32_t> counts_;
};

// The bins of a Float32 column: the shader's f32 arithmetic.
struct F32Bins {
    std::uint32_t num_bins;
    float lo, hi;

    std::uint32_t operator()(float v) const { return histogram_bin(v, num_bins, lo, hi); }
};

// numpy.histogram's bins in f64 arithmetic: the edges as numpy.linspace makes them
// (lo + k * step, the last one hi itself), the bin from the quotient, then one bin down
// when the value lies below its bin's first edge, or one up when it reaches the next
// bin's (but never past the last bin), for a quotient that rounding put on the wrong side.
class F64Bins {
public:
    F64Bins(std::uint32_t num_bins, double lo, double hi) : n_(num_bins), lo_(lo), hi_(hi), width_(hi - lo) {
        // No width (or none that is a number): every value counts in bin 0.
        if (n_ == 0 || !(width_ > 0.0) || !std::isfinite(width_)) return;
        edges_.resize(std::size_t{n_} + 1);
        const double step = width_ / n_;
        for (std::uint32_t k = 0; k < n_; ++k) {
            // numpy takes the fraction first when the step underflows to zero.
            const double offset = step == 0.0 ? static_cast<double>(k) / n_ * width_ : k * step;
            edges_[k] = offset + lo_;
        }
        edges_[n_] = hi_;
    }

    template <class T>
    std::uint32_t operator()(T element) const {
        const auto v = static_cast<double>(element);
        if (edges_.empty() || v < lo_) return 0;
        if (v > hi_) return n_ - 1;
        std::uint32_t b = std::min(n_ - 1, saturating_cast<std::uint32_t>((v - lo_) / width_ * n_));
        if (b > 0 && v < edges_[b]) --b;
        if (b + 1 < n_ && v >= edges_[b + 1]) ++b;
        return b;
    }

private:
    std::uint32_t n_;
    double lo_, hi_, width_;
    std::vector<double> edges_;  // empty: every value in bin 0
};

__extension__ typedef unsigned __int128 WideUint;

// Integers over whole-number ends, exactly: with R = hi - lo, bin k holds the values v
// with k R / n <= v - lo < (k + 1) R / n, the last bin hi as well, which is numpy's rule
// over exact edges. For whole numbers v - lo >= k R / n means v - lo >= ceil(k R / n),
// so each bin starts at a whole offset: an f64 estimate of the bin is moved to the bin
// whose start the offset reaches, compared in integers.
class WholeBins {
public:
    // Nothing when either end has a fraction, is no number or lies beyond +-2^64, or
    // when hi - lo passes 2^64 - 1.
    static std::optional<WholeBins> over(std::uint32_t num_bins, const ExactValue& lo, const ExactValue& hi) {
        const std::optional<WideInt> a = lo.whole(), b = hi.whole();
        if (!a || !b) return std::nullopt;
        if (*b > *a && *b - *a > static_cast<WideInt>(std::numeric_limits<std::uint64_t>::max())) return std::nullopt;
        return WholeBins(num_bins, *a, *b);
    }

    template <class T>
    std::uint32_t operator()(T element) const {
        const auto v = static_cast<WideInt>(element);
        if (starts_.empty() || v <= lo_) return 0;
        if (v >= hi_) return n_ - 1;
        const auto d = static_cast<std::uint64_t>(v - lo_);
        std::uint32_t b = std::min(n_ - 1, saturating_cast<std::uint32_t>(static_cast<double>(d) * scale_));
        while (b > 0 && d < starts_[b]) --b;
        while (b + 1 < n_ && d >= starts_[b + 1]) ++b;
        return b;
    }

private:
    WholeBins(std::uint32_t num_bins, WideInt lo, WideInt hi) : n_(num_bins), lo_(lo), hi_(hi) {
        // No width: every value counts in bin 0.
        if (n_ == 0 || hi <= lo) return;
        const auto range = static_cast<std::uint64_t>(hi - lo);
        starts_.resize(n_);
        for (std::uint32_t k = 1; k < n_; ++k)
            starts_[k] = static_cast<std::uint64_t>((WideUint{k} * range + (n_ - 1)) / n_);
        scale_ = static_cast<double>(n_) / static_cast<double>(range);
    }

    std::uint32_t n_;
    WideInt lo_, hi_;
    std::vector<std::uint64_t> starts_;  // offset from lo where bin k starts; empty: all in bin 0
    double scale_ = 0.0;
};

// Calls f with the bins of a column of T over [lo, hi] (see
// reduce_histogram_with_known_extent).
template <class T, class F>
decltype(auto) with_bins(std::uint32_t num_bins, const ExactValue& lo, const ExactValue& hi, F&& f) {
    if constexpr (std::is_same_v<T, float>) {
        return f(F32Bins{num_bins, lo.to_f32(), hi.to_f32()});
    } else if constexpr (std::is_same_v<T, double>) {
        return f(F64Bins(num_bins, lo.to_f64(), hi.to_f64()));
    } else {
        if (const auto whole = WholeBins::over(num_bins, lo, hi)) return f(*whole);
        return f(F64Bins(num_bins, lo.to_f64(), hi.to_f64()));
    }
}

Histogram cpu_histogram(const NumericData& data, std::uint32_t num_bins, const ExactValue& data_min,
                        const ExactValue& data_max, const EmphasisCriteriaList& filtering,
                        const EmphasisCriteriaList& selection) {
    Histogram out;
    out.background.assign(num_bins, 0);
    out.foreground.assign(num_bins, 0);
    with_values(data, [&](auto values) {
        using T = std::remove_cv_t<typename decltype(values)::element_type>;
        const auto chunks = parallel::chunks_of(values.size(), kMinChunk, num_bins > kMaxChunkedBins ? 1 : std::numeric_limits<std::size_t>::max());
        std::vector<Histogram> partial(chunks.count);
        with_bins<T>(num_bins, data_min, data_max, [&](const auto& bins) {
            with_tests(filtering, selection, [&](const auto& filter, const auto& select) {
                constexpr bool kSplit = !std::is_same_v<std::decay_t<decltype(select)>, AdmitsAll>;
                parallel::run_jobs(chunks.count, [&, num_bins](std::size_t k) {
                    BinCounter b(num_bins), f(kSplit ? num_bins : 0);
                    std::array<std::uint32_t, kBinBlock> bg_bins, fg_bins;
                    for (std::size_t s = chunks.begin(k), end = chunks.end(k); s < end; s += kBinBlock) {
                        const std::size_t block_end = std::min(end, s + kBinBlock);
                        std::size_t nb = 0, nf = 0;
                        for (std::size_t i = s; i < block_end; ++i) {
                            const T v = values[i];
                            if (!is_number(v) || !filter(i)) continue;
                            const std::uint32_t bin = bins(v);
                            // Only a histogram of no bins has nowhere to count an element.
                            if (bin >= num_bins) fail("Histogram bin {} is out of range for {} bins", bin, num_bins);
                            bg_bins[nb++] = bin;
                            if constexpr (kSplit) {
                                if (select(i)) fg_bins[nf++] = bin;
                            }
                        }
                        b.add(std::span<const std::uint32_t>(bg_bins.data(), nb));
                        if constexpr (kSplit) f.add(std::span<const std::uint32_t>(fg_bins.data(), nf));
                    }
                    partial[k] = Histogram{b.counts(), kSplit ? f.counts() : std::vector<std::uint32_t>{}};
                });
                for (const Histogram& p : partial) {
                    for (std::uint32_t j = 0; j < num_bins; ++j) out.background[j] += p.background[j];
                    if constexpr (kSplit) {
                        for (std::uint32_t j = 0; j < num_bins; ++j) out.foreground[j] += p.foreground[j];
                    }
                }
                if constexpr (!kSplit) out.foreground = out.background;
                return 0;
            });
            return 0;
        });
        return 0;
    });
    // With nothing included, a histogram of no bins is two empty lists.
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

namespace {

// Whether the shader's reduction runs on the device: the context's device is made here,
// at its first use, and a refused device leaves the reduction to the CPU.
Task<bool> on_device(const gpu::Context& gpu) {
    if (gpu.cpu_adapter()) co_return false;
    auto opening = gpu.open();
    co_return co_await std::move(opening);
}

Histogram gpu_histogram(const gpu::Context& gpu, const NumericData& data, std::uint32_t num_bins, float data_min,
                        float data_max, const EmphasisCriteriaList& filtering, const EmphasisCriteriaList& selection) {
    const Partials partials =
        gpu_reduce(gpu, data, ReduceMode::histogram(num_bins, data_min, data_max), filtering, selection);
    return Histogram{counts_of(partials.background), counts_of(partials.foreground)};
}

}  // namespace

bool reduced_by_the_shader(const NumericData& data) {
    return data.element_type() == numeric_data::ElementType::Float32;
}

Task<Extent> reduce_extent(NumericData data, EmphasisCriteriaList filtering, EmphasisCriteriaList selection,
                           const gpu::Context* gpu) {
    if (gpu == nullptr || !reduced_by_the_shader(data) || !gpu_can_reduce(*gpu, data.len()))
        co_return cpu_extent(data, filtering, selection);
    auto opening = on_device(*gpu);
    if (!co_await std::move(opening)) co_return shader_extent_on_cpu(data, filtering, selection);
    co_return gpu_extent(*gpu, data, filtering, selection);
}

Task<Histogram> reduce_histogram_with_known_extent(NumericData data, std::uint32_t num_bins, ExactValue data_min,
                                                   ExactValue data_max, EmphasisCriteriaList filtering,
                                                   EmphasisCriteriaList selection, const gpu::Context* gpu) {
    // A software adapter's shader would count the same bins on the same cores, behind an upload.
    const bool gpu_bins = num_bins >= 1 && num_bins <= MAX_HISTOGRAM_BINS;
    if (gpu == nullptr || !gpu_bins || !reduced_by_the_shader(data) || !gpu_can_reduce(*gpu, data.len()) ||
        gpu->cpu_adapter()) {
        co_return cpu_histogram(data, num_bins, data_min, data_max, filtering, selection);
    }
    auto opening = on_device(*gpu);
    if (!co_await std::move(opening)) co_return cpu_histogram(data, num_bins, data_min, data_max, filtering, selection);
    co_return gpu_histogram(*gpu, data, num_bins, data_min.to_f32(), data_max.to_f32(), filtering, selection);
}

Task<Extent> reduce_extent_on_device(const gpu::Context& gpu, NumericData data, EmphasisCriteriaList filtering,
                                     EmphasisCriteriaList selection) {
    if (!reduced_by_the_shader(data)) co_return cpu_extent(data, filtering, selection);
    auto opening = gpu.open();
    if (!co_await std::move(opening)) fail("The GPU device for the reduction was refused");
    co_return gpu_extent(gpu, data, filtering, selection);
}

Task<Histogram> reduce_histogram_on_device(const gpu::Context& gpu, NumericData data, std::uint32_t num_bins,
                                           ExactValue data_min, ExactValue data_max, EmphasisCriteriaList filtering,
                                           EmphasisCriteriaList selection) {
    if (!reduced_by_the_shader(data)) co_return cpu_histogram(data, num_bins, data_min, data_max, filtering, selection);
    auto opening = gpu.open();
    if (!co_await std::move(opening)) fail("The GPU device for the reduction was refused");
    co_return gpu_histogram(gpu, data, num_bins, data_min.to_f32(), data_max.to_f32(), filtering, selection);
}

float ExactValue::to_f32() const {
    return std::visit([](auto v) { return static_cast<float>(v); }, value_);
}

double ExactValue::to_f64() const {
    return std::visit([](auto v) { return static_cast<double>(v); }, value_);
}

std::optional<WideInt> ExactValue::whole() const {
    constexpr double kTwo64 = 18446744073709551616.0;
    return std::visit(
        [](auto v) -> std::optional<WideInt> {
            if constexpr (std::is_floating_point_v<decltype(v)>) {
                // NaN fails the first test; what passes both converts exactly.
                if (!(std::abs(v) <= kTwo64) || v != std::trunc(v)) return std::nullopt;
                return static_cast<WideInt>(v);
            } else {
                return static_cast<WideInt>(v);
            }
        },
        value_);
}

std::string ExactValue::text() const {
    return std::visit(
        [](auto v) -> std::string {
            if constexpr (std::is_floating_point_v<decltype(v)>) return shortest_text(v);
            else return fmt::format("{}", v);
        },
        value_);
}

}  // namespace kelvo::compute::reduce
