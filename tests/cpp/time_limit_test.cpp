/*
 * Tests the deadline helpers: `within` and `until` race one task against a relative or absolute
 * limit, `race_all` and `race_each` race several tasks against one deadline, and `try_join` runs
 * two tasks together. Each test runs a coroutine to its end through `run_task`, then checks the
 * result or the rethrown error. It also checks that the run took well under the slow side's time
 * and that every load's frame has ended, which shows that a losing load was cancelled rather than
 * waited for. The loads are steady timers that yield 7 or throw, so the outcome depends only on
 * which timer fires first.
 */
#include <gtest/gtest.h>

#include "tests/cpp/test_support.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/join.hpp"
#include "core/time_limit.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelvo::Task;
using kelvo::test::run_task;
using kelvo::time_limit::Clock;
using kelvo::time_limit::race_all;
using kelvo::time_limit::race_each;
using kelvo::time_limit::until;
using kelvo::time_limit::within;

// A load that takes `duration`, then yields 7 or throws; `ended` records that its frame
// finished, by completing or by being cancelled.
Task<int> load(std::chrono::milliseconds duration, bool throws, std::shared_ptr<bool> ended) {
    // Its destructor runs when the coroutine frame is destroyed, whether the body returned, threw
    // or was cancelled while suspended, so `ended` turns true on every path.
    struct Mark {
        std::shared_ptr<bool> ended;
        ~Mark() { *ended = true; }
    } mark{ended};
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, duration);
    // This is the load's only suspension point, so a cancelled load stops here and never reaches
    // the throw or the `co_return`.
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
    // Each case pits a 1ms or 20ms side against a 10s side, so the winner does not hinge on
    // scheduling jitter.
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
        // In "limit first" this can only hold if the 10s load's frame was destroyed at its timer
        // wait.
        EXPECT_TRUE(*ended);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(error, c.error ? c.error : "");
    }
}

// A load that finishes without ever waiting, as a memo hit does.
Task<int> at_once(int value) { co_return value; }

TEST(TimeLimit, LoadsThatFinishAtOnceBeatADeadlineAlreadyPast) {
    const auto past = Clock::now() - 1s;
    // `at_once` completes without suspending, so its value beats even a deadline one second in the
    // past; the same holds for a zero `within` limit.
    EXPECT_EQ(run_task(until(at_once(7), past)), 7);
    EXPECT_EQ(run_task(within(at_once(7), 0ms)), 7);
    auto all = run_task(race_all(past, at_once(1), at_once(2), at_once(3)));
    EXPECT_EQ(all, std::make_tuple(1, 2, 3));
    // A load that must wait loses to a deadline already past, however short its wait
    // (here on a timer that is due at once).
    auto ended = std::make_shared<bool>(false);
    // Even a 0ms timer suspends the load, and the past deadline wins each time. Repeating the race
    // 100 times checks that this outcome does not vary from run to run.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(run_task(until(load(0ms, false, ended), past)), std::nullopt);
    // One load that must wait makes the whole race empty, and the value `at_once(1)` already
    // produced is dropped.
    EXPECT_EQ(run_task(race_all(past, at_once(1), load(1ms, false, ended))), std::nullopt);
    EXPECT_TRUE(*ended);
}

TEST(TimeLimit, RaceAllEndsAtTheFirstTimeOutOrFailure) {
    struct Case {
        const char* label;
        std::chrono::milliseconds a, b, c;
        bool b_throws;
        std::chrono::milliseconds limit;
        bool loaded;        // else nothing, or the error
        const char* error;  // rethrown at once
    };
    const Case cases[] = {
        {"all in time", 1ms, 5ms, 2ms, false, 10s, true, nullptr},
        {"one out of time drops the rest", 1ms, 10s, 10s, false, 50ms, false, nullptr},
        {"one failing drops the rest", 10s, 1ms, 10s, true, 20s, false, "store refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::shared_ptr<bool> ended[3] = {std::make_shared<bool>(false), std::make_shared<bool>(false),
                                          std::make_shared<bool>(false)};
        const auto start = Clock::now();
        std::optional<std::tuple<int, int, int>> result;
        std::string error;
        try {
            // The deadline is an absolute `Clock` time point, taken just before the race starts.
            result = run_task(race_all(Clock::now() + c.limit, load(c.a, false, ended[0]),
                                       load(c.b, c.b_throws, ended[1]), load(c.c, false, ended[2])));
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_LT(Clock::now() - start, 5s);
        // In both drop cases the two 10s loads still report ended, so they were cancelled as soon
        // as the race was decided.
        for (const auto& e : ended) EXPECT_TRUE(*e);
        EXPECT_EQ(result.has_value(), c.loaded);
        if (result) {
            EXPECT_EQ(*result, std::make_tuple(7, 7, 7));
        }
        EXPECT_EQ(error, c.error ? c.error : "");
    }
}

TEST(TimeLimit, RaceEachKeepsWhatFinishedInTime) {
    struct Case {
        const char* label;
        std::chrono::milliseconds a, b, c;
        bool b_throws;
        std::chrono::milliseconds limit;
        std::vector<std::optional<int>> expected;
        const char* error;  // rethrown at once
    };
    const Case cases[] = {
        {"all in time", 1ms, 5ms, 2ms, false, 10s, {7, 7, 7}, nullptr},
        {"the late ones are absent", 1ms, 10s, 2ms, false, 300ms, {7, std::nullopt, 7}, nullptr},
        {"one failing drops the rest", 10s, 1ms, 10s, true, 20s, {}, "store refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::shared_ptr<bool> ended[3] = {std::make_shared<bool>(false), std::make_shared<bool>(false),
                                          std::make_shared<bool>(false)};
        const auto start = Clock::now();
        std::vector<std::optional<int>> result;
        std::string error;
        try {
            std::vector<Task<int>> loads;
            loads.push_back(load(c.a, false, ended[0]));
            loads.push_back(load(c.b, c.b_throws, ended[1]));
            loads.push_back(load(c.c, false, ended[2]));
            // With a 300ms deadline, the 10s load at index 1 comes back as `nullopt` in its own
            // slot, while indices 0 and 2 keep 7.
            result = run_task(race_each(Clock::now() + c.limit, std::move(loads)));
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_LT(Clock::now() - start, 5s);
        for (const auto& e : ended) EXPECT_TRUE(*e);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(error, c.error ? c.error : "");
    }
    // An empty list of loads yields an empty vector, even with a deadline that is due at once.
    EXPECT_TRUE(run_task(race_each(Clock::now(), std::vector<Task<int>>{})).empty());
}

// A load that fails with `message` after `duration`.
Task<int> failing(std::chrono::milliseconds duration, const char* message) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
    throw std::runtime_error(message);
}

TEST(TryJoin, ValuesOrTheFirstFailure) {
    auto ended = std::make_shared<bool>(false);
    EXPECT_EQ(run_task(kelvo::try_join(load(5ms, false, ended), at_once(3))), std::make_tuple(7, 3));
    // The first failure in time is reported, not the left operand's, and ends the other.
    const auto start = Clock::now();
    // The right operand fails after 1ms and the left after 200ms. "early" is reported, so the
    // first failure in time decides, not the operand order.
    EXPECT_EQ(kelvo::test::error_text([] { run_task(kelvo::try_join(failing(200ms, "late"), failing(1ms, "early"))); }),
              "early");
    auto slow = std::make_shared<bool>(false);
    EXPECT_EQ(kelvo::test::error_text([&] { run_task(kelvo::try_join(load(10s, false, slow), failing(1ms, "early"))); }),
              "early");
    // The 10s load was cancelled by its partner's failure, which keeps the whole test under 5s.
    EXPECT_TRUE(*slow);
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(TimeLimit, AbsentTimeoutMeansOneDay) {
    // An absent timeout becomes 86400s. A given value is read as milliseconds, so 1500 becomes
    // 1.5s.
    EXPECT_EQ(kelvo::time_limit::load_time_limit(std::nullopt), 86400s);
    EXPECT_EQ(kelvo::time_limit::load_time_limit(250), 250ms);
    EXPECT_EQ(kelvo::time_limit::load_time_limit(1500), 1s + 500'000'000ns);
}

}  // namespace
