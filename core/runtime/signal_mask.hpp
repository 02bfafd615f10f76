#pragma once

#include <signal.h>

namespace kelvo::runtime {

// Blocks, on the calling thread and for its lifetime, every signal that the kernel may
// hand to any thread of the process: Ctrl-C (SIGINT), SIGTERM, SIGHUP, SIGQUIT, SIGUSR1/2,
// the timers' SIGALRM, SIGVTALRM and SIGPROF, SIGCHLD, SIGPIPE, SIGWINCH, job control, I/O
// readiness, the real-time signals and the rest. Threads made meanwhile inherit the mask.
// The kernel delivers a process-wide signal to a thread that does not block it; Python runs
// its handlers on the main thread, but wakes that thread from a blocking wait (an
// Event.wait(), a sleep) only when the signal was delivered to it, so a library thread
// that takes the signal loses the Ctrl-C. The signals that faults raise in the thread
// that caused them (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) and SIGABRT stay
// unblocked: blocked, a fault ends the process without its handler (a crash report, say).
// A SIGPIPE that a library thread's write to a closed pipe raises is then never delivered,
// and the write fails with EPIPE instead of ending the process.
class AsyncSignalMask {
public:
    AsyncSignalMask();
    ~AsyncSignalMask();
    AsyncSignalMask(const AsyncSignalMask&) = delete;
    AsyncSignalMask& operator=(const AsyncSignalMask&) = delete;

private:
    sigset_t previous_;
};

}  // namespace kelvo::runtime
