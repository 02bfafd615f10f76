#include "core/gpu/device_gate.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvo::gpu {
namespace {

std::atomic<std::shared_ptr<FifoGate>*> g_device_gate{nullptr};
std::mutex g_device_gate_mutex;

// A forked child has none of the parent's requests, whose permits would never come back
// there: it starts with a fresh gate (the old one is left as it is). The lock is held
// across fork(), so that the child never inherits it from a thread making the gate.
void lock_device_gate_for_fork() { g_device_gate_mutex.lock(); }
void unlock_device_gate_after_fork() { g_device_gate_mutex.unlock(); }
void forget_device_gate_in_fork_child() {
    g_device_gate.store(nullptr);
    g_device_gate_mutex.unlock();
}

}  // namespace

// One per core: the driver rasterises on every core anyway, so more devices at once only
// add memory. Two at least, so that two contexts can exist together on any machine.
std::size_t live_device_limit() { return std::max(2u, std::thread::hardware_concurrency()); }

FifoGate& device_gate() {
    if (auto* gate = g_device_gate.load(std::memory_order_acquire)) return **gate;
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(lock_device_gate_for_fork, unlock_device_gate_after_fork, forget_device_gate_in_fork_child);
    });
    std::lock_guard lock(g_device_gate_mutex);
    auto* gate = g_device_gate.load(std::memory_order_relaxed);
    if (!gate) {
        // Leaked, like the runtime's pools: permits may come back while the process exits.
        gate = new std::shared_ptr<FifoGate>(FifoGate::make(live_device_limit()));
        g_device_gate.store(gate, std::memory_order_release);
    }
    return **gate;
}

}  // namespace kelvo::gpu
