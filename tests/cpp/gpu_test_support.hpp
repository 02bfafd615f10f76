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

namespace kelvo::test {

template <class T>
T run_task(Task<T> task) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return result.get();
}

// A fresh device; every test that provokes a GPU error needs its own, because the
// first error stays recorded on the context.
inline std::unique_ptr<gpu::Context> make_context() {
    auto gpu = run_task(cache::get_or_init_gpu_context());
    if (!gpu) ADD_FAILURE() << "no GPU adapter";
    return gpu;
}

inline std::string error_text(auto&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace kelvo::test
