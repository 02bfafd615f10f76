// Extent and histogram of one numeric column under a filtering and a selection list of
// emphasis criteria, for the background elements (those the filtering list includes)
// and the foreground elements (those both lists include) in one go.
//
// Only numbers take part: NaN and the infinities are in no extent and no bin, wherever
// they stand, on every path.
//
// A Float32 column is reduced in f32 arithmetic: with a GPU context by the compute
// shader "compute/reduce.wgsl", without one on the CPU with the same definitions. Every
// other column is reduced on the CPU in its own arithmetic, whatever the context, since
// the shader's f32 would merge neighbouring values (2^62 + [0, 10^6) is one f32, and
// nanosecond timestamps lie 137 s apart) and put a whole number on a bin edge into the
// bin below: integers exactly, Float64 in f64. The CPU work runs in chunks over the
// computing threads (parallel.hpp) whose results are folded in chunk order, so they
// equal those of one pass over the column.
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
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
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

// Room for every difference of two 64-bit integers and its product with a bin count.
__extension__ typedef __int128 WideInt;

// A number as its column holds it: a 64-bit integer as itself (neither an f32 nor an f64
// holds every one), an f32 as itself, any other element as the f64, which holds each
// exactly. The ends of an extent and of a histogram's range; any float or double stands
// for itself.
class ExactValue {
public:
    ExactValue() = default;
    ExactValue(float v) : value_(v) {}   // implicit: every float stands for itself
    ExactValue(double v) : value_(v) {}  // and every double
    static ExactValue of_i64(std::int64_t v) { return ExactValue(Value{v}); }
    static ExactValue of_u64(std::uint64_t v) { return ExactValue(Value{v}); }
    // An element of any of the ten element types.
    template <class T>
    static ExactValue of_element(T v) {
        if constexpr (std::is_same_v<T, std::int64_t>) return of_i64(v);
        else if constexpr (std::is_same_v<T, std::uint64_t>) return of_u64(v);
        else if constexpr (std::is_same_v<T, float>) return ExactValue(v);
        else return ExactValue(static_cast<double>(v));
    }

    // Nearest rounding.
    float to_f32() const;
    double to_f64() const;
    // Within +-2^64 and without a fraction: the value as a whole number; otherwise
    // (infinities and NaN too) nothing.
    std::optional<WideInt> whole() const;
    // Names the value exactly: integers in decimal digits, a float or double as its
    // shortest round-trip text ("0.5", "1700000000000000000", "inf", "NaN").
    std::string text() const;

    // The same number held the same way.
    bool operator==(const ExactValue&) const = default;

private:
    using Value = std::variant<float, double, std::int64_t, std::uint64_t>;
    explicit ExactValue(Value v) : value_(v) {}
    Value value_ = 0.0;
};

// The smallest and largest number of one side; (+inf, -inf) without any.
struct ExactRange {
    ExactValue min = std::numeric_limits<double>::infinity();
    ExactValue max = -std::numeric_limits<double>::infinity();

    bool operator==(const ExactRange&) const = default;
};

// Background minimum and maximum, foreground minimum and maximum, as their nearest f32s.
// A side without any included number is (+inf, -inf); on the shader's path for a
// non-empty column it is the shader's identities (+-3.4028234663852886e38) instead.
// The same ends exactly, with which a histogram over them counts as numpy does, are
// `bg_exact` and `fg_exact`.
struct Extent {
    float bg_min = std::numeric_limits<float>::infinity();
    float bg_max = -std::numeric_limits<float>::infinity();
    float fg_min = std::numeric_limits<float>::infinity();
    float fg_max = -std::numeric_limits<float>::infinity();
    ExactRange bg_exact;
    ExactRange fg_exact;

    // The extent of these exact ends, the floats their nearest.
    static Extent of(const ExactRange& background, const ExactRange& foreground);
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

// `gpu` null runs on the CPU. With no number included a side is (+inf, -inf), or the
// shader's identities.
Task<Extent> reduce_extent(NumericData data, EmphasisCriteriaList filtering, EmphasisCriteriaList selection,
                           const gpu::Context* gpu);

// num_bins bins of equal width over [data_min, data_max], each closed on the left, the
// last one closed on the right too, as numpy.histogram counts them; numbers below
// data_min count in bin 0 and above data_max in the last bin; every number counts in bin
// 0 when data_max - data_min is not a positive number. How the edges are met:
//   Float32: floor((v - data_min) / (data_max - data_min) * num_bins) in f32 arithmetic,
//     the shader's, clamped to the bins;
//   integers over whole-number ends: exactly, as if in unbounded integers (a value on an
//     edge is in the bin that starts there);
//   Float64, and integers over ends with a fraction: numpy's f64 arithmetic, its edges
//     lo + k * ((hi - lo) / num_bins) and hi, with its correction by one bin where the
//     quotient lands on the wrong side of an edge.
// The shader's local histograms hold 1 to 256 bins; any other count is counted on the
// CPU, where 0 bins throws as soon as an element is included (with none included both
// lists are empty).
Task<Histogram> reduce_histogram_with_known_extent(NumericData data, std::uint32_t num_bins, ExactValue data_min,
                                                   ExactValue data_max, EmphasisCriteriaList filtering,
                                                   EmphasisCriteriaList selection, const gpu::Context* gpu);

// The shader's answers on the device, whatever the adapter: reduce_extent and
// reduce_histogram_with_known_extent with a hardware adapter's context. The column must
// fit the device (gpu_can_reduce) and the histogram have 1 to 256 bins. A column that is
// no Float32 is reduced on the CPU, as on every path.
Task<Extent> reduce_extent_on_device(const gpu::Context& gpu, NumericData data, EmphasisCriteriaList filtering,
                                     EmphasisCriteriaList selection);
Task<Histogram> reduce_histogram_on_device(const gpu::Context& gpu, NumericData data, std::uint32_t num_bins,
                                           ExactValue data_min, ExactValue data_max, EmphasisCriteriaList filtering,
                                           EmphasisCriteriaList selection);

// Whether the shader reduces the column when a device can: Float32 columns only.
bool reduced_by_the_shader(const NumericData& data);

// The GPU reduction of the whole column in chunks of 64 x (workgroups per dimension)
// elements, any element type read as its nearest f32s. A column that its data texture
// cannot hold whole (or with 2^32 elements or more) is refused with an Error;
// reduce_extent and reduce_histogram_with_known_extent take the CPU path for it instead.
Task<Partials> compute_reduce_fg_bg(const gpu::Context& gpu, NumericData data, ReduceMode mode,
                                    EmphasisCriteriaList filtering, EmphasisCriteriaList selection);

// True when the GPU path can reduce a column of n elements: its data texture holds every
// element and every index fits a u32.
bool gpu_can_reduce(const gpu::Context& gpu, std::uint64_t n);

// The bin of one Float32 value; see reduce_histogram_with_known_extent. f32 arithmetic
// in the shader's order, so both paths agree bin for bin.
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
