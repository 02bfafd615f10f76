// The worker pool that runs request bodies, and the request-local scope with the
// executor that carries it.
//
// Each request runs on its own strand of the worker pool, so the concurrent prepares of
// one request are interleaved within that request, never run in parallel with each other.
// The strand is wrapped in an executor that carries the request's locals (the caller's
// event loop and context) and installs them for every handler it runs: code deep inside a
// request (a store read) finds them with `current_request_locals()` whichever worker
// resumes it.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace kelvo::runtime {

// Opaque to the core: the bindings put the caller's loop and context here.
struct RequestLocals {
    virtual ~RequestLocals() = default;
    // Set, from any thread, once the request's caller has given it up. The cancellation
    // itself reaches the body only where it suspends; work that runs long without
    // suspending (a raster draw, submitted in parts) looks here between its parts.
    std::atomic<bool> cancelled{false};
};

// The locals of the request whose handler runs on this thread, or nullptr.
const std::shared_ptr<RequestLocals>& current_request_locals();

// Thrown by `stop_if_cancelled`: it unwinds the body as a failure would, dropping what
// the body holds, but it is nobody's failure and is reported to nobody.
class RequestCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "the request was cancelled"; }
};

// Throws RequestCancelled when the request whose handler runs on this thread has been
// cancelled; does nothing outside a request.
void stop_if_cancelled();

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

// The worker pool: every request body runs there, one thread per logical CPU.
boost::asio::thread_pool& workers();

// A fresh strand on the worker pool carrying the given locals.
boost::asio::any_io_executor request_executor(std::shared_ptr<RequestLocals> locals);

}  // namespace kelvo::runtime
