#include "core/nesting_limit.hpp"

#include <fmt/format.h>

#include "core/error.hpp"

namespace kelvo {
namespace {
thread_local std::size_t t_depth = 0;
}

NestingGuard::NestingGuard(std::size_t limit) {
    if (t_depth >= limit)
        throw ReadError(fmt::format("recursion limit exceeded: values may nest at most {} levels deep", limit));
    ++t_depth;
}

NestingGuard::~NestingGuard() { --t_depth; }

}  // namespace kelvo
