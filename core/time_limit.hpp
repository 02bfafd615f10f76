// Racing loads against the request's load time limit: whichever finishes first wins and
// the other is cancelled. A load that runs out of time is not a failure; its caller draws
// without what it should have supplied (the text layer's built-in face, a Zarr layer's
// missing array) and may report the render incomplete.
//
// Every race advances its load first and only then looks at the timer: a load that
// finishes without waiting (a memo hit) wins even against a limit of 0 or a deadline
// already past, and one that has to wait for anything loses to such a deadline.
//
// The losing load is cancelled through asio's per-operation cancellation: its pending
// wait ends with operation_aborted at once, and whatever it started elsewhere (a Python
// task on the caller's event loop) finishes on its own and reports into state that the
// load shares by reference count, never into the cancelled coroutine. Loads must
// therefore await only operations that honour cancellation (asio's own waits, the store
// fetches, the Zarr reader's reads) and must own their arguments.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/async.hpp"
#include "core/join.hpp"

namespace kelvo::time_limit {

using Clock = std::chrono::steady_clock;
// The moment a group of loads runs out of time.
using Deadline = Clock::time_point;

// The limit of a request that sets none: one day.
inline constexpr std::chrono::milliseconds kDefaultLoadTimeLimit{86'400'000};

// The request's `timeout` in milliseconds as a duration, or the default when absent.
inline std::chrono::milliseconds load_time_limit(std::optional<std::uint32_t> timeout_ms) {
    return timeout_ms ? std::chrono::milliseconds(*timeout_ms) : kDefaultLoadTimeLimit;
}

// The deadline of loads created now under the request's `timeout`. Loads created together
// share it, so time spent before the first of them starts counts against all.
inline Deadline deadline_after(std::optional<std::uint32_t> timeout_ms) {
    return Clock::now() + load_time_limit(timeout_ms);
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

inline Task<void> sleep_until(Deadline deadline) {
    // A deadline already past wins at once: a timer wait would complete only when the
    // runtime next services its timers, and a load answered meanwhile would win instead.
    if (Clock::now() >= deadline) co_return;
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace detail

// The load's value, or nothing when `deadline` came first. A load that fails before the
// deadline rethrows its error here.
template <class T>
Task<std::optional<T>> until(Task<T> load, Deadline deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The load is the left operand, so it is started (and runs as far as it can without
    // waiting) before the timer is. Made, then awaited: g++ 12 mishandles temporaries
    // inside a co_await expression.
    auto race = detail::settled(std::move(load)) || detail::sleep_until(deadline);
    auto raced = co_await std::move(race);
    if (raced.index() == 1) co_return std::nullopt;
    detail::Settled<T>& outcome = std::get<0>(raced);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(outcome.value);
}

// As `until`, with the deadline `limit` from now.
template <class T>
Task<std::optional<T>> within(Task<T> load, std::chrono::milliseconds limit) {
    return until(std::move(load), Clock::now() + limit);
}

namespace detail {

// One load of race_all: true when it ends the group (out of time, or failed).
template <class T>
Task<bool> settle_into(Task<T> load, Deadline deadline, std::optional<T>& value, std::exception_ptr& error) {
    try {
        auto race = until(std::move(load), deadline);
        std::optional<T> raced = co_await std::move(race);
        if (!raced) co_return true;
        value = std::move(raced);
        co_return false;
    } catch (...) {
        error = std::current_exception();
        co_return true;
    }
}

// Cancels the rest of the group once a load has ended it.
struct EndsGroup {
    boost::asio::cancellation_type_t operator()(std::exception_ptr e, bool ends) const {
        return e || ends ? boost::asio::cancellation_type::terminal : boost::asio::cancellation_type::none;
    }
};

// One load's race (settle_into) as an operation of the group.
using SettleOp = decltype(boost::asio::co_spawn(std::declval<boost::asio::any_io_executor>(), std::declval<Task<bool>>(),
                                                boost::asio::deferred));

// Runs the races as one group that the first load to end (out of time, or failed) ends
// for all; `errors[i]` is where race i keeps its load's failure. Rethrows the failure
// that ended the group; true when it ended because a load ran out of time.
inline Task<bool> run_settled(std::vector<SettleOp> ops, const std::exception_ptr* errors) {
    auto [order, exceptions, ended] =
        co_await wait_for_group<std::tuple<std::vector<std::size_t>, std::vector<std::exception_ptr>, std::vector<bool>>>(
            boost::asio::experimental::make_parallel_group(std::move(ops)), EndsGroup{});
    // The first load to end the group decides; the ones it cancelled finished after it.
    for (std::size_t i : order) {
        if (exceptions[i]) std::rethrow_exception(exceptions[i]);
        if (!ended[i]) continue;
        if (errors[i]) std::rethrow_exception(errors[i]);
        co_return true;
    }
    co_return false;
}

}  // namespace detail

// Races every load against the one `deadline`, all concurrently, in one asynchronous
// operation: each is started in argument order and advanced as far as it goes before any
// timer is looked at. The values, in argument order, once all have finished; nothing as
// soon as one runs out of time; the error of a load that fails, rethrown as soon as it
// fails. Either way the loads still pending are dropped, and the operation returns only
// once they have let go of everything they borrowed.
template <class... T>
Task<std::optional<std::tuple<T...>>> race_all(Deadline deadline, Task<T>... loads) {
    namespace asio = boost::asio;
    std::tuple<std::optional<T>...> values;
    std::array<std::exception_ptr, sizeof...(T)> errors;
    std::tuple<Task<T>...> tasks(std::move(loads)...);

    const auto executor = co_await asio::this_coro::executor;
    std::vector<detail::SettleOp> ops;
    ops.reserve(sizeof...(T));
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (ops.push_back(asio::co_spawn(executor,
                                      detail::settle_into(std::move(std::get<I>(tasks)), deadline, std::get<I>(values),
                                                          errors[I]),
                                      asio::deferred)),
         ...);
    }(std::index_sequence_for<T...>{});

    auto group = detail::run_settled(std::move(ops), errors.data());
    const bool late = co_await std::move(group);
    if (late) co_return std::nullopt;
    co_return std::apply([](auto&... v) { return std::tuple<T...>(std::move(*v)...); }, values);
}

// Races each load against the one `deadline`, all concurrently, in one asynchronous
// operation, and keeps what finished in time: the value of every load that finished
// before the deadline, nothing for the others, which are dropped when it passes. The
// error of a load that fails is rethrown as soon as it fails, and the others are
// dropped. Returns only once the dropped loads have let go of what they borrowed.
template <class T>
Task<std::vector<std::optional<T>>> race_each(Deadline deadline, std::vector<Task<T>> loads) {
    namespace asio = boost::asio;
    std::vector<std::optional<T>> values(loads.size());
    std::vector<std::exception_ptr> errors(loads.size());
    if (loads.empty()) co_return values;

    const auto executor = co_await asio::this_coro::executor;
    std::vector<detail::SettleOp> ops;
    ops.reserve(loads.size());
    for (std::size_t i = 0; i < loads.size(); ++i)
        ops.push_back(asio::co_spawn(executor, detail::settle_into(std::move(loads[i]), deadline, values[i], errors[i]),
                                     asio::deferred));
    // Loads sharing the deadline run out of time together: the first one out ends the
    // rest, whose values stay absent.
    auto group = detail::run_settled(std::move(ops), errors.data());
    co_await std::move(group);
    co_return values;
}

}  // namespace kelvo::time_limit
