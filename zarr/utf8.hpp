// UTF-8 validation of text elements read from stored chunks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::zarr {

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// Appends the UTF-8 form of `code_point`; false, appending nothing, for a surrogate or a
// value above U+10FFFF.
bool append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace kelvo::zarr
