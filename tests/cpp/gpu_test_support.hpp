// Helpers shared by the GPU tests: run a coroutine to completion, make a context, read a
// target back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/gpu/context.hpp"
#include "core/gpu/resources.hpp"
#include "tests/cpp/test_support.hpp"

namespace kelvo::test {

// A fresh device; every test that provokes a GPU error needs its own, because the
// first error stays recorded on the context.
inline std::unique_ptr<gpu::Context> make_context() {
    auto gpu = run_task(gpu::get_or_init_gpu_context());
    if (!gpu) ADD_FAILURE() << "no GPU adapter";
    return gpu;
}

// Copies the side x side RGBA8 `texture` to a buffer after the work `encoder` recorded,
// submits it and answers the texels, rows packed (side * 4 must be a multiple of 256).
inline std::vector<std::uint8_t> submit_and_read_square(const gpu::Context& ctx, gpu::CommandEncoder encoder,
                                                        WGPUTexture texture, std::uint32_t side,
                                                        std::string_view label) {
    const std::uint64_t size = std::uint64_t{side} * side * 4;
    gpu::Buffer buffer = gpu::create_buffer(ctx, label, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst, size);
    WGPUTexelCopyTextureInfo source = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
    source.texture = texture;
    WGPUTexelCopyBufferInfo destination = WGPU_TEXEL_COPY_BUFFER_INFO_INIT;
    destination.buffer = buffer.get();
    destination.layout.bytesPerRow = side * 4;
    const WGPUExtent3D extent{side, side, 1};
    wgpuCommandEncoderCopyTextureToBuffer(encoder.get(), &source, &destination, &extent);
    ctx.finish_and_submit(std::move(encoder), label);
    gpu::ReadMapping mapping(ctx, buffer, size, "map failed");
    return {mapping.bytes().begin(), mapping.bytes().end()};
}

}  // namespace kelvo::test
