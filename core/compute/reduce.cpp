// The reduction's entry points: which room reduces a column, the device's or the CPU's (see
// reduce.hpp), and the exact values it answers with.
#include "core/compute/reduce.hpp"

#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "core/compute/reduce_cpu.hpp"
#include "core/compute/reduce_gpu.hpp"
#include "core/gpu/context.hpp"
#include "core/number_text.hpp"

namespace kelvo::compute::reduce {
namespace {

// Whether the shader's reduction runs on the device: the context's device is made here,
// at its first use, and a refused device leaves the reduction to the CPU.
Task<bool> on_device(const gpu::Context& gpu) {
    // A CPU adapter's context never opens its device here: the callers then compute the shader's
    // answers on the CPU threads, so no upload or pipeline build is paid for.
    if (gpu.cpu_adapter()) co_return false;
    auto opening = gpu.open();
    co_return co_await std::move(opening);
}

}  // namespace

bool reduced_by_the_shader(const NumericData& data) {
    return data.element_type() == numeric_data::ElementType::Float32;
}

Task<Extent> reduce_extent(NumericData data, EmphasisCriteriaList filtering, EmphasisCriteriaList selection,
                           const gpu::Context* gpu) {
    // The checks run in order: no context, a column other than Float32, or one the data texture
    // cannot hold whole each go to cpu_extent, which reduces in the column's own arithmetic.
    if (gpu == nullptr || !reduced_by_the_shader(data) || !gpu_can_reduce(*gpu, data.len()))
        co_return cpu_extent(data, filtering, selection);
    auto opening = on_device(*gpu);
    // A refused device, or a CPU adapter, still gets the shader's f32 answers, computed on the
    // CPU, so the extent matches the device path.
    if (!co_await std::move(opening)) co_return shader_extent_on_cpu(data, filtering, selection);
    co_return gpu_extent(*gpu, data, filtering, selection);
}

Task<Histogram> reduce_histogram_with_known_extent(NumericData data, std::uint32_t num_bins, ExactValue data_min,
                                                   ExactValue data_max, EmphasisCriteriaList filtering,
                                                   EmphasisCriteriaList selection, const gpu::Context* gpu) {
    // A software adapter's shader would count the same bins on the same cores, behind an upload.
    const bool gpu_bins = num_bins >= 1 && num_bins <= MAX_HISTOGRAM_BINS;
    // Bin counts outside 1 to 256 never reach the shader, whose local histograms hold at most 256;
    // 0 bins is left for cpu_histogram to refuse once an element is included.
    if (gpu == nullptr || !gpu_bins || !reduced_by_the_shader(data) || !gpu_can_reduce(*gpu, data.len()) ||
        gpu->cpu_adapter()) {
        co_return cpu_histogram(data, num_bins, data_min, data_max, filtering, selection);
    }
    auto opening = on_device(*gpu);
    if (!co_await std::move(opening)) co_return cpu_histogram(data, num_bins, data_min, data_max, filtering, selection);
    // The shader takes the ends as their nearest f32s; an i64 end of 2^62 + 1 reaches it as 2^62.
    co_return gpu_histogram(*gpu, data, num_bins, data_min.to_f32(), data_max.to_f32(), filtering, selection);
}

Task<Extent> reduce_extent_on_device(const gpu::Context& gpu, NumericData data, EmphasisCriteriaList filtering,
                                     EmphasisCriteriaList selection) {
    // Even on the device path, a column other than Float32 is reduced on the CPU.
    if (!reduced_by_the_shader(data)) co_return cpu_extent(data, filtering, selection);
    auto opening = gpu.open();
    // Unlike reduce_extent, a refused device throws here instead of falling back, since these
    // entry points promise the device's own answers.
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

// The floats are only the exact ends rounded to nearest; callers that need exact bin edges read
// bg_exact and fg_exact.
Extent Extent::of(const ExactRange& background, const ExactRange& foreground) {
    return Extent{background.min.to_f32(), background.max.to_f32(), foreground.min.to_f32(),
                  foreground.max.to_f32(),  background,              foreground};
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
                // Both 64-bit integer types always fit WideInt, so an integer is always whole.
                return static_cast<WideInt>(v);
            }
        },
        value_);
}

std::string ExactValue::text() const {
    return std::visit(
        [](auto v) -> std::string {
            // Floats and doubles use their shortest round-trip text, and integers use plain
            // decimal digits, so the text never loses a digit.
            if constexpr (std::is_floating_point_v<decltype(v)>) return shortest_text(v);
            else return fmt::format("{}", v);
        },
        value_);
}

}  // namespace kelvo::compute::reduce
