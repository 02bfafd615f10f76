// Helpers shared by the GPU tests: run a coroutine to completion, make a context.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/gpu/context.hpp"
#include "tests/cpp/test_support.hpp"

namespace kelvo::test {

// A fresh device; every test that provokes a GPU error needs its own, because the
// first error stays recorded on the context.
inline std::unique_ptr<gpu::Context> make_context() {
    auto gpu = run_task(cache::get_or_init_gpu_context());
    if (!gpu) ADD_FAILURE() << "no GPU adapter";
    return gpu;
}

}  // namespace kelvo::test
