/*
 * Blocks every signal except the fault signals and SIGABRT on the calling thread, keeping the old
 * mask so that the destructor restores it exactly.
 */
#include "core/runtime/signal_mask.hpp"

#include <pthread.h>

#include <initializer_list>

namespace kelvo::runtime {

AsyncSignalMask::AsyncSignalMask() {
    sigset_t blocked;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&blocked, fault);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
}

AsyncSignalMask::~AsyncSignalMask() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace kelvo::runtime
