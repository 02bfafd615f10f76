/*
 * Computes the CRC-32C checksum from lookup tables built at compile time: make_tables fills all
 * eight tables once as a constexpr value, and crc32c reads them to fold in eight bytes per step.
 */
#include "zarr/crc32c.hpp"

#include <array>
#include <cstring>

namespace kelvo::zarr {
namespace {

// Eight tables, so that the loop folds in eight bytes per step ("slicing by 8").
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        // Eight shift-and-reduce steps give the remainder of byte i alone, the table for one byte
        // at a time.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        t[0][i] = c;
    }
    // Table s carries a byte's remainder through s further zero bytes, so that one lookup per byte
    // replaces eight sequential steps.
    for (std::size_t s = 1; s < 8; ++s)
        for (std::uint32_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    return t;
}

constexpr Tables kTables = make_tables();

}  // namespace

std::uint32_t crc32c(std::span<const std::uint8_t> data) noexcept {
    std::uint32_t c = 0xffffffffu;
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n >= 8) {
        std::uint32_t lo = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        // The running checksum is folded into the first four bytes, read little-endian, while the
        // last four bytes enter unmixed.
        lo ^= c;
        c = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^ kTables[5][(lo >> 16) & 0xff] ^
            kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n--) c = (c >> 8) ^ kTables[0][(c ^ *p++) & 0xff];
    // The start value and this final inversion cancel on empty input, which therefore checksums to
    // 0.
    return c ^ 0xffffffffu;
}

}  // namespace kelvo::zarr
