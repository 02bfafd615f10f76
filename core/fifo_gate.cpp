#include "core/fifo_gate.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/system_error.hpp>

namespace kelvo {

// A waiter sleeps on a one-message channel: the grant may be sent from any thread, and
// before or after the waiter has begun to wait.
struct FifoGate::Waiter {
    template <class Executor>
    explicit Waiter(const Executor& executor) : wake(executor, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    bool granted = false;  // under the gate's mutex
};

FifoGate::Permit::~Permit() {
    if (gate_) gate_->release();
}

std::shared_ptr<FifoGate> FifoGate::make(std::size_t permits) {
    return std::shared_ptr<FifoGate>(new FifoGate(std::max<std::size_t>(permits, 1)));
}

Task<FifoGate::Permit> FifoGate::enter() {
    std::shared_ptr<FifoGate> self = shared_from_this();
    auto waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor);
    bool at_once = false;
    {
        std::lock_guard lock(mutex_);
        at_once = free_ > 0 && waiters_.empty();
        if (at_once) --free_;
        else waiters_.push_back(waiter);
    }
    if (at_once) co_return Permit(std::move(self));
    try {
        co_await waiter->wake.async_receive(boost::asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        // Cancelled; whether a permit came all the same is decided below.
    }
    bool granted = false;
    {
        std::lock_guard lock(mutex_);
        granted = waiter->granted;
        if (!granted) std::erase(waiters_, waiter);
    }
    if (granted) co_return Permit(std::move(self));
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

std::size_t FifoGate::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void FifoGate::release() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty()) {
            ++free_;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;
    }
    next->wake.try_send(boost::system::error_code{});
}

}  // namespace kelvo
