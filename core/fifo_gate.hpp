// A counting gate shared by coroutines on any executors and threads: at most `permits`
// hold a permit at once, and the others get theirs strictly in the order they asked (a
// newcomer never overtakes a waiter, even when a permit is free at that moment).
//
// A waiter honours its coroutine's cancellation (a request dropped by its caller): it
// leaves the queue without taking a permit, and a permit granted just before the
// cancellation is given back when the coroutine unwinds.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "core/async.hpp"

namespace kelvo {

class FifoGate : public std::enable_shared_from_this<FifoGate> {
public:
    // Given back when destroyed.
    class Permit {
    public:
        Permit(Permit&& other) noexcept = default;
        Permit& operator=(Permit&&) = delete;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit();

    private:
        friend class FifoGate;
        explicit Permit(std::shared_ptr<FifoGate> gate) : gate_(std::move(gate)) {}
        std::shared_ptr<FifoGate> gate_;
    };

    static std::shared_ptr<FifoGate> make(std::size_t permits);

    // A permit, at once when one is free and nobody waits.
    Task<Permit> enter();

    // How many coroutines wait for a permit.
    std::size_t waiting() const;

private:
    struct Waiter;

    explicit FifoGate(std::size_t permits) : free_(permits) {}
    // The permit goes to the longest waiter, else back to the pool.
    void release();

    mutable std::mutex mutex_;
    std::size_t free_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace kelvo
