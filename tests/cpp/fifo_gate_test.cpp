#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/fifo_gate.hpp"
#include "core/runtime/request_executor.hpp"
#include "tests/cpp/gate_test_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelvo::FifoGate;
using kelvo::Task;

using Tally = kelvo::test::GateTally;
using kelvo::test::hold_permit;

void wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done());
}

// Coroutines on strands of their own, on the runtime's threads, as requests are. One
// permit, so that the order of entering is the order of granting.
TEST(FifoGate, AtMostItsPermitsAtOnceAndWaitersInTheOrderTheyAsked) {
    auto gate = FifoGate::make(1);
    auto tally = std::make_shared<Tally>();
    std::vector<std::future<int>> done;
    auto start = [&](int id, std::chrono::milliseconds hold) {
        done.push_back(asio::co_spawn(asio::make_strand(kelvo::runtime::workers()), hold_permit(gate, tally, id, hold),
                                      asio::use_future));
    };
    start(0, 100ms);
    wait_until([&] { std::lock_guard lock(tally->mutex); return tally->holders == 1; });
    // Each waiter joins the queue before the next one asks.
    for (int id = 1; id < 11; ++id) {
        start(id, 2ms);
        wait_until([&] { return gate->waiting() == static_cast<std::size_t>(id); });
    }
    for (auto& f : done) f.get();
    EXPECT_EQ(tally->most, 1);
    EXPECT_EQ(tally->entered, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(gate->waiting(), 0u);
}

// A waiter whose request is dropped leaves the queue without a permit; the permits all
// come back once the holders are done.
TEST(FifoGate, CancelledWaiterLeavesTheQueue) {
    auto gate = FifoGate::make(1);
    auto tally = std::make_shared<Tally>();
    auto holder = asio::co_spawn(asio::make_strand(kelvo::runtime::workers()), hold_permit(gate, tally, 0, 100ms),
                                 asio::use_future);
    wait_until([&] { std::lock_guard lock(tally->mutex); return tally->holders == 1; });
    asio::cancellation_signal cancel;
    auto strand = asio::make_strand(kelvo::runtime::workers());
    auto dropped = asio::co_spawn(strand, hold_permit(gate, tally, 1, 0ms),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    wait_until([&] { return gate->waiting() == 1; });
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_THROW(dropped.get(), boost::system::system_error);
    EXPECT_EQ(gate->waiting(), 0u);
    holder.get();
    auto after = asio::co_spawn(asio::make_strand(kelvo::runtime::workers()), hold_permit(gate, tally, 2, 0ms),
                                asio::use_future);
    after.get();
    EXPECT_EQ(tally->entered, (std::vector<int>{0, 2}));
}

}  // namespace
