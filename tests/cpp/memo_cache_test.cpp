#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/cache.hpp"

namespace asio = boost::asio;
using kelvo::Task;
using namespace kelvo::cache;

namespace {

// Every test uses its own cache tag, so entries of one test never reach another.
template <int N>
struct TestCache {
    using Value = std::vector<float>;
    static std::size_t bytes(const Value& v) { return memo_bytes(v); }
};

// A cache whose thread maps hold about four one-value entries of one-text keys.
struct SmallCache {
    using Value = std::vector<float>;
    static std::size_t bytes(const Value& v) { return memo_bytes(v); }
    static constexpr std::size_t budget_bytes = 4 * (sizeof(Value) + sizeof(float)) + 4 * 80;
};

// Runs one coroutine to completion on a one-thread io_context and hands back its result.
template <class T>
T run(asio::io_context& ctx, Task<T> task) {
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
        error = e;
        if (!e) result = std::move(value);
    });
    ctx.restart();
    ctx.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

// Each test body runs on a thread of its own, whose caches start empty (also when the
// tests are repeated in one process).
void on_fresh_thread(const std::function<void()>& body) { std::thread(body).join(); }

// A loader that counts its calls and yields {value}.
auto counting(int& calls, float value) {
    return [&calls, value]() -> Task<std::vector<float>> {
        ++calls;
        co_return std::vector<float>{value};
    };
}

TEST(MemoCache, RepeatedKeyLoadsOnceAndSharesTheValue) {
    on_fresh_thread([] {
        asio::io_context ctx;
        int calls = 0;
        auto first = run(ctx, use_memo<TestCache<1>>({"tag", "store", "a"}, true, counting(calls, 1)));
        auto second = run(ctx, use_memo<TestCache<1>>({"tag", "store", "a"}, true, counting(calls, 2)));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(first.get(), second.get());
        EXPECT_EQ((*second)[0], 1.0f);

        // Keys that differ in a later text, or by one more (empty) text, are other entries.
        for (MemoKey other : {MemoKey{"tag", "store", "b"}, MemoKey{"tag", "store", "a", ""}, MemoKey{"tag", "storea"}}) {
            auto v = run(ctx, use_memo<TestCache<1>>(other, true, counting(calls, 3)));
            EXPECT_EQ((*v)[0], 3.0f) << other.size();
        }
        EXPECT_EQ(calls, 4);
    });
}

TEST(MemoCache, ThreadMapKeepsTheMostRecentlyUsedWithinItsBudget) {
    on_fresh_thread([] {
        asio::io_context ctx;
        int calls = 0;
        auto use = [&](const char* key, float value) {
            return (*run(ctx, use_memo<SmallCache>({key}, true, counting(calls, value))))[0];
        };
        // Rows: (key looked up, value its loader would give, value expected, loads so far).
        struct Step {
            const char* key;
            float value;
            float expected;
            int calls;
        };
        const Step steps[] = {
            {"a", 1, 1, 1}, {"b", 2, 2, 2}, {"c", 3, 3, 3}, {"d", 4, 4, 4},
            {"a", 9, 1, 4},  // a hit makes "a" the most recent
            {"e", 5, 5, 5},  // over budget: "b", the least recent, goes
            {"b", 6, 6, 6},  // loaded again; now "c" went
            {"a", 9, 1, 6}, {"d", 9, 4, 6}, {"c", 7, 7, 7},
        };
        for (const Step& step : steps) {
            EXPECT_EQ(use(step.key, step.value), step.expected) << step.key << " " << step.value;
            EXPECT_EQ(calls, step.calls) << step.key << " " << step.value;
            EXPECT_LE(this_thread_map<SmallCache>().bytes(), memo_budget_bytes<SmallCache>());
        }
        EXPECT_EQ(this_thread_map<SmallCache>().size(), 4u);

        // An entry larger than the whole budget is kept, alone.
        auto big = [&calls]() -> Task<std::vector<float>> {
            ++calls;
            co_return std::vector<float>(1000, 8.0f);
        };
        run(ctx, use_memo<SmallCache>({"big"}, true, big));
        EXPECT_EQ(this_thread_map<SmallCache>().size(), 1u);
        run(ctx, use_memo<SmallCache>({"big"}, true, big));
        EXPECT_EQ(calls, 8);
        EXPECT_EQ(use("a", 10), 10.0f);
        EXPECT_EQ(this_thread_map<SmallCache>().size(), 1u);
    });
}

TEST(MemoCache, DisabledNeitherReadsNorFills) {
    on_fresh_thread([] {
        asio::io_context ctx;
        int calls = 0;
        run(ctx, use_memo<TestCache<2>>({"k"}, false, counting(calls, 1)));
        run(ctx, use_memo<TestCache<2>>({"k"}, false, counting(calls, 1)));
        EXPECT_EQ(calls, 2);
        run(ctx, use_memo<TestCache<2>>({"k"}, true, counting(calls, 2)));
        EXPECT_EQ(calls, 3);
        // Filled now, but a disabled lookup still does not consult it.
        auto v = run(ctx, use_memo<TestCache<2>>({"k"}, false, counting(calls, 5)));
        EXPECT_EQ(calls, 4);
        EXPECT_EQ((*v)[0], 5.0f);
    });
}

TEST(MemoCache, FailureAndNothingAreNotStored) {
    on_fresh_thread([] {
        asio::io_context ctx;
        int calls = 0;
        auto failing = [&calls]() -> Task<std::vector<float>> {
            ++calls;
            throw kelvo::Error("store refused");
            co_return std::vector<float>{};
        };
        for (int i = 0; i < 2; ++i) {
            try {
                run(ctx, use_memo<TestCache<3>>({"k"}, true, failing));
                ADD_FAILURE() << "no error";
            } catch (const kelvo::Error& e) {
                EXPECT_STREQ(e.what(), "store refused");
            }
        }
        EXPECT_EQ(calls, 2);

        auto nothing = [&calls]() -> Task<std::optional<std::vector<float>>> {
            ++calls;
            co_return std::nullopt;
        };
        EXPECT_EQ(run(ctx, use_memo_optional<TestCache<3>>({"font"}, true, nothing)), nullptr);
        EXPECT_EQ(run(ctx, use_memo_optional<TestCache<3>>({"font"}, true, nothing)), nullptr);
        EXPECT_EQ(calls, 4);
    });
}

TEST(MemoCache, InterleavedMissesBothLoad) {
    on_fresh_thread([] {
        asio::io_context ctx;
        int calls = 0;
        std::vector<std::shared_ptr<const std::vector<float>>> results;
        auto slow = [&](float value, int ms) {
            return [&, value, ms]() -> Task<std::vector<float>> {
                ++calls;
                asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
                co_await timer.async_wait(asio::use_awaitable);
                co_return std::vector<float>{value};
            };
        };
        auto spawn = [&](float value, int ms) {
            asio::co_spawn(ctx, use_memo<TestCache<4>>({"k"}, true, slow(value, ms)),
                           [&](std::exception_ptr, std::shared_ptr<const std::vector<float>> v) { results.push_back(v); });
        };
        spawn(1, 1);
        spawn(2, 20);
        ctx.run();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(calls, 2);
        // The later insertion replaced the earlier one.
        auto stored = run(ctx, use_memo<TestCache<4>>({"k"}, true, counting(calls, 9)));
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(stored.get(), results[1].get());
    });
}

TEST(MemoCache, EachThreadHasItsOwnCache) {
    // Two worker threads; a loader that hops from the first to the second stores its value
    // in the second thread's cache, where the operation finished.
    asio::io_context a, b;
    auto guard_a = asio::make_work_guard(a);
    auto guard_b = asio::make_work_guard(b);
    std::thread ta([&] { a.run(); });
    std::thread tb([&] { b.run(); });
    std::atomic<int> calls = 0;
    auto loader = [&]() -> Task<std::vector<float>> {
        ++calls;
        co_return std::vector<float>{1};
    };
    auto hopping = [&]() -> Task<std::vector<float>> {
        ++calls;
        co_await asio::post(asio::bind_executor(b.get_executor(), asio::use_awaitable));
        co_return std::vector<float>{2};
    };
    auto on = [&](asio::io_context& ctx, auto make_loader) {
        return asio::co_spawn(ctx, use_memo<TestCache<5>>({"k"}, true, make_loader), asio::use_future).get();
    };

    auto from_a = on(a, loader);
    EXPECT_EQ(on(a, loader).get(), from_a.get());
    EXPECT_EQ(calls, 1);
    auto from_b = on(b, loader);
    EXPECT_EQ(calls, 2);
    EXPECT_NE(from_b.get(), from_a.get());

    // Started on thread c (cache empty), finished on b: b's entry is replaced, c's stays empty.
    asio::io_context c;
    auto guard_c = asio::make_work_guard(c);
    std::thread tc([&] { c.run(); });
    auto hopped = on(c, hopping);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(on(b, loader).get(), hopped.get());
    EXPECT_EQ(calls, 3);
    auto again_c = on(c, loader);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ((*again_c)[0], 1.0f);

    guard_a.reset();
    guard_b.reset();
    guard_c.reset();
    ta.join();
    tb.join();
    tc.join();
}

TEST(MemoCache, NamedCaches) {
    on_fresh_thread([] {
        asio::io_context ctx;
        int calls = 0;
        auto column = [&]() -> Task<kelvo::numeric_data::NumericData> {
            ++calls;
            co_return kelvo::numeric_data::NumericData::from_vector<std::uint8_t>({7});
        };
        auto first = run(ctx, use_memo_numeric_data({"zarr_numeric_data_arr", "s", "x"}, true, column));
        auto second = run(ctx, use_memo_numeric_data({"zarr_numeric_data_arr", "s", "x"}, true, column));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(first.get(), second.get());
        EXPECT_EQ(second->format_element(0), "7");

        // Same key, other value type: a separate cache.
        auto strings = run(ctx, use_memo_vec_string({"zarr_numeric_data_arr", "s", "x"}, true,
                                                    []() -> Task<std::vector<std::string>> { co_return std::vector<std::string>{"a"}; }));
        EXPECT_EQ(strings->at(0), "a");
    });
}

}  // namespace
