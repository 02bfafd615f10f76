// Extent and histogram reductions on the GPU and the CPU.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <string>

#include "core/compute/reduce.hpp"
#include "tests/cpp/gpu_test_support.hpp"

namespace {

using kelvo::compute::reduce::ExactValue;
using kelvo::compute::reduce::Extent;
using kelvo::compute::reduce::Histogram;
using kelvo::numeric_data::NumericData;
using kelvo::render_traits::CategoricalCriteriaParams;
using kelvo::render_traits::EmphasisCriteria;
using kelvo::render_traits::EmphasisCriteriaList;
using kelvo::render_traits::QuantitativeCriteriaParams;
using kelvo::test::error_text;
using kelvo::test::make_context;
using kelvo::test::run_task;
namespace reduce = kelvo::compute::reduce;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kFloatMax = std::numeric_limits<float>::max();

template <class T>
NumericData col(const std::vector<T>& v) {
    return NumericData::from_vector(kelvo::Elements<T>(v.begin(), v.end()));
}

Extent extent(const NumericData& data, const EmphasisCriteriaList& filtering, const EmphasisCriteriaList& selection,
              const kelvo::gpu::Context* gpu) {
    return run_task(reduce::reduce_extent(data, filtering, selection, gpu));
}

Histogram histogram(const NumericData& data, std::uint32_t bins, ExactValue lo, ExactValue hi,
                    const EmphasisCriteriaList& filtering, const EmphasisCriteriaList& selection,
                    const kelvo::gpu::Context* gpu) {
    return run_task(reduce::reduce_histogram_with_known_extent(data, bins, lo, hi, filtering, selection, gpu));
}
Histogram histogram(const NumericData& data, std::uint32_t bins, float lo, float hi,
                    const EmphasisCriteriaList& filtering, const EmphasisCriteriaList& selection,
                    const kelvo::gpu::Context* gpu) {
    return histogram(data, bins, ExactValue(lo), ExactValue(hi), filtering, selection, gpu);
}

// The CPU path (no context), then the path of the test device's context.
std::array<const kelvo::gpu::Context*, 2> both_paths(const std::unique_ptr<kelvo::gpu::Context>& gpu) {
    return {nullptr, gpu.get()};
}

// The shader itself, on the device, whatever the adapter.
Extent shader_extent(const kelvo::gpu::Context& gpu, const NumericData& data, const EmphasisCriteriaList& filtering,
                     const EmphasisCriteriaList& selection) {
    return run_task(reduce::reduce_extent_on_device(gpu, data, filtering, selection));
}
Histogram shader_histogram(const kelvo::gpu::Context& gpu, const NumericData& data, std::uint32_t bins, ExactValue lo,
                           ExactValue hi, const EmphasisCriteriaList& filtering, const EmphasisCriteriaList& selection) {
    return run_task(reduce::reduce_histogram_on_device(gpu, data, bins, lo, hi, filtering, selection));
}
// The same over ends given as f32s (whole numbers in the table as they are).
Histogram shader_histogram(const kelvo::gpu::Context& gpu, const NumericData& data, std::uint32_t bins, float lo,
                           float hi, const EmphasisCriteriaList& filtering, const EmphasisCriteriaList& selection) {
    return shader_histogram(gpu, data, bins, ExactValue(lo), ExactValue(hi), filtering, selection);
}

// Without a context; with the test device's context, whose software adapter answers as
// the shader on the CPU; and the shader itself.
enum class Path { Cpu, CpuAdapter, Shader };
constexpr std::array<Path, 3> kPaths{Path::Cpu, Path::CpuAdapter, Path::Shader};
const char* name(Path path) { return path == Path::Cpu ? "cpu" : path == Path::CpuAdapter ? "cpu adapter" : "shader"; }

Extent extent(const NumericData& data, const EmphasisCriteriaList& filtering, const EmphasisCriteriaList& selection,
              const kelvo::gpu::Context& gpu, Path path) {
    if (path == Path::Shader) return shader_extent(gpu, data, filtering, selection);
    return extent(data, filtering, selection, path == Path::Cpu ? nullptr : &gpu);
}
Histogram histogram(const NumericData& data, std::uint32_t bins, ExactValue lo, ExactValue hi,
                    const EmphasisCriteriaList& filtering, const EmphasisCriteriaList& selection,
                    const kelvo::gpu::Context& gpu, Path path) {
    if (path == Path::Shader) return shader_histogram(gpu, data, bins, lo, hi, filtering, selection);
    return histogram(data, bins, lo, hi, filtering, selection, path == Path::Cpu ? nullptr : &gpu);
}
Histogram histogram(const NumericData& data, std::uint32_t bins, float lo, float hi,
                    const EmphasisCriteriaList& filtering, const EmphasisCriteriaList& selection,
                    const kelvo::gpu::Context& gpu, Path path) {
    return histogram(data, bins, ExactValue(lo), ExactValue(hi), filtering, selection, gpu, path);
}

// An extent's four f32s, as the tables write them.
struct Ends {
    float bg_min, bg_max, fg_min, fg_max;
};

template <class Expected>
void expect_same(const Extent& a, const Expected& b) {
    EXPECT_EQ(a.bg_min, b.bg_min);
    EXPECT_EQ(a.bg_max, b.bg_max);
    EXPECT_EQ(a.fg_min, b.fg_min);
    EXPECT_EQ(a.fg_max, b.fg_max);
}

EmphasisCriteria at_least(NumericData values, float min) {
    return EmphasisCriteria{QuantitativeCriteriaParams{std::move(values), min, std::nullopt, std::nullopt, std::nullopt}};
}
EmphasisCriteria codes_in(NumericData codes, const std::vector<std::int64_t>& included) {
    return EmphasisCriteria{CategoricalCriteriaParams{std::move(codes), {included.begin(), included.end()}}};
}

TEST(ReduceKnownColumns, ExtentsAndBinsOnBothPaths) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    const auto v = col<float>({1, 5, 3});
    const auto none = col<float>({0, 0, 0});
    struct Case {
        const char* label;
        NumericData data;
        EmphasisCriteriaList filtering, selection;
        std::uint32_t bins;
        float lo, hi;
        Ends cpu_extent, gpu_extent;
        std::vector<std::uint32_t> bg, fg;
    } cases[] = {
        {"[1, 5, 3] without criteria", v, {}, {}, 4, 1, 5, {1, 5, 1, 5}, {1, 5, 1, 5}, {1, 0, 1, 1}, {1, 0, 1, 1}},
        {"selection splits the foreground", v, {}, {at_least(v, 2)}, 4, 1, 5, {1, 5, 3, 5}, {1, 5, 3, 5},
         {1, 0, 1, 1}, {0, 0, 1, 1}},
        {"filtering first, then selection", v, {at_least(v, 2)}, {codes_in(v, {5})}, 2, 0, 10, {3, 5, 5, 5},
         {3, 5, 5, 5}, {1, 1}, {0, 1}},
        {"nothing passes the filter", v, {codes_in(none, {})}, {}, 4, 1, 5, {kInf, -kInf, kInf, -kInf},
         {kFloatMax, -kFloatMax, kFloatMax, -kFloatMax}, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {"empty column", col<float>({}), {}, {}, 3, 0, 1, {kInf, -kInf, kInf, -kInf}, {kInf, -kInf, kInf, -kInf},
         {0, 0, 0}, {0, 0, 0}},
        {"empty range counts in bin 0", v, {}, {}, 3, 2, 2, {1, 5, 1, 5}, {1, 5, 1, 5}, {3, 0, 0}, {3, 0, 0}},
        {"reversed range counts in bin 0", v, {}, {}, 3, 5, 1, {1, 5, 1, 5}, {1, 5, 1, 5}, {3, 0, 0}, {3, 0, 0}},
        {"below and above the range clamp; infinities are no numbers", col<float>({-100, 0, 9.99f, 10, 1e30f, -kInf, kInf}),
         {}, {}, 5, 0, 10, {-100, 1e30f, -100, 1e30f}, {-100, 1e30f, -100, 1e30f}, {2, 0, 0, 0, 3}, {2, 0, 0, 0, 3}},
        {"Int8 compares signed", col<std::int8_t>({-128, 127, 0}), {}, {}, 2, -128, 128, {-128, 127, -128, 127},
         {-128, 127, -128, 127}, {1, 2}, {1, 2}},
        {"Uint8 up to 255", col<std::uint8_t>({255, 0, 7}), {}, {}, 256, 0, 256, {0, 255, 0, 255}, {0, 255, 0, 255},
         {}, {}},
        {"Float64 rounds to f32", col<double>({0.1, 1e300, -2.5}), {}, {}, 1, 0, 1,
         {-2.5f, kInf, -2.5f, kInf}, {-2.5f, kInf, -2.5f, kInf}, {3}, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const Path path : kPaths) {
            SCOPED_TRACE(name(path));
            expect_same(extent(c.data, c.filtering, c.selection, *gpu, path),
                        path == Path::Cpu ? c.cpu_extent : c.gpu_extent);
            const auto h = histogram(c.data, c.bins, c.lo, c.hi, c.filtering, c.selection, *gpu, path);
            if (!c.bg.empty()) {
                EXPECT_EQ(h.background, c.bg);
                EXPECT_EQ(h.foreground, c.fg);
            }
            EXPECT_EQ(h.background.size(), c.bins);
            EXPECT_EQ(h.foreground.size(), c.bins);
        }
    }
}

// 64-bit integer elements reduce from their values on every path, never from the low 32
// bits: the extent exactly (its floats the nearest f32s), and criteria over them test the
// nearest f32, as their data textures hold it for the style modes.
TEST(ReduceKnownColumns, SixtyFourBitColumnsReduceFromTheirValues) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    const auto wide = col<std::uint64_t>({(std::uint64_t{1} << 32) + 5});
    const auto negative = col<std::int64_t>({-3, 7, -(std::int64_t{1} << 40)});
    for (const Path path : kPaths) {
        SCOPED_TRACE(name(path));
        const Extent e = extent(wide, {}, {}, *gpu, path);
        EXPECT_EQ(e.bg_min, 4294967296.0f);
        EXPECT_EQ(e.bg_max, 4294967296.0f);
        EXPECT_EQ(e.bg_exact.min, ExactValue::of_u64((std::uint64_t{1} << 32) + 5));
        EXPECT_EQ(e.fg_exact.max, ExactValue::of_u64((std::uint64_t{1} << 32) + 5));
        const Extent n = extent(negative, {}, {}, *gpu, path);
        EXPECT_EQ(n.bg_min, -1099511627776.0f);
        EXPECT_EQ(n.bg_exact.min, ExactValue::of_i64(-(std::int64_t{1} << 40)));
        EXPECT_EQ(n.bg_exact.max, ExactValue::of_i64(7));
        // 2^32 + 5 lies past 10; -2^40 below -10.
        EXPECT_EQ(histogram(wide, 2, 0, 10, {}, {}, *gpu, path).background, (std::vector<std::uint32_t>{0, 1}));
        EXPECT_EQ(histogram(negative, 2, -10, 10, {}, {}, *gpu, path).background, (std::vector<std::uint32_t>{2, 1}));
        // Criteria over a 64-bit column test the same nearest f32s: only 2^40 + 1 is at least 2^40.
        const auto keys = col<std::int64_t>({std::int64_t{1} << 33, (std::int64_t{1} << 40) + 1, 5});
        const auto v = col<float>({1, 2, 3});
        const Extent picked = extent(v, {at_least(keys, 1099511627776.0f)}, {}, *gpu, path);
        EXPECT_EQ(picked.bg_min, 2.0f);
        EXPECT_EQ(picked.bg_max, 2.0f);
        EXPECT_EQ(histogram(v, 3, 1, 3, {codes_in(keys, {std::int64_t{1} << 33})}, {}, *gpu, path).background,
                  (std::vector<std::uint32_t>{1, 0, 0}));
    }
}

// NaN elements are passed over wherever they stand: in no side's extent, in no bin.
TEST(ReduceKnownColumns, NanElements) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    const auto v = col<float>({kNaN, 3, kNaN, 9});
    for (const Path path : kPaths) {
        SCOPED_TRACE(name(path));
        for (const auto& values : {std::vector<float>{kNaN, 2, -1}, {2, kNaN, -1}, {2, -1, kNaN}}) {
            const Extent e = extent(col<float>(values), {}, {}, *gpu, path);
            EXPECT_EQ(e.bg_min, -1.0f);
            EXPECT_EQ(e.bg_max, 2.0f);
        }
        EXPECT_EQ(histogram(v, 4, 0, 10, {}, {}, *gpu, path).background, (std::vector<std::uint32_t>{0, 1, 0, 1}));
        // A NaN or infinite range still counts every number in bin 0.
        EXPECT_EQ(histogram(v, 4, kNaN, 10, {}, {}, *gpu, path).background, (std::vector<std::uint32_t>{2, 0, 0, 0}));
        EXPECT_EQ(histogram(v, 4, 0, kInf, {}, {}, *gpu, path).background, (std::vector<std::uint32_t>{2, 0, 0, 0}));
    }
}

// The infinities are no numbers either: in no extent and no bin, wherever they stand, on
// every path (an infinite end would leave every finite value in one bar, and the bars no
// place to stand).
TEST(ReduceKnownColumns, InfinitiesAreNoNumbers) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    std::vector<float> group_of_inf(64, kInf);
    group_of_inf.push_back(2);
    group_of_inf.push_back(-kInf);
    group_of_inf.push_back(5);
    const auto selected = EmphasisCriteriaList{at_least(col<float>({1, 1, 0, 1, 1}), 1)};
    struct Case {
        const char* label;
        NumericData data;
        EmphasisCriteriaList selection;
        Ends extent;
        std::vector<std::uint32_t> bg, fg;  // 3 bins over the extent
    } cases[] = {
        {"+inf first, -inf between", col<float>({kInf, 1, -kInf, 4, 7}), selected, {1, 7, 1, 7}, {1, 1, 1}, {1, 1, 1}},
        {"-inf last, under a selection", col<float>({2, 3, 4, 5, -kInf}), selected, {2, 5, 2, 5}, {1, 1, 2}, {1, 1, 1}},
        {"a whole workgroup of +inf", col<float>(group_of_inf), {}, {2, 5, 2, 5}, {1, 0, 1}, {1, 0, 1}},
        {"Float64 infinities", col<double>({-INFINITY, 0.5, 1.5, 2.5, INFINITY}), {}, {0.5f, 2.5f, 0.5f, 2.5f},
         {1, 1, 1}, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const Path path : kPaths) {
            SCOPED_TRACE(name(path));
            const Extent e = extent(c.data, {}, c.selection, *gpu, path);
            expect_same(e, c.extent);
            const Histogram h = histogram(c.data, 3, e.bg_exact.min, e.bg_exact.max, {}, c.selection, *gpu, path);
            EXPECT_EQ(h.background, c.bg);
            EXPECT_EQ(h.foreground, c.fg);
        }
    }
}

// Bins as numpy.histogram makes them over the same range, each closed on the left and the
// last on the right too, on every path: integers exactly (a whole number on an edge is in
// the bin that starts there, which f32 arithmetic misses for 53 of 0..100 in 100 bins;
// 64-bit integers one apart are told apart), Float64 in f64, and integers over ends with
// a fraction in f64 as numpy converts them.
TEST(ReduceKnownColumns, BinsAsNumpyCountsThem) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    std::vector<std::int32_t> hundred(101);
    std::iota(hundred.begin(), hundred.end(), 0);
    std::vector<std::uint32_t> ones(100, 1);
    ones.back() = 2;
    const std::int64_t two62 = std::int64_t{1} << 62;
    const std::uint64_t two63 = std::uint64_t{1} << 63;
    const double t = 1.7e9;
    struct Case {
        const char* label;
        NumericData data;
        std::uint32_t bins;
        ExactValue lo, hi;
        std::vector<std::uint32_t> counts;
    } cases[] = {
        {"0 to 100 in 100 bins", col(hundred), 100, 0.0f, 100.0f, ones},
        {"2^62 + 0 to 9 in 10 bins", col<std::int64_t>({two62, two62 + 1, two62 + 2, two62 + 3, two62 + 4, two62 + 5,
                                                          two62 + 6, two62 + 7, two62 + 8, two62 + 9}),
         10, ExactValue::of_i64(two62), ExactValue::of_i64(two62 + 9), std::vector<std::uint32_t>(10, 1)},
        {"2^63 + 0, 2^39, 2^40: the middle starts the second bin",
         col<std::uint64_t>({two63, two63 + (std::uint64_t{1} << 39), two63 + (std::uint64_t{1} << 40)}), 2,
         ExactValue::of_u64(two63), ExactValue::of_u64(two63 + (std::uint64_t{1} << 40)), {1, 2}},
        {"Int64 from end to end", col<std::int64_t>({INT64_MIN, -1, 0, INT64_MAX}), 2, ExactValue::of_i64(INT64_MIN),
         ExactValue::of_i64(INT64_MAX), {2, 2}},
        {"below and above whole ends", col<std::int16_t>({-5, 0, 5, 9, 10, 30}), 2, 0.0f, 10.0f, {2, 4}},
        {"seconds an f32 merges", col<double>({t + 0.5, t + 1.5, t + 2.5, t + 3.5}), 4, t + 0.5, t + 3.5, {1, 1, 1, 1}},
        {"integers over ends with a fraction", col<std::uint8_t>({0, 1, 2, 3}), 4, -0.5f, 3.5f, {1, 1, 1, 1}},
        {"integers over a NaN end", col<std::int32_t>({1, 2}), 2, kNaN, 3.0f, {2, 0}},
        {"equal whole ends", col<std::int64_t>({7, 7, 8}), 3, 7.0f, 7.0f, {3, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (const Path path : kPaths) {
            SCOPED_TRACE(name(path));
            const Histogram h = histogram(c.data, c.bins, c.lo, c.hi, {}, {}, *gpu, path);
            EXPECT_EQ(h.background, c.counts);
            EXPECT_EQ(h.foreground, c.counts);
        }
    }
}

TEST(ReduceExactValue, ConversionsAndText) {
    const std::uint64_t big = (std::uint64_t{1} << 63) + 5;
    struct Case {
        const char* label;
        ExactValue v;
        float f32;
        double f64;
        std::optional<kelvo::compute::reduce::WideInt> whole;
        std::string text;
    } cases[] = {
        {"an f32 stays one", 0.1f, 0.1f, static_cast<double>(0.1f), std::nullopt, "0.1"},
        {"a double", 0.1, 0.1f, 0.1, std::nullopt, "0.1"},
        {"a whole double", -3.0, -3.0f, -3.0, -3, "-3"},
        {"a timestamp", ExactValue::of_i64(1700000000000000001), 1.7e18f, 1.7e18, 1700000000000000001,
         "1700000000000000001"},
        {"past the signed range", ExactValue::of_u64(big), 9223372036854775808.0f, 9223372036854775808.0, big,
         "9223372036854775813"},
        {"infinity", kInf, kInf, INFINITY, std::nullopt, "inf"},
        {"NaN", kNaN, kNaN, NAN, std::nullopt, "NaN"},
        {"past 2^64", 4e19, 4e19f, 4e19, std::nullopt, "40000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (std::isnan(c.f64)) {
            EXPECT_TRUE(std::isnan(c.v.to_f32()) && std::isnan(c.v.to_f64()));
        } else {
            EXPECT_EQ(c.v.to_f32(), c.f32);
            EXPECT_EQ(c.v.to_f64(), c.f64);
        }
        // (__int128 has no printer: compared as a condition)
        EXPECT_TRUE(c.v.whole() == c.whole);
        EXPECT_EQ(c.v.text(), c.text);
    }
}

// The shader counts 1 to 256 bins; other counts are answered as the CPU path answers them,
// with or without a GPU context.
TEST(ReduceKnownColumns, BinCountsOutsideOneTo256) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    const auto v = col<float>({1, 2});
    const auto excluded = EmphasisCriteriaList{at_least(col<float>({0, 0}), 1)};
    for (const auto* context : both_paths(gpu)) {
        SCOPED_TRACE(context ? "gpu" : "cpu");
        // No bins: an included element has nowhere to go; with none included both lists are empty.
        EXPECT_EQ(error_text([&] { histogram(v, 0, 0, 1, {}, {}, context); }),
                  "Histogram bin 0 is out of range for 0 bins");
        const Histogram empty = histogram(col<float>({}), 0, 0, 1, {}, {}, context);
        EXPECT_TRUE(empty.background.empty() && empty.foreground.empty());
        const Histogram none_in = histogram(v, 0, 0, 1, excluded, {}, context);
        EXPECT_TRUE(none_in.background.empty() && none_in.foreground.empty());

        std::vector<std::uint32_t> wide(300, 0);
        wide[0] = 1;    // 1 over [1, 2]
        wide[299] = 1;  // 2 clamps to the last bin
        const Histogram h = histogram(v, 300, 1, 2, {}, {at_least(v, 2)}, context);
        EXPECT_EQ(h.background, wide);
        wide[0] = 0;
        EXPECT_EQ(h.foreground, wide);
    }
    // The shader itself is never asked for them.
    EXPECT_EQ(error_text([&] {
                  run_task(reduce::compute_reduce_fg_bg(*gpu, v, reduce::ReduceMode::histogram(257, 0, 1), {}, {}));
              }),
              "A histogram needs 1 to 256 bins, got 257");
}

// A pseudo-random column with criteria columns, reduced on both paths.
struct Fixture {
    NumericData values, codes, weights;
    EmphasisCriteriaList filtering, selection;
};

Fixture mixed_fixture(std::size_t n, bool extremes_at_end) {
    std::vector<float> values(n);
    std::vector<std::int16_t> codes(n);
    std::vector<std::uint8_t> weights(n);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        values[i] = static_cast<float>(state >> 8) / 16777216.0f * 200.0f - 100.0f;
        codes[i] = static_cast<std::int16_t>(state % 7) - 3;
        weights[i] = static_cast<std::uint8_t>(state >> 24);
    }
    if (extremes_at_end && n >= 2) {
        values[n - 1] = 1000.0f;
        codes[n - 1] = 0;
        weights[n - 1] = 200;
        values[n - 2] = -1000.0f;
        codes[n - 2] = 1;
        weights[n - 2] = 10;
    }
    Fixture f{col(std::move(values)), col(std::move(codes)), col(std::move(weights)), {}, {}};
    f.filtering = {codes_in(f.codes, {-3, 0, 1, 2}),
                   EmphasisCriteria{QuantitativeCriteriaParams{f.weights, std::nullopt, 250.0f, std::nullopt, true}}};
    f.selection = {at_least(f.weights, 128)};
    return f;
}

TEST(ReduceAgreement, GpuMatchesCpuUnderCriteria) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    for (const std::size_t n : {1, 63, 64, 65, 1000, 20000}) {
        SCOPED_TRACE(n);
        const Fixture f = mixed_fixture(n, false);
        // The fixture's values lie within +-100, so the shader's identities can only
        // mean a side without elements, which the CPU reports as infinities.
        Extent g = shader_extent(*gpu, f.values, f.filtering, f.selection);
        for (float* x : {&g.bg_min, &g.bg_max, &g.fg_min, &g.fg_max})
            if (std::abs(*x) == kFloatMax) *x = std::copysign(kInf, *x);
        expect_same(g, extent(f.values, f.filtering, f.selection, nullptr));
        for (const std::uint32_t bins : {1u, 7u, 64u, 256u}) {
            const auto g = shader_histogram(*gpu, f.values, bins, -80, 90, f.filtering, f.selection);
            const auto c = histogram(f.values, bins, -80, 90, f.filtering, f.selection, nullptr);
            EXPECT_EQ(g.background, c.background) << bins;
            EXPECT_EQ(g.foreground, c.foreground) << bins;
        }
    }
}

// 64 x 65535 + 1 elements: two dispatch chunks of 4,194,240 and 1 elements.
TEST(ReduceAgreement, TwoChunksGiveTheCpuTotals) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    const std::uint64_t chunk = 64ull * gpu->max_compute_workgroups_per_dimension();
    const Fixture f = mixed_fixture(static_cast<std::size_t>(chunk + 1), true);

    const auto partials =
        run_task(reduce::compute_reduce_fg_bg(*gpu, f.values, reduce::ReduceMode{}, f.filtering, f.selection));
    EXPECT_EQ(partials.background.size(), 2 * (chunk / 64 + 1));

    const Extent g = shader_extent(*gpu, f.values, f.filtering, f.selection);
    expect_same(g, extent(f.values, f.filtering, f.selection, nullptr));
    EXPECT_EQ(g.bg_max, 1000.0f);  // the last element, alone in the second chunk
    EXPECT_EQ(g.fg_max, 1000.0f);
    EXPECT_EQ(g.bg_min, -1000.0f);
    EXPECT_GT(g.fg_min, -1000.0f);  // its weight keeps it in the background

    const auto gh = shader_histogram(*gpu, f.values, 256, -100, 100, f.filtering, f.selection);
    const auto ch = histogram(f.values, 256, -100, 100, f.filtering, f.selection, nullptr);
    EXPECT_EQ(gh.background, ch.background);
    EXPECT_EQ(gh.foreground, ch.foreground);
    EXPECT_EQ(gh.background.back(), ch.background.back());
}

// The bits of an extent, so that -0 differs from +0 and NaN equals NaN.
std::array<std::uint32_t, 4> bits_of(const Extent& e) {
    std::array<std::uint32_t, 4> out;
    const float values[] = {e.bg_min, e.bg_max, e.fg_min, e.fg_max};
    std::memcpy(out.data(), values, sizeof(values));
    return out;
}

float float_of_bits(std::uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

// A software adapter's context answers on the CPU what the shader answers on the device,
// bit for bit: the signs of zeros where +0 and -0 meet in one workgroup or in several,
// NaN anywhere in a workgroup or filling one, infinities against the shader's
// identities, subnormals, 64-bit columns past 32 bits, bin edges, and columns long
// enough for several CPU chunks and two dispatch chunks.
TEST(ReduceAgreement, CpuAdapterAnswersAsTheShader) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    ASSERT_TRUE(gpu->cpu_adapter()) << gpu->adapter_name();
    const float den = float_of_bits(3), neg_den = float_of_bits(0x80000003u);

    std::vector<float> zero_lanes(64, 0.0f);
    zero_lanes[32] = -0.0f;
    std::vector<float> zeros_in_groups(200, 1.0f);
    zeros_in_groups[70] = -0.0f;   // the second workgroup's only zero
    zeros_in_groups[10] = 0.0f;    // the first's
    zeros_in_groups[150] = -0.0f;
    zeros_in_groups[151] = 0.0f;
    std::vector<float> nan_group(130, 2.0f);
    std::fill(nan_group.begin() + 64, nan_group.begin() + 128, kNaN);
    nan_group[129] = -2.0f;
    // Many workgroups of +-0, NaN and a few numbers, under criteria that leave lanes out.
    const std::size_t n = 100000;
    std::vector<float> specials(n), weights(n);
    std::uint32_t state = 99;
    const float pool[] = {0.0f, -0.0f, kNaN, 0.0f, -0.0f, 1.0f, -1.0f, den, neg_den, 0.0f};
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        specials[i] = pool[(state >> 16) % 10];
        weights[i] = static_cast<float>((state >> 8) % 100);
    }
    const auto w = col<float>(weights);
    const EmphasisCriteriaList most{at_least(w, 10)}, half{at_least(w, 50)};
    std::vector<float> mostly_zero = specials;
    for (float& v : mostly_zero)
        if (std::abs(v) == 1.0f) v = std::copysign(0.0f, v);
    const Fixture mixed = mixed_fixture(20000, true);
    const std::uint64_t chunk = 64ull * gpu->max_compute_workgroups_per_dimension();
    const Fixture two_chunks = mixed_fixture(static_cast<std::size_t>(chunk + 1), true);

    struct Case {
        const char* label;
        NumericData data;
        EmphasisCriteriaList filtering, selection;
        float lo, hi;  // the histogram's range
    } cases[] = {
        {"-0 then +0", col<float>({-0.0f, 0.0f}), {}, {}, -1, 1},
        {"+0 then -0", col<float>({0.0f, -0.0f}), {}, {}, -1, 1},
        {"-0 meets +0 in the tree's first step", col<float>(zero_lanes), {}, {}, -1, 1},
        {"zeros in several workgroups", col<float>(zeros_in_groups), {}, {}, 0, 2},
        {"a workgroup of NaN", col<float>(nan_group), {}, {}, -2, 2},
        {"NaN only", col<float>({kNaN, kNaN}), {}, {}, 0, 1},
        // Groups whose 64 lanes all hold elements never meet the identities.
        {"whole workgroups of NaN only", col<float>(std::vector<float>(128, kNaN)), {}, {}, 0, 1},
        {"a whole workgroup of +inf", col<float>(std::vector<float>(64, kInf)), {}, {}, 0, 1},
        {"a whole workgroup of -inf", col<float>(std::vector<float>(64, -kInf)), {}, {}, 0, 1},
        {"NaN first, middle and last", col<float>({kNaN, 3, kNaN, -4, kNaN}), {}, {}, -4, 3},
        {"infinities against the identities", col<float>({kInf, -kInf}), {}, {at_least(col<float>({1, 0}), 1)},
         0, 1},
        {"+inf only", col<float>({kInf}), {}, {}, 0, 1},
        {"the identities themselves", col<float>({kFloatMax, -kFloatMax}), {}, {}, -kFloatMax, kFloatMax},
        {"subnormals", col<float>({den, neg_den, float_of_bits(1)}), {}, {}, neg_den, den},
        {"a subnormal range", col<float>({float_of_bits(2), float_of_bits(5)}), {}, {}, 0, float_of_bits(6)},
        {"+-0, NaN and subnormals under criteria", col<float>(specials), most, half, -1, 1},
        {"mostly zeros under criteria", col<float>(mostly_zero), most, half, neg_den, den},
        {"doubles round to +-0, inf and NaN", col<double>({1e-50, -1e-50, 1e300, -1e300, std::nan(""), 0.5}), {}, {},
         0, 1},
        {"Uint32 rounds to f32", col<std::uint32_t>({16777217u, 4294967295u, 3u}), {}, {}, 0, 4294967296.0f},
        {"Int32 ends", col<std::int32_t>({-2147483647 - 1, 2147483647, 0}), {}, {}, -3e9f, 3e9f},
        {"Uint64 past 2^32", col<std::uint64_t>({(1ull << 32) + 5, (1ull << 33) - 1, 7}), {}, {}, 0,
         10},
        {"Int64 past 2^31", col<std::int64_t>({-3, std::int64_t{1} << 31, -(std::int64_t{1} << 40)}), {},
         {}, -10, 10},
        {"Int8 ends", col<std::int8_t>({-128, 127}), {}, {}, -128, 127},
        {"bin edges of an odd range", col<float>({0.1f, 0.3f, 0.7f, 1.0f / 3, 2.0f / 3, 0.9f, 1.1f}), {}, {}, 0.1f,
         1.1f},
        {"empty column", col<float>({}), {}, {}, 0, 1},
        {"nothing passes the filter", mixed.values, {codes_in(mixed.codes, {})}, {}, 0, 1},
        {"pseudo-random under criteria", mixed.values, mixed.filtering, mixed.selection, -80, 90},
        {"two dispatch chunks", two_chunks.values, two_chunks.filtering, two_chunks.selection, -100, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(bits_of(extent(c.data, c.filtering, c.selection, gpu.get())),
                  bits_of(shader_extent(*gpu, c.data, c.filtering, c.selection)));
        for (const std::uint32_t bins : {1u, 7u, 256u}) {
            const Histogram on_cpu = histogram(c.data, bins, c.lo, c.hi, c.filtering, c.selection, gpu.get());
            const Histogram shader = shader_histogram(*gpu, c.data, bins, c.lo, c.hi, c.filtering, c.selection);
            EXPECT_EQ(on_cpu.background, shader.background) << bins << " bins";
            EXPECT_EQ(on_cpu.foreground, shader.foreground) << bins << " bins";
        }
    }
}

// A column beyond what one data texture can address is reduced on the CPU.
TEST(ReduceAgreement, ColumnsBeyondOneTextureFallBackToTheCpu) {
    auto gpu = make_context();
    ASSERT_TRUE(gpu);
    const std::uint64_t side = gpu->max_texture_dimension_2d();
    EXPECT_TRUE(reduce::gpu_can_reduce(*gpu, side * side));
    EXPECT_FALSE(reduce::gpu_can_reduce(*gpu, side * side + 1));

    std::vector<std::uint8_t> big(static_cast<std::size_t>(side * side + 1), 1);
    big.back() = 200;
    const auto data = col(std::move(big));
    const Extent e = extent(data, {}, {}, gpu.get());
    EXPECT_EQ(e.bg_max, 200.0f);
    EXPECT_EQ(e.bg_min, 1.0f);
    const auto h = histogram(data, 2, 0, 256, {}, {}, gpu.get());
    EXPECT_EQ(h.background, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(side * side), 1}));
    EXPECT_NE(error_text([&] { run_task(reduce::compute_reduce_fg_bg(*gpu, data, reduce::ReduceMode{}, {}, {})); }),
              "");
}

// The extent of one pass from the first element to the last, the definition the chunked
// CPU path keeps: NaN elements are passed over.
template <class T, class Pred>
std::pair<float, float> one_pass_extent(const std::vector<T>& values, Pred&& included_element) {
    const auto included = [&](std::size_t i) {
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(values[i])) return false;
        }
        return included_element(i);
    };
    std::size_t i = 0;
    while (i < values.size() && !included(i)) ++i;
    if (i == values.size()) return {kInf, -kInf};
    T lo = values[i], hi = values[i];
    for (; i < values.size(); ++i) {
        if (!included(i)) continue;
        if (values[i] < lo) lo = values[i];
        if (values[i] > hi) hi = values[i];
    }
    return {static_cast<float>(lo), static_cast<float>(hi)};
}

void expect_same_float(float a, float b, const std::string& what) {
    if (std::isnan(b)) {
        EXPECT_TRUE(std::isnan(a)) << what;
    } else {
        EXPECT_EQ(a, b) << what;
    }
}

// Columns long enough to be cut into many chunks: every chunk's result is folded in
// chunk order, so the CPU path answers as one pass over the column does.
template <class T>
void expect_one_pass_results(const char* label, const std::vector<T>& values, const EmphasisCriteriaList& filtering,
                             const EmphasisCriteriaList& selection) {
    SCOPED_TRACE(label);
    const NumericData data = col<T>(values);
    const auto bg = [&](std::size_t i) { return kelvo::emphasis_mode::cpu_is_included(filtering, i); };
    const auto fg = [&](std::size_t i) { return bg(i) && kelvo::emphasis_mode::cpu_is_included(selection, i); };
    const Extent e = extent(data, filtering, selection, nullptr);
    const auto [bg_min, bg_max] = one_pass_extent(values, bg);
    const auto [fg_min, fg_max] = one_pass_extent(values, fg);
    expect_same_float(e.bg_min, bg_min, "bg min");
    expect_same_float(e.bg_max, bg_max, "bg max");
    expect_same_float(e.fg_min, fg_min, "fg min");
    expect_same_float(e.fg_max, fg_max, "fg max");
    const float lo = -100, hi = 100;
    std::vector<std::uint32_t> bg_counts(7), fg_counts(7);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isnan(static_cast<float>(values[i]))) continue;
        std::uint32_t bin = 0;
        if constexpr (std::is_integral_v<T>) {
            // Integers over whole ends count exactly.
            const auto v = static_cast<kelvo::compute::reduce::WideInt>(values[i]);
            bin = v <= -100 ? 0 : v >= 100 ? 6 : static_cast<std::uint32_t>((v + 100) * 7 / 200);
        } else {
            bin = reduce::histogram_bin(static_cast<float>(values[i]), 7, lo, hi);
        }
        if (bg(i)) bg_counts[bin] += 1;
        if (fg(i)) fg_counts[bin] += 1;
    }
    const Histogram h = histogram(data, 7, lo, hi, filtering, selection, nullptr);
    EXPECT_EQ(h.background, bg_counts);
    EXPECT_EQ(h.foreground, fg_counts);
}

TEST(ReduceCpu, ChunkedPathsAnswerAsOnePass) {
    constexpr std::size_t n = std::size_t{1} << 20;
    std::vector<float> floats(n);
    std::vector<std::int8_t> bytes(n);
    std::vector<std::uint64_t> wide(n);
    std::vector<float> codes(n);
    std::uint32_t state = 7;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        floats[i] = static_cast<float>(state >> 8) / 16777216.0f * 180.0f - 90.0f;
        bytes[i] = static_cast<std::int8_t>(state >> 24);
        wide[i] = (std::uint64_t{state} << 20) + 5;
        codes[i] = static_cast<float>(state % 64);
    }
    // A NaN opening a later chunk, with smaller and larger values after it in that chunk.
    std::vector<float> later_nan = floats;
    later_nan[3 * 65536] = kNaN;
    later_nan[3 * 65536 + 1] = -95.0f;
    later_nan[3 * 65536 + 2] = 95.0f;
    std::vector<float> first_nan = later_nan;
    first_nan[0] = kNaN;
    // Included codes longer than a short scan, unsorted and repeated.
    std::vector<std::int64_t> included;
    for (std::int64_t c = 63; c >= 0; c -= 3) included.push_back(c);
    included.push_back(9);
    const EmphasisCriteriaList by_code{codes_in(col<float>(codes), included)};
    const EmphasisCriteriaList positive{at_least(col<float>(floats), 0.0f)};

    expect_one_pass_results("no criteria", floats, {}, {});
    expect_one_pass_results("a NaN opening a later chunk", later_nan, {}, positive);
    expect_one_pass_results("a NaN first", first_nan, by_code, {});
    expect_one_pass_results("Int8 under both lists", bytes, by_code, positive);
    expect_one_pass_results("Uint64 with a selection only", wide, {}, by_code);
    // The NaN first is passed over like the others.
    EXPECT_EQ(extent(col<float>(first_nan), {}, {}, nullptr).bg_min, -95.0f);
}

// The CPU histogram bins a block of elements before counting them, into four interleaved
// copies of the bins up to 4096 bins and one copy past that: its counts are those of one
// plain loop for long runs of one bin, for lengths that are no multiple of the block or
// of four, and for bin counts on either side of those limits.
TEST(ReduceCpu, HistogramCountsAsOneLoop) {
    const std::size_t n = (std::size_t{1} << 18) + 3;
    std::vector<float> sorted(n), noisy(n), weights(n);
    std::uint32_t state = 11;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        sorted[i] = static_cast<float>(i) / static_cast<float>(n) * 100.0f;
        noisy[i] = static_cast<float>(state >> 8) / 16777216.0f * 120.0f - 10.0f;
        weights[i] = static_cast<float>(state % 100) / 100.0f;
    }
    const auto w = col<float>(weights);
    const EmphasisCriteriaList half{at_least(w, 0.5f)};
    const EmphasisCriteriaList most{at_least(w, 0.1f)};
    struct Case {
        const char* label;
        std::vector<float> values;
        std::uint32_t bins;
        EmphasisCriteriaList filtering, selection;
    } cases[] = {
        {"sorted: long runs in one bin", sorted, 50, {}, {}},
        {"sorted under both lists", sorted, 50, most, half},
        {"noise in 4096 bins", noisy, 4096, {}, half},
        {"noise in 4097 bins", noisy, 4097, most, {}},
        {"noise in 70000 bins, one chunk", noisy, 70000, {}, half},
        {"three elements", {3, 1, 2}, 4, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::uint32_t> bg(c.bins), fg(c.bins);
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            if (!kelvo::emphasis_mode::cpu_is_included(c.filtering, i)) continue;
            const std::uint32_t bin = reduce::histogram_bin(c.values[i], c.bins, 0, 100);
            bg[bin] += 1;
            if (kelvo::emphasis_mode::cpu_is_included(c.selection, i)) fg[bin] += 1;
        }
        const Histogram h = histogram(col<float>(c.values), c.bins, 0, 100, c.filtering, c.selection, nullptr);
        EXPECT_EQ(h.background, bg);
        EXPECT_EQ(h.foreground, fg);
    }
}

// A failure in one chunk fails the whole reduction with its own message.
TEST(ReduceCpu, AFailingChunkFailsTheReduction) {
    const auto v = col<float>(std::vector<float>(std::size_t{1} << 20, 1.0f));
    EXPECT_EQ(error_text([&] { histogram(v, 0, 0, 1, {}, {}, nullptr); }), "Histogram bin 0 is out of range for 0 bins");
}

TEST(ReduceCpu, HistogramBinsFollowTheF32Arithmetic) {
    struct Case {
        const char* label;
        float v, lo, hi;
        std::uint32_t bins, expected;
    } cases[] = {
        {"start of the range", 1, 1, 5, 4, 0},
        {"end of the range clamps to the last bin", 5, 1, 5, 4, 3},
        {"middle", 3, 1, 5, 4, 2},
        {"below", -7, 1, 5, 4, 0},
        {"NaN", kNaN, 1, 5, 4, 0},
        {"empty range", 9, 2, 2, 4, 0},
        {"infinite range", 9, 0, kInf, 4, 0},
        {"+inf value", kInf, 0, 1, 4, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(reduce::histogram_bin(c.v, c.bins, c.lo, c.hi), c.expected) << c.label;
}

}  // namespace
