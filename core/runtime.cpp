#include "core/runtime.hpp"

#include <algorithm>
#include <thread>

namespace kelvo::runtime {
namespace {
thread_local std::shared_ptr<RequestLocals> t_locals;
}

const std::shared_ptr<RequestLocals>& current_request_locals() { return t_locals; }

namespace detail {
LocalsScope::LocalsScope(std::shared_ptr<RequestLocals> locals) : previous_(std::exchange(t_locals, std::move(locals))) {}
LocalsScope::~LocalsScope() { t_locals = std::move(previous_); }
}  // namespace detail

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
