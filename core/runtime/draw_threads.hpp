// The threads that raster draws run on, apart from the workers. A draw on a software
// adapter runs part after part, each a driver call that blocks until the CPU has
// rasterised it, without suspending: on the workers, a burst of draws kept every one of
// them, and a request that needs no GPU waited behind those draws for its store reads,
// its CPU work and its answer. Here draws wait only for each other.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "core/async.hpp"
#include "core/runtime/await_on.hpp"

namespace kelvo::runtime {

// A fresh strand on the draw threads carrying the locals of the request whose handler
// runs on this thread (`current_request_locals`).
boost::asio::any_io_executor draw_executor();

// Runs `task` on the draw threads; its answer, or what it throws, comes back on the
// awaiting executor. A cancellation of the awaiting request reaches the task as it
// would have reached it in place, and the await ends only once the task has: whatever
// the task borrows from the caller outlives it.
template <class T>
Task<T> on_draw_threads(Task<T> task) {
    return await_on(draw_executor(), std::move(task));
}

}  // namespace kelvo::runtime
