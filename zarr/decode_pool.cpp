#include "zarr/decode_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/runtime/lazy_pool.hpp"

namespace kelvo::zarr {
namespace asio = boost::asio;
namespace {

asio::thread_pool& decode_pool() {
    // Leaked, like the runtime's pools: threads may still finish a job while the process
    // exits. Made anew in a forked child.
    static auto* pool = new runtime::LazyPool(std::max(2u, std::thread::hardware_concurrency()));
    return pool->get();
}

template <class Handler, class Work>
struct Completion {
    Completion(std::size_t n, Handler h, Work w)
        : remaining(n), errors(n), handler(std::move(h)), work(std::move(w)) {}
    std::atomic<std::size_t> remaining;
    std::vector<std::exception_ptr> errors;
    Handler handler;
    Work work;
};

}  // namespace

Task<void> run_decode_jobs(std::vector<std::function<void()>> jobs) {
    if (jobs.empty()) co_return;
    // Named, not a temporary of the co_await expression (g++ 12 destroys those twice).
    auto initiate = [&jobs](auto handler) {
        // On a multi-thread executor the caller may resume, and its frame (which holds
        // `jobs` and this lambda) go away, as soon as the last job is posted: everything
        // is moved out of the frame first.
        std::vector<std::function<void()>> owned = std::move(jobs);
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        using State = Completion<decltype(handler), decltype(work)>;
        auto state = std::make_shared<State>(owned.size(), std::move(handler), std::move(work));
        for (std::size_t i = 0; i < owned.size(); ++i) {
            asio::post(decode_pool(), [state, i, job = std::move(owned[i])] {
                try {
                    job();
                } catch (...) {
                    state->errors[i] = std::current_exception();
                }
                if (state->remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
                // The failure goes to the caller with no reference left here: the job
                // objects (and the state they share) may be destroyed on this thread after
                // the caller has caught it, and the last reference, which destroys the
                // exception, is then dropped where it is read, not behind the reference
                // count the C++ runtime keeps out of the thread checker's sight.
                std::exception_ptr first;
                for (auto& e : state->errors)
                    if (e) {
                        first = std::move(e);
                        break;
                    }
                state->errors.clear();
                auto work = state->work;
                asio::post(work, [state, first = std::move(first)]() mutable {
                    std::move(state->handler)(std::move(first));
                });
            });
        }
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(initiate, asio::use_awaitable);
}

}  // namespace kelvo::zarr
