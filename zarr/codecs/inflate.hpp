// Bounded inflation of DEFLATE streams for the gzip and zlib codecs.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zarr/codecs/codec.hpp"

namespace kelvo::zarr::codecs {

enum class DeflateWrapper { Gzip, Zlib };

// Inflates all of `encoded` (gzip: one or more members) into exactly `out`; fewer or
// more bytes fail with a DecodeError.
void inflate_exact(std::string_view codec, DeflateWrapper wrapper, std::span<const std::uint8_t> encoded,
                   std::span<std::uint8_t> out);
// Inflates all of `encoded` into a new buffer of at most `limit` bytes.
std::vector<std::uint8_t> inflate_bounded(std::string_view codec, DeflateWrapper wrapper,
                                          std::span<const std::uint8_t> encoded, std::uint64_t limit);

// The gzip and zlib codecs: the same DEFLATE data in two wrappers.
class DeflateCodec final : public BytesToBytesCodec {
public:
    explicit DeflateCodec(DeflateWrapper wrapper) : wrapper_(wrapper) {}
    std::string_view name() const override { return wrapper_ == DeflateWrapper::Gzip ? "gzip" : "zlib"; }
    std::uint64_t max_encoded_size(std::uint64_t decoded) const override;
    DecodedBytes decode(std::span<const std::uint8_t> encoded, SizeBound bound) const override;
    void decode_into(std::span<const std::uint8_t> encoded, std::span<std::uint8_t> out) const override;

private:
    DeflateWrapper wrapper_;
};

// Checks the `level` of a gzip or zlib configuration.
void check_deflate_level(std::string_view codec, const json::Json& config);

}  // namespace kelvo::zarr::codecs
