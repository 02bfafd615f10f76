#include "core/gpu/context.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "core/error.hpp"
#include "core/gpu/log_bridge.hpp"
#include "core/parallel.hpp"

namespace kelvo::gpu {

struct DeviceRecord {
    std::mutex mutex;
    std::optional<std::string> first_error;
    std::optional<std::string> lost;
};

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

// The limits a device of the adapter carries: every device is asked for the same ones.
struct DeviceLimits {
    std::uint32_t max_texture_dimension_2d = 0;
    std::uint32_t max_compute_workgroups_per_dimension = 0;
    std::uint64_t max_storage_buffer_binding_size = 0;
    std::uint32_t max_sampled_textures_per_shader_stage = 0;
};

// The process's instance and adapter, what the adapter says of itself and what its
// devices carry.
struct ProcessAdapter {
    std::unique_ptr<AdapterProbe> probe;
    std::string name;
    bool cpu = false;
    DeviceLimits limits;
};

Device request_device(const AdapterProbe& probe, DeviceRecord& record);

// Taken only under a DriverCall, so never held at a fork; once the adapter is made it is
// read without the lock.
std::mutex g_adapter_mutex;
std::atomic<ProcessAdapter*> g_adapter{nullptr};

// The process's adapter, made at the first call; null when there is none. The adapter
// then stays until the exit gate is shut and drained, which no holder of an exit ticket
// sees. Making it starts the driver and makes a device, which a fork must wait for like
// any other: `device_held` says the caller already counts one.
const ProcessAdapter* process_adapter(bool device_held) {
    if (ProcessAdapter* made = g_adapter.load(std::memory_order_acquire)) return made;
    std::optional<DeviceHold> probe_hold;
    if (!device_held) probe_hold.emplace();
    DriverCall call;
    std::lock_guard lock(g_adapter_mutex);
    if (ProcessAdapter* made = g_adapter.load(std::memory_order_acquire)) return made;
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
        Device device = request_device(*probe, record);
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

}  // namespace

void release_process_adapter() {
    DriverCall call;
    std::unique_ptr<ProcessAdapter> released;
    std::lock_guard lock(g_adapter_mutex);
    released.reset(g_adapter.exchange(nullptr));
}

// The parent's instance and adapter belong to the parent's driver state: the child never
// calls into them, not even to release them.
void forget_process_adapter() { g_adapter.store(nullptr); }

namespace {

// A device of the adapter with no features and the default limits, whose errors and loss
// go to `record`; null when the request is refused. Called under a DriverCall.
Device request_device(const AdapterProbe& probe, DeviceRecord& record) {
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

}  // namespace

std::unique_ptr<Context> Context::unopened() {
    if (driver_refused()) return nullptr;
    // A creation under way while the adapter may be made.
    ExitGateTicket ticket;
    install_log_bridge();
    const ProcessAdapter* adapter = process_adapter(false);
    if (!adapter) return nullptr;
    auto context = std::unique_ptr<Context>(new Context);
    context->max_texture_dimension_2d_ = adapter->limits.max_texture_dimension_2d;
    context->max_compute_workgroups_per_dimension_ = adapter->limits.max_compute_workgroups_per_dimension;
    context->max_storage_buffer_binding_size_ = adapter->limits.max_storage_buffer_binding_size;
    context->max_sampled_textures_per_shader_stage_ = adapter->limits.max_sampled_textures_per_shader_stage;
    context->adapter_name_ = adapter->name;
    context->cpu_adapter_ = adapter->cpu;
    return context;
}

std::unique_ptr<Context> Context::create() {
    std::unique_ptr<Context> context = unopened();
    if (!context || !context->open_now(std::make_unique<DeviceHold>())) return nullptr;
    return context;
}

bool Context::open_now(std::unique_ptr<DeviceHold> hold) const {
    // Taken before anything of the driver is touched, and kept with the device.
    auto ticket = std::make_unique<ExitGateTicket>();
    DriverCall call;
    const ProcessAdapter* adapter = process_adapter(true);
    if (!adapter) return false;
    stop_if_exiting();
    auto record = std::make_shared<DeviceRecord>();
    Device device = request_device(*adapter->probe, *record);
    if (!device) return false;
    // The record first: the device's callbacks point at it.
    record_ = std::move(record);
    queue_ = Queue(wgpuDeviceGetQueue(device.get()));
    device_ = std::move(device);
    ticket_ = std::move(ticket);
    device_hold_ = std::move(hold);
    return true;
}

// The kept pipelines, the queue and the device go first, under a DriverCall (whichever
// of them goes last drops the driver's device), then the record, so no callback of this
// device can find the record gone, and the ticket and permit last. Work a failed request
// left running ends first. Only then may a fork go on.
Context::~Context() {
    {
        DriverCall call;
        if (device_) wgpuDevicePoll(device_.get(), true, nullptr);
        pipelines_.clear();
        queue_.reset();
        device_.reset();
    }
    submitted_.done();
    device_hold_.reset();
}

const Context::SharedPipeline& Context::shared_pipeline(const std::string& key,
                                                        const std::function<SharedPipeline()>& make) const {
    {
        std::lock_guard lock(pipelines_mutex_);
        if (auto it = pipelines_.find(key); it != pipelines_.end()) return it->second;
    }
    SharedPipeline made = make();
    std::lock_guard lock(pipelines_mutex_);
    // A map's elements stay where they are while others are added.
    return pipelines_.try_emplace(key, std::move(made)).first->second;
}

void Context::check() const {
    stop_if_exiting();
    if (!record_) return;  // nothing has run on a device yet
    std::lock_guard lock(record_->mutex);
    if (record_->first_error) throw Error(*record_->first_error);
    if (record_->lost) throw Error("The GPU device was lost: " + *record_->lost);
}


ShaderModule Context::create_shader_module(std::string_view name, std::string_view wgsl) const {
    WGPUShaderSourceWGSL source = WGPU_SHADER_SOURCE_WGSL_INIT;
    source.code = label(wgsl);
    WGPUShaderModuleDescriptor descriptor = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
    descriptor.nextInChain = &source.chain;
    descriptor.label = label(name);
    ShaderModule module;
    {
        DriverCall call;
        module = ShaderModule(wgpuDeviceCreateShaderModule(device_.get(), &descriptor));
    }
    check();
    if (!module) fail("Could not create the shader module {}", name);
    return module;
}

void Context::submit(CommandBuffer commands) const {
    check();
    WGPUCommandBuffer raw = commands.get();
    submitted_.before_submission();
    {
        DriverCall call;
        wgpuQueueSubmit(queue_.get(), 1, &raw);
    }
    check();
}

void Context::finish_and_submit(CommandEncoder encoder, std::string_view name) const {
    WGPUCommandBufferDescriptor descriptor = WGPU_COMMAND_BUFFER_DESCRIPTOR_INIT;
    descriptor.label = label(name);
    CommandBuffer commands(driver_call([&] { return wgpuCommandEncoderFinish(encoder.get(), &descriptor); }));
    check();
    submit(std::move(commands));
}

void Context::flush_writes() const {
    check();
    submitted_.before_submission();
    {
        // A submission carries the queued writes even when it has no command buffer.
        DriverCall call;
        wgpuQueueSubmit(queue_.get(), 0, nullptr);
    }
    wait();
}

void Context::wait() const {
    wait_unchecked();
    check();
}

void Context::wait_unchecked() const {
    bool idle = false;
    {
        DriverCall call;
        // The poll's answer (whether the queue is empty) says nothing about errors.
        idle = wgpuDevicePoll(device_.get(), true, nullptr);
    }
    if (idle) submitted_.done();
}

}  // namespace kelvo::gpu

namespace kelvo::cache {

namespace {

std::atomic<std::shared_ptr<FifoGate>*> g_context_gate{nullptr};
std::mutex g_context_gate_mutex;

// A forked child has none of the parent's requests, whose permits would never come back
// there: it starts with a fresh gate (the old one is left as it is). The lock is held
// across fork(), so that the child never inherits it from a thread making the gate.
void lock_context_gate_for_fork() { g_context_gate_mutex.lock(); }
void unlock_context_gate_after_fork() { g_context_gate_mutex.unlock(); }
void forget_context_gate_in_fork_child() {
    g_context_gate.store(nullptr);
    g_context_gate_mutex.unlock();
}

FifoGate& context_gate() {
    if (auto* gate = g_context_gate.load(std::memory_order_acquire)) return **gate;
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(lock_context_gate_for_fork, unlock_context_gate_after_fork, forget_context_gate_in_fork_child);
    });
    std::lock_guard lock(g_context_gate_mutex);
    auto* gate = g_context_gate.load(std::memory_order_relaxed);
    if (!gate) {
        // Leaked, like the runtime's pools: permits may come back while the process exits.
        gate = new std::shared_ptr<FifoGate>(FifoGate::make(live_context_limit()));
        g_context_gate.store(gate, std::memory_order_release);
    }
    return **gate;
}

}  // namespace

// One per core: the driver rasterises on every core anyway, so more devices at once only
// add memory. Two at least, so that two contexts can exist together on any machine.
std::size_t live_context_limit() { return std::max(2u, std::thread::hardware_concurrency()); }

Task<std::unique_ptr<gpu::Context>> init_gpu_context() {
    std::unique_ptr<gpu::Context> context = gpu::Context::unopened();
    if (!context) co_return nullptr;
    auto opening = context->open();
    if (!co_await std::move(opening)) co_return nullptr;
    co_return context;
}

Task<std::unique_ptr<gpu::Context>> get_or_init_gpu_context() { co_return co_await init_gpu_context(); }

std::unique_ptr<gpu::Context> request_gpu_context() { return gpu::Context::unopened(); }

}  // namespace kelvo::cache

namespace kelvo::gpu {

Task<bool> Context::open() const { return open(nullptr); }

Task<bool> Context::open(std::function<void()> alongside) const {
    const auto run_alongside = [&] {
        if (alongside) alongside();
    };
    if (device_) {
        run_alongside();
        co_return true;
    }
    auto taking_turn = opening_->enter();
    FifoGate::Permit turn = co_await std::move(taking_turn);
    if (device_) {
        run_alongside();
        co_return true;
    }
    auto entering = cache::context_gate().enter();
    FifoGate::Permit permit = co_await std::move(entering);
    // While a fork waits for the devices to go, none is made: this one waits its turn
    // without keeping a worker thread from the requests whose devices the fork waits for.
    std::unique_ptr<DeviceHold> hold = DeviceHold::try_take();
    while (!hold) {
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await pause.async_wait(boost::asio::use_awaitable);
        hold = DeviceHold::try_take();
    }
    bool opened = false;
    parallel::run_jobs(2, [&](std::size_t job) {
        if (job == 0) opened = open_now(std::move(hold));
        else run_alongside();
    });
    if (!opened) co_return false;
    permit_ = std::make_unique<FifoGate::Permit>(std::move(permit));
    co_return true;
}

}  // namespace kelvo::gpu
