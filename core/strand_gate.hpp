// A counting gate for the coroutines of one request: at most `permits` of them hold a
// permit at once, the others wait their turn in the order they asked.
//
// All users of one gate must run on one strand (a request's executor): the gate has no
// lock of its own. A waiter honours its coroutine's cancellation (a load that lost its
// race against the load time limit): it leaves the queue without taking a permit, and a
// permit granted just before the cancellation is given back when the coroutine unwinds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/async.hpp"

namespace kelvo {

class StrandGate : public std::enable_shared_from_this<StrandGate> {
public:
    // Given back when destroyed.
    class Permit {
    public:
        Permit(Permit&& other) noexcept : gate_(std::move(other.gate_)) {}
        Permit& operator=(Permit&&) = delete;
        Permit(const Permit&) = delete;
        ~Permit() {
            if (gate_) gate_->release();
        }

    private:
        friend class StrandGate;
        explicit Permit(std::shared_ptr<StrandGate> gate) : gate_(std::move(gate)) {}
        std::shared_ptr<StrandGate> gate_;
    };

    static std::shared_ptr<StrandGate> make(std::size_t permits) {
        return std::shared_ptr<StrandGate>(new StrandGate(std::max<std::size_t>(permits, 1)));
    }

    // A permit, at once when one is free.
    Task<Permit> enter() {
        std::shared_ptr<StrandGate> self = shared_from_this();
        if (free_ > 0) {
            --free_;
            co_return Permit(std::move(self));
        }
        const auto executor = co_await boost::asio::this_coro::executor;
        auto waiter = std::make_shared<Waiter>(executor);
        waiters_.push_back(waiter);
        boost::system::error_code ignored;
        auto wait = waiter->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        co_await std::move(wait);
        if (waiter->granted) co_return Permit(std::move(self));
        // Cancelled while waiting: no permit was taken.
        std::erase(waiters_, waiter);
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    }

    // How many coroutines wait for a permit.
    std::size_t waiting() const { return waiters_.size(); }

private:
    // A waiter sleeps on a timer that never expires until a release wakes it.
    struct Waiter {
        template <class Executor>
        explicit Waiter(const Executor& executor) : timer(executor, boost::asio::steady_timer::time_point::max()) {}
        boost::asio::steady_timer timer;
        bool granted = false;
    };

    explicit StrandGate(std::size_t permits) : free_(permits) {}

    // The permit goes to the longest waiter, else back to the pool.
    void release() {
        if (waiters_.empty()) {
            ++free_;
            return;
        }
        std::shared_ptr<Waiter> next = std::move(waiters_.front());
        waiters_.pop_front();
        next->granted = true;
        next->timer.cancel();
    }

    std::size_t free_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace kelvo
