// The gate on live devices. At most `live_device_limit()` devices exist at once (each
// holds some 11 MiB and the driver's threads, so a burst of small requests would
// otherwise take gigabytes): a context takes a permit before it makes its device and
// gives it back once the device is gone, and later openings wait, in the order they
// came, until a device is dropped.
#pragma once

#include <cstddef>

#include "core/fifo_gate.hpp"

namespace kelvo::gpu {

std::size_t live_device_limit();

// The process's gate, made at the first call. A forked child starts with a fresh one.
FifoGate& device_gate();

}  // namespace kelvo::gpu
