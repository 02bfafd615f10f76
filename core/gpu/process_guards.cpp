#include "core/gpu/process_guards.hpp"

#include <pthread.h>
#include <time.h>

#include <cerrno>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace kelvo::gpu {

namespace {

std::atomic<void (*)()> g_on_exit_drained{nullptr};
std::atomic<void (*)()> g_on_fork_child{nullptr};
std::atomic<void (*)()> g_on_last_driver_call_end{nullptr};

void run(const std::atomic<void (*)()>& hook) {
    if (auto* act = hook.load(std::memory_order_acquire)) act();
}

}  // namespace

void on_exit_drained(void (*hook)()) noexcept { g_on_exit_drained.store(hook, std::memory_order_release); }
void on_fork_child(void (*hook)()) noexcept { g_on_fork_child.store(hook, std::memory_order_release); }
void on_last_driver_call_end(void (*hook)()) noexcept {
    g_on_last_driver_call_end.store(hook, std::memory_order_release);
}

namespace {

// Contexts alive plus creations under way, and whether the gate is shut.
struct ExitGate {
    std::mutex mutex;
    std::condition_variable idle;
    int holders = 0;
    std::atomic<bool> closed{false};
};

ExitGate& exit_gate();

void lock_gate_for_fork() { exit_gate().mutex.lock(); }
void unlock_gate_after_fork() { exit_gate().mutex.unlock(); }
// The contexts of the parent's threads do not exist in a forked child, and their tickets
// will never come back there.
void reset_gate_in_fork_child() {
    exit_gate().holders = 0;
    exit_gate().mutex.unlock();
}

ExitGate& exit_gate() {
    // Leaked: worker threads may give tickets back while static objects are destroyed.
    static auto* gate = [] {
        auto* made = new ExitGate;
        pthread_atfork(lock_gate_for_fork, unlock_gate_after_fork, reset_gate_in_fork_child);
        return made;
    }();
    return *gate;
}

constexpr std::string_view kExiting = "GPU work is abandoned: the process is exiting";

}  // namespace

void stop_if_exiting() {
    if (exit_gate().closed.load(std::memory_order_relaxed)) throw Error(std::string(kExiting));
}

ExitGateTicket::ExitGateTicket() {
    ExitGate& gate = exit_gate();
    std::lock_guard lock(gate.mutex);
    if (gate.closed.load()) throw Error(std::string(kExiting));
    ++gate.holders;
}

ExitGateTicket::~ExitGateTicket() {
    ExitGate& gate = exit_gate();
    std::lock_guard lock(gate.mutex);
    if (--gate.holders == 0) gate.idle.notify_all();
}

bool close_for_exit(std::chrono::milliseconds bound) {
    ExitGate& gate = exit_gate();
    {
        std::unique_lock lock(gate.mutex);
        gate.closed.store(true);
        if (!gate.idle.wait_for(lock, bound, [&] { return gate.holders == 0; })) return false;
    }
    // Shut and drained: nobody can use the adapter any more.
    run(g_on_exit_drained);
    return true;
}

bool drained() {
    ExitGate& gate = exit_gate();
    {
        std::lock_guard lock(gate.mutex);
        if (gate.holders != 0) return false;
        if (!gate.closed.load()) return true;
    }
    run(g_on_exit_drained);
    return true;
}

namespace {

std::atomic<bool> g_other_work_outlived{false};

void end_now_unless_drained(int status, void*) {
    if (drained() && !g_other_work_outlived.load()) return;
    // What the finalisers would have done for the standard streams.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

void keep_exit_guarded() { g_other_work_outlived.store(true); }

void guard_process_exit() {
    static std::once_flag once;
    std::call_once(once, [] {
#if defined(__GLIBC__)
        // on_exit, unlike atexit, hands the step the status exit() was given.
        on_exit(end_now_unless_drained, nullptr);
#endif
    });
}

namespace {

// Fork holds of this thread (driver calls). Atomic: a hold may be given back by another
// thread than the one that took it.
thread_local std::atomic<int> t_fork_holds{0};

// What a fork must not catch half done, and the forks that wait for it:
// - driver calls (`holds`): a thread inside the GPU loader or driver may hold one of their
//   process-wide locks;
// - submitted work (`submitting`, contexts whose submissions no wait has seen done yet): a
//   software driver runs a submission on threads of its own, compiling its shaders there;
// - live devices (`devices`).
// A fork through Python comes in two steps. Its step before fork(), with the interpreter
// lock released and within one bound, holds off new devices and waits, for part of the
// bound, until none is alive: then nothing of the driver runs at all. Where some stay (a
// request that draws for a minute), it holds off new submissions, waits for the work in
// flight (long draws are submitted in short parts), then holds off new driver calls
// until the running ones end. fork() itself waits for nothing then, so no thread waits
// for the forking one, which holds the interpreter lock, longer than the bound. A fork
// that does not come through Python (a child that only execs) waits inside fork(), for
// the running driver calls and within the same bound. Whatever a bound cut short is
// recorded at the fork, and that child refuses GPU work rather than hang on a lock it
// inherited held.
// Driver calls are counted under a mutex rather than a reader-writer lock: a hold may end
// on another thread than the one that took it. Writer-preferring: once a fork holds them
// off, new driver calls wait behind it, so a steady stream of requests cannot keep it out;
// a thread that already has a hold never waits (the fork may be waiting for that very
// hold). The work of a context whose submissions are in flight never waits for a fork
// that waits for it, so it always ends.
struct ForkGate {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    long holds = 0;
    long submitting = 0;
    long devices = 0;
    int devices_held_off = 0;      // Python forks from their first step until they are over
    int submissions_held_off = 0;  // the same, once they wait for the work in flight
    int calls_held_off = 0;        // the same, once they wait for the running driver calls
    bool forking = false;          // inside fork()
    bool idle_at_fork = true;      // what the last fork found, for its child

    ForkGate() { init(); }
    void init() {
        pthread_mutex_init(&mutex, nullptr);
        // Monotonic: a fork's bounded waits must not follow the wall clock.
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&changed, &attributes);
        pthread_condattr_destroy(&attributes);
        holds = 0;
        submitting = 0;
        devices = 0;
        devices_held_off = 0;
        submissions_held_off = 0;
        calls_held_off = 0;
        forking = false;
        idle_at_fork = true;
    }
    bool calls_wait() const { return forking || calls_held_off > 0; }
    void enter(bool may_wait) {
        pthread_mutex_lock(&mutex);
        while (may_wait && calls_wait()) pthread_cond_wait(&changed, &mutex);
        ++holds;
        pthread_mutex_unlock(&mutex);
    }
    void leave() {
        pthread_mutex_lock(&mutex);
        if (--holds == 0) pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&mutex);
    }
    void start_submitting(bool may_wait) {
        pthread_mutex_lock(&mutex);
        while (may_wait && (submissions_held_off > 0 || calls_wait())) pthread_cond_wait(&changed, &mutex);
        ++submitting;
        pthread_mutex_unlock(&mutex);
    }
    void stop_submitting() {
        pthread_mutex_lock(&mutex);
        if (--submitting == 0) pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&mutex);
    }
    // A new device, unless a fork holds devices off.
    bool try_add_device() {
        pthread_mutex_lock(&mutex);
        const bool added = devices_held_off == 0;
        if (added) ++devices;
        pthread_mutex_unlock(&mutex);
        return added;
    }
    void add_device() {
        pthread_mutex_lock(&mutex);
        while (devices_held_off > 0) pthread_cond_wait(&changed, &mutex);
        ++devices;
        pthread_mutex_unlock(&mutex);
    }
    void remove_device() {
        pthread_mutex_lock(&mutex);
        if (--devices == 0) pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&mutex);
    }
    // Waits, under the mutex, until `done()` or `deadline`; says whether `done()` holds.
    template <class Done>
    bool wait_until(const timespec& deadline, Done&& done) {
        while (!done()) {
            if (pthread_cond_timedwait(&changed, &mutex, &deadline) == ETIMEDOUT) return done();
        }
        return true;
    }
};

timespec deadline_after(std::chrono::milliseconds bound) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound);
    deadline.tv_sec += static_cast<time_t>(seconds.count());
    deadline.tv_nsec += static_cast<long>(std::chrono::nanoseconds(bound - seconds).count());
    if (deadline.tv_nsec >= 1'000'000'000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000L;
    }
    return deadline;
}

// How far the calling thread's fork through Python has gone, for its step after the fork.
struct ForkSteps {
    bool devices = false;
    bool submissions = false;
    bool calls = false;
};
thread_local ForkSteps t_fork_steps;

constexpr const char* kInheritedBusy =
    "GPU work is refused in this process: it was forked while GPU work of its parent was still under way, and "
    "may have inherited a lock of the GPU driver held; fork while no render runs, or start processes with the "
    "\"spawn\" or \"forkserver\" method";

// Set in a child forked while GPU work ran, and kept by its own children: the driver's
// locks may have been copied held, so this process never calls into the driver.
std::atomic<bool> g_driver_inherited_busy{false};

ForkGate& fork_gate();

// The mutex stays locked from here until fork() has returned, so no hold starts meanwhile.
void close_fork_gate() {
    ForkGate& gate = fork_gate();
    pthread_mutex_lock(&gate.mutex);
    gate.forking = true;
    // A fork through Python has waited already, with the interpreter lock released.
    if (gate.calls_held_off == 0) gate.wait_until(deadline_after(kForkBound), [&] { return gate.holds == 0; });
    gate.idle_at_fork = gate.holds == 0 && gate.submitting == 0;
}
void open_fork_gate_after_fork() {
    ForkGate& gate = fork_gate();
    gate.forking = false;
    pthread_cond_broadcast(&gate.changed);
    pthread_mutex_unlock(&gate.mutex);
}
// The child's only thread is the one that forked: it starts over with a fresh gate, and
// with no instance or adapter of its own yet.
void reset_fork_gate_in_child() {
    if (!fork_gate().idle_at_fork) g_driver_inherited_busy.store(true);
    run(g_on_fork_child);
    fork_gate().init();
    t_fork_holds.store(0, std::memory_order_relaxed);
    t_fork_steps = {};
}

ForkGate& fork_gate() {
    // Leaked like the exit gate: holds may end while static objects are destroyed. Made at
    // the first hold, after the exit gate (a creation takes its exit ticket first), so that
    // fork() waits for the holds before it takes the exit gate's lock.
    static auto* gate = [] {
        auto* made = new ForkGate;
        pthread_atfork(close_fork_gate, open_fork_gate_after_fork, reset_fork_gate_in_child);
        return made;
    }();
    return *gate;
}

// Takes one fork hold for the calling thread.
std::atomic<int>* take_fork_hold() {
    fork_gate().enter(t_fork_holds.load(std::memory_order_relaxed) == 0);
    t_fork_holds.fetch_add(1, std::memory_order_relaxed);
    return &t_fork_holds;
}

// Gives back a hold taken by the thread whose count is `holder`. When the calling
// thread's last hold ends, the records held back meanwhile are passed on (its hook).
void give_back_fork_hold(std::atomic<int>* holder) {
    fork_gate().leave();
    holder->fetch_sub(1, std::memory_order_relaxed);
    if (t_fork_holds.load(std::memory_order_relaxed) == 0) run(g_on_last_driver_call_end);
}

}  // namespace

bool in_driver_call() noexcept { return t_fork_holds.load(std::memory_order_relaxed) > 0; }

bool hold_off_devices_for_fork(std::chrono::milliseconds bound) {
    ForkGate& gate = fork_gate();
    pthread_mutex_lock(&gate.mutex);
    if (!t_fork_steps.devices) ++gate.devices_held_off;
    t_fork_steps.devices = true;
    const bool gone = gate.wait_until(deadline_after(bound), [&] { return gate.devices == 0; });
    pthread_mutex_unlock(&gate.mutex);
    return gone;
}

bool quiet_driver_for_fork(std::chrono::milliseconds device_wait, std::chrono::milliseconds bound) {
    const timespec deadline = deadline_after(bound);
    const bool devices_gone = hold_off_devices_for_fork(std::min(device_wait, bound));
    ForkGate& gate = fork_gate();
    pthread_mutex_lock(&gate.mutex);
    if (!devices_gone) {
        ++gate.submissions_held_off;
        t_fork_steps.submissions = true;
        gate.wait_until(deadline, [&] { return gate.submitting == 0; });
    }
    // Without devices, a creation may still be probing the adapter.
    // From here no driver call starts until the fork is over, even where work is still in
    // flight: that fork's child refuses GPU work.
    ++gate.calls_held_off;
    t_fork_steps.calls = true;
    const bool idle = gate.wait_until(deadline, [&] { return gate.holds == 0 && gate.submitting == 0; });
    pthread_mutex_unlock(&gate.mutex);
    return idle;
}

void let_devices_after_fork() {
    ForkGate& gate = fork_gate();
    pthread_mutex_lock(&gate.mutex);
    // A child starts with a fresh gate and no steps; only the parent has holds to give back.
    const ForkSteps steps = std::exchange(t_fork_steps, {});
    if (steps.devices) --gate.devices_held_off;
    if (steps.submissions) --gate.submissions_held_off;
    if (steps.calls) --gate.calls_held_off;
    pthread_cond_broadcast(&gate.changed);
    pthread_mutex_unlock(&gate.mutex);
}

const char* driver_refused() noexcept {
    return g_driver_inherited_busy.load() ? kInheritedBusy : nullptr;
}

DeviceHold::DeviceHold() { fork_gate().add_device(); }

DeviceHold::DeviceHold(Unchecked) {}

std::unique_ptr<DeviceHold> DeviceHold::try_take() {
    if (!fork_gate().try_add_device()) return nullptr;
    return std::unique_ptr<DeviceHold>(new DeviceHold(Unchecked{}));
}

DeviceHold::~DeviceHold() { fork_gate().remove_device(); }

void SubmittedWork::before_submission() {
    {
        std::lock_guard lock(mutex_);
        if (in_flight_) return;
    }
    // Not under the mutex: this may wait for a fork, and `done` must never wait.
    fork_gate().start_submitting(t_fork_holds.load(std::memory_order_relaxed) == 0);
    std::lock_guard lock(mutex_);
    if (std::exchange(in_flight_, true)) fork_gate().stop_submitting();  // another thread counted it first
}

void SubmittedWork::done() noexcept {
    std::lock_guard lock(mutex_);
    if (std::exchange(in_flight_, false)) fork_gate().stop_submitting();
}

DriverCall::DriverCall() : holder_(take_fork_hold()) {}

DriverCall::~DriverCall() { give_back_fork_hold(holder_); }

void under_driver_call(void (*call)(void*), void* argument) noexcept {
    DriverCall hold;
    call(argument);
}

}  // namespace kelvo::gpu
