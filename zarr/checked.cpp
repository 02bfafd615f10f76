/*
 * Caps allocations sized by stored data at the machine's physical memory, found through sysconf. A
 * byte count that overflows or exceeds that memory yields a reason, while an unknown memory size
 * caps nothing.
 */
#include "zarr/checked.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace kelvo::zarr {

std::uint64_t physical_memory() {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 when it cannot tell, so either failure lifts the cap.
    if (pages <= 0 || page <= 0) return UINT64_MAX;
    return saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
}

std::optional<std::string> allocation_refusal(std::uint64_t n, std::size_t element_size) {
    std::uint64_t bytes;
    if (__builtin_mul_overflow(n, element_size, &bytes)) return "its size overflows 64 bits";
    const std::uint64_t memory = physical_memory();
    if (bytes > memory) return fmt::format("{} bytes, more than this machine's {} bytes of memory", bytes, memory);
    return std::nullopt;
}

}  // namespace kelvo::zarr
