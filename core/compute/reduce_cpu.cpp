// The CPU room of the reduction: extents and histograms in each column's own arithmetic
// (integers exactly, in 64-bit bins), and the CPU twin of the shader's extent, in chunks
// over the computing threads.
#include "core/compute/reduce_cpu.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <type_traits>

#include "core/parallel.hpp"

namespace kelvo::compute::reduce {
namespace {

// Calls f with the column's elements as a span of their own type.
template <class F>
decltype(auto) with_values(const NumericData& data, F&& f) {
    return data.visit([&](const auto& shared) {
        using T = typename std::decay_t<decltype(*shared)>::value_type;
        return f(std::span<const T>(*shared));
    });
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

// Only numbers have a place in a range or a bin: every path passes over NaN and the
// infinities, wherever they stand (a pass that started from a leading NaN would keep it
// as both ends, and an infinite end leaves no bin a width).
template <class T>
bool is_number(T v) {
    if constexpr (std::is_floating_point_v<T>) return std::isfinite(v);
    else return true;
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

}  // namespace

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
        out = Extent::of(b.result(), f.result());
        return 0;
    });
    return out;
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
        out = Extent::of(ExactRange{b.lo, b.hi}, ExactRange{f.lo, f.hi});
        return 0;
    });
    return out;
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

}  // namespace kelvo::compute::reduce
