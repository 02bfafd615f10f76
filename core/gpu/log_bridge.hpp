// The GPU library's log records, passed to the library's log under the target
// "wgpu_native". A record written while its thread is inside a driver call is held back
// until the thread's last driver call ends: passing it on may wait for Python's
// interpreter lock, which a thread calling fork() holds while it waits for driver calls.
#pragma once

namespace kelvo::gpu {

// Installs the bridge once per process, at the first request that asks for a device.
void install_log_bridge();

}  // namespace kelvo::gpu
