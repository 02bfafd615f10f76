#include <gtest/gtest.h>

#include <future>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async.hpp"
#include "core/runtime.hpp"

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

}  // namespace
