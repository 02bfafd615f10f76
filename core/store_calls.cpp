/*
 * Keeps one process-wide StoreCalls pointer: install publishes it with release order, and calls()
 * reads it with acquire order and fails when it is null.
 */
#include "core/store_calls.hpp"

#include <atomic>

#include "core/error.hpp"

namespace kelvo::store_calls {
namespace {
std::atomic<StoreCalls*> g_calls{nullptr};
}

void install(StoreCalls* calls) noexcept { g_calls.store(calls, std::memory_order_release); }

StoreCalls& calls() {
    StoreCalls* c = g_calls.load(std::memory_order_acquire);
    if (!c) fail("No store calls are installed: store values come from the Python module kelvo_bound.zarr");
    return *c;
}

}  // namespace kelvo::store_calls
