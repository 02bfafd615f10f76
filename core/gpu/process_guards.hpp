// The process-wide guards around the GPU driver: the exit gate, which stops GPU work
// before the driver's finalisers run; the fork gate, which keeps a forked child from
// inheriting the driver's locks held; and the driver-call hold both of them count.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

namespace kelvo::gpu {

// Process exit. The GPU driver's finalisers (the Vulkan loader's, LLVM's) run when the
// C runtime unloads the libraries, while worker threads may still be inside the driver;
// a thread caught creating an instance then loads a driver library whose LLVM was
// already finalised, and the process aborts or crashes.
// `close_for_exit` shuts the gate: no instance or device is created from then on, a
// creation under way stops after its current step, and every context's check() fails,
// so requests in flight stop at their next GPU step and drop their device. It then
// waits, at most `bound`, until no context is alive and no creation is under way, and
// says whether that happened in time.
bool close_for_exit(std::chrono::milliseconds bound);

// True when no context is alive and no creation is under way. Once the gate is shut
// this only ever turns from false to true.
// Both this and close_for_exit release the process's instance and adapter (through the
// hook below) once the gate is shut and drained, so that the driver is left as idle as
// before the first request when its finalisers run.
bool drained();

// Says that other work (a thread still inside a Python call) outlived the exit's wait:
// the exit step below then ends the process as it does for GPU work.
void keep_exit_guarded();

// Adds a step to the C runtime's exit that, when GPU work (or other work, above)
// outlived the drain, ends the process at once with the status it was given, before the
// libraries' finalisers and the destructors they registered. The C runtime runs its exit steps newest first, so
// call this as late as possible: after the interpreter has finalised, when every
// driver library is loaded and has registered its own. Registered once per process.
void guard_process_exit();

// Fork safety. The GPU loader and driver keep process-wide locks of their own (the loader's
// around making and dropping instances and devices, the driver's around the tables its
// shader compiler shares); a child forked while another thread holds one inherits it held
// and hangs the first time it needs it. A software driver also compiles shaders lazily
// while it executes a submission, on threads of its own, long after the call that
// submitted returned, and while making a device. So every driver call runs while its
// thread holds a DriverCall, every context counts its submitted work until a wait sees it
// done (SubmittedWork), and every device counts, from before it is made until it is gone,
// as a DeviceHold; a fork waits, within one bound, until none of them runs (below). A
// forked child then forgets the parent's instance and adapter without releasing them, and
// makes its own; a child forked when the bound ran out first makes none.
//
// Cheap when nobody forks; nested holds on one thread are allowed and never wait. Log
// records the GPU library writes meanwhile are passed on when the thread's last hold
// ends: passing them on may wait for Python's interpreter lock, which the thread calling
// fork() holds. A hold may be given back on another thread than the one that took it.
class DriverCall {
public:
    DriverCall();
    ~DriverCall();
    DriverCall(const DriverCall&) = delete;
    DriverCall& operator=(const DriverCall&) = delete;

private:
    std::atomic<int>* holder_;  // the count of holds of the thread that took this one
};

// Runs `call` under a DriverCall and answers what it answers. Every call that reaches the
// GPU library does so (making, writing, mapping or releasing an object, ending a pass,
// finishing, submitting, waiting): a software driver compiles code for texture access
// when views, samplers and bind groups are made, under its compiler's process-wide lock.
template <class Call>
decltype(auto) driver_call(Call&& call) {
    DriverCall hold;
    return std::forward<Call>(call)();
}

// Runs `call(argument)` under a DriverCall, where nothing may throw: a handle's release.
void under_driver_call(void (*call)(void*), void* argument) noexcept;

// The longest a fork waits for the GPU work of the process, all steps together.
inline constexpr std::chrono::seconds kForkBound{10};

// A fork that a child will go on from (Python's fork) first holds off new devices and
// waits, with Python's interpreter lock released, at most `bound`, until no device is
// alive; true when none is. The work of a live device never waits for this, so it always
// ends. `let_devices_after_fork` ends every hold-off of the calling thread's fork in the
// parent, whether the fork happened or not.
bool hold_off_devices_for_fork(std::chrono::milliseconds bound);
void let_devices_after_fork();

// Python's step before a fork, with the interpreter lock released: waits, at most
// `device_wait`, until no device is alive (as above); where some are, holds off new
// submissions and waits for the work in flight; then, either way, holds off new driver
// calls and waits for the running ones, all within `bound` from the start. True when the driver is idle;
// fork() then waits for nothing. When false, the child refuses GPU work.
bool quiet_driver_for_fork(std::chrono::milliseconds device_wait, std::chrono::milliseconds bound);

// In a child forked while GPU work of its parent ran (and in that child's children), why
// no GPU instance or device is made; null elsewhere.
const char* driver_refused() noexcept;

// A context's submitted work, counted from its first submission until a wait sees the
// queue empty.
class SubmittedWork {
public:
    SubmittedWork() = default;
    ~SubmittedWork() { done(); }
    SubmittedWork(const SubmittedWork&) = delete;
    SubmittedWork& operator=(const SubmittedWork&) = delete;

    // Before every submission. While a fork holds new work off, waits, unless work of this
    // context is in flight already: the fork waits for that work, which may need more
    // submissions to end.
    void before_submission();
    // After a wait found the queue empty, or once the device is gone.
    void done() noexcept;

private:
    std::mutex mutex_;
    bool in_flight_ = false;
};

// Counts one device as alive, from before it is made until it and its queue are gone,
// so that a fork waits for it.
class DeviceHold {
public:
    // Waits while a fork holds devices off.
    DeviceHold();
    // Null while a fork holds devices off.
    static std::unique_ptr<DeviceHold> try_take();
    ~DeviceHold();
    DeviceHold(const DeviceHold&) = delete;
    DeviceHold& operator=(const DeviceHold&) = delete;

private:
    struct Unchecked {};
    explicit DeviceHold(Unchecked);
};

// Held by every context, and by a creation while it runs.
class ExitGateTicket {
public:
    // Throws kelvo::Error once the gate is shut.
    ExitGateTicket();
    ~ExitGateTicket();
    ExitGateTicket(const ExitGateTicket&) = delete;
    ExitGateTicket& operator=(const ExitGateTicket&) = delete;
};

// Throws kelvo::Error once the exit gate is shut: GPU work then stops at its next step.
void stop_if_exiting();

// Whether the calling thread is inside a DriverCall.
bool in_driver_call() noexcept;

// The guards stand below every module that reaches the driver, yet act at three moments
// on state that two of those modules own: they call out through one hook per moment. The
// owner sets its hook before that state exists, and the hook stays set; a moment without
// a hook has nothing to act on.
// - Once the exit gate is shut and drained: the process adapter releases the process's
//   instance and adapter (process_adapter.hpp).
void on_exit_drained(void (*hook)()) noexcept;
// - In a forked child: the process adapter forgets the parent's ones without calling into
//   them.
void on_fork_child(void (*hook)()) noexcept;
// - When a thread's last DriverCall ends: the GPU log bridge passes on the records the
//   GPU library wrote meanwhile (log_bridge.hpp).
void on_last_driver_call_end(void (*hook)()) noexcept;

}  // namespace kelvo::gpu
