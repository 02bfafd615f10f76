/*
 * Tests the LZ-String compressor on 16-bit units against fixed outputs, and round-trips each
 * output through a decompressor local to this file. A long input checks the code width over many
 * steps through the length and an FNV-1a hash of the byte form, whose big-endian unit pairs are
 * then decompressed again. Separate tables check the UTF-8 to UTF-16 conversion that feeds the
 * compressor, including how invalid bytes turn into U+FFFD, and the plain and packed bytes of
 * vector output.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/lz_string.hpp"
#include "core/render_vector.hpp"

namespace {

using kelvo::lz_string::compress;
using kelvo::lz_string::utf8_to_utf16;

// The decompressor for 16-bit units, used only to prove round trips.
std::u16string decompress(const std::vector<std::uint16_t>& data) {
    // `index` points at the next unit to load; the first unit is loaded at once, and an empty
    // input reads as zeros.
    std::size_t index = 0;
    std::uint32_t val = data.empty() ? 0 : data[index++];
    // Bits are taken from each unit's top bit downwards, and the bits of one code are assembled
    // least significant first.
    std::uint32_t position = 0x8000;
    // Reads `count` bits as an unsigned number, moving to the next unit after 16 bits.
    auto read = [&](int count) {
        std::uint32_t bits = 0;
        for (int i = 0; i < count; ++i) {
            std::uint32_t bit = val & position;
            position >>= 1;
            // Past the last unit the loaded value is 0 but `index` still grows, which the loop
            // below uses to notice a missing end marker.
            if (position == 0) {
                position = 0x8000;
                val = index < data.size() ? data[index] : 0;
                ++index;
            }
            if (bit) bits |= 1u << i;
        }
        return bits;
    };
    // Codes 0, 1 and 2 are reserved: an 8-bit literal, a 16-bit literal and end of stream. The
    // empty entries keep the real entries starting at 3.
    std::vector<std::u16string> dict{u"", u"", u""};
    // Counts down the codes left before the code width grows by one bit, starting at 3 bits.
    std::uint64_t enlarge_in = 4;
    int num_bits = 3;
    // Marker 0 reads an 8-bit character and marker 1 reads a 16-bit one.
    auto literal = [&](std::uint32_t marker) { return std::u16string(1, static_cast<char16_t>(read(marker == 0 ? 8 : 16))); };
    // The first code uses 2 bits; code 2 here means the input was empty.
    std::uint32_t first = read(2);
    if (first == 2) return u"";
    std::u16string w = literal(first);
    dict.push_back(w);
    std::u16string result = w;
    while (true) {
        // Reads have run past the data without an end marker, so the test fails instead of looping
        // forever.
        if (index > data.size()) {
            ADD_FAILURE() << "no end-of-stream marker";
            return result;
        }
        std::uint32_t c = read(num_bits);
        if (c == 2) return result;
        // A literal becomes a new dictionary entry, and the code then refers to that entry.
        if (c < 2) {
            dict.push_back(literal(c));
            c = static_cast<std::uint32_t>(dict.size() - 1);
            // Adding the literal counts toward the width growth, as the entry added below also
            // does.
            if (--enlarge_in == 0) enlarge_in = std::uint64_t{1} << num_bits++;
        }
        std::u16string entry;
        // A code one past the dictionary is the entry being built now: the previous phrase plus
        // its own first character.
        if (c < dict.size()) entry = dict[c];
        else if (c == dict.size()) entry = w + w[0];
        else {
            ADD_FAILURE() << "bad code " << c;
            return result;
        }
        result += entry;
        // Each step adds the previous phrase plus the first character of the current one.
        dict.push_back(w + entry[0]);
        if (--enlarge_in == 0) enlarge_in = std::uint64_t{1} << num_bits++;
        w = entry;
    }
}

// Outputs of the reference LZ-String compressor (its 16-bit form) for the same inputs.
TEST(LzString, MatchesKnownOutputs) {
    // Each row pairs a UTF-8 input with the exact units the compressor must produce.
    struct Case {
        const char* label;
        std::string input;
        std::vector<std::uint16_t> units;
    };
    const std::vector<Case> cases{
        {"empty", "", {0x4000}},
        {"one character", "a", {0x2190}},
        {"repeats", "hello hello hello hello", {0x0585, 0x3036, 0x60f6, 0x004a, 0x1372, 0xadc5, 0x2000}},
        {"latin and CJK", "ééé日本語 ü日本", {0x25cc, 0xa7a6, 0x869c, 0xd0f2, 0xa200, 0x807e, 0x2800}},
        {"above U+FFFF", "😀x😀 𝄞😀", {0xaf06, 0xe003, 0xd81e, 0xa004, 0x82c1, 0xb878, 0xbba4, 0x0000}},
        {"svg",
         "<g height=\"100\" width=\"100\"/>",
         {0x0f07, 0x3004, 0x0160, 0xa609, 0x6210, 0x1702, 0xf008, 0x808c, 0x0060, 0xcac0, 0x7718, 0x0260, 0x84aa,
          0x6d80, 0xf401, 0xf100}},
    };
    // Every row is compressed and also decompressed, so a row passes only if the output is exact
    // and reversible.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto units = compress(utf8_to_utf16(c.input));
        EXPECT_EQ(units, c.units);
        EXPECT_EQ(decompress(units), utf8_to_utf16(c.input));
    }
}

// A long input takes the code width through many steps; the reference compressor gives
// 7484 units with this FNV-1a hash of their big-endian bytes.
TEST(LzString, LongInputMatchesReferenceHash) {
    // Mixes ASCII with characters of two, three and four UTF-8 bytes; the last one becomes a
    // surrogate pair in UTF-16.
    const std::vector<std::string> alphabet{"a", "b", "c", "d", "e", "f", "g", "h", " ", "<", ">", "/", "=", "\"",
                                            "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ".", "é", "日", "😀"};
    std::string input;
    std::uint64_t x = 12345;
    // A fixed linear congruential generator builds the 20,000 characters, so the input, and
    // therefore the hash, is the same on every run.
    for (int i = 0; i < 20000; ++i) {
        x = (x * 1103515245 + 12345) % (std::uint64_t{1} << 31);
        input += alphabet[(x >> 16) % alphabet.size()];
    }
    // The byte form stores two bytes per unit, so 7484 units give twice that many bytes.
    auto bytes = kelvo::lz_string::compress_to_bytes(input);
    ASSERT_EQ(bytes.size(), 2u * 7484);
    std::uint64_t hash = 0xcbf29ce484222325;
    // FNV-1a over 64 bits: xor in each byte, then multiply by the FNV prime.
    for (auto b : bytes) hash = (hash ^ b) * 0x100000001b3;
    EXPECT_EQ(hash, 0x82a0cff0c213bf9aull);

    std::vector<std::uint16_t> units;
    // Rebuilds each unit with its first byte high, which proves the byte form is big-endian.
    for (std::size_t i = 0; i < bytes.size(); i += 2) units.push_back(static_cast<std::uint16_t>(bytes[i] << 8 | bytes[i + 1]));
    EXPECT_EQ(decompress(units), utf8_to_utf16(input));
}

// Well-formed UTF-8 converts exactly, with code points above U+FFFF becoming surrogate pairs. An
// overlong form, an encoded surrogate or a value above U+10FFFF gives one U+FFFD per byte. A
// sequence cut short, inside the text or at its end, gives a single U+FFFD and leaves the
// following character intact.
TEST(LzString, Utf8ToUtf16) {
    struct Case {
        const char* label;
        std::string input;
        std::u16string expected;
    };
    const std::vector<Case> cases{
        {"ascii", "a<b", u"a<b"},
        {"two and three bytes", "é日", u"\u00e9\u65e5"},
        {"surrogate pair", "\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},
        {"highest code point", "\xF4\x8F\xBF\xBF", std::u16string{0xDBFF, 0xDFFF}},
        {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
        {"truncated sequence keeps the next character", "\xE6\x97z", u"\uFFFDz"},
        {"overlong form", "\xC0\xAF", u"\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"cut at the end", "ab\xF0\x9F\x98", u"ab\uFFFD"},
    };
    // The label is traced so a failing row is named in the output.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(utf8_to_utf16(c.input), c.expected);
    }
}

// Unpacked output is the SVG text's bytes unchanged; packed output is the compressed units as
// big-endian byte pairs.
TEST(LzString, VectorOutputBytes) {
    const std::string svg = "<g height=\"100\" width=\"100\"/>";
    auto plain = kelvo::render::vector_output_bytes(svg, false);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), svg);

    auto packed = kelvo::render::vector_output_bytes(svg, true);
    // These bytes are the 16-bit units of the "svg" row in MatchesKnownOutputs, each split high
    // byte first.
    const std::vector<std::uint8_t> expected{0x0f, 0x07, 0x30, 0x04, 0x01, 0x60, 0xa6, 0x09, 0x62, 0x10, 0x17,
                                             0x02, 0xf0, 0x08, 0x80, 0x8c, 0x00, 0x60, 0xca, 0xc0, 0x77, 0x18,
                                             0x02, 0x60, 0x84, 0xaa, 0x6d, 0x80, 0xf4, 0x01, 0xf1, 0x00};
    EXPECT_EQ(packed, expected);
}

}  // namespace
