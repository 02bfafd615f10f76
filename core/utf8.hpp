// UTF-8 decoding, shared by everything that needs characters rather than bytes: the
// text layer lays out one glyph per code point, the SVG compressor writes UTF-16 units.
// Bytes that are not well-formed UTF-8 become U+FFFD, so any byte string decodes: an
// ill-formed sequence is replaced as a whole up to the first byte that does not fit, and
// that byte starts the next sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvo::utf8 {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Calls `f(char32_t)` for every code point of `text`, in order.
template <class F>
void for_each_code_point(std::string_view text, F&& f) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char b0 = byte(i);
        if (b0 < 0x80) {
            f(static_cast<char32_t>(b0));
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        std::uint32_t cp = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;  // overlong
            if (b0 == 0xED) hi = 0x9F;  // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;  // overlong
            if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            f(kReplacementCharacter);
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k <= need; ++k) {
            if (i + k >= text.size()) break;
            const unsigned char b = byte(i + k);
            const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) break;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (k <= need) {
            f(kReplacementCharacter);
            i += k;
            continue;
        }
        i += need + 1;
        f(static_cast<char32_t>(cp));
    }
}

// The bytes of the character that starts at text[i]: as many as its lead byte announces
// (fewer at the end of the text), one for a byte that leads no sequence. For quoting a
// character whole in a message.
inline std::string_view character_at(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return text.substr(i, n);
}

}  // namespace kelvo::utf8
