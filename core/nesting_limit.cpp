/*
 * Counts nesting depth per thread: each guard raises the count on entry and lowers it on exit.
 */
#include "core/nesting_limit.hpp"

#include <fmt/format.h>

#include "core/error.hpp"

namespace kelvo {
namespace {
thread_local std::size_t t_depth = 0;
}

void check_nesting(std::size_t levels, std::size_t limit) {
    if (levels > limit)
        throw ReadError(fmt::format("recursion limit exceeded: values may nest at most {} levels deep", limit));
}

NestingGuard::NestingGuard(std::size_t limit) {
    // Checked before counting, so a throw leaves the count balanced.
    check_nesting(t_depth + 1, limit);
    ++t_depth;
}

NestingGuard::~NestingGuard() { --t_depth; }

}  // namespace kelvo
