#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "core/join.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kelvo::Task;

// What the steps of one group did: `finished` counts those that reached their end (with
// a value or their own failure), `ended` those whose frame is gone, cancelled or not.
struct Tally {
    std::atomic<int> finished{0};
    std::atomic<int> ended{0};
};

// One operation: waits `delay` (none at all for 0), then answers `index` or fails with
// "failed <index>".
struct Step {
    std::chrono::milliseconds delay;
    bool fails = false;
};

Task<int> step(Step s, int index, std::shared_ptr<Tally> tally) {
    struct Mark {
        Tally& tally;
        ~Mark() { tally.ended.fetch_add(1); }
    } mark{*tally};
    if (s.delay > 0ms) {
        asio::steady_timer timer(co_await asio::this_coro::executor, s.delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
    tally->finished.fetch_add(1);
    if (s.fails) throw std::runtime_error("failed " + std::to_string(index));
    co_return index;
}

using IntOutcome = kelvo::detail::GroupOutcome<int>::type;

// The steps as one ranged group on the caller's executor, waited for by `condition`.
template <class Condition>
Task<IntOutcome> wait_for_steps(std::vector<Step> steps, Condition condition, std::shared_ptr<Tally> tally) {
    const auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, step({}, 0, tally), asio::deferred));
    std::vector<Op> ops;
    for (std::size_t i = 0; i < steps.size(); ++i)
        ops.push_back(asio::co_spawn(executor, step(steps[i], static_cast<int>(i), tally), asio::deferred));
    co_return co_await kelvo::wait_for_group<IntOutcome>(asio::experimental::make_parallel_group(std::move(ops)),
                                                         condition);
}

// Runs `task` on a pool of threads, where the group's operations end in parallel, and
// gives its value; a task that has not ended within 30 s fails the test (the pool,
// stopped as it goes, abandons it).
template <class T>
T run_on_pool(asio::thread_pool& pool, Task<T> task) {
    std::future<T> result = asio::co_spawn(pool.get_executor(), std::move(task), asio::use_future);
    if (result.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the wait did not end within 30 s");
    return result.get();
}

// What a group's failure of one operation was: "" for none, its message, or "cancelled".
std::string what_failed(const std::exception_ptr& error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return "cancelled";
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A group's outcome with each failure told as text, on the pool: the test's thread never
// holds a failure.
struct Told {
    std::vector<std::size_t> order;
    std::vector<std::string> failures;
    std::vector<int> values;
};

template <class Condition>
Task<Told> told(std::vector<Step> steps, Condition condition, std::shared_ptr<Tally> tally) {
    auto [order, errors, values] = co_await wait_for_steps(std::move(steps), condition, std::move(tally));
    Told out{std::move(order), {}, std::move(values)};
    for (const auto& e : errors) out.failures.push_back(what_failed(e));
    co_return out;
}

// The tests of what a group answers run on one thread. A failure read on one thread and
// freed on another is ordered by counts inside libstdc++ (the exception's, its message's),
// which ThreadSanitizer does not see: with failures on several threads it reports the
// free as a race now and then. Groups ending in parallel are tested without failures.
TEST(WaitForGroup, AnswersTheCompletionOrderAndEachOperationsOutcome) {
    asio::thread_pool pool(1);
    struct Case {
        const char* label;
        std::vector<Step> steps;
        bool all;  // wait_for_all; otherwise wait_for_one_error
        std::vector<std::size_t> order;
        std::vector<std::string> failures;
        std::vector<int> values;  // of the operations that have one
    };
    const Case cases[] = {
        {"ending in reverse order", {{60ms}, {30ms}, {0ms}}, true, {2, 1, 0}, {"", "", ""}, {0, 1, 2}},
        {"a failure leaves the others running under wait_for_all",
         {{0ms, true}, {60ms}, {30ms}},
         true,
         {0, 2, 1},
         {"failed 0", "", ""},
         {0, 1, 2}},
        {"the first failure cancels the others under wait_for_one_error",
         {{10s}, {0ms, true}, {10s}},
         false,
         {1},
         {"cancelled", "failed 1", "cancelled"},
         {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto tally = std::make_shared<Tally>();
        const auto start = std::chrono::steady_clock::now();
        const auto [order, failures, values] =
            c.all ? run_on_pool(pool, told(c.steps, asio::experimental::wait_for_all(), tally))
                  : run_on_pool(pool, told(c.steps, asio::experimental::wait_for_one_error(), tally));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        // The operations that ended the group come first; the cancelled ones end after it.
        ASSERT_EQ(order.size(), c.steps.size());
        EXPECT_EQ(std::vector<std::size_t>(order.begin(), order.begin() + c.order.size()), c.order);
        EXPECT_EQ(failures, c.failures);
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(tally->ended.load(), static_cast<int>(c.steps.size()));
    }
}

// Three long steps raced against a timer of 30 ms, which wins and cancels their wait.
Task<std::variant<IntOutcome, std::monostate>> cancelled_soon(std::shared_ptr<Tally> tally) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
    std::vector<Step> steps{{10s}, {10s}, {10s}};
    co_return co_await (wait_for_steps(std::move(steps), asio::experimental::wait_for_all(), tally) ||
                        timer.async_wait(asio::use_awaitable));
}

// A cancel of the waiter reaches every operation of the group, and the wait returns once
// all of them have let go.
TEST(WaitForGroup, ACancelOfTheWaiterCancelsEveryOperation) {
    asio::thread_pool pool(4);
    auto tally = std::make_shared<Tally>();
    const auto start = std::chrono::steady_clock::now();
    const auto raced = run_on_pool(pool, cancelled_soon(tally));
    EXPECT_EQ(raced.index(), 1u) << "the group ended before its waiter was cancelled";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(tally->finished.load(), 0);
    EXPECT_EQ(tally->ended.load(), 3);
}

// Operations that end as soon as they start, on four threads: the last one may end, and
// resume the waiter, before the group has finished starting it. Run often enough that
// the race comes up (a sanitized build reports the list read after it was freed).
TEST(WaitForGroup, OperationsEndingAsTheyStartOnManyThreads) {
    asio::thread_pool pool(4);
    for (int round = 0; round < 300; ++round) {
        auto tally = std::make_shared<Tally>();
        const auto [order, errors, values] = run_on_pool(
            pool, wait_for_steps({{0ms}, {0ms}, {0ms}, {0ms}}, asio::experimental::wait_for_all(), tally));
        ASSERT_EQ(values, (std::vector<int>{0, 1, 2, 3})) << "round " << round;
        ASSERT_EQ(order.size(), 4u);
    }
}

Task<std::vector<int>> join_steps(std::vector<Step> steps, std::shared_ptr<Tally> tally) {
    std::vector<Task<int>> tasks;
    for (std::size_t i = 0; i < steps.size(); ++i) tasks.push_back(step(steps[i], static_cast<int>(i), tally));
    return kelvo::join_all(std::move(tasks));
}

Task<void> join_void_steps(std::vector<Step> steps, std::shared_ptr<Tally> tally) {
    std::vector<Task<void>> tasks;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        tasks.push_back([](Task<int> s) -> Task<void> { co_await std::move(s); }(step(steps[i], static_cast<int>(i), tally)));
    }
    return kelvo::join_all(std::move(tasks));
}

// What join_all gave: its values, or the text of the failure it rethrew, told on the pool
// (see AnswersTheCompletionOrderAndEachOperationsOutcome).
struct Joined {
    std::vector<int> values;
    std::string error;
};

Task<Joined> joined(std::vector<Step> steps, bool with_values, std::shared_ptr<Tally> tally) {
    Joined result;
    try {
        if (with_values) result.values = co_await join_steps(std::move(steps), std::move(tally));
        else co_await join_void_steps(std::move(steps), std::move(tally));
    } catch (const std::exception& e) {
        result.error = e.what();
    }
    co_return result;
}

// join_all runs every task to its end, whatever fails meanwhile, and reports the first
// failure in list order, not the first to happen: which error a read reports must not
// depend on the threads' timing.
TEST(JoinAll, EveryTaskRunsToItsEndAndTheFirstFailureInListOrderCounts) {
    asio::thread_pool pool(1);
    struct Case {
        const char* label;
        std::vector<Step> steps;
        std::vector<int> values;
        const char* error;
    };
    const Case cases[] = {
        {"values in list order, whatever order they end in", {{60ms}, {30ms}, {0ms}}, {0, 1, 2}, ""},
        {"the earlier task's failure, though it happens last", {{60ms, true}, {0ms, true}, {30ms}}, {}, "failed 0"},
        {"a failure waits for the tasks still running", {{0ms}, {0ms, true}, {60ms}}, {}, "failed 1"},
        {"no tasks", {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const bool with_values : {true, false}) {
            SCOPED_TRACE(with_values ? "values" : "no values");
            auto tally = std::make_shared<Tally>();
            const Joined result = run_on_pool(pool, joined(c.steps, with_values, tally));
            EXPECT_EQ(result.error, c.error);
            if (with_values) {
                EXPECT_EQ(result.values, c.values);
            }
            EXPECT_EQ(tally->finished.load(), static_cast<int>(c.steps.size()));
        }
    }
}

}  // namespace
