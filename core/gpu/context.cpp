#include "core/gpu/context.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "core/error.hpp"
#include "core/gpu/device_gate.hpp"
#include "core/gpu/log_bridge.hpp"
#include "core/gpu/process_adapter.hpp"
#include "core/parallel.hpp"

namespace kelvo::gpu {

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
    auto entering = device_gate().enter();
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

bool Context::open_now(std::unique_ptr<DeviceHold> hold) const {
    // Taken before anything of the driver is touched, and kept with the device.
    auto ticket = std::make_unique<ExitGateTicket>();
    DriverCall call;
    const ProcessAdapter* adapter = process_adapter(true);
    if (!adapter) return false;
    stop_if_exiting();
    auto record = std::make_shared<DeviceRecord>();
    Device device = request_device(*adapter, *record);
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

Task<std::unique_ptr<Context>> init_gpu_context() {
    std::unique_ptr<Context> context = Context::unopened();
    if (!context) co_return nullptr;
    auto opening = context->open();
    if (!co_await std::move(opening)) co_return nullptr;
    co_return context;
}

Task<std::unique_ptr<Context>> get_or_init_gpu_context() { co_return co_await init_gpu_context(); }

std::unique_ptr<Context> request_gpu_context() { return Context::unopened(); }

}  // namespace kelvo::gpu
