// Extent and histogram of one numeric column under a filtering and a selection list of
// emphasis criteria, for the background elements (those the filtering list includes)
// and the foreground elements (those both lists include) in one go. With a GPU context
// the work runs as the compute shader "compute/reduce.wgsl"; without one, on the CPU
// with the same definitions, in chunks over the computing threads (parallel.hpp) whose
// results are folded in chunk order, so they equal those of one pass over the column.
//
// With the context of a CPU adapter (a software rasteriser) the shader's answers are
// computed on those threads instead, bit for bit: the shader would run on the same cores
// behind a texture upload and a pipeline build, some 25 times slower a value.
//
// The GPU read-backs block the calling worker thread until the device is done; the
// coroutines below never suspend.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/emphasis_mode.hpp"
#include "core/error.hpp"
#include "core/gpu/handle.hpp"
#include "core/numeric_cast.hpp"
#include "core/numeric_data.hpp"

namespace kelvo::gpu {
class Context;
}

namespace kelvo::compute::reduce {

using numeric_data::NumericData;
using render_traits::EmphasisCriteriaList;

inline constexpr std::uint32_t WORKGROUP_SIZE = 64;
inline constexpr std::uint32_t MAX_HISTOGRAM_BINS = 256;

// The reduction the shader performs; the kind's value is the shader's mode code.
struct ReduceMode {
    enum class Kind : std::uint32_t { Min = 0, Max = 1, Sum = 2, Extent = 3, Histogram = 4, Count = 5, Mean = 6 };
    Kind kind = Kind::Extent;
    // Histogram only.
    std::uint32_t num_bins = 0;
    float data_min = 0.0f;
    float data_max = 0.0f;

    static ReduceMode histogram(std::uint32_t num_bins, float data_min, float data_max) {
        return ReduceMode{Kind::Histogram, num_bins, data_min, data_max};
    }
    std::uint32_t code() const { return static_cast<std::uint32_t>(kind); }
    // Extent and Mean leave four partials per workgroup, the other scalar modes two.
    std::uint32_t partials_per_workgroup() const { return kind == Kind::Extent || kind == Kind::Mean ? 4 : 2; }
};

// Background minimum and maximum, foreground minimum and maximum. A side without any
// included element is (+inf, -inf); on the GPU path for a non-empty column it is the
// shader's identities (+-3.4028234663852886e38) instead.
struct Extent {
    float bg_min = std::numeric_limits<float>::infinity();
    float bg_max = -std::numeric_limits<float>::infinity();
    float fg_min = std::numeric_limits<float>::infinity();
    float fg_max = -std::numeric_limits<float>::infinity();
};

// num_bins counts each, background first.
struct Histogram {
    std::vector<std::uint32_t> background;
    std::vector<std::uint32_t> foreground;
};

// Per-workgroup partial results of compute_reduce_fg_bg: Extent gives
// bg = [min0, max0, min1, max1, ...] (fg likewise); Histogram gives the num_bins counts
// of each side as the bits of the floats.
struct Partials {
    std::vector<float> background;
    std::vector<float> foreground;
};

// `gpu` null runs on the CPU. Every path passes over NaN elements, wherever they stand;
// with every included element NaN a side is (+inf, -inf), or the shader's identities.
// 64-bit integer elements count as their nearest f32 on every path.
Task<Extent> reduce_extent(NumericData data, EmphasisCriteriaList filtering, EmphasisCriteriaList selection,
                           const gpu::Context* gpu);

// Bin of a value: floor((v - data_min) / (data_max - data_min) * num_bins) clamped to
// 0 .. num_bins - 1; bin 0 when data_max - data_min <= 0 or is NaN. NaN elements are
// counted in no bin, on every path.
// The shader's local histograms hold 1 to 256 bins; any other count is counted on the
// CPU, where 0 bins throws as soon as an element is included (with none included both
// lists are empty).
Task<Histogram> reduce_histogram_with_known_extent(NumericData data, std::uint32_t num_bins, float data_min,
                                                   float data_max, EmphasisCriteriaList filtering,
                                                   EmphasisCriteriaList selection, const gpu::Context* gpu);

// The shader's answers on the device, whatever the adapter: reduce_extent and
// reduce_histogram_with_known_extent with a hardware adapter's context. The column must
// fit the device (gpu_can_reduce) and the histogram have 1 to 256 bins.
Task<Extent> reduce_extent_on_device(const gpu::Context& gpu, NumericData data, EmphasisCriteriaList filtering,
                                     EmphasisCriteriaList selection);
Task<Histogram> reduce_histogram_on_device(const gpu::Context& gpu, NumericData data, std::uint32_t num_bins,
                                           float data_min, float data_max, EmphasisCriteriaList filtering,
                                           EmphasisCriteriaList selection);

// The GPU reduction of the whole column in chunks of 64 x (workgroups per dimension)
// elements. A column that its data texture cannot hold whole (or with 2^32 elements or
// more) is refused with an Error; reduce_extent and reduce_histogram_with_known_extent
// take the CPU path for it instead.
Task<Partials> compute_reduce_fg_bg(const gpu::Context& gpu, NumericData data, ReduceMode mode,
                                    EmphasisCriteriaList filtering, EmphasisCriteriaList selection);

// True when the GPU path can reduce a column of n elements: its data texture holds every
// element and every index fits a u32.
bool gpu_can_reduce(const gpu::Context& gpu, std::uint64_t n);

// The bin of one value; see reduce_histogram_with_known_extent. f32 arithmetic in the
// shader's order, so both paths agree bin for bin.
inline std::uint32_t histogram_bin(float v, std::uint32_t num_bins, float data_min, float data_max) {
    const float range = data_max - data_min;
    if (!(range > 0.0f)) return 0;
    float t = (v - data_min) / range * static_cast<float>(num_bins);
    const float last = static_cast<float>(num_bins) - 1.0f;
    if (t < 0.0f) t = 0.0f;
    if (t > last) t = last;
    return saturating_cast<std::uint32_t>(t);
}

}  // namespace kelvo::compute::reduce
