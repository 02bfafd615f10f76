// Running tasks concurrently within one asynchronous operation.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"
#include "core/runtime/await_on.hpp"

namespace kelvo {

// A group that ends on the first failure cancels the others, which then fail too, later:
// the failure that ended the group is the first in completion order.
template <class Order, class Errors>
void rethrow_first_failure(const Order& completion_order, const Errors& errors) {
    for (std::size_t i : completion_order)
        if (errors[i]) std::rethrow_exception(errors[i]);
}

// Waits for a group made over a list of operations, by `condition`, and answers what the
// group answers. asio's ranged group still reads its list after it has started the last
// operation; where handlers run in parallel (a pool without a strand) that operation can
// end first and resume the waiter, which frees the list. So the wait is made from a strand
// of the caller's executor, where the group's end waits for its start to return. A cancel
// of the caller reaches the group through `await_on`, which keeps the signal it queues for
// that strand alive until it has run, however soon the group ends.
template <class Result, class Group, class Condition>
Task<Result> wait_for_group(Group group, Condition condition) {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    co_return co_await runtime::await_on(
        asio::make_strand(executor),
        [](Group g, Condition c) -> Task<Result> { co_return co_await g.async_wait(c, asio::use_awaitable); }(
            std::move(group), std::move(condition)));
}

// Runs the tasks concurrently and gives their values in argument order once all have
// finished. The first to fail ends the others (they are cancelled) and its error is the
// one rethrown, whatever the cancelled ones report afterwards. (asio's `&&` operator
// reports a failure of both as one `multiple_exceptions` holding its left operand's
// error, which may be the cancellation of a task that the other's failure ended.)
template <class... T>
Task<std::tuple<T...>> try_join(Task<T>... tasks) {
    static_assert((std::is_default_constructible_v<T> && ...), "the group keeps a value per task");
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(tasks), asio::deferred)...);
    auto wait = group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    // (completion order, error 0, value 0, error 1, value 1, ...)
    auto outcome = co_await std::move(wait);
    const auto errors = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::exception_ptr, sizeof...(T)>{std::get<1 + 2 * I>(outcome)...};
    }(std::index_sequence_for<T...>{});
    rethrow_first_failure(std::get<0>(outcome), errors);
    co_return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::tuple<T...>(std::move(std::get<2 + 2 * I>(outcome))...);
    }(std::index_sequence_for<T...>{});
}

namespace detail {

// The tasks as operations of one parallel group, each spawned on `executor`.
template <class T, class Executor>
auto spawn_each(const Executor& executor, std::vector<Task<T>>& tasks) {
    namespace asio = boost::asio;
    using Op = decltype(asio::co_spawn(executor, std::move(tasks[0]), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(tasks.size());
    for (Task<T>& task : tasks) ops.push_back(asio::co_spawn(executor, std::move(task), asio::deferred));
    return ops;
}

// What a ranged group of tasks of T answers: (completion order, errors, values), the
// values left out for tasks of no value.
template <class T>
struct GroupOutcome {
    using type = std::tuple<std::vector<std::size_t>, std::vector<std::exception_ptr>, std::vector<T>>;
};
template <>
struct GroupOutcome<void> {
    using type = std::tuple<std::vector<std::size_t>, std::vector<std::exception_ptr>>;
};

}  // namespace detail

// The same for any number of tasks of one type: their values in list order.
template <class T>
Task<std::vector<T>> try_join_all(std::vector<Task<T>> tasks) {
    static_assert(std::is_default_constructible_v<T>, "the group keeps a value per task");
    namespace asio = boost::asio;
    if (tasks.empty()) co_return std::vector<T>{};
    const auto executor = co_await asio::this_coro::executor;
    auto [order, errors, values] = co_await wait_for_group<typename detail::GroupOutcome<T>::type>(
        asio::experimental::make_parallel_group(detail::spawn_each(executor, tasks)),
        asio::experimental::wait_for_one_error());
    rethrow_first_failure(order, errors);
    co_return std::move(values);
}

// What join_all gives: the values in list order, or nothing for tasks of no value.
template <class T>
using JoinedValues = std::conditional_t<std::is_void_v<T>, void, std::vector<T>>;

// Runs the tasks concurrently, every one to its end whether others fail or not, and gives
// their values in list order. A failure is rethrown only once all have ended: the first
// in list order, not the first to happen, so that which error a request reports does not
// depend on the threads' timing.
template <class T>
Task<JoinedValues<T>> join_all(std::vector<Task<T>> tasks) {
    static_assert(std::is_void_v<T> || std::is_default_constructible_v<T>, "the group keeps a value per task");
    namespace asio = boost::asio;
    if (tasks.empty()) co_return JoinedValues<T>();
    const auto executor = co_await asio::this_coro::executor;
    auto outcome = co_await wait_for_group<typename detail::GroupOutcome<T>::type>(
        asio::experimental::make_parallel_group(detail::spawn_each(executor, tasks)),
        asio::experimental::wait_for_all());
    for (const std::exception_ptr& error : std::get<1>(outcome))
        if (error) std::rethrow_exception(error);
    if constexpr (std::is_void_v<T>) co_return;
    else co_return std::move(std::get<2>(outcome));
}

}  // namespace kelvo
