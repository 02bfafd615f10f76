#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "core/error.hpp"
#include "core/gpu/context.hpp"
#include "core/gpu/process_adapter.hpp"
#include "core/gpu/render_pass.hpp"
#include "core/gpu/resources.hpp"
#include "tests/cpp/gpu_test_support.hpp"

namespace {

using kelvo::test::error_text;
using kelvo::test::make_context;
namespace gpu = kelvo::gpu;

TEST(GpuContext, SoftwareAdapterWithDefaultLimits) {
    auto ctx = make_context();
    ASSERT_TRUE(ctx);
    EXPECT_NE(ctx->adapter_name().find("llvmpipe"), std::string::npos) << ctx->adapter_name();
    EXPECT_TRUE(ctx->cpu_adapter());
    // The device carries the WebGPU defaults, not the adapter's larger limits.
    EXPECT_EQ(ctx->max_texture_dimension_2d(), 8192u);
    EXPECT_EQ(ctx->max_compute_workgroups_per_dimension(), 65535u);
    EXPECT_NO_THROW(ctx->check());
}

// A request's context knows its adapter and limits before it has a device, and makes the
// device once, at the first open.
TEST(GpuContext, RequestContextHasItsLimitsBeforeItsDeviceAndOpensOnce) {
    auto ctx = kelvo::gpu::request_gpu_context();
    ASSERT_TRUE(ctx);
    EXPECT_FALSE(ctx->opened());
    EXPECT_EQ(ctx->device(), nullptr);
    EXPECT_TRUE(ctx->cpu_adapter());
    EXPECT_EQ(ctx->max_texture_dimension_2d(), 8192u);
    EXPECT_EQ(ctx->max_compute_workgroups_per_dimension(), 65535u);
    EXPECT_NO_THROW(ctx->check());
    ASSERT_TRUE(kelvo::test::run_task(ctx->open()));
    const WGPUDevice device = ctx->device();
    EXPECT_NE(device, nullptr);
    ASSERT_TRUE(kelvo::test::run_task(ctx->open()));
    EXPECT_EQ(ctx->device(), device);
    EXPECT_NO_THROW(ctx->check());
}

// Renders one triangle straight through webgpu.h and reads it back: proves the device,
// shader compiler, render pass, texture copy and buffer mapping on this machine.
// A fork through Python waits for the live devices, at most its bound, and no device is
// made until it is done.
TEST(GpuContext, ForkWaitsForLiveDevicesAndHoldsOffNewOnes) {
    auto ctx = make_context();
    ASSERT_TRUE(ctx);
    EXPECT_FALSE(gpu::hold_off_devices_for_fork(std::chrono::milliseconds(20)));
    EXPECT_EQ(gpu::DeviceHold::try_take(), nullptr);
    gpu::let_devices_after_fork();
    EXPECT_NE(gpu::DeviceHold::try_take(), nullptr);
    ctx.reset();
    EXPECT_TRUE(gpu::hold_off_devices_for_fork(std::chrono::milliseconds(0)));
    gpu::let_devices_after_fork();
}

// Where devices stay alive, the fork waits for their work in flight and the running
// driver calls instead, within its bound; a child forked when the bound ran out first
// makes no GPU instance or device (it may have inherited a lock of the driver held),
// while one forked with the driver idle makes its own.
TEST(GpuContext, AForkPastItsBoundLeavesAChildThatRefusesGpuWork) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a process with threads";
#endif
    using namespace std::chrono_literals;
    auto ctx = make_context();
    ASSERT_TRUE(ctx);
    const struct {
        const char* label;
        bool in_flight;
    } cases[] = {{"a live device with nothing in flight", false}, {"work in flight past the bound", true}};
    for (const auto& c : cases) {
        gpu::SubmittedWork work;
        if (c.in_flight) work.before_submission();
        EXPECT_EQ(gpu::quiet_driver_for_fork(0ms, 50ms), !c.in_flight) << c.label;
        const pid_t pid = fork();
        if (pid == 0) {
            const bool refused = gpu::driver_refused() != nullptr;
            const bool made = gpu::Context::create() != nullptr;
            _exit(refused == c.in_flight && made == !c.in_flight ? 0 : 1);
        }
        gpu::let_devices_after_fork();
        work.done();
        EXPECT_EQ(kelvo::test::child_outcome(pid, 60s), "exit 0") << c.label;
    }
    // The parent itself goes on.
    EXPECT_EQ(gpu::driver_refused(), nullptr);
    EXPECT_NE(gpu::Context::create(), nullptr);
}

// With no device alive a creation may still be inside the driver, probing the adapter:
// the fork still waits for the running driver calls, within its bound, and holds off new
// ones until it is over. A child forked while a call still ran refuses GPU work; one
// forked after the call ended makes its own.
TEST(GpuContext, AForkWithNoDeviceAliveWaitsForTheRunningDriverCalls) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a process with threads";
#endif
    using namespace std::chrono_literals;
    ASSERT_TRUE(gpu::hold_off_devices_for_fork(0ms)) << "a device of an earlier test is alive";
    gpu::let_devices_after_fork();
    const struct {
        const char* label;
        bool ends_in_time;
    } cases[] = {{"a driver call that ends within the bound", true}, {"a driver call past the bound", false}};
    for (const auto& c : cases) {
        std::promise<void> release;
        std::atomic<bool> inside{false};
        std::thread caller([&, released = release.get_future()] {
            gpu::driver_call([&] {
                inside = true;
                if (c.ends_in_time) std::this_thread::sleep_for(30ms);
                else released.wait();
            });
        });
        while (!inside) std::this_thread::yield();
        EXPECT_EQ(gpu::quiet_driver_for_fork(0ms, c.ends_in_time ? 10s : 50ms), c.ends_in_time) << c.label;
        // A driver call that starts now waits until the fork is over.
        std::atomic<bool> late_ran{false};
        std::thread late([&] { gpu::driver_call([&] { late_ran = true; }); });
        std::this_thread::sleep_for(30ms);
        EXPECT_FALSE(late_ran) << c.label;
        const pid_t pid = fork();
        if (pid == 0) {
            const bool refused = gpu::driver_refused() != nullptr;
            const bool made = gpu::Context::create() != nullptr;
            _exit(refused == !c.ends_in_time && made == c.ends_in_time ? 0 : 1);
        }
        gpu::let_devices_after_fork();
        late.join();
        EXPECT_TRUE(late_ran) << c.label;
        release.set_value();
        caller.join();
        EXPECT_EQ(kelvo::test::child_outcome(pid, 60s), "exit 0") << c.label;
    }
    EXPECT_EQ(gpu::driver_refused(), nullptr);
}

TEST(GpuContext, TriangleRendersAndReadsBack) {
    auto ctx = make_context();
    ASSERT_TRUE(ctx);
    constexpr std::uint32_t size = 64;
    constexpr std::string_view wgsl = R"(
@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    var p = array<vec2<f32>, 3>(vec2<f32>(-0.5, -0.5), vec2<f32>(0.5, -0.5), vec2<f32>(0.0, 0.5));
    return vec4<f32>(p[i], 0.0, 1.0);
}
@fragment
fn fs_main() -> @location(0) vec4<f32> { return vec4<f32>(0.0, 1.0, 0.0, 1.0); }
)";
    gpu::ShaderModule module = ctx->create_shader_module("Triangle", wgsl);

    WGPUTextureDescriptor td = WGPU_TEXTURE_DESCRIPTOR_INIT;
    td.label = gpu::label("Triangle Target");
    td.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
    td.size = {size, size, 1};
    td.format = WGPUTextureFormat_RGBA8Unorm;
    gpu::Texture texture(wgpuDeviceCreateTexture(ctx->device(), &td));
    gpu::TextureView view = gpu::default_view(texture.get());

    WGPUColorTargetState target = WGPU_COLOR_TARGET_STATE_INIT;
    target.format = WGPUTextureFormat_RGBA8Unorm;
    WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
    fragment.module = module.get();
    fragment.entryPoint = gpu::label("fs_main");
    fragment.targetCount = 1;
    fragment.targets = &target;
    WGPURenderPipelineDescriptor pd = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
    pd.label = gpu::label("Triangle Pipeline");
    pd.vertex.module = module.get();
    pd.vertex.entryPoint = gpu::label("vs_main");
    pd.primitive.topology = WGPUPrimitiveTopology_TriangleList;
    pd.fragment = &fragment;
    gpu::RenderPipeline pipeline(wgpuDeviceCreateRenderPipeline(ctx->device(), &pd));
    ctx->check();

    gpu::CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(ctx->device(), nullptr));
    WGPURenderPassColorAttachment attachment = WGPU_RENDER_PASS_COLOR_ATTACHMENT_INIT;
    attachment.view = view.get();
    attachment.loadOp = WGPULoadOp_Clear;
    attachment.storeOp = WGPUStoreOp_Store;
    attachment.clearValue = {0, 0, 0, 0};
    WGPURenderPassDescriptor rp = WGPU_RENDER_PASS_DESCRIPTOR_INIT;
    rp.colorAttachmentCount = 1;
    rp.colorAttachments = &attachment;
    gpu::RenderPassEncoder pass(gpu::RawRenderPassEncoder(wgpuCommandEncoderBeginRenderPass(encoder.get(), &rp)));
    pass.set_pipeline(pipeline.get());
    pass.draw(3);
    pass.end();
    const std::vector<std::uint8_t> texels =
        kelvo::test::submit_and_read_square(*ctx, std::move(encoder), texture.get(), size, "Triangle Commands");
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        const auto* p = texels.data() + (y * size + x) * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(32, 32), (std::array<int, 4>{0, 255, 0, 255}));  // inside
    EXPECT_EQ(pixel(2, 2), (std::array<int, 4>{0, 0, 0, 0}));        // outside
    EXPECT_EQ(pixel(61, 61), (std::array<int, 4>{0, 0, 0, 0}));
}

TEST(GpuContext, ValidationErrorsThrowTheGpuText) {
    struct Case {
        const char* label;
        void (*provoke)(const gpu::Context&);
        const char* expected;
    } cases[] = {
        {"shader that does not compile",
         [](const gpu::Context& g) { g.create_shader_module("Broken Shader", "fn f() -> f32 { return vec3(1.0); }"); },
         "Shader 'Broken Shader' parsing error"},
        {"zero-sized texture",
         [](const gpu::Context& g) {
             WGPUTextureDescriptor td = WGPU_TEXTURE_DESCRIPTOR_INIT;
             td.label = gpu::label("Empty Texture");
             td.size = {0, 4, 1};
             td.format = WGPUTextureFormat_RGBA8Unorm;
             td.usage = WGPUTextureUsage_CopySrc;
             gpu::Texture t(wgpuDeviceCreateTexture(g.device(), &td));
             g.check();
         },
         "Dimension X is zero"},
        {"submitting an encoder that recorded an invalid copy",
         [](const gpu::Context& g) {
             WGPUBufferDescriptor bd = WGPU_BUFFER_DESCRIPTOR_INIT;
             bd.size = 16;
             bd.usage = WGPUBufferUsage_CopyDst;
             gpu::Buffer a(wgpuDeviceCreateBuffer(g.device(), &bd));
             gpu::Buffer b(wgpuDeviceCreateBuffer(g.device(), &bd));
             gpu::CommandEncoder e(wgpuDeviceCreateCommandEncoder(g.device(), nullptr));
             wgpuCommandEncoderCopyBufferToBuffer(e.get(), a.get(), 0, b.get(), 0, 16);
             g.finish_and_submit(std::move(e), "Bad Copy");
         },
         "COPY_SRC"},
    };
    for (const auto& c : cases) {
        auto ctx = make_context();
        ASSERT_TRUE(ctx);
        const std::string message = error_text([&] { c.provoke(*ctx); });
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.label << ": " << message;
        EXPECT_NE(message.find("Validation Error"), std::string::npos) << c.label << ": " << message;
        // The record stays: later checks keep failing with the first error.
        EXPECT_EQ(error_text([&] { ctx->check(); }), message) << c.label;
    }
}

TEST(GpuContext, ContextsAreIndependent) {
    auto broken = make_context();
    auto healthy = make_context();
    ASSERT_TRUE(broken && healthy);
    EXPECT_THROW(broken->create_shader_module("Broken", "not wgsl"), kelvo::Error);
    broken.reset();
    EXPECT_NO_THROW(healthy->check());
    EXPECT_NO_THROW(healthy->create_shader_module("Fine", "@compute @workgroup_size(1) fn main() {}"));
}

}  // namespace

namespace {

// A mapping the device refuses reports the caller's message, not a blank read-back.
TEST(GpuContext, RefusedMappingThrowsTheCallersMessage) {
    auto ctx = make_context();
    ASSERT_TRUE(ctx);
    WGPUBufferDescriptor bd = WGPU_BUFFER_DESCRIPTOR_INIT;
    bd.size = 256;
    bd.usage = WGPUBufferUsage_CopyDst;  // no MapRead
    gpu::Buffer buffer(wgpuDeviceCreateBuffer(ctx->device(), &bd));
    EXPECT_EQ(error_text([&] { gpu::ReadMapping(*ctx, buffer, 256, "Failed to map texture for reading"); }),
              "Failed to map texture for reading");
}

}  // namespace

namespace {

// The exit gate is shut once per process, so this runs in a child of its own.
void exit_gate_child() {
    using namespace std::chrono_literals;
    auto ctx = gpu::Context::create();
    if (!ctx) std::exit(10);
    // A context still alive holds the gate open: the wait ends at its bound.
    if (gpu::close_for_exit(50ms)) std::exit(11);
    // ...and the context's next GPU step fails instead of starting new work.
    if (error_text([&] { ctx->check(); }) != "GPU work is abandoned: the process is exiting") std::exit(12);
    ctx.reset();
    if (!gpu::close_for_exit(50ms)) std::exit(13);
    // No instance or device is created any more.
    if (error_text([] { gpu::Context::create(); }) != "GPU work is abandoned: the process is exiting") std::exit(14);
    std::exit(0);
}

TEST(GpuContextDeathTest, ExitGateRefusesNewDevicesAndWaitsForLiveOnes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit_gate_child(), testing::ExitedWithCode(0), "");
}

// Once the exit gate is shut and drained, the process's adapter is released, so that the
// driver's finalisers find it idle: asked for again, the adapter is probed anew, which the
// shut gate refuses. Each of the two ways to see the gate drained runs in a child of its
// own.
void adapter_released_child(bool by_drained) {
    using namespace std::chrono_literals;
    auto ctx = gpu::Context::create();
    if (!ctx) std::exit(10);
    if (gpu::process_adapter(false) == nullptr) std::exit(11);
    if (by_drained) {
        // The live context keeps the gate from draining within the close's own wait.
        if (gpu::close_for_exit(0ms)) std::exit(12);
        ctx.reset();
        if (!gpu::drained()) std::exit(13);
    } else {
        ctx.reset();
        if (!gpu::close_for_exit(50ms)) std::exit(13);
    }
    if (error_text([] { gpu::process_adapter(false); }) != "GPU work is abandoned: the process is exiting") {
        std::exit(14);
    }
    std::exit(0);
}

TEST(GpuContextDeathTest, ADrainedExitGateReleasesTheProcessAdapter) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(adapter_released_child(false), testing::ExitedWithCode(0), "") << "close_for_exit";
    EXPECT_EXIT(adapter_released_child(true), testing::ExitedWithCode(0), "") << "drained()";
}

// An exit step registered before the guard stands for the libraries' finalisers: the C
// runtime runs it after the guard, and it must not run while GPU work is in flight.
void guarded_exit_child(bool in_flight) {
    std::atexit([] { std::_Exit(21); });
    // Held the way a creation under way or a live context holds it.
    std::optional<gpu::ExitGateTicket> ticket;
    if (in_flight) ticket.emplace();
    gpu::guard_process_exit();
    std::exit(7);
}

TEST(GpuContextDeathTest, ExitEndsBeforeTheFinalisersOnlyWhileGpuWorkIsInFlight) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The status exit() was given, and no finaliser.
    EXPECT_EXIT(guarded_exit_child(true), testing::ExitedWithCode(7), "");
    // Nothing in flight: the exit goes on as usual.
    EXPECT_EXIT(guarded_exit_child(false), testing::ExitedWithCode(21), "");
}

}  // namespace
