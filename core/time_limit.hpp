// Racing a load against the request's load time limit: whichever finishes first wins and
// the other is cancelled. A load that runs out of time is not a failure; its caller draws
// without what it should have supplied (the text layer's built-in face, a Zarr layer's
// missing array) and may report the render incomplete.
//
// The losing load is cancelled through asio's per-operation cancellation: its pending
// wait ends with operation_aborted at once, and whatever it started elsewhere (a Python
// task on the caller's event loop) finishes on its own and reports into state that the
// load shares by reference count, never into the cancelled coroutine. Loads must
// therefore await only operations that honour cancellation (asio's own waits, the store
// fetches) and must own their arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/async.hpp"

namespace kelvo::time_limit {

// The limit of a request that sets none: one day.
inline constexpr std::chrono::milliseconds kDefaultLoadTimeLimit{86'400'000};

// The request's `timeout` in milliseconds as a duration, or the default when absent.
inline std::chrono::milliseconds load_time_limit(std::optional<std::uint32_t> timeout_ms) {
    return timeout_ms ? std::chrono::milliseconds(*timeout_ms) : kDefaultLoadTimeLimit;
}

namespace detail {

// The load's outcome as a value, so that a failing load also ends the race at once
// rather than leaving the timer to run out. (A struct, not a variant: the race operator
// would flatten a variant into its own.)
template <class T>
struct Settled {
    std::optional<T> value;
    std::exception_ptr error;
};

template <class T>
Task<Settled<T>> settled(Task<T> load) {
    Settled<T> out;
    try {
        // Awaited on its own line: g++ 12 miscompiles a co_await inside a call argument.
        T value = co_await std::move(load);
        out.value.emplace(std::move(value));
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

inline Task<void> sleep_for(std::chrono::milliseconds limit) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, limit);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace detail

// The load's value, or nothing when `limit` passed first. A load that fails before the
// limit rethrows its error here.
template <class T>
Task<std::optional<T>> within(Task<T> load, std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Made, then awaited: g++ 12 mishandles temporaries inside a co_await expression.
    auto race = detail::settled(std::move(load)) || detail::sleep_for(limit);
    auto raced = co_await std::move(race);
    if (raced.index() == 1) co_return std::nullopt;
    detail::Settled<T>& outcome = std::get<0>(raced);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(outcome.value);
}

}  // namespace kelvo::time_limit
