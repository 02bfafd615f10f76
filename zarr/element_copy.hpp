// Moving elements between a decoded chunk and their destination: strided regions, byte
// order, fill values. Offsets and strides count elements.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "zarr/codecs/codec.hpp"

namespace kelvo::zarr {

// C-order strides of `shape`, in elements.
std::vector<std::uint64_t> c_strides(std::span<const std::uint64_t> shape);

// Calls run(a, b, length, a_stride, b_stride) once per row of the innermost dimension of
// a region of `shape`, with the row's first offsets in the two layouts. A 0-d region is
// one row of one element; a region with an empty dimension has no rows.
template <class Run>
void for_each_run(std::span<const std::uint64_t> shape, std::span<const std::uint64_t> a_strides,
                  std::span<const std::uint64_t> b_strides, Run&& run) {
    const std::size_t rank = shape.size();
    if (rank == 0) {
        run(std::uint64_t{0}, std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1}, std::uint64_t{1});
        return;
    }
    for (std::uint64_t extent : shape)
        if (extent == 0) return;
    const std::uint64_t length = shape[rank - 1];
    std::vector<std::uint64_t> index(rank, 0);
    std::uint64_t a = 0, b = 0;
    while (true) {
        run(a, b, length, a_strides[rank - 1], b_strides[rank - 1]);
        std::size_t d = rank - 1;
        while (true) {
            if (d == 0) return;
            --d;
            if (++index[d] < shape[d]) {
                a += a_strides[d];
                b += b_strides[d];
                break;
            }
            a -= (shape[d] - 1) * a_strides[d];
            b -= (shape[d] - 1) * b_strides[d];
            index[d] = 0;
        }
    }
}

// Copies the view's region out of `chunk`, a whole decoded chunk of `repr` in C order.
// `swap_unit` > 1 reverses the byte order of every unit of that many bytes (a complex
// element swaps its two halves separately).
void copy_region(const std::uint8_t* chunk, const codecs::ChunkRepr& repr, const codecs::ElementView& view,
                 std::uint64_t swap_unit);

// Writes the fill value into the whole region of the view.
void fill_region(const codecs::ChunkRepr& repr, const codecs::ElementView& view);

// Reverses the byte order of each `unit`-byte group while copying `bytes` bytes.
void swap_copy(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t bytes, std::uint64_t unit);

}  // namespace kelvo::zarr
