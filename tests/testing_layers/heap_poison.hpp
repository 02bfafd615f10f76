// Freed heap memory filled with a pattern, where the next allocation of the same size is
// likely to land: a result that some path leaves partly unwritten then shows the pattern
// instead of the zeros of fresh pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kelvo::testing {

inline constexpr std::uint8_t kHeapPoison = 0xAB;

// glibc serves a large block from fresh zeroed pages (mmap) until freeing such a block
// has raised its threshold past that size; the second allocation then comes from the heap
// and stays there, filled, once freed.
inline void poison_freed_heap(std::size_t bytes) {
    for (int round = 0; round < 2; ++round) {
        void* p = std::malloc(bytes);
        if (!p) return;
        std::memset(p, kHeapPoison, bytes);
        asm volatile("" : : "r"(p) : "memory");  // the fill must not be dropped as dead
        std::free(p);
    }
}

}  // namespace kelvo::testing
