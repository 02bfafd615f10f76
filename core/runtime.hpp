// The process's asynchronous runtime: one multi-thread pool for request bodies, a pool
// for blocking work (handing results to Python), threads made on demand for calls that
// may block without bound (synchronous calls into Python's store module), and the
// request-local scope.
//
// Each request runs on its own strand, so the concurrent prepares of one request are
// interleaved within that request, never run in parallel with each other. The strand is
// wrapped in an executor that carries the request's locals (the caller's event loop and
// context) and installs them for every handler it runs: code deep inside a request (a
// store read) finds them with `current_request_locals()` whichever worker resumes it.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/system/system_error.hpp>

#include "core/async.hpp"

namespace kelvo::runtime {

// Opaque to the core: the bindings put the caller's loop and context here.
struct RequestLocals {
    virtual ~RequestLocals() = default;
};

// The locals of the request whose handler runs on this thread, or nullptr.
const std::shared_ptr<RequestLocals>& current_request_locals();

namespace detail {
class LocalsScope {
public:
    explicit LocalsScope(std::shared_ptr<RequestLocals> locals);
    ~LocalsScope();
    LocalsScope(const LocalsScope&) = delete;
    LocalsScope& operator=(const LocalsScope&) = delete;

private:
    std::shared_ptr<RequestLocals> previous_;
};
}  // namespace detail

template <class Inner>
class LocalsExecutor {
public:
    LocalsExecutor(Inner inner, std::shared_ptr<RequestLocals> locals)
        : inner_(std::move(inner)), locals_(std::move(locals)) {}

    template <class F>
    void execute(F&& f) const {
        inner_.execute([f = std::forward<F>(f), locals = locals_]() mutable {
            detail::LocalsScope scope(locals);
            std::move(f)();
        });
    }

    template <class Property>
    auto query(const Property& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        return boost::asio::query(inner_, p);
    }
    template <class Property>
    auto require(const Property& p) const
        -> LocalsExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
        return {boost::asio::require(inner_, p), locals_};
    }
    template <class Property>
    auto prefer(const Property& p) const
        -> LocalsExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
        return {boost::asio::prefer(inner_, p), locals_};
    }

    friend bool operator==(const LocalsExecutor& a, const LocalsExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.locals_ == b.locals_;
    }
    friend bool operator!=(const LocalsExecutor& a, const LocalsExecutor& b) noexcept { return !(a == b); }

private:
    Inner inner_;
    std::shared_ptr<RequestLocals> locals_;
};

// A thread pool made at its first use and never destroyed: threads that outlive static
// destruction must never find it gone. Its threads block the asynchronous signals
// (`AsyncSignalMask`), so that Ctrl-C and the like reach a thread of the program's own. A child process made by fork() has none of the
// parent's threads, so there the pool is made anew at its next use (the parent's is left
// as it is: destroying it would join threads that do not exist in the child). Declare
// instances as leaked statics.
class LazyPool {
public:
    explicit LazyPool(std::size_t threads);
    LazyPool(const LazyPool&) = delete;
    LazyPool& operator=(const LazyPool&) = delete;

    boost::asio::thread_pool& get();

private:
    friend void forget_parent_in_fork_child();
    std::size_t threads_;
    std::atomic<boost::asio::thread_pool*> pool_{nullptr};
};

// The worker pool.
boost::asio::thread_pool& workers();
// The pool for blocking steps such as taking the interpreter lock to deliver a result.
boost::asio::thread_pool& blocking();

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

// One request in flight, from its start until its result has been handed over. When the
// last request in flight ends, the memory the requests freed goes back to the system:
// glibc keeps freed memory in its arenas for reuse, one arena per thread that allocated,
// so a burst of requests on many worker threads would otherwise leave gigabytes resident
// long after it. The first request also fixes glibc's mmap and trim thresholds, without
// which each arena keeps a free top that the trim cannot reach.
class InFlight {
public:
    InFlight();
    ~InFlight();
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
};

// Calls `release` (from a worker thread, without the interpreter lock) whenever the last
// request in flight ends, just before the freed memory goes back to the system: for
// memory kept for reuse while requests run.
void on_last_request_end(void (*release)());

// A fresh strand on the worker pool carrying the given locals.
boost::asio::any_io_executor request_executor(std::shared_ptr<RequestLocals> locals);

}  // namespace kelvo::runtime
