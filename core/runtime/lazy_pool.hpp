#pragma once

#include <atomic>
#include <cstddef>

#include <boost/asio/thread_pool.hpp>

namespace kelvo::runtime {

// A thread pool made at its first use and never destroyed: threads that outlive static
// destruction must never find it gone. Its threads block the asynchronous signals
// (`AsyncSignalMask`), so that Ctrl-C and the like reach a thread of the program's own. A
// child process made by fork() has none of the parent's threads, so there the pool is
// made anew at its next use (the parent's is left as it is: destroying it would join
// threads that do not exist in the child). Declare instances as leaked statics.
class LazyPool {
public:
    explicit LazyPool(std::size_t threads);
    LazyPool(const LazyPool&) = delete;
    LazyPool& operator=(const LazyPool&) = delete;

    boost::asio::thread_pool& get();

private:
    std::size_t threads_;
    std::atomic<boost::asio::thread_pool*> pool_{nullptr};
};

}  // namespace kelvo::runtime
