// The process's GPU instance and adapter, and the devices requested from them. Both are
// made once per process, at the first request that asks for a device (never at import):
// making an instance loads every installed driver and reads the driver's configuration
// files again, which costs more than the device itself. They stay until the exit gate is
// shut and drained (process_guards.hpp); a forked child forgets its parent's and makes
// its own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/gpu/handle.hpp"

namespace kelvo::gpu {

// What a device's C callbacks were told: the first uncaptured error and a loss. The
// callbacks only record; the device's context throws what they recorded at its next check.
struct DeviceRecord {
    std::mutex mutex;
    std::optional<std::string> first_error;
    std::optional<std::string> lost;
};

// The limits a device of the adapter carries: every device is asked for the same ones.
struct DeviceLimits {
    std::uint32_t max_texture_dimension_2d = 0;
    std::uint32_t max_compute_workgroups_per_dimension = 0;
    std::uint64_t max_storage_buffer_binding_size = 0;
    std::uint32_t max_sampled_textures_per_shader_stage = 0;
};

struct AdapterProbe;

// The process's instance and adapter, what the adapter says of itself and what its
// devices carry.
struct ProcessAdapter {
    ProcessAdapter();
    ~ProcessAdapter();
    ProcessAdapter(const ProcessAdapter&) = delete;
    ProcessAdapter& operator=(const ProcessAdapter&) = delete;

    std::unique_ptr<AdapterProbe> probe;
    std::string name;
    bool cpu = false;
    DeviceLimits limits;
};

// The process's adapter: the first adapter of an instance over the primary back ends
// (over GL where they offer none), made at the first call; null when there is none
// (looked for again at the next call). The adapter then stays until the exit gate is
// shut and drained, which no holder of an exit ticket sees. Making it starts the driver
// and makes a device, which a fork must wait for like any other: `device_held` says the
// caller already counts one.
const ProcessAdapter* process_adapter(bool device_held);

// A device of the adapter with no features and the default limits, whose errors and loss
// go to `record`; null when the request is refused. Called under a DriverCall.
Device request_device(const ProcessAdapter& adapter, DeviceRecord& record);

}  // namespace kelvo::gpu
