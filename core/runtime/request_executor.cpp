/*
 * Keeps the locals of the request running on this thread in a thread-local slot. LocalsScope swaps
 * the slot for the length of one handler, and request_executor wraps a fresh strand of the worker
 * pool so that every handler it runs sees those locals.
 */
#include "core/runtime/request_executor.hpp"

#include <thread>

#include "core/runtime/lazy_pool.hpp"

namespace kelvo::runtime {
namespace {
thread_local std::shared_ptr<RequestLocals> t_locals;
}

const std::shared_ptr<RequestLocals>& current_request_locals() { return t_locals; }

void stop_if_cancelled() {
    if (t_locals && t_locals->cancelled.load(std::memory_order_relaxed)) throw RequestCancelled();
}

namespace detail {
// Saving the previous value and putting it back on destruction lets scopes nest on one thread,
// each restoring the locals of the one outside it.
LocalsScope::LocalsScope(std::shared_ptr<RequestLocals> locals) : previous_(std::exchange(t_locals, std::move(locals))) {}
LocalsScope::~LocalsScope() { t_locals = std::move(previous_); }
}  // namespace detail

boost::asio::thread_pool& workers() {
    // Allocated and never deleted, so the pool is never destroyed, as LazyPool asks of its
    // instances.
    static auto* pool = new LazyPool(std::thread::hardware_concurrency());
    return pool->get();
}

boost::asio::any_io_executor request_executor(std::shared_ptr<RequestLocals> locals) {
    auto strand = boost::asio::make_strand(workers().get_executor());
    return LocalsExecutor<decltype(strand)>(std::move(strand), std::move(locals));
}

}  // namespace kelvo::runtime
