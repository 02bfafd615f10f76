// Times the extent and a 256-bin histogram of 10 M float32 values on each path of the
// reductions: the shader on the device ("shader"), the device's context as requests pass
// it ("context": on a CPU adapter the shader's answers computed on the CPU) and no context
// ("cpu"). Then the same of 10 M int64 nanosecond timestamps over ten minutes, which
// every path counts exactly on the CPU ("context_int64", "cpu_int64"), and the extent
// through the context of columns on either side of the largest one the device holds
// whole, which a request must not find slower for being smaller.
// Prints one "name seconds" line per measurement (the best of a few runs); nothing is
// asserted. With path arguments the 10 M float32 values are also written to the first
// and the int64 values to the second, raw and little-endian, so that other tools can
// time the same data.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/compute/reduce.hpp"
#include "core/gpu/context.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

namespace reduce = kelvo::compute::reduce;

using kelvo::test::run_task;

template <class F>
double best_seconds(int repeats, F&& f) {
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < repeats; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::size_t n = 10'000'000;
    constexpr int repeats = 3;
    kelvo::Elements<float> values(n);
    std::uint32_t state = 2024;
    for (auto& v : values) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / 16777216.0f * 1000.0f - 500.0f;
    }
    if (argc > 1) {
        std::ofstream out(argv[1], std::ios::binary);
        out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(n * sizeof(float)));
    }
    const auto data = kelvo::numeric_data::NumericData::from_vector(std::move(values));
    kelvo::Elements<std::int64_t> stamps(n);
    std::uint64_t wide_state = 45;
    for (auto& t : stamps) {
        wide_state = wide_state * 6364136223846793005ull + 1442695040888963407ull;
        t = 1'700'000'000'000'000'000 + static_cast<std::int64_t>((wide_state >> 11) % 600'000'000'000ull);
    }
    if (argc > 2) {
        std::ofstream out(argv[2], std::ios::binary);
        out.write(reinterpret_cast<const char*>(stamps.data()), static_cast<std::streamsize>(n * sizeof(std::int64_t)));
    }
    const auto timestamps = kelvo::numeric_data::NumericData::from_vector(std::move(stamps));

    const auto gpu = run_task(kelvo::gpu::get_or_init_gpu_context());
    const auto time_column = [&](const std::string& name, const kelvo::numeric_data::NumericData& column,
                                 const kelvo::gpu::Context* context, bool shader) {
        reduce::Extent e;
        const double extent_s = best_seconds(repeats, [&] {
            e = run_task(shader ? reduce::reduce_extent_on_device(*context, column, {}, {})
                                : reduce::reduce_extent(column, {}, {}, context));
        });
        const double histogram_s = best_seconds(repeats, [&] {
            run_task(shader ? reduce::reduce_histogram_on_device(*context, column, 256, e.bg_exact.min, e.bg_exact.max,
                                                                 {}, {})
                            : reduce::reduce_histogram_with_known_extent(column, 256, e.bg_exact.min, e.bg_exact.max, {},
                                                                         {}, context));
        });
        std::printf("%s_extent %.6f\n%s_histogram %.6f\n", name.c_str(), extent_s, name.c_str(), histogram_s);
    };
    const auto time_path = [&](const char* name, const kelvo::gpu::Context* context, bool shader) {
        time_column(name, data, context, shader);
        if (!shader) time_column(std::string(name) + "_int64", timestamps, context, false);
    };
    if (gpu) {
        // The GPU path refuses columns its data texture cannot hold; 10 M values need 8192 x 1221.
        if (!reduce::gpu_can_reduce(*gpu, n)) std::fprintf(stderr, "the device cannot hold the column whole\n");
        std::fprintf(stderr, "GPU: %s%s\n", gpu->adapter_name().c_str(), gpu->cpu_adapter() ? " (a CPU adapter)" : "");
        time_path("shader", gpu.get(), true);
        time_path("context", gpu.get(), false);
    } else {
        std::fprintf(stderr, "no GPU adapter: the GPU paths are not timed\n");
    }
    time_path("cpu", nullptr, false);

    if (gpu) {
        const std::uint64_t side = gpu->max_texture_dimension_2d();
        for (const std::uint64_t size : {side * side, side * side + 1}) {
            const auto column = kelvo::numeric_data::NumericData::from_vector(kelvo::Elements<float>(size, 1.0f));
            const double s = best_seconds(repeats, [&] { run_task(reduce::reduce_extent(column, {}, {}, gpu.get())); });
            std::printf("context_extent_of_%llu %.6f\n", static_cast<unsigned long long>(size), s);
        }
    }
    return 0;
}
