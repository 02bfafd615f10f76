// A bound on the depth of every recursive walk over a value that came from outside (a
// Python object being read, a document being printed). A self-referencing list, or a
// value nested a few thousand levels deep, would otherwise run the thread out of stack
// and take the interpreter down with it; a worker or a Python thread may have as little
// as 512 KiB. No document of the library nests anywhere near the limit.
//
// Each recursive function holds one guard for the length of its frame; the depth is
// counted per thread, so mutually recursive functions share it. A parser that keeps its
// own stack reports each level it opens to check_nesting instead.
#pragma once

#include <cstddef>

namespace kelvo {

inline constexpr std::size_t kMaxNesting = 128;

// Throws kelvo::ReadError naming the limit when a value `levels` deep passes it.
void check_nesting(std::size_t levels, std::size_t limit = kMaxNesting);

class NestingGuard {
public:
    // Throws kelvo::ReadError naming the limit when this level would pass it.
    explicit NestingGuard(std::size_t limit = kMaxNesting);
    ~NestingGuard();
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

}  // namespace kelvo
