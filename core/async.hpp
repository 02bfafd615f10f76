// The asynchronous runtime's vocabulary. Request bodies and every long operation (layer
// prepare and draw, store reads, reductions) are C++20 coroutines on boost.asio.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace kelvo {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace kelvo
