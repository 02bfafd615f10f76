// Data-parallel loops of the CPU paths (the reductions): a range of elements cut into
// chunks that the caller and the process's computing threads take in turn. The caller
// blocks until every chunk is done, as it does for a GPU read-back, and takes chunks
// itself meanwhile, so a loop finishes even while every computing thread is busy with
// the chunks of other requests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>

namespace kelvo::parallel {

// How [0, n) is cut: `count` chunks of `length` elements, the last one shorter.
struct Chunks {
    std::size_t n = 0;
    std::size_t length = 1;
    std::size_t count = 0;

    std::size_t begin(std::size_t k) const { return k * length; }
    std::size_t end(std::size_t k) const { return std::min(n, (k + 1) * length); }
};

// About four chunks per computing thread, none shorter than `min_length` elements (so a
// short range is one chunk) and at most `max_count` of them.
Chunks chunks_of(std::size_t n, std::size_t min_length, std::size_t max_count = static_cast<std::size_t>(-1));

// Runs job(k) for every k below `count`, on the computing threads and the caller. Every
// job that started has finished when this returns; the failure of the lowest-numbered
// failing job is rethrown.
void run_jobs(std::size_t count, const std::function<void(std::size_t)>& job);

}  // namespace kelvo::parallel
