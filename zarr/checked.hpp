// Overflow-checked arithmetic on sizes that come from stored metadata and chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::zarr {

inline std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b, std::string_view what) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) fail("{} overflows 64 bits ({} x {})", what, a, b);
    return r;
}

inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b, std::string_view what) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) fail("{} overflows 64 bits ({} + {})", what, a, b);
    return r;
}

// The product of `values` (1 for none).
inline std::uint64_t checked_product(std::span<const std::uint64_t> values, std::string_view what) {
    std::uint64_t r = 1;
    for (std::uint64_t v : values) r = checked_mul(r, v, what);
    return r;
}

// a * b, or UINT64_MAX when that overflows: for bounds that only cap an allocation.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// This machine's physical memory in bytes (UINT64_MAX when it cannot be told).
std::uint64_t physical_memory();

// Why `n` elements of `element_size` bytes each are not even to be tried: their size
// overflows 64 bits, or exceeds the machine's physical memory. Nothing when an
// allocation may be tried (and may still fail). Sizes read from stored files pass here
// before anything of their size is allocated.
std::optional<std::string> allocation_refusal(std::uint64_t n, std::size_t element_size);

}  // namespace kelvo::zarr
