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

#include "core/error.hpp"

namespace kelvo::gpu {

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
    release_process_adapter();
    return true;
}

bool drained() {
    ExitGate& gate = exit_gate();
    {
        std::lock_guard lock(gate.mutex);
        if (gate.holders != 0) return false;
        if (!gate.closed.load()) return true;
    }
    release_process_adapter();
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

// Counts the fork holds of all threads (driver calls) and the devices alive, and keeps
// forks and both apart. A fork comes in two steps:
// - Python's fork calls `hold_off_devices_for_fork` first, with the interpreter lock
//   released: from then on no device is made, and it waits until every device is gone.
//   A software driver compiles a submission's shaders lazily on threads of its own, so
//   while any device lives its compiler's lock may be held; only when none lives is the
//   driver idle.
// - fork() itself (the handlers below) waits until no driver call runs. A fork that does
//   not come through Python (a child that only execs) gets this step alone.
// Driver calls are counted under a mutex rather than a reader-writer lock: a hold may end
// on another thread than the one that took it. Writer-preferring: once fork() waits, new
// driver calls wait behind it, so a steady stream of requests cannot keep it out; a
// thread that already has a hold never waits (the fork is waiting for that very hold).
// While the first step waits, driver calls never wait: they may be the work of a device
// the fork waits for.
struct ForkGate {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    long holds = 0;
    long devices = 0;
    bool forking = false;      // fork() waits for the driver calls, or is under way
    int devices_held_off = 0;  // forks waiting for the devices to go, or under way

    ForkGate() { init(); }
    void init() {
        pthread_mutex_init(&mutex, nullptr);
        // Monotonic: a fork's bounded wait for the devices must not follow the wall clock.
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&changed, &attributes);
        pthread_condattr_destroy(&attributes);
        holds = 0;
        devices = 0;
        forking = false;
        devices_held_off = 0;
    }
    void enter(bool may_wait) {
        pthread_mutex_lock(&mutex);
        while (may_wait && forking) pthread_cond_wait(&changed, &mutex);
        ++holds;
        pthread_mutex_unlock(&mutex);
    }
    void leave() {
        pthread_mutex_lock(&mutex);
        if (--holds == 0 && forking) pthread_cond_broadcast(&changed);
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
        if (--devices == 0 && devices_held_off > 0) pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&mutex);
    }
};

ForkGate& fork_gate();

// The mutex stays locked from here until fork() has returned, so no hold starts meanwhile.
void close_fork_gate() {
    ForkGate& gate = fork_gate();
    pthread_mutex_lock(&gate.mutex);
    gate.forking = true;
    while (gate.holds > 0) pthread_cond_wait(&gate.changed, &gate.mutex);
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
    forget_process_adapter();
    fork_gate().init();
    t_fork_holds.store(0, std::memory_order_relaxed);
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
// thread's last hold ends, the records held back meanwhile are passed on.
void give_back_fork_hold(std::atomic<int>* holder) {
    fork_gate().leave();
    holder->fetch_sub(1, std::memory_order_relaxed);
    if (t_fork_holds.load(std::memory_order_relaxed) == 0) pass_on_held_gpu_records();
}

}  // namespace

bool in_driver_call() noexcept { return t_fork_holds.load(std::memory_order_relaxed) > 0; }

bool hold_off_devices_for_fork(std::chrono::milliseconds bound) {
    ForkGate& gate = fork_gate();
    pthread_mutex_lock(&gate.mutex);
    ++gate.devices_held_off;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(bound);
    deadline.tv_sec += static_cast<time_t>(seconds.count());
    deadline.tv_nsec += static_cast<long>(std::chrono::nanoseconds(bound - seconds).count());
    if (deadline.tv_nsec >= 1'000'000'000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000L;
    }
    while (gate.devices > 0) {
        if (pthread_cond_timedwait(&gate.changed, &gate.mutex, &deadline) == ETIMEDOUT) break;
    }
    const bool gone = gate.devices == 0;
    pthread_mutex_unlock(&gate.mutex);
    return gone;
}

void let_devices_after_fork() {
    ForkGate& gate = fork_gate();
    pthread_mutex_lock(&gate.mutex);
    // A child starts with a fresh gate; only the parent has a hold to give back.
    if (gate.devices_held_off > 0 && --gate.devices_held_off == 0) pthread_cond_broadcast(&gate.changed);
    pthread_mutex_unlock(&gate.mutex);
}

DeviceHold::DeviceHold() { fork_gate().add_device(); }

DeviceHold::DeviceHold(Unchecked) {}

std::unique_ptr<DeviceHold> DeviceHold::try_take() {
    if (!fork_gate().try_add_device()) return nullptr;
    return std::unique_ptr<DeviceHold>(new DeviceHold(Unchecked{}));
}

DeviceHold::~DeviceHold() { fork_gate().remove_device(); }

DriverCall::DriverCall() : holder_(take_fork_hold()) {}

DriverCall::~DriverCall() { give_back_fork_hold(holder_); }

void under_driver_call(void (*call)(void*), void* argument) noexcept {
    DriverCall hold;
    call(argument);
}
}  // namespace kelvo::gpu
