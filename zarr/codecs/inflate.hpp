// Bounded inflation of DEFLATE streams for the gzip and zlib codecs.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kelvo::zarr::codecs {

enum class DeflateWrapper { Gzip, Zlib };

// Inflates all of `encoded` (gzip: one or more members) into exactly `out`; fewer or
// more bytes fail with a DecodeError.
void inflate_exact(std::string_view codec, DeflateWrapper wrapper, std::span<const std::uint8_t> encoded,
                   std::span<std::uint8_t> out);
// Inflates all of `encoded` into a new buffer of at most `limit` bytes.
std::vector<std::uint8_t> inflate_bounded(std::string_view codec, DeflateWrapper wrapper,
                                          std::span<const std::uint8_t> encoded, std::uint64_t limit);

}  // namespace kelvo::zarr::codecs
