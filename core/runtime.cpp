#include "core/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "core/error.hpp"
#include "core/runtime/signal_mask.hpp"

namespace kelvo::runtime {
namespace {
thread_local std::shared_ptr<RequestLocals> t_locals;
}

const std::shared_ptr<RequestLocals>& current_request_locals() { return t_locals; }

namespace detail {
LocalsScope::LocalsScope(std::shared_ptr<RequestLocals> locals) : previous_(std::exchange(t_locals, std::move(locals))) {}
LocalsScope::~LocalsScope() { t_locals = std::move(previous_); }
}  // namespace detail

void forget_parent_in_fork_child();

namespace {

std::atomic<std::size_t> g_in_flight{0};

// Fixes glibc's mmap and trim thresholds at their defaults, once, before the first
// request allocates. Left alone, glibc raises them after the first large block it frees
// (a render target, a read-back, a copied column: megabytes): from then on such blocks
// come from the arenas, and every arena (one per thread that allocated, the driver's
// threads among them) keeps a free top of up to twice the largest block, which
// malloc_trim gives back only for the main arena. With the thresholds fixed, large blocks
// are mapped on their own and unmapped when freed, and an arena's top is cut back once it
// passes 128 KiB. A threshold the user set through the environment is left as set.
#ifdef __GLIBC__
bool user_set_malloc_threshold(const char* variable, std::string_view tunable) {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return std::getenv(variable) != nullptr ||
           (tunables != nullptr && std::string_view(tunables).find(tunable) != std::string_view::npos);
}
#endif

void fix_allocator_thresholds() {
#ifdef __GLIBC__
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr int kGlibcDefault = 128 * 1024;
        if (!user_set_malloc_threshold("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold")) {
            mallopt(M_MMAP_THRESHOLD, kGlibcDefault);
        }
        if (!user_set_malloc_threshold("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold")) {
            mallopt(M_TRIM_THRESHOLD, kGlibcDefault);
        }
    });
#endif
}

// Guards making pools and the list of them; held across fork() so that the child finds it
// free and the list whole.
std::mutex& pools_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::vector<LazyPool*>& all_pools() {
    static auto* pools = new std::vector<LazyPool*>;
    return *pools;
}

// Registered at module initialisation, read when requests end; without a lock, so that a
// fork can never leave one held.
std::array<std::atomic<void (*)()>, 4> g_releasers{};

void lock_pools_for_fork() { pools_mutex().lock(); }
void unlock_pools_after_fork() { pools_mutex().unlock(); }

// Both the pools and the count of requests in flight must be mended in a forked child,
// whichever of them is used first.
void watch_forks() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(lock_pools_for_fork, unlock_pools_after_fork, forget_parent_in_fork_child); });
}

}  // namespace

InFlight::InFlight() {
    watch_forks();
    fix_allocator_thresholds();
    g_in_flight.fetch_add(1, std::memory_order_relaxed);
}

void on_last_request_end(void (*release)()) {
    for (auto& slot : g_releasers) {
        void (*expected)() = nullptr;
        if (slot.load() == release || slot.compare_exchange_strong(expected, release)) return;
    }
    fail("too many callers of on_last_request_end");
}

InFlight::~InFlight() {
    if (g_in_flight.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (auto& slot : g_releasers)
        if (auto* release = slot.load()) release();
#ifdef __GLIBC__
    // A request that starts meanwhile only finds less memory kept for it.
    malloc_trim(0);
#endif
}

// The child has only the thread that forked: the parent's pool threads and the requests
// they were running stay behind, and those requests never end there.
void forget_parent_in_fork_child() {
    for (LazyPool* pool : all_pools()) pool->pool_.store(nullptr, std::memory_order_relaxed);
    g_in_flight.store(0, std::memory_order_relaxed);
    pools_mutex().unlock();
}

LazyPool::LazyPool(std::size_t threads) : threads_(std::max<std::size_t>(threads, 1)) {
    watch_forks();
    std::lock_guard lock(pools_mutex());
    all_pools().push_back(this);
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

boost::asio::thread_pool& workers() {
    static auto* pool = new LazyPool(std::thread::hardware_concurrency());
    return pool->get();
}

boost::asio::any_io_executor request_executor(std::shared_ptr<RequestLocals> locals) {
    auto strand = boost::asio::make_strand(workers().get_executor());
    return LocalsExecutor<decltype(strand)>(std::move(strand), std::move(locals));
}

}  // namespace kelvo::runtime
