// Owning handles over the objects of webgpu.h. Each handle holds one reference and
// gives it back with the matching wgpu*Release when it dies; copies are explicit
// (`clone()` takes one more reference with wgpu*AddRef).
#pragma once

#include <string_view>
#include <utility>

#include <webgpu/webgpu.h>
#include <webgpu/wgpu.h>

#include "core/gpu/process_guards.hpp"

namespace kelvo::gpu {

template <class Raw, void (*Release)(Raw), void (*AddRef)(Raw)>
class Handle {
public:
    Handle() noexcept = default;
    // Takes over one reference that the caller owns (a fresh object from a wgpu*Create call).
    explicit Handle(Raw raw) noexcept : raw_(raw) {}
    ~Handle() { reset(); }

    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            raw_ = std::exchange(other.raw_, nullptr);
        }
        return *this;
    }

    Handle clone() const {
        if (raw_) AddRef(raw_);
        return Handle(raw_);
    }

    Raw get() const noexcept { return raw_; }
    explicit operator bool() const noexcept { return raw_ != nullptr; }

    // Gives up ownership without releasing.
    Raw release() noexcept { return std::exchange(raw_, nullptr); }
    // Releasing the last reference destroys the driver's object, and destroying a pipeline
    // frees its compiled code under the shader compiler's process-wide lock, which a fork
    // must not catch held: so under a DriverCall.
    void reset() noexcept {
        if (Raw raw = std::exchange(raw_, nullptr))
            under_driver_call([](void* object) { Release(static_cast<Raw>(object)); }, raw);
    }

private:
    Raw raw_ = nullptr;
};

using Instance = Handle<WGPUInstance, wgpuInstanceRelease, wgpuInstanceAddRef>;
using Adapter = Handle<WGPUAdapter, wgpuAdapterRelease, wgpuAdapterAddRef>;
using Device = Handle<WGPUDevice, wgpuDeviceRelease, wgpuDeviceAddRef>;
using Queue = Handle<WGPUQueue, wgpuQueueRelease, wgpuQueueAddRef>;
using Buffer = Handle<WGPUBuffer, wgpuBufferRelease, wgpuBufferAddRef>;
using Texture = Handle<WGPUTexture, wgpuTextureRelease, wgpuTextureAddRef>;
using TextureView = Handle<WGPUTextureView, wgpuTextureViewRelease, wgpuTextureViewAddRef>;
using Sampler = Handle<WGPUSampler, wgpuSamplerRelease, wgpuSamplerAddRef>;
using ShaderModule = Handle<WGPUShaderModule, wgpuShaderModuleRelease, wgpuShaderModuleAddRef>;
using BindGroupLayout = Handle<WGPUBindGroupLayout, wgpuBindGroupLayoutRelease, wgpuBindGroupLayoutAddRef>;
using BindGroup = Handle<WGPUBindGroup, wgpuBindGroupRelease, wgpuBindGroupAddRef>;
using PipelineLayout = Handle<WGPUPipelineLayout, wgpuPipelineLayoutRelease, wgpuPipelineLayoutAddRef>;
using RenderPipeline = Handle<WGPURenderPipeline, wgpuRenderPipelineRelease, wgpuRenderPipelineAddRef>;
using ComputePipeline = Handle<WGPUComputePipeline, wgpuComputePipelineRelease, wgpuComputePipelineAddRef>;
using CommandEncoder = Handle<WGPUCommandEncoder, wgpuCommandEncoderRelease, wgpuCommandEncoderAddRef>;
using CommandBuffer = Handle<WGPUCommandBuffer, wgpuCommandBufferRelease, wgpuCommandBufferAddRef>;
using ComputePassEncoder = Handle<WGPUComputePassEncoder, wgpuComputePassEncoderRelease, wgpuComputePassEncoderAddRef>;
using RawRenderPassEncoder = Handle<WGPURenderPassEncoder, wgpuRenderPassEncoderRelease, wgpuRenderPassEncoderAddRef>;

// A view of text for webgpu.h; the text must outlive the call it is passed to.
inline WGPUStringView label(std::string_view text) noexcept { return WGPUStringView{text.data(), text.size()}; }

// Text from webgpu.h (messages, adapter names); the null view reads as empty.
inline std::string_view text(WGPUStringView view) noexcept {
    if (view.data == nullptr) return {};
    if (view.length == WGPU_STRLEN) return std::string_view(view.data);
    return std::string_view(view.data, view.length);
}

}  // namespace kelvo::gpu
