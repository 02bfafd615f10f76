// Shared by the tests of the permit gates: a coroutine that holds a permit for a while,
// counting how many hold one at once and in which order they entered.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/async.hpp"

namespace kelvo::test {

struct GateTally {
    std::mutex mutex;
    int holders = 0;
    int most = 0;
    std::vector<int> entered;
};

// Holds a permit of `gate` for `hold`; the holder count drops also when the coroutine is
// cancelled while it holds.
template <class Gate>
Task<int> hold_permit(std::shared_ptr<Gate> gate, std::shared_ptr<GateTally> tally, int id,
                      std::chrono::milliseconds hold) {
    auto entering = gate->enter();
    typename Gate::Permit permit = co_await std::move(entering);
    {
        std::lock_guard lock(tally->mutex);
        tally->entered.push_back(id);
        tally->most = std::max(tally->most, ++tally->holders);
    }
    struct Leave {
        GateTally& tally;
        ~Leave() {
            std::lock_guard lock(tally.mutex);
            --tally.holders;
        }
    } leave{*tally};
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, hold);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return id;
}

}  // namespace kelvo::test
