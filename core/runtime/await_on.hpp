// Running a task on another executor and awaiting its end, with the waiter's cancellation
// passed on to it.
//
// asio's own way, `co_spawn(executor, task, use_awaitable)`, leaves a handler in the
// waiter's cancellation slot that owns the signal reaching the task; a cancellation
// queues a call to that signal on the task's executor holding a bare pointer to it. The
// task may end meanwhile: its answer reaches the waiter, whose resumption clears its slot
// and frees the handler and its signal, and the queued call then emits into freed memory
// (a request cancelled just as its draw ends takes the process down so). Here the signal
// lives in state that the task's completion owns, and every call queued for it holds a
// share: the waiter's slot keeps only a weak reference, so that a waiter whose task never
// ends does not keep itself alive.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async.hpp"

namespace kelvo::runtime {
namespace detail {

// What the waiter and its task share: the signal that cancels the task, emitted only on
// the task's executor, and the waiter's handler, resumed only on the waiter's.
template <class Waiter>
struct AwaitedTask {
    boost::asio::cancellation_signal to_task;
    std::optional<Waiter> waiter;
};

// The completion handler of the spawned task. It names no executor of its own, so that
// co_spawn emits the shared signal into the task directly, on the task's executor.
template <class Waiter, class WaiterExecutor>
struct TaskEnded {
    std::shared_ptr<AwaitedTask<Waiter>> shared;
    boost::asio::cancellation_slot waiter_slot;
    WaiterExecutor waiter_executor;

    using cancellation_slot_type = boost::asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return shared->to_task.slot(); }

    template <class... Value>
    void operator()(std::exception_ptr error, Value... value) {
        boost::asio::post(waiter_executor, [shared = std::move(shared), slot = waiter_slot, error,
                                            ... value = std::move(value)]() mutable {
            // The waiter's executor is where its slot is used: the forwarder goes first,
            // then the waiter resumes.
            if (slot.is_connected()) slot.clear();
            Waiter waiter = std::move(*shared->waiter);
            shared->waiter.reset();
            std::move(waiter)(error, std::move(value)...);
        });
    }
};

// Left in the waiter's slot: a cancellation of the waiter is queued on the task's
// executor together with a share of the signal it emits.
template <class Shared, class Executor>
struct ForwardCancellation {
    std::weak_ptr<Shared> shared;
    Executor executor;

    void operator()(boost::asio::cancellation_type_t type) {
        std::shared_ptr<Shared> owned = shared.lock();
        if (!owned) return;  // the task has ended and its answer is on its way
        boost::asio::post(executor, [owned = std::move(owned), type] { owned->to_task.emit(type); });
    }
};

// How a spawned task of T completes.
template <class T>
struct TaskSignature {
    using type = void(std::exception_ptr, T);
};
template <>
struct TaskSignature<void> {
    using type = void(std::exception_ptr);
};

}  // namespace detail

// Runs `task` on `executor` and awaits it: its answer, or what it throws, comes back on
// the awaiting executor, and the await ends only once the task has, so that whatever the
// task borrows from the waiter outlives it. A cancellation of the waiter reaches the task
// as it would have reached it in place, at whatever moment it comes.
template <class T>
Task<T> await_on(boost::asio::any_io_executor executor, Task<T> task) {
    namespace asio = boost::asio;
    auto initiate = [](auto waiter, asio::any_io_executor executor, Task<T> task) {
        using Waiter = std::decay_t<decltype(waiter)>;
        using Shared = detail::AwaitedTask<Waiter>;
        auto shared = std::make_shared<Shared>();
        asio::cancellation_slot waiter_slot = asio::get_associated_cancellation_slot(waiter);
        auto waiter_executor = asio::get_associated_executor(waiter);
        shared->waiter.emplace(std::move(waiter));
        if (waiter_slot.is_connected()) {
            waiter_slot.template emplace<detail::ForwardCancellation<Shared, asio::any_io_executor>>(
                detail::ForwardCancellation<Shared, asio::any_io_executor>{shared, executor});
        }
        asio::co_spawn(executor, std::move(task),
                       detail::TaskEnded<Waiter, decltype(waiter_executor)>{std::move(shared), waiter_slot,
                                                                            std::move(waiter_executor)});
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, typename detail::TaskSignature<T>::type>(
        std::move(initiate), asio::use_awaitable, std::move(executor), std::move(task));
}

}  // namespace kelvo::runtime
