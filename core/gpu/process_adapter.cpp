#include "core/gpu/process_adapter.hpp"

#include <atomic>
#include <string_view>
#include <utility>

#include "core/gpu/process_guards.hpp"

namespace kelvo::gpu {
namespace {

std::string trimmed(std::string_view message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.remove_suffix(1);
    return std::string(message);
}

// Replaces wgpu-native's default handler, which aborts the process on the first error.
void on_uncaptured_error(WGPUDevice const*, WGPUErrorType, WGPUStringView message, void* userdata,
                         void*) noexcept {
    auto* record = static_cast<DeviceRecord*>(userdata);
    try {
        std::lock_guard lock(record->mutex);
        if (!record->first_error) record->first_error = trimmed(text(message));
    } catch (...) {
        // Nothing may leave a C callback; an error that cannot be stored is lost.
    }
}

void on_device_lost(WGPUDevice const*, WGPUDeviceLostReason reason, WGPUStringView message, void* userdata,
                    void*) noexcept {
    // Dropping our own device is not a loss worth reporting.
    if (reason == WGPUDeviceLostReason_Destroyed || reason == WGPUDeviceLostReason_CallbackCancelled) return;
    auto* record = static_cast<DeviceRecord*>(userdata);
    try {
        std::lock_guard lock(record->mutex);
        if (!record->lost) record->lost = trimmed(text(message));
    } catch (...) {
    }
}

template <class Raw, class Status>
struct Answer {
    bool called = false;
    Status status{};
    Raw value = nullptr;
};

}  // namespace

// An instance over some back ends and its first adapter, if any. The answer is declared
// before the handles so that it outlives any callback the instance might still deliver
// while it is released. Made and dropped under a DriverCall.
struct AdapterProbe {
    Answer<WGPUAdapter, WGPURequestAdapterStatus> answer;
    Instance instance;
    Adapter adapter;

    explicit AdapterProbe(WGPUInstanceBackend backends) {
        WGPUInstanceExtras extras{};
        extras.chain.sType = static_cast<WGPUSType>(WGPUSType_InstanceExtras);
        extras.backends = backends;
        extras.flags = WGPUInstanceFlag_Default;
        WGPUInstanceDescriptor descriptor = WGPU_INSTANCE_DESCRIPTOR_INIT;
        descriptor.nextInChain = &extras.chain;
        instance = Instance(wgpuCreateInstance(&descriptor));
        // Making an instance loads and starts the drivers: the slowest step, so the one
        // after which a shut gate is most likely found.
        stop_if_exiting();
        if (!instance) return;

        WGPURequestAdapterCallbackInfo callback = WGPU_REQUEST_ADAPTER_CALLBACK_INFO_INIT;
        callback.mode = WGPUCallbackMode_AllowProcessEvents;
        callback.callback = [](WGPURequestAdapterStatus status, WGPUAdapter adapter, WGPUStringView, void* out,
                               void*) { *static_cast<decltype(answer)*>(out) = {true, status, adapter}; };
        callback.userdata1 = &answer;
        wgpuInstanceRequestAdapter(instance.get(), nullptr, callback);
        wgpuInstanceProcessEvents(instance.get());
        adapter = Adapter(answer.value);
        if (!answer.called || answer.status != WGPURequestAdapterStatus_Success) adapter.reset();
    }
    AdapterProbe(const AdapterProbe&) = delete;
    AdapterProbe& operator=(const AdapterProbe&) = delete;
};

ProcessAdapter::ProcessAdapter() = default;
ProcessAdapter::~ProcessAdapter() = default;

namespace {

Device request_device_of(const AdapterProbe& probe, DeviceRecord& record) {
    // Declared before the device so that it outlives any callback the instance might still
    // deliver.
    Answer<WGPUDevice, WGPURequestDeviceStatus> device_answer;
    WGPUDeviceDescriptor descriptor = WGPU_DEVICE_DESCRIPTOR_INIT;
    // No required limits: the device gets the WebGPU defaults, not the adapter's own.
    descriptor.requiredLimits = nullptr;
    descriptor.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
    descriptor.deviceLostCallbackInfo.callback = on_device_lost;
    descriptor.deviceLostCallbackInfo.userdata1 = &record;
    descriptor.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;
    descriptor.uncapturedErrorCallbackInfo.userdata1 = &record;

    WGPURequestDeviceCallbackInfo device_callback = WGPU_REQUEST_DEVICE_CALLBACK_INFO_INIT;
    device_callback.mode = WGPUCallbackMode_AllowProcessEvents;
    device_callback.callback = [](WGPURequestDeviceStatus status, WGPUDevice device, WGPUStringView, void* out,
                                  void*) {
        auto* answer = static_cast<decltype(device_answer)*>(out);
        *answer = {true, status, device};
    };
    device_callback.userdata1 = &device_answer;
    wgpuAdapterRequestDevice(probe.adapter.get(), &descriptor, device_callback);
    // The instance is the process's: processing its events polls every request's device
    // and may run another request's callbacks on this thread, so only when the request
    // was not answered inside its own call.
    if (!device_answer.called) wgpuInstanceProcessEvents(probe.instance.get());
    Device device(device_answer.value);
    if (!device_answer.called || device_answer.status != WGPURequestDeviceStatus_Success) device.reset();
    return device;
}

// Taken only under a DriverCall, so never held at a fork; once the adapter is made it is
// read without the lock.
std::mutex g_adapter_mutex;
std::atomic<ProcessAdapter*> g_adapter{nullptr};

// Once the exit gate is shut and drained, nobody can use the adapter any more.
void release_process_adapter() {
    DriverCall call;
    std::unique_ptr<ProcessAdapter> released;
    std::lock_guard lock(g_adapter_mutex);
    released.reset(g_adapter.exchange(nullptr));
}

// The parent's instance and adapter belong to the parent's driver state: the child never
// calls into them, not even to release them.
void forget_process_adapter() { g_adapter.store(nullptr); }

}  // namespace

const ProcessAdapter* process_adapter(bool device_held) {
    if (ProcessAdapter* made = g_adapter.load(std::memory_order_acquire)) return made;
    std::optional<DeviceHold> probe_hold;
    if (!device_held) probe_hold.emplace();
    DriverCall call;
    std::lock_guard lock(g_adapter_mutex);
    if (ProcessAdapter* made = g_adapter.load(std::memory_order_acquire)) return made;
    // Set before there is an adapter for the guards to act on.
    on_exit_drained(release_process_adapter);
    on_fork_child(forget_process_adapter);
    // The primary back ends (Vulkan, Metal, D3D12) first, and the GL back end only where
    // none of them offers an adapter. Probing GL where Vulkan serves loads the EGL vendor
    // libraries and a second software rasteriser into the process for an adapter that is
    // not used.
    auto probe = std::make_unique<AdapterProbe>(WGPUInstanceBackend_Primary);
    if (!probe->adapter) probe = std::make_unique<AdapterProbe>(WGPUInstanceBackend_Secondary);
    if (!probe->adapter) return nullptr;
    auto made = std::make_unique<ProcessAdapter>();
    WGPUAdapterInfo info = WGPU_ADAPTER_INFO_INIT;
    if (wgpuAdapterGetInfo(probe->adapter.get(), &info) == WGPUStatus_Success) {
        made->name = std::string(text(info.device));
        made->cpu = info.adapterType == WGPUAdapterType_CPU;
        wgpuAdapterInfoFreeMembers(info);
    }
    {
        // The limits are read from a device, which carries the defaults it was asked for
        // even where the adapter could do more.
        DeviceRecord record;
        Device device = request_device_of(*probe, record);
        if (!device) return nullptr;
        WGPULimits limits = WGPU_LIMITS_INIT;
        if (wgpuDeviceGetLimits(device.get(), &limits) == WGPUStatus_Success) {
            made->limits = {limits.maxTextureDimension2D, limits.maxComputeWorkgroupsPerDimension,
                            limits.maxStorageBufferBindingSize, limits.maxSampledTexturesPerShaderStage};
        }
    }
    made->probe = std::move(probe);
    g_adapter.store(made.get(), std::memory_order_release);
    return made.release();
}

Device request_device(const ProcessAdapter& adapter, DeviceRecord& record) {
    return request_device_of(*adapter.probe, record);
}

}  // namespace kelvo::gpu
