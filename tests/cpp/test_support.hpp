// Helpers shared by the C++ tests.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>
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

// How a forked child ended: "exit N", "signal N", or "hang" when it has not ended
// within `bound` (it is then killed), so that a child stuck on a lock it inherited fails
// its test rather than stalling the run.
inline std::string child_outcome(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return "hang";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended != pid) return "not a child";
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "stopped";
}

}  // namespace kelvo::test
