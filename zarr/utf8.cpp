/*
 * Checks and produces UTF-8. is_valid_utf8 walks the text one sequence at a time: the lead byte
 * fixes the length and the allowed range of the second byte. append_utf8 encodes one code point in
 * one to four bytes.
 */
#include "zarr/utf8.hpp"

#include <cstdint>

namespace kelvo::zarr {

bool is_valid_utf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        std::uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int n;
        std::uint8_t lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
        // n counts the continuation bytes. Lead bytes 0x80–0xc1 and 0xf5 upward fall to the final
        // else and are refused. The narrowed lo on 0xe0 and 0xf0 refuses overlong forms.
        if (c >= 0xc2 && c <= 0xdf) n = 1;
        else if (c == 0xe0) n = 2, lo = 0xa0;
        else if (c >= 0xe1 && c <= 0xec) n = 2;
        else if (c == 0xed) n = 2, hi = 0x9f;  // no surrogates
        else if (c >= 0xee && c <= 0xef) n = 2;
        else if (c == 0xf0) n = 3, lo = 0x90;
        else if (c >= 0xf1 && c <= 0xf3) n = 3;
        else if (c == 0xf4) n = 3, hi = 0x8f;  // nothing above U+10FFFF
        else return false;
        // The sequence needs n + 1 bytes from p, so a text with exactly n bytes left is cut short.
        if (end - p <= n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int k = 2; k <= n; ++k)
            if ((p[k] & 0xc0) != 0x80) return false;
        p += n + 1;
    }
    return true;
}

bool append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // Example: U+00E9 gives 0xc0 | 0x03 = 0xc3, then 0x80 | 0x29 = 0xa9.
        out.push_back(static_cast<char>(0xc0 | c >> 6));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        // Tested before any push, so a refused surrogate leaves out unchanged.
        if (c >= 0xd800 && c < 0xe000) return false;
        out.push_back(static_cast<char>(0xe0 | c >> 12));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x110000) {
        out.push_back(static_cast<char>(0xf0 | c >> 18));
        out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        return false;
    }
    return true;
}

}  // namespace kelvo::zarr
