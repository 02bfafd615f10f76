// LZ-String compression, a small in-house implementation of the algorithm in its 16-bit
// form: every output unit may take any 16-bit value, the form that LZ-String's
// decompressor for byte arrays reads back after the units are written high byte first.
// Only compression is needed: compressed SVG text is decompressed by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::lz_string {

// UTF-8 to UTF-16 code units, characters above U+FFFF as surrogate pairs. Bytes that are
// not well-formed UTF-8 each become U+FFFD, so any byte string compresses.
std::u16string utf8_to_utf16(std::string_view text);

// The compressed 16-bit units of `input`. An empty input gives the one unit that holds
// the end-of-stream marker.
std::vector<std::uint16_t> compress(std::u16string_view input);

// compress(utf8_to_utf16(text)) with each unit written as two bytes, high byte first.
std::vector<std::uint8_t> compress_to_bytes(std::string_view utf8_text);

}  // namespace kelvo::lz_string
