#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async.hpp"
#include "core/runtime.hpp"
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
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's last request kept the memory it freed";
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
