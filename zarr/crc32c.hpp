// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), the checksum of the crc32c
// codec. In-house: Debian packages no C library for it.
#pragma once

#include <cstdint>
#include <span>

namespace kelvo::zarr {

// The checksum of `data`; crc32c("123456789") is 0xE3069283.
std::uint32_t crc32c(std::span<const std::uint8_t> data) noexcept;

}  // namespace kelvo::zarr
