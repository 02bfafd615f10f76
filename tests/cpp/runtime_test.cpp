#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/fifo_gate.hpp"
#include "core/join.hpp"
#include "core/runtime/blocking_calls.hpp"
#include "core/runtime/draw_threads.hpp"
#include "core/runtime/in_flight.hpp"
#include "core/runtime/request_executor.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

struct Marker : kelvo::runtime::RequestLocals {
    int id;
    explicit Marker(int i) : id(i) {}
};

int current_id() {
    auto* m = dynamic_cast<Marker*>(kelvo::runtime::current_request_locals().get());
    return m ? m->id : -1;
}

kelvo::Task<int> sleep_then_read(int ms) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return current_id();
}

TEST(Runtime, RequestLocalsFollowEveryResumption) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::vector<std::future<std::tuple<int, int, int>>> results;
    for (int id = 0; id < 8; ++id) {
        auto ex = kelvo::runtime::request_executor(std::make_shared<Marker>(id));
        results.push_back(boost::asio::co_spawn(
            ex,
            []() -> kelvo::Task<std::tuple<int, int, int>> {
                auto [a, b] = co_await (sleep_then_read(5) && sleep_then_read(1));
                co_return std::tuple{a, b, current_id()};
            },
            boost::asio::use_future));
    }
    for (int id = 0; id < 8; ++id) {
        auto [a, b, c] = results[id].get();
        EXPECT_EQ(a, id);
        EXPECT_EQ(b, id);
        EXPECT_EQ(c, id);
    }
    EXPECT_EQ(current_id(), -1);
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A request in flight in the parent never ends in a child forked meanwhile: the child's
// own requests must still count as the last in flight when they end, and hand back the
// memory they freed.
TEST(Runtime, ChildForkedWhileARequestIsInFlightHandsMemoryBack) {
    if (!kelvo::test::kGlibcMalloc) GTEST_SKIP() << "measures glibc's heap, which a sanitized build replaces";
    auto parents_request = std::make_unique<kelvo::runtime::InFlight>();
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        constexpr std::size_t kBlocks = 32768, kBlockSize = 2048;  // 64 MiB
        std::size_t held = 0;
        {
            kelvo::runtime::InFlight request;
            // One block in 16 stays: the freed ones lie between live ones, where only a
            // trim gives their pages back.
            std::vector<void*> blocks(kBlocks);
            for (void*& block : blocks) {
                block = std::malloc(kBlockSize);
                if (!block) _exit(2);
            }
            for (std::size_t i = 0; i < kBlocks; ++i) {
                if (i % 16 != 0) std::free(std::exchange(blocks[i], nullptr));
            }
            held = resident_bytes();
            // The survivors are leaked on purpose: the child ends right after.
        }
        const std::size_t given_back = held - std::min(held, resident_bytes());
        _exit(given_back > 32 * 1024 * 1024 ? 0 : 1);
    }
    EXPECT_EQ(kelvo::test::child_outcome(child, std::chrono::seconds(60)), "exit 0")
        << "the child's last request kept the memory it freed";
}

}  // namespace

namespace {
std::atomic<int> g_releases{0};
void count_release() { g_releases.fetch_add(1); }
}  // namespace

// Memory kept for reuse while requests run goes back when the last one ends, and only then.
TEST(Runtime, KeptMemoryIsReleasedWhenTheLastRequestEnds) {
    kelvo::runtime::on_last_request_end(count_release);
    kelvo::runtime::on_last_request_end(count_release);  // once, however often it is asked
    const int before = g_releases.load();
    auto first = std::make_unique<kelvo::runtime::InFlight>();
    auto second = std::make_unique<kelvo::runtime::InFlight>();
    first.reset();
    EXPECT_EQ(g_releases.load(), before);
    second.reset();
    EXPECT_EQ(g_releases.load(), before + 1);
}

namespace {

using namespace std::chrono_literals;

// A gate the blocking jobs of a test wait at, opened once by the test.
struct Gate {
    std::promise<void> opened;
    std::shared_future<void> open = opened.get_future().share();
    std::atomic<int> waiting{0};

    void wait() {
        waiting.fetch_add(1);
        open.wait();
    }
};

bool eventually(const std::function<bool()>& holds) {
    for (int i = 0; i < 3000 && !holds(); ++i) std::this_thread::sleep_for(10ms);
    return holds();
}

}  // namespace

// Twice as many blocked calls as there are workers leave the workers free: another request
// runs to its end while every one of them still waits.
TEST(Runtime, BlockingCallsHoldNoWorker) {
    Gate gate;
    const int blocked = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::future<int>> waiting;
    for (int i = 0; i < blocked; ++i) {
        waiting.push_back(boost::asio::co_spawn(
            kelvo::runtime::request_executor(std::make_shared<Marker>(i)),
            [&gate, i]() -> kelvo::Task<int> {
                kelvo::Task<int> call = kelvo::runtime::blocking_call([&gate, i] {
                    gate.wait();
                    return i;
                });
                co_return co_await std::move(call);
            },
            boost::asio::use_future));
    }
    ASSERT_TRUE(eventually([&] { return gate.waiting.load() == blocked; })) << gate.waiting.load() << " of " << blocked;
    auto beside = boost::asio::co_spawn(kelvo::runtime::request_executor(std::make_shared<Marker>(-2)), sleep_then_read(1),
                                        boost::asio::use_future);
    ASSERT_EQ(beside.wait_for(30s), std::future_status::ready) << "a request waited for the blocked calls";
    EXPECT_EQ(beside.get(), -2);
    for (auto& w : waiting) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
    gate.opened.set_value();
    for (int i = 0; i < blocked; ++i) EXPECT_EQ(waiting[i].get(), i);
}

// The job runs in the locals of the request that asked, and what it throws reaches the
// request as itself.
TEST(Runtime, BlockingCallsRunInTheAskersLocalsAndPassTheirFailuresOn) {
    auto asked = boost::asio::co_spawn(
        kelvo::runtime::request_executor(std::make_shared<Marker>(7)),
        []() -> kelvo::Task<std::pair<int, std::string>> {
            kelvo::Task<int> read = kelvo::runtime::blocking_call([] { return current_id(); });
            const int seen = co_await std::move(read);
            std::string failure;
            try {
                kelvo::Task<void> failing = kelvo::runtime::blocking_call([] { throw kelvo::Error("store said no"); });
                co_await std::move(failing);
            } catch (const kelvo::Error& e) {
                failure = e.what();
            }
            co_return std::pair{seen, failure};
        },
        boost::asio::use_future);
    ASSERT_EQ(asked.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(asked.get(), (std::pair<int, std::string>{7, "store said no"}));
}

// A wait that loses a race ends at once, while its job is still blocked; the job then
// runs to its end on its own, and what it owns goes with it.
TEST(Runtime, ACancelledBlockingCallEndsAtOnceAndItsJobRunsOn) {
    using namespace boost::asio::experimental::awaitable_operators;
    Gate gate;
    auto owned = std::make_shared<int>(1);
    std::weak_ptr<int> watch = owned;
    std::atomic<bool> finished{false};
    auto raced = boost::asio::co_spawn(
        kelvo::runtime::request_executor(std::make_shared<Marker>(3)),
        [&gate, &finished, owned = std::move(owned)]() mutable -> kelvo::Task<std::size_t> {
            auto call = kelvo::runtime::blocking_call([&gate, &finished, owned = std::move(owned)] {
                gate.wait();
                finished = true;
                return *owned;
            });
            auto race = std::move(call) || sleep_then_read(5);
            auto result = co_await std::move(race);
            co_return result.index();
        },
        boost::asio::use_future);
    ASSERT_EQ(raced.wait_for(30s), std::future_status::ready) << "the lost race waited for its blocked job";
    EXPECT_EQ(raced.get(), 1u);
    EXPECT_FALSE(finished.load());
    EXPECT_FALSE(watch.expired());
    gate.opened.set_value();
    EXPECT_TRUE(eventually([&] { return finished.load() && watch.expired(); }));
}

// Draws that block for as long as they like (a driver call rasterising on the CPU), one
// more than there are workers, leave every worker free: a request that needs no draw
// goes on beside them. Each draw runs in the locals of the request that awaits it.
TEST(Runtime, DrawsRunBesideTheWorkersInTheirRequestsLocals) {
    Gate gate;
    const int blocked = static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 1;
    std::vector<std::future<int>> drawing;
    for (int i = 0; i < blocked; ++i) {
        drawing.push_back(boost::asio::co_spawn(
            kelvo::runtime::request_executor(std::make_shared<Marker>(i)),
            [&gate]() -> kelvo::Task<int> {
                auto draw = [](Gate& g) -> kelvo::Task<int> {
                    g.wait();
                    co_return current_id();
                };
                kelvo::Task<int> drawn = kelvo::runtime::on_draw_threads(draw(gate));
                co_return co_await std::move(drawn);
            },
            boost::asio::use_future));
    }
    // As many as there are draw threads are blocked; the rest wait for one.
    ASSERT_TRUE(eventually([&] { return gate.waiting.load() >= 2; })) << gate.waiting.load();
    auto beside = boost::asio::co_spawn(kelvo::runtime::request_executor(std::make_shared<Marker>(-2)), sleep_then_read(1),
                                        boost::asio::use_future);
    ASSERT_EQ(beside.wait_for(30s), std::future_status::ready) << "a request waited for the blocked draws";
    EXPECT_EQ(beside.get(), -2);
    gate.opened.set_value();
    for (int i = 0; i < blocked; ++i) EXPECT_EQ(drawing[i].get(), i);
}

// A draw that never suspends sees its request cancelled at its next look (set from
// another thread, as the caller's cancellation is), and the request it was drawing for
// receives the cancellation as itself, once the draw has ended.
TEST(Runtime, ADrawStopsWhereItLooksOnceItsRequestIsCancelled) {
    auto locals = std::make_shared<Marker>(5);
    std::atomic<int> looks{0};
    std::atomic<bool> ended{false};
    auto request = boost::asio::co_spawn(
        kelvo::runtime::request_executor(locals),
        [&looks, &ended]() -> kelvo::Task<bool> {
            auto draw = [](std::atomic<int>& counted, std::atomic<bool>& done) -> kelvo::Task<void> {
                struct Ends {
                    std::atomic<bool>& done;
                    ~Ends() { done = true; }
                } ends{done};
                for (;;) {
                    kelvo::runtime::stop_if_cancelled();
                    counted.fetch_add(1);
                    std::this_thread::sleep_for(1ms);
                }
                co_return;
            };
            try {
                kelvo::Task<void> drawn = kelvo::runtime::on_draw_threads(draw(looks, ended));
                co_await std::move(drawn);
            } catch (const kelvo::runtime::RequestCancelled&) {
                co_return ended.load();
            }
            co_return false;
        },
        boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return looks.load() > 3; }));
    locals->cancelled = true;
    ASSERT_EQ(request.wait_for(30s), std::future_status::ready) << "the draw never looked";
    EXPECT_TRUE(request.get()) << "the request went on before its draw had ended";
    // Outside a request there is nothing to cancel.
    EXPECT_NO_THROW(kelvo::runtime::stop_if_cancelled());
}

// A child forked while a blocking call of the parent is blocked has none of the parent's
// threads: its own blocking calls get threads of their own.
TEST(Runtime, AChildForkedBesideABlockedCallMakesItsOwnBlockingThreads) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a process with threads";
#endif
    Gate gate;
    auto parents = boost::asio::co_spawn(
        kelvo::runtime::request_executor(std::make_shared<Marker>(1)),
        [&gate]() -> kelvo::Task<int> {
            kelvo::Task<int> call = kelvo::runtime::blocking_call([&gate] {
                gate.wait();
                return 1;
            });
            co_return co_await std::move(call);
        },
        boost::asio::use_future);
    ASSERT_TRUE(eventually([&] { return gate.waiting.load() == 1; }));
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto own = boost::asio::co_spawn(
            kelvo::runtime::request_executor(std::make_shared<Marker>(9)),
            []() -> kelvo::Task<int> {
                kelvo::Task<int> call = kelvo::runtime::blocking_call([] { return current_id(); });
                co_return co_await std::move(call);
            },
            boost::asio::use_future);
        _exit(own.wait_for(20s) == std::future_status::ready && own.get() == 9 ? 0 : 1);
    }
    EXPECT_EQ(kelvo::test::child_outcome(child, std::chrono::seconds(60)), "exit 0") << "the child's blocking call never ran";
    gate.opened.set_value();
    EXPECT_EQ(parents.get(), 1);
}

namespace {

namespace asio = boost::asio;

// Keeps its thread busy without suspending, as a part of a raster draw does.
void busy_for(std::chrono::microseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
    }
}

kelvo::Task<void> sleep_for(std::chrono::microseconds span) {
    asio::steady_timer timer(co_await asio::this_coro::executor, span);
    co_await timer.async_wait(asio::use_awaitable);
}

// One request of the stress below: its work raced against a timer that stands for the
// caller's cancellation, as the bindings race a request's body.
kelvo::Task<int> until_cancelled(kelvo::Task<int> work, std::shared_ptr<asio::steady_timer> cancel) {
    using namespace asio::experimental::awaitable_operators;
    auto cancelled = [](std::shared_ptr<asio::steady_timer> timer) -> kelvo::Task<void> {
        try {
            co_await timer->async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
        }
    };
    auto raced = co_await (std::move(work) || cancelled(std::move(cancel)));
    co_return raced.index() == 0 ? std::get<0>(raced) : -1;
}

struct Started {
    std::shared_ptr<Marker> locals;
    asio::any_io_executor executor;
    std::shared_ptr<asio::steady_timer> cancel;
    std::future<int> answer;
};

Started start_request(int id, const std::function<kelvo::Task<int>(int)>& work) {
    Started s{std::make_shared<Marker>(id), {}, {}, {}};
    s.executor = kelvo::runtime::request_executor(s.locals);
    s.cancel = std::make_shared<asio::steady_timer>(s.executor, asio::steady_timer::time_point::max());
    s.answer = asio::co_spawn(s.executor, until_cancelled(work(id), s.cancel), asio::use_future);
    return s;
}

// Cancels as the caller does: the flag at once, from this thread, and the signal on the
// request's own executor.
void cancel(const Started& s) {
    s.locals->cancelled = true;
    asio::post(s.executor, [timer = s.cancel] { timer->cancel(); });
}

}  // namespace

// Requests cancelled at random moments while their work runs elsewhere (a draw on the
// draw threads, at a gate, a group of tasks, a group inside a draw), one at a time and
// four at a time: every one ends, none touches what another end of it has freed (a
// cancellation that meets a draw's answer on its way back must not emit into what the
// answer freed), and a request afterwards answers what it should.
TEST(Runtime, RequestsCancelledAtAnyMomentEndAndTheNextAnswers) {
    using std::chrono::microseconds;
    auto gate = kelvo::FifoGate::make(1);
    std::mt19937 random(20240611);
    auto span = [&random](int most_us) { return microseconds(std::uniform_int_distribution<int>(0, most_us)(random)); };
    auto group = [](std::vector<microseconds> spans, int id) -> kelvo::Task<int> {
        std::vector<kelvo::Task<void>> steps;
        for (microseconds s : spans) steps.push_back(sleep_for(s));
        co_await kelvo::join_all(std::move(steps));
        co_return id;
    };
    struct Case {
        const char* label;
        std::function<kelvo::Task<int>(int)> work;
    };
    const Case cases[] = {
        {"a draw that never suspends",
         [&](int id) {
             return kelvo::runtime::on_draw_threads([](microseconds s, int id) -> kelvo::Task<int> {
                 busy_for(s);
                 co_return id;
             }(span(200), id));
         }},
        {"a draw that waits at a gate",
         [&](int id) {
             return kelvo::runtime::on_draw_threads(
                 [](std::shared_ptr<kelvo::FifoGate> gate, microseconds s, int id) -> kelvo::Task<int> {
                     kelvo::FifoGate::Permit permit = co_await gate->enter();
                     busy_for(s);
                     kelvo::runtime::stop_if_cancelled();
                     co_return id;
                 }(gate, span(100), id));
         }},
        {"a group of tasks", [&](int id) { return group({span(200), span(200), span(200)}, id); }},
        {"a group inside a draw",
         [&](int id) { return kelvo::runtime::on_draw_threads(group({span(200), span(200)}, id)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const int together : {1, 4}) {
            SCOPED_TRACE(together);
            for (int round = 0; round < 400 / together; ++round) {
                std::vector<Started> requests;
                for (int i = 0; i < together; ++i) requests.push_back(start_request(i, c.work));
                for (const Started& s : requests) {
                    std::this_thread::sleep_for(span(250));
                    cancel(s);
                }
                for (Started& s : requests) {
                    ASSERT_EQ(s.answer.wait_for(30s), std::future_status::ready) << "round " << round;
                    const int answer = s.answer.get();
                    ASSERT_TRUE(answer == -1 || answer == s.locals->id) << answer;
                }
            }
            Started after = start_request(7, c.work);
            ASSERT_EQ(after.answer.wait_for(30s), std::future_status::ready);
            EXPECT_EQ(after.answer.get(), 7);
        }
    }
}
