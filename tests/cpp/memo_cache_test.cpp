#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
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
#include "tests/cpp/test_support.hpp"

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

// The bytes of an entry of one value under a one-letter key.
std::size_t one_float_entry_bytes() {
    return memo_bytes(std::vector<float>{1}) + MemoMap<std::vector<float>>::entry_overhead_bytes(MemoKey{"a"});
}

// A cache that holds four one-value entries of one-letter keys, and not five.
struct SmallCache {
    using Value = std::vector<float>;
    static std::size_t bytes(const Value& v) { return memo_bytes(v); }
    static inline const std::size_t budget_bytes = 4 * one_float_entry_bytes() + one_float_entry_bytes() / 2;
};

// A cache of at most MaxEntries entries.
template <int N, std::size_t MaxEntries, class V = std::vector<float>>
struct LimitedCache {
    using Value = V;
    static std::size_t bytes(const Value& v) { return memo_bytes(v); }
    static constexpr std::size_t max_entries = MaxEntries;
};

template <class Tag>
std::size_t entries() {
    return SharedMemo<Tag>::get().size_and_bytes().first;
}
template <class Tag>
std::size_t held_bytes() {
    return SharedMemo<Tag>::get().size_and_bytes().second;
}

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

// Each test body runs on a thread of its own: the cache is the process's, whatever thread
// uses it.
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

TEST(MemoCache, KeepsTheMostRecentlyUsedWithinItsBudget) {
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
            EXPECT_LE(held_bytes<SmallCache>(), memo_budget_bytes<SmallCache>());
        }
        EXPECT_EQ(entries<SmallCache>(), 4u);

        // An entry larger than the whole budget is kept, alone.
        auto big = [&calls]() -> Task<std::vector<float>> {
            ++calls;
            co_return std::vector<float>(1000, 8.0f);
        };
        run(ctx, use_memo<SmallCache>({"big"}, true, big));
        EXPECT_EQ(entries<SmallCache>(), 1u);
        run(ctx, use_memo<SmallCache>({"big"}, true, big));
        EXPECT_EQ(calls, 8);
        EXPECT_EQ(use("a", 10), 10.0f);
        EXPECT_EQ(entries<SmallCache>(), 1u);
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

TEST(MemoCache, OneCacheServesEveryThread) {
    // Three worker threads: what one loaded, another finds, also when the loader finished
    // on a thread other than the one that started the lookup.
    asio::io_context a, b, c;
    auto guard_a = asio::make_work_guard(a);
    auto guard_b = asio::make_work_guard(b);
    auto guard_c = asio::make_work_guard(c);
    std::thread ta([&] { a.run(); });
    std::thread tb([&] { b.run(); });
    std::thread tc([&] { c.run(); });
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
    auto on = [&](asio::io_context& ctx, const char* key, auto make_loader) {
        return asio::co_spawn(ctx, use_memo<TestCache<5>>({key}, true, make_loader), asio::use_future).get();
    };

    auto from_a = on(a, "k", loader);
    EXPECT_EQ(on(b, "k", loader).get(), from_a.get());
    EXPECT_EQ(on(c, "k", loader).get(), from_a.get());
    EXPECT_EQ(calls, 1);

    auto hopped = on(c, "hop", hopping);
    EXPECT_EQ(on(a, "hop", loader).get(), hopped.get());
    EXPECT_EQ(on(c, "hop", loader).get(), hopped.get());
    EXPECT_EQ(calls, 2);

    guard_a.reset();
    guard_b.reset();
    guard_c.reset();
    ta.join();
    tb.join();
    tc.join();
}

TEST(MemoCache, ConcurrentMissesOfOneKeyKeepOneEntry) {
    // Eight threads miss one key at once (each loader waits until all eight have started),
    // each load succeeds and is stored: one entry remains, counted once.
    constexpr int kThreads = 8;
    std::atomic<int> started = 0;
    auto loader = [&started](float value) {
        return [&started, value]() -> Task<std::vector<float>> {
            ++started;
            while (started < kThreads) std::this_thread::yield();
            co_return std::vector<float>{value};
        };
    };
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<const std::vector<float>>> results(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            asio::io_context ctx;
            results[i] = run(ctx, use_memo<TestCache<6>>({"a"}, true, loader(static_cast<float>(i))));
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ((*results[i])[0], static_cast<float>(i)) << i;
    EXPECT_EQ(entries<TestCache<6>>(), 1u);
    EXPECT_EQ(held_bytes<TestCache<6>>(), one_float_entry_bytes());
    // The survivor is one of the loaded values, and from now on every thread gets it.
    const auto stored = memo_find<TestCache<6>>({"a"});
    ASSERT_TRUE(stored);
    EXPECT_TRUE(std::any_of(results.begin(), results.end(), [&](const auto& r) { return r == stored; }));
}

TEST(MemoCache, ThreadsSharingOneSmallCacheKeepItsBounds) {
    // Threads look up and insert overlapping keys over a cache that holds 16 entries: no
    // entry is lost from the count or counted twice, and the limits hold throughout.
    using Tag = LimitedCache<7, 16>;
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 4000; ++i) {
                const MemoKey key{std::string(1, static_cast<char>('a' + (i * 7 + t) % 24))};
                if (!memo_find<Tag>(key)) memo_insert<Tag>(key, std::make_shared<const std::vector<float>>(1, 1.0f));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(entries<Tag>(), 16u);
    EXPECT_EQ(held_bytes<Tag>(), 16 * one_float_entry_bytes());
}

TEST(MemoCache, EntryLimitLevelsOffManySmallEntries) {
    // However small the entries, at most max_entries of them stay; the oldest go first.
    using Tag = LimitedCache<8, 3>;
    for (int i = 0; i < 10; ++i) memo_insert<Tag>({std::to_string(i)}, std::make_shared<const std::vector<float>>(1, i));
    EXPECT_EQ(entries<Tag>(), 3u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(memo_find<Tag>({std::to_string(i)}) != nullptr, i >= 7) << i;
}

TEST(MemoCache, CountsTheHeapItsEntriesReallyHold) {
    if (!kelvo::test::kGlibcMalloc) GTEST_SKIP() << "measures glibc's heap, which a sanitized build replaces";
    // Entries shaped as a histogram's (a key of six texts, two of them longer than a text
    // holds in place; 50 counts): the bytes the cache counts are the heap they take, as the
    // allocator reports it, within a quarter. Run on this thread, whose allocations the
    // main arena's figures show.
    using Tag = LimitedCache<9, 1 << 20, kelvo::Elements<float>>;
    constexpr int kEntries = 4000;
    std::vector<MemoKey> keys;
    for (int i = 0; i < kEntries; ++i)
        keys.push_back({"histogram", "layer-with-a-long-id-" + std::to_string(i), "50", "0", "1",
                        "0123456789abcdef0123456789abcdef"});
    const std::size_t before = mallinfo2().uordblks;
    for (const MemoKey& key : keys) memo_insert<Tag>(key, std::make_shared<const kelvo::Elements<float>>(50, 1.0f));
    const std::size_t grown = mallinfo2().uordblks - before;
    const std::size_t counted = held_bytes<Tag>();
    EXPECT_GE(counted, grown - grown / 4) << counted << " counted, " << grown << " allocated";
    EXPECT_LE(counted, grown + grown / 4) << counted << " counted, " << grown << " allocated";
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
