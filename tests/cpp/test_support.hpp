// Helpers shared by the C++ tests.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async.hpp"

namespace kelvo::test {

// Whether malloc is glibc's: a sanitized build's allocator stands in for it, and neither
// reports its figures (mallinfo2) nor gives pages back on a trim as glibc does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kGlibcMalloc = false;
#else
inline constexpr bool kGlibcMalloc = true;
#endif

// Drives a coroutine to its end on the calling thread.
template <class T>
T run_task(Task<T> task) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return result.get();
}

// The message of what `f` throws, or "" when it throws nothing.
inline std::string error_text(auto&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace kelvo::test
