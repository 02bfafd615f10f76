#include "core/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace kelvo::runtime {
namespace {
thread_local std::shared_ptr<RequestLocals> t_locals;
}

const std::shared_ptr<RequestLocals>& current_request_locals() { return t_locals; }

namespace detail {
LocalsScope::LocalsScope(std::shared_ptr<RequestLocals> locals) : previous_(std::exchange(t_locals, std::move(locals))) {}
LocalsScope::~LocalsScope() { t_locals = std::move(previous_); }
}  // namespace detail

namespace {
std::atomic<std::size_t> g_in_flight{0};
}

InFlight::InFlight() { g_in_flight.fetch_add(1, std::memory_order_relaxed); }

InFlight::~InFlight() {
    if (g_in_flight.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
#ifdef __GLIBC__
    // A request that starts meanwhile only finds less memory kept for it.
    malloc_trim(0);
#endif
}

boost::asio::thread_pool& workers() {
    // Deliberately leaked: the pool lives until the process ends.
    static auto* pool = new boost::asio::thread_pool(std::max(1u, std::thread::hardware_concurrency()));
    return *pool;
}

boost::asio::thread_pool& blocking() {
    static auto* pool = new boost::asio::thread_pool(4);
    return *pool;
}

boost::asio::any_io_executor request_executor(std::shared_ptr<RequestLocals> locals) {
    auto strand = boost::asio::make_strand(workers().get_executor());
    return LocalsExecutor<decltype(strand)>(std::move(strand), std::move(locals));
}

}  // namespace kelvo::runtime
