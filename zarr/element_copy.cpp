/*
 * Moves a view's region of elements out of a decoded C-order chunk, or writes the chunk's fill
 * value over that region, optionally reversing byte order on the way. Both operations walk the
 * region with for_each_run, which hands over one innermost row at a time along with the row's
 * starting offsets in the chunk and in the destination. A row that is contiguous on both sides is
 * handled in one call; any other row is handled element by element. Byte swapping goes through
 * swap_copy, which uses the compiler's byte-swap builtins for 2-, 4- and 8-byte units and a
 * byte-reversal loop for any other unit size.
 */
#include "zarr/element_copy.hpp"

#include <algorithm>

namespace kelvo::zarr {

// Each stride is the product of the extents after it: shape {2,3,4} gives {12,4,1}, and an empty
// shape gives no strides.
std::vector<std::uint64_t> c_strides(std::span<const std::uint64_t> shape) {
    std::vector<std::uint64_t> strides(shape.size(), 1);
    for (std::size_t d = shape.size(); d-- > 1;) strides[d - 1] = strides[d] * shape[d];
    return strides;
}

namespace {
inline std::uint16_t bswap(std::uint16_t v) { return __builtin_bswap16(v); }
inline std::uint32_t bswap(std::uint32_t v) { return __builtin_bswap32(v); }
inline std::uint64_t bswap(std::uint64_t v) { return __builtin_bswap64(v); }

// Each unit is moved with memcpy on the way in and out, so unaligned chunk bytes are never read as
// a U directly. bytes is taken to be a multiple of sizeof(U).
template <class U>
void swap_units(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t bytes) {
    for (std::uint64_t i = 0; i < bytes; i += sizeof(U)) {
        U v;
        std::memcpy(&v, src + i, sizeof(U));
        v = bswap(v);
        std::memcpy(dst + i, &v, sizeof(U));
    }
}
}  // namespace

void swap_copy(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t bytes, std::uint64_t unit) {
    switch (unit) {
        case 2: return swap_units<std::uint16_t>(dst, src, bytes);
        case 4: return swap_units<std::uint32_t>(dst, src, bytes);
        case 8: return swap_units<std::uint64_t>(dst, src, bytes);
        // Other unit sizes reverse byte by byte; with unit 3, bytes a b c become c b a.
        default:
            for (std::uint64_t i = 0; i < bytes; i += unit)
                for (std::uint64_t k = 0; k < unit; ++k) dst[i + k] = src[i + unit - 1 - k];
    }
}

void copy_region(const std::uint8_t* chunk, const codecs::ChunkRepr& repr, const codecs::ElementView& view,
                 std::uint64_t swap_unit) {
    const std::uint64_t size = repr.data_type->size;
    std::vector<std::uint64_t> src_strides = c_strides(repr.shape);
    std::uint64_t origin = 0;
    // origin is the region's first element within the chunk; for example, start {1,2} in a {4,5}
    // chunk gives 1*5+2 = 7.
    for (std::size_t d = 0; d < view.start.size(); ++d) origin += view.start[d] * src_strides[d];
    const std::uint8_t* src = chunk + origin * size;
    std::uint8_t* dst = view.base;
    // A unit of 0 or 1 means no byte swapping.
    const bool swap = swap_unit > 1;
    for_each_run(view.shape, src_strides, view.strides,
                 [&](std::uint64_t a, std::uint64_t b, std::uint64_t n, std::uint64_t as, std::uint64_t bs) {
                     const std::uint8_t* s = src + a * size;
                     std::uint8_t* t = dst + b * size;
                     // When both sides are contiguous, the whole row is one block of n*size bytes.
                     if (as == 1 && bs == 1) {
                         if (swap) swap_copy(t, s, n * size, swap_unit);
                         else std::memcpy(t, s, n * size);
                         return;
                     }
                     // Strided rows are moved one element of size bytes at a time, with each side
                     // stepping by its own stride.
                     for (std::uint64_t i = 0; i < n; ++i) {
                         if (swap) swap_copy(t + i * bs * size, s + i * as * size, size, swap_unit);
                         else std::memcpy(t + i * bs * size, s + i * as * size, size);
                     }
                 });
}

void fill_region(const codecs::ChunkRepr& repr, const codecs::ElementView& view) {
    const DataType& type = *repr.data_type;
    const FillValue& fill = *repr.fill;
    // All-zero source strides make every run start at offset 0 on the source side, so only
    // destination offsets matter when filling.
    std::vector<std::uint64_t> none(view.shape.size(), 0);
    if (type.is_text()) {
        // Text elements are std::string objects in the destination, so they are assigned rather
        // than copied as bytes.
        auto* dst = reinterpret_cast<std::string*>(view.base);
        for_each_run(view.shape, none, view.strides,
                     [&](std::uint64_t, std::uint64_t b, std::uint64_t n, std::uint64_t, std::uint64_t bs) {
                         for (std::uint64_t i = 0; i < n; ++i) dst[b + i * bs] = fill.text;
                     });
        return;
    }
    const std::uint64_t size = type.size;
    const std::uint8_t* pattern = fill.bytes.data();
    // An all-zero fill lets contiguous rows be cleared with one memset.
    const bool zero = std::all_of(fill.bytes.begin(), fill.bytes.end(), [](std::uint8_t v) { return v == 0; });
    for_each_run(view.shape, none, view.strides,
                 [&](std::uint64_t, std::uint64_t b, std::uint64_t n, std::uint64_t, std::uint64_t bs) {
                     std::uint8_t* t = view.base + b * size;
                     if (bs == 1 && zero) {
                         std::memset(t, 0, n * size);
                         return;
                     }
                     // Otherwise the first size bytes of the fill pattern are copied into each
                     // element.
                     for (std::uint64_t i = 0; i < n; ++i) std::memcpy(t + i * bs * size, pattern, size);
                 });
}

}  // namespace kelvo::zarr
