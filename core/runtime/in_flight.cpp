#include "core/runtime/in_flight.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string_view>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "core/error.hpp"

namespace kelvo::runtime {
namespace {

std::atomic<std::size_t> g_in_flight{0};

// Fixes glibc's mmap and trim thresholds, once, before the first request allocates. Left
// alone, glibc raises them after the first large block it frees (a render target, a
// read-back, a copied column: megabytes): from then on such blocks come from the arenas,
// and every arena (one per thread that allocated, the driver's threads among them) keeps
// a free top of up to twice the largest block, which malloc_trim gives back only for the
// main arena. With the thresholds fixed, blocks of a mebibyte or more are mapped on their
// own and unmapped when freed, and an arena's top is cut back once it passes two. Below
// that the arenas serve and keep what a draw frees for the next: the software GPU's
// buffers of transformed vertices, some hundreds of KiB each, taken and freed again for
// every few thousand vertices of a draw, would otherwise be mapped, zeroed page by page
// and unmapped each time. A threshold the user set through the environment is left as set.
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
        constexpr int kMapFrom = 1024 * 1024;
        constexpr int kTrimFrom = 2 * kMapFrom;
        if (!user_set_malloc_threshold("MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold")) {
            mallopt(M_MMAP_THRESHOLD, kMapFrom);
        }
        if (!user_set_malloc_threshold("MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold")) {
            mallopt(M_TRIM_THRESHOLD, kTrimFrom);
        }
    });
#endif
}

// Registered at module initialisation, read when requests end; without a lock, so that a
// fork can never leave one held.
std::array<std::atomic<void (*)()>, 4> g_releasers{};

// The child has only the thread that forked: the requests the parent's threads were
// running never end there.
void forget_parents_requests_in_fork_child() { g_in_flight.store(0, std::memory_order_relaxed); }

}  // namespace

InFlight::InFlight() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, forget_parents_requests_in_fork_child); });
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

}  // namespace kelvo::runtime
