#include "core/parallel.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/runtime/lazy_pool.hpp"

namespace kelvo::parallel {
namespace {

std::size_t thread_count() { return std::max(1u, std::thread::hardware_concurrency()); }

boost::asio::thread_pool& computing() {
    // Deliberately leaked, like the runtime's pools, and made anew in a forked child.
    static auto* pool = new runtime::LazyPool(thread_count());
    return pool->get();
}

// Shared with the helpers posted to the pool: a helper that starts after the caller has
// returned finds no job left and never touches `job`, which lives in the caller's frame.
struct Run {
    Run(std::size_t count, const std::function<void(std::size_t)>* job) : count(count), job(job), errors(count) {}
    const std::size_t count;
    const std::function<void(std::size_t)>* const job;
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> errors;
    std::mutex mutex;
    std::condition_variable all_done;
    std::size_t done = 0;

    // Takes jobs until none is left.
    void work() {
        for (std::size_t k = next.fetch_add(1, std::memory_order_relaxed); k < count;
             k = next.fetch_add(1, std::memory_order_relaxed)) {
            try {
                (*job)(k);
            } catch (...) {
                errors[k] = std::current_exception();
            }
            std::lock_guard lock(mutex);
            if (++done == count) all_done.notify_all();
        }
    }
};

}  // namespace

Chunks chunks_of(std::size_t n, std::size_t min_length, std::size_t max_count) {
    Chunks c;
    c.n = n;
    const std::size_t wanted = std::max<std::size_t>(1, std::min(max_count, thread_count() * 4));
    c.length = std::max<std::size_t>({1, min_length, (n + wanted - 1) / wanted});
    c.count = (n + c.length - 1) / c.length;
    return c;
}

void run_jobs(std::size_t count, const std::function<void(std::size_t)>& job) {
    if (count == 0) return;
    if (count == 1) {
        job(0);
        return;
    }
    auto run = std::make_shared<Run>(count, &job);
    const std::size_t helpers = std::min(count - 1, thread_count());
    for (std::size_t h = 0; h < helpers; ++h) boost::asio::post(computing(), [run] { run->work(); });
    run->work();
    std::vector<std::exception_ptr> errors;
    {
        std::unique_lock lock(run->mutex);
        run->all_done.wait(lock, [&] { return run->done == run->count; });
        // Taken out of the run, which a helper may still hold and destroy on its own
        // thread: the failures end with the caller that reads them.
        errors = std::move(run->errors);
    }
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace kelvo::parallel
