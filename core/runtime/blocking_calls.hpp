// The blocking-call threads: made on demand, beside the worker pool, for calls that may
// block without bound.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/async.hpp"

namespace kelvo::runtime {

// The most threads that blocking calls (below) run on at once; calls made past it wait
// for one of them.
inline constexpr std::size_t kMostBlockingCallThreads = 512;

// Runs `job` on a thread meant for calls that may block for as long as code outside the
// library likes (a synchronous call into Python's store module, say), so that no worker
// that other requests need waits for it, in the locals of the request whose handler posts
// it (`current_request_locals`). A thread is made whenever no thread is idle, up to
// kMostBlockingCallThreads; one left idle a while ends. The threads block the
// asynchronous signals (`AsyncSignalMask`), are never joined (the process may end while
// one is still blocked), and, like the pools, are made anew in a forked child, which
// drops the calls the parent had queued. `job` reports its own failures (what it throws
// is dropped) and must own what it uses; if no thread can be made while none exists,
// this throws.
void post_blocking_call(std::function<void()> job);

namespace detail {

// The operation behind `blocking_call`: `job` on a blocking-call thread, its outcome
// handed back on the asker's executor, a strand (a request's): the cancellation signal
// runs there too. A cancellation (the request's, or a lost race) ends the wait at once
// with operation_aborted; the job then runs to its end unobserved.
template <class T, class Job>
auto async_blocking_call(std::shared_ptr<Job> job) {
    using Outcome = std::optional<T>;
    auto initiate = [](auto handler, std::shared_ptr<Job> job) {
        using Handler = std::decay_t<decltype(handler)>;
        struct State {
            std::optional<Handler> handler;
        };
        auto state = std::make_shared<State>();
        auto executor = boost::asio::get_associated_executor(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        state->handler.emplace(std::move(handler));
        // Runs on the asker's executor, which the cancellation signal also runs on: the
        // first of the two outcomes wins, and the slot is left alone once the handler ran.
        auto finish = [state, slot](std::exception_ptr error, Outcome value) mutable {
            if (!state->handler) return;
            if (slot.is_connected()) slot.clear();
            Handler h = std::move(*state->handler);
            state->handler.reset();
            std::move(h)(error, std::move(value));
        };
        if (slot.is_connected()) {
            slot.assign([executor, finish](boost::asio::cancellation_type) mutable {
                boost::asio::post(executor, [finish]() mutable {
                    finish(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
                           std::nullopt);
                });
            });
        }
        post_blocking_call([job = std::move(job), executor, finish]() mutable {
            std::exception_ptr error;
            Outcome value;
            try {
                if constexpr (std::is_void_v<std::invoke_result_t<Job&>>) {
                    (*job)();
                    value.emplace();
                } else {
                    value.emplace((*job)());
                }
            } catch (...) {
                error = std::current_exception();
            }
            job.reset();  // what it holds goes with the request's locals in place
            boost::asio::post(executor, [finish, error, value = std::move(value)]() mutable {
                finish(error, std::move(value));
            });
        });
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Outcome)>(
        std::move(initiate), boost::asio::use_awaitable, std::move(job));
}

}  // namespace detail

// `job()` on a blocking-call thread (`post_blocking_call`), awaited without holding a
// worker: its result, or its exception rethrown. The job runs in the locals of the
// request that awaits it, and must own its arguments (it may outlive a cancelled wait).
template <class Job>
Task<std::invoke_result_t<Job&>> blocking_call(Job job) {
    using R = std::invoke_result_t<Job&>;
    using T = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    // Made, then awaited: g++ 12 mishandles temporaries inside a co_await expression.
    auto call = detail::async_blocking_call<T>(std::make_shared<Job>(std::move(job)));
    std::optional<T> value = co_await std::move(call);
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace kelvo::runtime
