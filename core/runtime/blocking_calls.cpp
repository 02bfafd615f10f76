#include "core/runtime/blocking_calls.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <cxxabi.h>

#include "core/runtime/request_executor.hpp"
#include "core/runtime/signal_mask.hpp"

namespace kelvo::runtime {
namespace {

// How long a blocking-call thread waits for another call before it ends.
constexpr std::chrono::seconds kBlockingCallThreadIdle{10};

// The blocking-call threads and the calls waiting for one. Made at the first call and
// never destroyed: its threads are never joined. A forked child makes its own.
struct BlockingCall {
    std::function<void()> job;
    std::shared_ptr<RequestLocals> locals;
};

struct BlockingCalls {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<BlockingCall> calls;
    std::size_t threads = 0;
    std::size_t idle = 0;
};

std::atomic<BlockingCalls*> g_blocking_calls{nullptr};

// Guards making the calls' state; held across fork() so that the child finds it free.
std::mutex& making_mutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

BlockingCalls& blocking_calls() {
    if (auto* calls = g_blocking_calls.load(std::memory_order_acquire)) return *calls;
    std::lock_guard lock(making_mutex());
    auto* calls = g_blocking_calls.load(std::memory_order_relaxed);
    if (!calls) {
        calls = new BlockingCalls;
        g_blocking_calls.store(calls, std::memory_order_release);
    }
    return *calls;
}

void serve_blocking_calls(BlockingCalls* s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        if (s->calls.empty()) {
            ++s->idle;
            const bool woken = s->wake.wait_for(lock, kBlockingCallThreadIdle, [s] { return !s->calls.empty(); });
            --s->idle;
            if (!woken) {
                --s->threads;
                return;
            }
        }
        BlockingCall call = std::move(s->calls.front());
        s->calls.pop_front();
        lock.unlock();
        {
            detail::LocalsScope scope(std::move(call.locals));
            try {
                call.job();
            } catch (abi::__forced_unwind&) {
                throw;  // the thread is being ended: let it go
            } catch (...) {
                // A call reports its own failures; nothing is left to tell here.
            }
            call.job = nullptr;  // what it held goes with the request's locals in place
        }
        lock.lock();
    }
}

// A fork finds no call being queued or taken, and the child's list whole.
void lock_blocking_calls_for_fork() {
    making_mutex().lock();
    if (auto* calls = g_blocking_calls.load(std::memory_order_acquire)) calls->mutex.lock();
}
void unlock_blocking_calls_after_fork() {
    if (auto* calls = g_blocking_calls.load(std::memory_order_acquire)) calls->mutex.unlock();
    making_mutex().unlock();
}
void forget_parents_calls_in_fork_child() {
    // Left as it is, locked: its calls belong to the parent's requests, and its threads
    // are not here to take them.
    g_blocking_calls.store(nullptr, std::memory_order_relaxed);
    making_mutex().unlock();
}

}  // namespace

void post_blocking_call(std::function<void()> job) {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(lock_blocking_calls_for_fork, unlock_blocking_calls_after_fork,
                       forget_parents_calls_in_fork_child);
    });
    BlockingCalls& s = blocking_calls();
    std::lock_guard lock(s.mutex);
    s.calls.push_back({std::move(job), current_request_locals()});
    // Every queued call has an idle thread on its way to it, or gets a thread of its own.
    if (s.calls.size() > s.idle && s.threads < kMostBlockingCallThreads) {
        try {
            AsyncSignalMask mask;  // inherited by the thread
            std::thread(serve_blocking_calls, &s).detach();
            ++s.threads;
        } catch (const std::exception&) {
            // Out of threads for now: a running one takes the call when it is free.
            if (s.threads == 0) {
                s.calls.pop_back();
                throw;
            }
        }
    }
    s.wake.notify_one();
}

}  // namespace kelvo::runtime
