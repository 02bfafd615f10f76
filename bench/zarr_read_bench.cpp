// Whole-array read of a float32 Zarr array from a directory storage, best of N, for
// bench/zarr_read_bench.py. Prints one JSON line: seconds, count, crc32, peak_rss.
//   zarr_read_bench <store directory> <array path> [repeats] [as-request]
// With "as-request", each read counts as a request in flight, as a layer's read does: the
// allocator then runs as requests leave it (large blocks mapped on their own, freed
// memory handed back when the read ends); without it, with glibc's own thresholds.
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime/in_flight.hpp"
#include "zarr/local_storage.hpp"
#include "zarr/reader.hpp"

namespace {

template <class T>
T run(kelvo::Task<T> task) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return result.get();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <store directory> <array path> [repeats]\n", argv[0]);
        return 2;
    }
    int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
    const bool as_request = argc > 4 && std::string_view(argv[4]) == "as-request";
    auto storage = std::make_shared<kelvo::zarr::DirectoryStorage>(argv[1]);
    double best = 1e300;
    std::size_t count = 0;
    uLong crc = 0;
    for (int i = 0; i < repeats; ++i) {
        std::optional<kelvo::runtime::InFlight> request;
        if (as_request) request.emplace();
        auto start = std::chrono::steady_clock::now();
        kelvo::zarr::Array array = run(kelvo::zarr::Array::open(storage, argv[2]));
        kelvo::Elements<float> values = run(array.read_all<float>());
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, seconds);
        count = values.size();
        crc = crc32(0L, reinterpret_cast<const Bytef*>(values.data()), static_cast<uInt>(values.size() * sizeof(float)));
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("{\"seconds\": %.6f, \"count\": %zu, \"crc32\": %lu, \"peak_rss\": %ld}\n", best, count, crc,
                usage.ru_maxrss * 1024L);
    return 0;
}
