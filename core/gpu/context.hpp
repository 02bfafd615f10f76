// The per-request GPU context: one device and its queue, made anew for every request
// that may draw or compute on the GPU and dropped with it. A request's context starts
// without its device, which is made at the first GPU work (`open`): a request that waits
// for a store meanwhile holds no device and no permit that another request needs. The
// devices come from the process's adapter (process_adapter.hpp), and a permit of the gate
// on live devices (device_gate.hpp) is held with each.
//
// Errors. The device's C callbacks only record what they are told (the first
// uncaptured error, a device loss); they never throw and never resume a coroutine.
// Every helper that submits work or waits for the device calls `check()` afterwards,
// which throws the recorded GPU text as a kelvo::Error. wgpu-native reports validation
// errors synchronously, inside the call that caused them, so a `check()` right after
// creating a shader module or pipeline names that object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/fifo_gate.hpp"
#include "core/gpu/handle.hpp"
#include "core/gpu/process_guards.hpp"

namespace kelvo::gpu {

struct DeviceRecord;

class Context {
public:
    // A device with no features and the WebGPU default limits, from the process's adapter:
    // the first adapter of an instance over the primary back ends (over GL where they
    // offer none), made at the first call. Null when there is no adapter (looked for
    // again at the next call) or the device request is refused.
    static std::unique_ptr<Context> create();
    // The same context before its device is made: what the adapter is and the limits its
    // devices carry are known at once, the device comes with `open`. Null when there is
    // no adapter.
    static std::unique_ptr<Context> unopened();

    // Makes the device at the first call, once a permit of the gate on live devices is
    // free, and keeps both until the context is gone; later calls answer at once. False when the device request is refused. The context is lent by const
    // reference, so opening it is const: it adds the device and nothing a borrower reads
    // before.
    Task<bool> open() const;
    // The same, running `alongside` (work of the request's own that needs no device) on a
    // computing thread while the device is made; it has ended when this answers, and runs
    // at once where the device exists or none can be made. What it throws is rethrown.
    Task<bool> open(std::function<void()> alongside) const;
    bool opened() const noexcept { return static_cast<bool>(device_); }

    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    WGPUDevice device() const noexcept { return device_.get(); }
    WGPUQueue queue() const noexcept { return queue_.get(); }

    // Throws the first GPU error recorded on this device (or its loss), if any.
    void check() const;

    // Read from the device, which carries the default limits (8192 and 65535) even when
    // the adapter could do more.
    std::uint32_t max_texture_dimension_2d() const noexcept { return max_texture_dimension_2d_; }
    std::uint32_t max_compute_workgroups_per_dimension() const noexcept {
        return max_compute_workgroups_per_dimension_;
    }
    // The most sampled textures one shader stage may bind (16 by default).
    std::uint32_t max_sampled_textures_per_shader_stage() const noexcept {
        return max_sampled_textures_per_shader_stage_;
    }
    // The most bytes one storage-buffer binding may cover (128 MiB by default).
    std::uint64_t max_storage_buffer_binding_size() const noexcept { return max_storage_buffer_binding_size_; }

    // "llvmpipe (LLVM 15.0.6, 256 bits)" and the like: the adapter behind the device.
    const std::string& adapter_name() const noexcept { return adapter_name_; }
    // The adapter says it is a CPU device: a software rasteriser, whose "GPU" work runs on
    // the same cores as the library's own threads.
    bool cpu_adapter() const noexcept { return cpu_adapter_; }

    // A render pipeline and the bind group layout it was made with, and for fills of
    // tangled outlines, the two pipelines that count windings and cover them.
    struct SharedPipeline {
        BindGroupLayout layout;
        RenderPipeline pipeline;
        RenderPipeline count_windings{}, cover_nonzero{}, clear_marks{};
    };
    // The pipeline kept under `key` (everything it is made from: its WGSL text and its
    // state), made by `make` at the first call with that key. Layers of one request that
    // draw with the same shader and state then share one pipeline, which a software
    // adapter compiles once rather than once a layer. Kept until the context is dropped,
    // so never shared between requests.
    const SharedPipeline& shared_pipeline(const std::string& key, const std::function<SharedPipeline()>& make) const;

    // Compiles WGSL; a module that fails validation throws with the compiler's text.
    ShaderModule create_shader_module(std::string_view label, std::string_view wgsl) const;

    // Submits one command buffer, then checks.
    void submit(CommandBuffer commands) const;
    // Finishes the encoder into a command buffer labelled like it and submits it.
    void finish_and_submit(CommandEncoder encoder, std::string_view label) const;
    // Blocks until the device has finished all submitted work, then checks.
    void wait() const;
    // The same without the check: a mapping looks at its own answer first.
    void wait_unchecked() const;
    // Carries out the buffer and texture writes queued so far and waits for them, so that
    // their staging copies are freed before the work that follows needs memory of its own.
    void flush_writes() const;

private:
    Context() = default;
    // Makes the device now, without waiting for a permit; `hold` counts it from before it
    // is made.
    bool open_now(std::unique_ptr<DeviceHold> hold) const;

    // The device's part is mutable: `open` makes it through a const reference.
    // Given back only once everything below is released.
    mutable std::unique_ptr<FifoGate::Permit> permit_;
    mutable std::unique_ptr<ExitGateTicket> ticket_;
    // Given back once the device and everything of it has gone.
    mutable std::unique_ptr<DeviceHold> device_hold_;
    // The work submitted to the queue that no wait has seen done yet.
    mutable SubmittedWork submitted_;
    // Declared before the handles so that it is destroyed after them: the device's
    // callbacks point at it.
    mutable std::shared_ptr<DeviceRecord> record_;
    mutable Device device_;
    mutable Queue queue_;
    mutable std::mutex pipelines_mutex_;
    mutable std::map<std::string, SharedPipeline, std::less<>> pipelines_;
    // One opening at a time: the request's prepares run interleaved and may all open.
    std::shared_ptr<FifoGate> opening_ = FifoGate::make(1);
    std::uint32_t max_texture_dimension_2d_ = 0;
    std::uint32_t max_compute_workgroups_per_dimension_ = 0;
    std::uint64_t max_storage_buffer_binding_size_ = 0;
    std::uint32_t max_sampled_textures_per_shader_stage_ = 0;
    std::string adapter_name_;
    bool cpu_adapter_ = false;
};

// A GPU context, or null when there is no usable GPU. Every call makes a new device and
// queue; only the process's instance and adapter are kept, and nothing is cached.
// The context is returned by unique_ptr so that its address stays fixed while layers
// borrow it. Opened before it is returned.
Task<std::unique_ptr<Context>> init_gpu_context();
// The same: the name a request's driver asks by.
Task<std::unique_ptr<Context>> get_or_init_gpu_context();
// The request's context, unopened: its device (and its permit) is taken at the request's
// first GPU work, so that loading data, however long a store takes, holds neither.
std::unique_ptr<Context> request_gpu_context();

}  // namespace kelvo::gpu
