#include <gtest/gtest.h>

#include "tests/cpp/test_support.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>

#include "core/time_limit.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelvo::Task;
using kelvo::test::run_task;
using kelvo::time_limit::within;

// A load that takes `duration`, then yields 7 or throws; `ended` records that its frame
// finished, by completing or by being cancelled.
Task<int> load(std::chrono::milliseconds duration, bool throws, std::shared_ptr<bool> ended) {
    struct Mark {
        std::shared_ptr<bool> ended;
        ~Mark() { *ended = true; }
    } mark{ended};
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
    if (throws) throw std::runtime_error("store refused");
    co_return 7;
}

TEST(TimeLimit, WhicheverFinishesFirstDecides) {
    struct Case {
        const char* label;
        std::chrono::milliseconds load_time;
        bool throws;
        std::chrono::milliseconds limit;
        std::optional<int> expected;  // absent: timed out
        const char* error;            // the load's own failure, rethrown
    };
    const Case cases[] = {
        {"load first", 1ms, false, 10s, 7, nullptr},
        {"limit first", 10s, false, 20ms, std::nullopt, nullptr},
        {"failing load ends the race at once", 1ms, true, 10s, std::nullopt, "store refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto ended = std::make_shared<bool>(false);
        const auto start = std::chrono::steady_clock::now();
        std::optional<int> result;
        std::string error;
        try {
            result = run_task(within(load(c.load_time, c.throws, ended), c.limit));
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Neither side is waited for past the first to finish: the loser is cancelled.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_TRUE(*ended);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(error, c.error ? c.error : "");
    }
}

TEST(TimeLimit, AbsentTimeoutMeansOneDay) {
    EXPECT_EQ(kelvo::time_limit::load_time_limit(std::nullopt), 86400s);
    EXPECT_EQ(kelvo::time_limit::load_time_limit(250), 250ms);
}

}  // namespace
