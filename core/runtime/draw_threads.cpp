#include "core/runtime/draw_threads.hpp"

#include <boost/asio/strand.hpp>

#include "core/gpu/device_gate.hpp"
#include "core/runtime/lazy_pool.hpp"
#include "core/runtime/request_executor.hpp"

namespace kelvo::runtime {

boost::asio::any_io_executor draw_executor() {
    // A draw blocks its thread only while it holds a device: one thread for each device
    // that may live at once, and two more, so that a render still on its way to the gate
    // on live devices gets there, and one cancelled there ends, while every device draws.
    static auto* pool = new LazyPool(gpu::live_device_limit() + 2);
    auto strand = boost::asio::make_strand(pool->get().get_executor());
    return LocalsExecutor<decltype(strand)>(std::move(strand), current_request_locals());
}

}  // namespace kelvo::runtime
