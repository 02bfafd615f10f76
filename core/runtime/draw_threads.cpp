#include "core/runtime/draw_threads.hpp"

#include <boost/asio/strand.hpp>

#include "core/gpu/device_gate.hpp"
#include "core/runtime/lazy_pool.hpp"
#include "core/runtime/request_executor.hpp"

namespace kelvo::runtime {

boost::asio::any_io_executor draw_executor() {
    // One thread for each device that may live at once: a draw holding a device never
    // waits for a thread, and a draw waiting for a device waits at the gate, suspended.
    static auto* pool = new LazyPool(gpu::live_device_limit());
    auto strand = boost::asio::make_strand(pool->get().get_executor());
    return LocalsExecutor<decltype(strand)>(std::move(strand), current_request_locals());
}

}  // namespace kelvo::runtime
