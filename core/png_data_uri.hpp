// Raster images inside SVG documents: 8-bit RGBA pixels encoded as a PNG (libpng's
// simplified writer) and linked as a base64 data URI (OpenSSL's block encoder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kelvo::png {

// A transparent raster of width x height RGBA pixels to be encoded. Sizes PNG cannot hold
// (a side of 2^31 or more) or memory cannot take fail with "PNG encode: ..." before
// anything is written.
std::vector<std::uint8_t> blank_rgba(std::uint64_t width, std::uint64_t height);

// The PNG file of `width` x `height` straight-alpha RGBA pixels, rows top first, packed
// without padding. Anything the encoder refuses (an empty image, a size PNG cannot
// hold, a short buffer) throws "PNG encode: " followed by the encoder's message.
std::vector<std::uint8_t> encode_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// Standard base64 (A-Z, a-z, 0-9, "+", "/", "=" padding), without line breaks, appended
// to `out`.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

// "data:image/png;base64," followed by the base64 text of the PNG of the pixels.
std::string data_uri(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

}  // namespace kelvo::png
