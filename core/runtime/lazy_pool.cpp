#include "core/runtime/lazy_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/runtime/signal_mask.hpp"

namespace kelvo::runtime {
namespace {

// Guards making pools and the list of them; held across fork() so that the child finds it
// free and the list whole.
std::mutex& pools_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Where each pool keeps its threads, so that a forked child can forget them all.
std::vector<std::atomic<boost::asio::thread_pool*>*>& all_pools() {
    static auto* pools = new std::vector<std::atomic<boost::asio::thread_pool*>*>;
    return *pools;
}

void lock_pools_for_fork() { pools_mutex().lock(); }
void unlock_pools_after_fork() { pools_mutex().unlock(); }

// The child has only the thread that forked: the parent's pool threads and the work they
// were running stay behind.
void forget_parents_pools_in_fork_child() {
    for (auto* pool : all_pools()) pool->store(nullptr, std::memory_order_relaxed);
    pools_mutex().unlock();
}

}  // namespace

LazyPool::LazyPool(std::size_t threads) : threads_(std::max<std::size_t>(threads, 1)) {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(lock_pools_for_fork, unlock_pools_after_fork, forget_parents_pools_in_fork_child);
    });
    std::lock_guard lock(pools_mutex());
    all_pools().push_back(&pool_);
}

boost::asio::thread_pool& LazyPool::get() {
    if (auto* pool = pool_.load(std::memory_order_acquire)) return *pool;
    std::lock_guard lock(pools_mutex());
    auto* pool = pool_.load(std::memory_order_relaxed);
    if (!pool) {
        AsyncSignalMask mask;  // inherited by the pool's threads
        pool = new boost::asio::thread_pool(threads_);
        pool_.store(pool, std::memory_order_release);
    }
    return *pool;
}

}  // namespace kelvo::runtime
