// UTF-8 validation of text elements read from stored chunks.
#pragma once

#include <string_view>

namespace kelvo::zarr {

// True for well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace kelvo::zarr
