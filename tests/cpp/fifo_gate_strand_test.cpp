#include <gtest/gtest.h>

#include "tests/cpp/gate_test_support.hpp"
#include "tests/cpp/test_support.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/fifo_gate.hpp"
#include "core/time_limit.hpp"

// The gate as a request's coroutines share it on the request's one strand (the AnnData
// column walk takes turns through it).
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelvo::FifoGate;
using kelvo::Task;
using kelvo::test::run_task;
using kelvo::time_limit::Clock;

using Tally = kelvo::test::GateTally;
using kelvo::test::hold_permit;

TEST(FifoGateOnOneStrand, AtMostItsPermitsAtOnceInTheOrderAsked) {
    auto gate = FifoGate::make(3);
    auto tally = std::make_shared<Tally>();
    std::vector<Task<int>> loads;
    for (int id = 0; id < 10; ++id) loads.push_back(hold_permit(gate, tally, id, 5ms));
    const auto values = run_task(kelvo::time_limit::race_each(Clock::now() + 60s, std::move(loads)));
    for (int id = 0; id < 10; ++id) EXPECT_EQ(values[id], id);
    EXPECT_EQ(tally->most, 3);
    EXPECT_EQ(tally->entered, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(gate->waiting(), 0u);
}

// A coroutine cancelled while it waits leaves the queue without a permit, and one
// cancelled while it holds a permit gives it back: either way the gate's permits are
// all free again once the others are done.
TEST(FifoGateOnOneStrand, CancelledWaitersAndHoldersGiveNothingAway) {
    struct Case {
        const char* label;
        std::chrono::milliseconds first_hold;  // the holder that comes first
        std::chrono::milliseconds limit;       // for the second coroutine
        bool second_in_time;
    };
    const Case cases[] = {
        {"cancelled while waiting", 150ms, 20ms, false},
        {"cancelled while holding", 0ms, 20ms, false},
        {"in time", 5ms, 10s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto gate = FifoGate::make(1);
        auto tally = std::make_shared<Tally>();
        auto body = [&]() -> Task<void> {
            auto first = hold_permit(gate, tally, 1, c.first_hold);
            // The second holds its permit far longer than its limit.
            auto second = kelvo::time_limit::within(hold_permit(gate, tally, 2, c.second_in_time ? 1ms : 10s), c.limit);
            auto both = kelvo::time_limit::race_all(Clock::now() + 60s, std::move(first), std::move(second));
            auto raced = co_await std::move(both);
            EXPECT_TRUE(raced.has_value());
            EXPECT_EQ(std::get<1>(*raced).has_value(), c.second_in_time);
            EXPECT_EQ(gate->waiting(), 0u);
            // Every permit is free again: a third enters at once.
            auto third = gate->enter();
            auto in_time = kelvo::time_limit::until(std::move(third), Clock::now() - 1s);
            auto permit = co_await std::move(in_time);
            EXPECT_TRUE(permit.has_value());
        };
        run_task(body());
        EXPECT_EQ(tally->holders, 0);
    }
}

}  // namespace
