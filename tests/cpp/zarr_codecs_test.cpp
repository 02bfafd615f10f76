// The codec chain on its own: encoded bytes in, elements out, or the exact failure.
#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "test_support.hpp"
#include "zarr/codecs/codec.hpp"
#include "zarr/codecs/sharding_indexed.hpp"
#include "zarr/crc32c.hpp"
#include "zarr/data_type.hpp"
#include "zarr/element_copy.hpp"
#include "zarr/utf8.hpp"
#include "zarr_test_support.hpp"

namespace {

using namespace kelvo;
using namespace kelvo::test;
using zarr::ArrayErrorKind;
using zarr::codecs::ChunkRepr;
using zarr::codecs::CodecChain;
using zarr::codecs::DecodeError;
using zarr::codecs::ElementView;

TEST(Crc32c, KnownValues) {
    struct Case {
        const char* label;
        ByteVec data;
        std::uint32_t crc;
    };
    std::string digits = "123456789";
    const Case cases[] = {
        {"empty", {}, 0},
        {"check string", ByteVec(digits.begin(), digits.end()), 0xE3069283},
        {"32 zeros", ByteVec(32, 0), 0x8A9136AA},
        {"32 ones", ByteVec(32, 0xff), 0x62A8AB43},
        {"ascending", [] { ByteVec v(32); std::iota(v.begin(), v.end(), 0); return v; }(), 0x46DD794E},
    };
    // The label is streamed into each failure, so a mismatch names its case and not only the two
    // numbers.
    for (const auto& c : cases) EXPECT_EQ(zarr::crc32c(c.data), c.crc) << c.label;
}

// Valid cases cover one to four byte sequences. Invalid ones cover overlong forms, a surrogate, a
// code point above the maximum, a cut-off sequence, a lone continuation byte and a lead byte
// followed by a non-continuation byte.
TEST(Utf8, Validation) {
    struct Case {
        const char* label;
        std::string text;
        bool valid;
    };
    // The NUL case builds its string with an explicit length of 3, because the C-string
    // constructor would stop at the embedded NUL and test only "a".
    const Case cases[] = {
        {"ascii", "abc", true},          {"empty", "", true},
        {"two bytes", "\xc3\xa9", true}, {"three bytes", "\xe6\x97\xa5", true},
        {"four bytes", "\xf0\x9f\x8e\x89", true},
        {"overlong slash", "\xc0\xaf", false},
        {"overlong three", "\xe0\x80\xaf", false},
        {"surrogate", "\xed\xa0\x80", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"cut off", "\xe6\x97", false},
        {"lone continuation", "\x80", false},
        {"bad continuation", "\xc3\x28", false},
        {"NUL is fine", std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) EXPECT_EQ(zarr::is_valid_utf8(c.text), c.valid) << c.label;
}

// A chain for chunks of `type` and `shape`, from version 3 codec JSON.
struct Chain {
    // Parsed first, since the fill value and the codec chain are both parsed against it.
    zarr::DataType type;
    // Declared after `type`, so member initialisation order hands it a parsed type.
    zarr::FillValue fill;
    // The chunk shape each decode fills, and the shape the codec chain is parsed for.
    std::vector<std::uint64_t> shape;
    CodecChain chain;

    // Throws whatever the data type, fill value or codec parsers throw, which is how
    // ChainsThatDoNotOpen sees a chain's refusal.
    Chain(const std::string& type_name, std::vector<std::uint64_t> chunk, const json::Json& codecs,
          const json::Json& fill_value = 0)
        : type(zarr::parse_v3_data_type(type_name)), fill(zarr::parse_v3_fill_value(type, fill_value)), shape(std::move(chunk)) {
        // Parsed in the body rather than the initialiser list, so that `shape`, `type` and `fill`
        // are all set before `repr()` points at them.
        chain = zarr::codecs::parse_codec_chain(codecs, repr());
    }
    // The returned ChunkRepr holds pointers into this object, so it is only usable while this
    // Chain stays alive and at the same address.
    ChunkRepr repr() const { return {shape, &type, &fill}; }

    // Decodes into a fresh buffer of the whole chunk; with `split`, through a view of
    // every element but the first row (the general, strided path).
    template <class T>
    std::vector<T> decode(std::span<const std::uint8_t> encoded, bool split = false) const {
        // Value-initialised, so numbers start at 0 and strings start empty. Elements the view
        // skips keep that value, which the strided checks rely on.
        std::vector<T> out(repr().num_elements());
        ElementView v;
        v.base = reinterpret_cast<std::uint8_t*>(out.data());
        v.start.assign(shape.size(), 0);
        v.shape = shape;
        // C-order strides counted in elements, not bytes; the byte offset below multiplies by
        // sizeof(T). For a 16 x 8 chunk they are {8, 1}.
        v.strides = zarr::c_strides(shape);
        // Only shapes with at least two rows are split; otherwise the view stays whole. For 16 x 8
        // uint16, start becomes {1, 0}, the view shape becomes {15, 8}, and base moves 8 * 2 = 16
        // bytes, so the first 8 elements are never written.
        if (split && !shape.empty() && shape[0] > 1) {
            v.start[0] = 1;
            v.shape[0] -= 1;
            v.base += v.strides[0] * sizeof(T);
        }
        // The chain writes through the view: `start` gives the view's place in the chunk, and
        // `base` already points at that element in `out`.
        chain.decode_into(encoded, repr(), v);
        return out;
    }
};

// 37 and 1000 share no factor, so the values only repeat after 1000 elements. Within a 128-element
// chunk every value is distinct, so a misplaced element shows. They run 0, 37, 74, ... 999, then
// 36 at i = 28, and all fit in uint16.
std::vector<std::uint16_t> ramp(std::size_t n) {
    std::vector<std::uint16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>(i * 37 % 1000);
    return v;
}

// Writes the high byte of each value first. It is the expected encoding for the "big" bytes codec.
ByteVec big_endian(const std::vector<std::uint16_t>& v) {
    ByteVec out;
    for (auto x : v) {
        out.push_back(static_cast<std::uint8_t>(x >> 8));
        out.push_back(static_cast<std::uint8_t>(x));
    }
    return out;
}

// Builds the {"name", "configuration"} object of a version 3 codec. It defaults to an empty
// configuration, so codecs with all-default settings need no argument.
json::Json named(const char* name, json::Json config = json::Json::object()) {
    return {{"name", name}, {"configuration", std::move(config)}};
}

struct CodecCase {
    const char* label;
    json::Json codecs;
    ByteVec encoded;
};

// Every bytes->bytes codec and both byte orders over one 16 x 8 chunk of uint16.
std::vector<CodecCase> codec_cases() {
    // 128 = 16 * 8, one value per element of the chunk every case decodes into.
    const auto values = ramp(128);
    // `raw` serves as the little-endian encoding: the "bytes little" case expects it unchanged,
    // and the compressors below start from it.
    const ByteVec raw = bytes_of(values);
    json::Json le = bytes_codec("little");
    // Two zstd frames split at byte 100 and joined, so the decoder must go on past the end of the
    // first frame to reach all 256 bytes.
    auto zstd_frames = concat(encode_zstd(std::span(raw).first(100)), encode_zstd(std::span(raw).subspan(100)));
    // Two gzip members split at byte 50, so decoding must continue into the second member after
    // the first one ends.
    auto gzip_members = concat(encode_deflate(std::span(raw).first(50), true), encode_deflate(std::span(raw).subspan(50), true));
    return {
        {"bytes little", json::Json::array({le}), raw},
        {"bytes big", json::Json::array({bytes_codec("big")}), big_endian(values)},
        {"blosc lz4 shuffle", json::Json::array({le, named("blosc", {{"cname", "lz4"}, {"shuffle", "shuffle"}})}),
         encode_blosc(raw, 2, "lz4", BLOSC_SHUFFLE)},
        {"blosc zstd bitshuffle", json::Json::array({le, named("blosc", {{"cname", "zstd"}, {"shuffle", "bitshuffle"}})}),
         encode_blosc(raw, 2, "zstd", BLOSC_BITSHUFFLE)},
        {"blosc blosclz noshuffle", json::Json::array({le, named("blosc")}), encode_blosc(raw, 2, "blosclz", BLOSC_NOSHUFFLE)},
        {"blosc zlib", json::Json::array({le, named("blosc")}), encode_blosc(raw, 2, "zlib", BLOSC_SHUFFLE)},
        {"zstd", json::Json::array({le, named("zstd", {{"level", 3}})}), encode_zstd(raw)},
        {"zstd without content size", json::Json::array({le, named("zstd")}), encode_zstd(raw, false)},
        {"zstd two frames", json::Json::array({le, named("zstd")}), zstd_frames},
        {"gzip", json::Json::array({le, named("gzip", {{"level", 5}})}), encode_deflate(raw, true)},
        {"gzip two members", json::Json::array({le, named("gzip")}), gzip_members},
        {"crc32c", json::Json::array({le, named("crc32c")}), with_crc32c(raw)},
        {"zstd then crc32c", json::Json::array({le, named("zstd"), named("crc32c")}), with_crc32c(encode_zstd(raw))},
        {"big endian, gzip, crc32c", json::Json::array({bytes_codec("big"), named("gzip"), named("crc32c")}),
         with_crc32c(encode_deflate(big_endian(values), true))},
        {"numcodecs.zlib", json::Json::array({le, named("numcodecs.zlib")}), encode_deflate(raw, false)},
        {"numcodecs.lz4", json::Json::array({le, named("numcodecs.lz4")}), encode_lz4(raw)},
        {"numcodecs.bz2", json::Json::array({le, named("numcodecs.bz2")}), encode_bz2(raw)},
        {"numcodecs.lzma", json::Json::array({le, named("numcodecs.lzma")}), encode_xz(raw)},
        {"numcodecs.crc32 at the end", json::Json::array({le, named("numcodecs.crc32", {{"location", "end"}})}),
         concat(raw, [&] {
             // zlib's crc32, a different polynomial from the crc32c codec, computed over the raw
             // bytes only.
             std::uint32_t c = static_cast<std::uint32_t>(crc32(0, raw.data(), static_cast<uInt>(raw.size())));
             // Appended low byte first, after the data, as the "end" location asks.
             return ByteVec{static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c >> 16),
                            static_cast<std::uint8_t>(c >> 24)};
         }())},
    };
}

// Each codec case must decode both into a whole-chunk view and into a view that skips the first
// row.
TEST(Codecs, EveryCodecDecodesStraightAndStrided) {
    const auto expected = ramp(128);
    for (const auto& c : codec_cases()) {
        Chain chain("uint16", {16, 8}, c.codecs);
        EXPECT_EQ(chain.decode<std::uint16_t>(c.encoded), expected) << c.label;
        auto split = chain.decode<std::uint16_t>(c.encoded, true);
        // Row 0 lies outside the split view, so it must keep its initial 0; the ramp also starts
        // at 0, so only this element is checked there.
        EXPECT_EQ(split[0], 0) << c.label;
        // Every element from index 8, one row of 8 in, on, must match the straight decode.
        EXPECT_TRUE(std::equal(split.begin() + 8, split.end(), expected.begin() + 8)) << c.label;
    }
}

// Corrupt input may still decode, but any outcome other than success or a DecodeError, such as
// another exception type or a crash, fails the test.
TEST(Codecs, EveryBitFlipAndTruncationDecodesOrFailsCleanly) {
    for (const auto& c : codec_cases()) {
        Chain chain("uint16", {16, 8}, c.codecs);
        // Counts refusals across both bit flips and truncations; only the truncations are certain
        // to fail.
        std::size_t failures = 0;
        auto attempt = [&](std::span<const std::uint8_t> bytes, bool split) {
            try {
                chain.decode<std::uint16_t>(bytes, split);
            } catch (const DecodeError&) {
                ++failures;
            }
        };
        ByteVec bytes = c.encoded;
        // Each bit of the encoding is flipped on its own and flipped back after the attempt, so
        // every attempt differs from the valid bytes in exactly one bit.
        for (std::size_t bit = 0; bit < bytes.size() * 8; ++bit) {
            bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            // Odd bits go through the strided view and even bits through the whole one, so
            // corruption is tried on both write paths.
            attempt(bytes, bit % 2 == 1);
            bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        }
        // n runs from 0 to size - 1, so every prefix is strictly shorter than the full encoding,
        // including the empty one.
        for (std::size_t n = 0; n < bytes.size(); ++n) attempt(std::span(bytes).first(n), n % 2 == 1);
        // Every truncation of a chunk of fixed size is refused.
        EXPECT_GE(failures, bytes.size()) << c.label;
    }
}

TEST(Codecs, WhatEachCodecRefuses) {
    const auto values = ramp(128);
    const ByteVec raw = bytes_of(values);
    json::Json le = bytes_codec("little");
    // Blosc-compresses only the first n bytes of `raw` with a 2-byte type size, lz4 and shuffle
    // mode 1, for a chunk that is shorter than the 256 bytes expected.
    auto blosc_of = [&](std::size_t n) { return encode_blosc(std::span(raw).first(n), 2, "lz4", 1); };
    // 256 + 10 = 266 bytes, ten more than a 16 x 8 uint16 chunk holds. Codecs whose stream
    // declares its size report 266; streaming ones must stop after 256.
    ByteVec long_raw = concat(raw, ByteVec(10, 1));
    struct Case {
        const char* label;
        json::Json codecs;
        ByteVec encoded;
        std::string message;
    };
    const Case cases[] = {
        {"bytes too short", json::Json::array({le}), ByteVec(255), "bytes: the chunk holds 255 bytes, expected 256"},
        {"blosc smaller chunk", json::Json::array({le, named("blosc")}), blosc_of(254),
         "blosc: the header gives 254 decoded bytes, expected 256"},
        {"blosc trailing bytes", json::Json::array({le, named("blosc")}), concat(blosc_of(256), ByteVec(3, 0)),
         "blosc: the header does not describe a valid buffer of 189 bytes"},
        {"blosc header only", json::Json::array({le, named("blosc")}), ByteVec(5, 2), "blosc: 5 bytes hold no header"},
        {"zstd declares another size", json::Json::array({le, named("zstd")}), encode_zstd(long_raw),
         "zstd: the frame declares 266 decoded bytes, expected 256"},
        {"zstd stream too long", json::Json::array({le, named("zstd")}), encode_zstd(long_raw, false),
         "zstd: the data decodes to more than 256 bytes"},
        {"zstd not a frame", json::Json::array({le, named("zstd")}), ByteVec(8, 7), "zstd: the data is not a zstd frame"},
        {"gzip too long", json::Json::array({le, named("gzip")}), encode_deflate(long_raw, true),
         "gzip: the data decodes to more than 256 bytes"},
        {"gzip too short", json::Json::array({le, named("gzip")}), encode_deflate(std::span(raw).first(100), true),
         "gzip: decoded 100 bytes, expected 256"},
        {"gzip trailing junk", json::Json::array({le, named("gzip")}), concat(encode_deflate(raw, true), ByteVec(2, 9)),
         "gzip: 2 bytes follow the end of the stream"},
        {"crc32c mismatch", json::Json::array({le, named("crc32c")}), concat(raw, ByteVec(4, 0)),
         "crc32c: checksum mismatch (stored 0x00000000, computed"},
        {"lz4 header claims more", json::Json::array({le, named("numcodecs.lz4")}),
         [&] {
             // The lz4 frame from the test helper starts with its decoded size, so overwriting one
             // byte of it changes the claim without touching the compressed data.
             ByteVec v = encode_lz4(raw);
             v[3] = 0x80;  // the size header: 2^31 + 256
             return v;
         }(),
         "lz4: the header gives 2147483904 decoded bytes, expected 256"},
        {"bz2 too long", json::Json::array({le, named("numcodecs.bz2")}), encode_bz2(long_raw),
         "bz2: the data decodes to more than 256 bytes"},
        {"bz2 cut off", json::Json::array({le, named("numcodecs.bz2")}), [&] {
             // Drops the final 5 bytes, so the stream ends before it is finished.
             ByteVec v = encode_bz2(raw);
             v.resize(v.size() - 5);
             return v;
         }(),
         "bz2: the data is cut off"},
        {"lzma too long", json::Json::array({le, named("numcodecs.lzma")}), encode_xz(long_raw),
         "lzma: the data decodes to more than 256 bytes"},
        {"lzma trailing junk", json::Json::array({le, named("numcodecs.lzma")}), concat(encode_xz(raw), ByteVec(3, 1)),
         "lzma: "},
    };
    // Messages are matched by prefix, because some carry a tail that varies, such as the computed
    // checksum or the text the lzma library adds.
    for (const auto& c : cases) {
        Chain chain("uint16", {16, 8}, c.codecs);
        std::string error = error_text([&] { chain.decode<std::uint16_t>(c.encoded); });
        EXPECT_TRUE(error.starts_with(c.message)) << c.label << ": " << error;
    }
}

TEST(Codecs, VlenUtf8) {
    const std::vector<std::string> words{"a", "", "日本", "xyz"};
    // A 2 x 2 chunk of four strings with an empty-string fill value. The chain has no
    // bytes-to-bytes codec, so the encoded items are read directly.
    Chain chain("string", {2, 2}, json::Json::array({named("vlen-utf8")}), "");
    EXPECT_EQ(chain.decode<std::string>(vlen_utf8(words)), words);
    // With order {1, 0}, the stored order is the transpose of the chunk, so the item encoded at
    // (i, j) lands at (j, i). The encoded sequence "a", "", "日本", "xyz" reads back row by row as
    // "a", "日本", "", "xyz".
    Chain transposed("string", {2, 2}, json::Json::array({named("transpose", {{"order", {1, 0}}}), named("vlen-utf8")}), "");
    EXPECT_EQ(transposed.decode<std::string>(vlen_utf8(words)), (std::vector<std::string>{"a", "日本", "", "xyz"}));

    ByteVec huge_count = vlen_utf8(words);
    // The item count is the leading 4 little-endian bytes, so byte 3 is its top byte: 4 becomes
    // 0x7f000004 = 2130706436, far more items than the bytes could hold.
    huge_count[3] = 0x7f;
    ByteVec past_end = vlen_utf8(words);
    // Byte 4 is the first byte of item 0's length, right after the count. Setting it to 200 makes
    // that item claim more bytes than remain.
    past_end[4] = 200;
    struct Case {
        const char* label;
        ByteVec encoded;
        std::string message;
        ArrayErrorKind kind;
    };
    // Only invalid text reports the Utf8 kind; every structural fault in the encoding reports
    // Codec.
    const Case cases[] = {
        {"other count", vlen_utf8({"a", "b", "c"}), "vlen-utf8: the chunk holds 3 items, expected 4", ArrayErrorKind::Codec},
        {"count beyond the bytes", huge_count, "vlen-utf8: the chunk holds 2130706436 items, expected 4", ArrayErrorKind::Codec},
        {"item past the end", past_end, "vlen-utf8: item 0 of 200 bytes runs past the end", ArrayErrorKind::Codec},
        {"trailing bytes", concat(vlen_utf8(words), ByteVec(1, 0)), "vlen-utf8: 1 bytes follow the last item", ArrayErrorKind::Codec},
        {"invalid UTF-8", vlen_utf8({"a", "\xc0\xaf", "b", "c"}), "vlen-utf8: item 1 is not valid UTF-8", ArrayErrorKind::Utf8},
        {"no count", ByteVec(3, 0), "vlen-utf8: 3 bytes hold no item count", ArrayErrorKind::Codec},
    };
    for (const auto& c : cases) {
        try {
            chain.decode<std::string>(c.encoded);
            // Reached only if the decode returned, so a case that decodes is reported instead of
            // passing silently.
            ADD_FAILURE() << c.label << ": decoded";
        } catch (const DecodeError& e) {
            // Unlike the table above, these messages are compared whole, together with the error
            // kind.
            EXPECT_EQ(std::string(e.what()), c.message) << c.label;
            EXPECT_EQ(e.kind(), c.kind) << c.label;
        }
    }
}

TEST(Codecs, PackBits) {
    struct Case {
        const char* label;
        const char* type;
        json::Json config;
        ByteVec encoded;
        std::vector<std::uint8_t> elements;  // as stored in memory, one byte each
    };
    // Bits are packed from the least significant bit up. 0b00100101 read from bit 0 gives 1, 0, 1,
    // 0, 0, 1. Six elements use 6 of 8 bits, so the padding byte, first or last, holds 2 unused
    // bits.
    const Case cases[] = {
        {"bool, no padding byte", "bool", json::Json::object(), {0b00100101}, {1, 0, 1, 0, 0, 1}},
        {"bool, first byte", "bool", {{"padding_encoding", "first_byte"}}, {2, 0b00100101}, {1, 0, 1, 0, 0, 1}},
        {"bool, last byte", "bool", {{"padding_encoding", "last_byte"}}, {0b00100101, 2}, {1, 0, 1, 0, 0, 1}},
        // -1, 7, -8, 0, 1, 0
        {"int8 in 4 bits, sign extended", "int8", {{"last_bit", 3}}, {0x7f, 0x08, 0x01}, {0xff, 0x07, 0xf8, 0x00, 0x01, 0x00}},
        {"uint8 bits 4..7", "uint8", {{"first_bit", 4}}, {0x21, 0x43, 0x65}, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}},
    };
    for (const auto& c : cases) {
        // The fill value must suit the type, so bool takes false and the integer types take 0.
        Chain chain(c.type, {6}, json::Json::array({named("packbits", c.config)}), c.type == std::string("bool") ? json::Json(false) : json::Json(0));
        EXPECT_EQ(chain.decode<std::uint8_t>(c.encoded), c.elements) << c.label;
    }
    Chain first("bool", {6}, json::Json::array({named("packbits", {{"padding_encoding", "first_byte"}})}), false);
    // Six elements leave 2 unused bits, so a padding byte claiming 3 is refused.
    EXPECT_EQ(error_text([&] { first.decode<std::uint8_t>(ByteVec{3, 0}); }),
              "packbits: padding byte says 3 unused bits, expected 2");
}

TEST(Codecs, ShardIndexes) {
    // Four inner chunks, each with an index entry of two uint64 values (offset and length): 4 * 16
    // = 64 bytes, plus a 4-byte crc32c, make the 68-byte index.
    const auto values = ramp(16);  // a 4 x 4 shard of 2 x 2 inner chunks
    json::Json sharding = named("sharding_indexed", {{"chunk_shape", {2, 2}},
                                                     {"codecs", json::Json::array({bytes_codec()})},
                                                     {"index_codecs", json::Json::array({bytes_codec(), named("crc32c")})}});
    // Fill value 9 does not occur in the ramp's first 16 values (0, 37, 74, ...), so fill elements
    // stand out.
    Chain chain("uint16", {4, 4}, json::Json::array({sharding}), 9);
    std::vector<std::optional<ByteVec>> inner;
    // Inner chunk i sits at grid position (i / 2, i % 2), in row-major order, which is the order
    // make_shard takes the list in.
    for (std::uint64_t i = 0; i < 4; ++i) inner.push_back(bytes_of(chunk_of(values, {4, 4}, {2, 2}, {i / 2, i % 2})));
    EXPECT_EQ(chain.decode<std::uint16_t>(make_shard(inner)), values);

    inner[1].reset();  // never written: the fill value
    auto got = chain.decode<std::uint16_t>(make_shard(inner));
    // Inner chunk 1 is grid (0, 1): rows 0–1, columns 2–3, which are flat indices 2, 3, 6 and 7 of
    // the 4 x 4 shard. Element 8 is row 2, column 0, in inner chunk (1, 0), which stays written.
    EXPECT_EQ(got[2], 9);
    EXPECT_EQ(got[7], 9);
    EXPECT_EQ(got[8], values[8]);

    // An entry pointing past the shard, and one whose end overflows.
    ByteVec shard = make_shard(inner);
    // Rewrites entry 0 and re-encodes the index with a fresh crc32c, so the checksum passes and
    // the decode reaches the offset and length checks.
    auto set_entry = [&](std::uint64_t offset, std::uint64_t length) {
        ByteVec s = shard;
        std::vector<std::uint64_t> index(8);
        // The index fills the last 68 bytes of the shard. Its first 64 bytes are the entries, and
        // the trailing crc32c is left out here and recomputed.
        std::memcpy(index.data(), s.data() + s.size() - 68, 64);
        index[0] = offset;
        index[1] = length;
        ByteVec encoded = with_crc32c(bytes_of(index));
        std::copy(encoded.begin(), encoded.end(), s.end() - 68);
        return s;
    };
    EXPECT_TRUE(error_text([&] { chain.decode<std::uint16_t>(set_entry(1000, 8)); })
                    .starts_with("sharding_indexed: inner chunk [0, 0] (offset 1000, length 8) lies past the end of the shard"));
    // An offset of 2^64 − 2 plus a length of 8 wraps around uint64, which must be reported as an
    // overflow rather than compared after wrapping.
    EXPECT_EQ(error_text([&] { chain.decode<std::uint16_t>(set_entry(~std::uint64_t{0} - 1, 8)); }),
              "sharding_indexed: index entry 0 (offset 18446744073709551614, length 8) overflows");
    // 10 bytes cannot even hold the 68-byte index, so the shard is refused before any entry is
    // read.
    EXPECT_EQ(error_text([&] { chain.decode<std::uint16_t>(ByteVec(10, 0)); }),
              "sharding_indexed: the shard holds 10 bytes, too few for its index of 68");
    ByteVec bad_crc = make_shard(inner);
    // Ten bytes from the end lies inside the index entries, before the 4-byte checksum, so the
    // stored crc no longer matches.
    bad_crc[bad_crc.size() - 10] ^= 1;
    EXPECT_TRUE(error_text([&] { chain.decode<std::uint16_t>(bad_crc); })
                    .starts_with("sharding_indexed: index: crc32c: checksum mismatch"));
}

TEST(Codecs, LargestStoredChunk) {
    // A 4 x 4 uint16 chunk: 32 bytes as they are. Its shards of 2 x 2 inner chunks hold an
    // index of 4 entries of 16 bytes and a crc32c (68 bytes) besides the inner chunks.
    const json::Json le = bytes_codec();
    auto shard = [&](json::Json inner_chunk, json::Json codecs) {
        return named("sharding_indexed", {{"chunk_shape", std::move(inner_chunk)}, {"codecs", std::move(codecs)},
                                          {"index_codecs", json::Json::array({le, named("crc32c")})}});
    };
    const json::Json zstd = json::Json::array({le, named("zstd")});
    const Chain zstd_chunk("uint16", {2, 2}, zstd);
    // The bound for one 2 x 2 inner chunk is taken from the same function, so the expected shard
    // size does not depend on zstd's own worst-case formula.
    const std::uint64_t zstd_inner = zstd_chunk.chain.max_encoded_size(zstd_chunk.repr());
    struct Case {
        const char* label;
        const char* type;
        json::Json codecs;
        std::uint64_t most;
    };
    const Case cases[] = {
        {"plain", "uint16", json::Json::array({le}), 32},
        {"checksummed", "uint16", json::Json::array({le, named("crc32c")}), 36},
        {"a shard", "uint16", json::Json::array({shard({2, 2}, json::Json::array({le}))}), 4 * 8 + 68},
        {"a shard of compressed inner chunks", "uint16", json::Json::array({shard({2, 2}, zstd)}), 4 * zstd_inner + 68},
        {"a shard of shards", "uint16", json::Json::array({shard({2, 2}, json::Json::array({shard({1, 1}, json::Json::array({le}))}))}),
         4 * (4 * 2 + 68) + 68},
        {"a checksummed shard", "uint16", json::Json::array({shard({2, 2}, json::Json::array({le})), named("crc32c")}), 4 * 8 + 68 + 4},
        {"a shard of texts", "string", json::Json::array({shard({2, 2}, json::Json::array({named("vlen-utf8")}))}), UINT64_MAX},
    };
    for (const auto& c : cases) {
        // Strings need an empty-string fill value; the numeric chains take 0.
        Chain chain(c.type, {4, 4}, c.codecs, c.type == std::string("string") ? json::Json("") : json::Json(0));
        EXPECT_EQ(chain.chain.max_encoded_size(chain.repr()), c.most) << c.label;
    }
}

// Every case fails while the Chain is being built, that is, while the codec list is parsed, before
// anything is decoded.
TEST(Codecs, ChainsThatDoNotOpen) {
    struct Case {
        const char* label;
        const char* type;
        json::Json codecs;
        std::string message;
    };
    json::Json le = bytes_codec();
    const Case cases[] = {
        {"unknown codec", "uint16", json::Json::array({le, named("lz77")}), "unsupported codec \"lz77\""},
        {"no array to bytes", "uint16", json::Json::array({named("zstd")}), "codec \"zstd\" comes before the array-to-bytes codec"},
        {"two array to bytes", "uint16", json::Json::array({le, le}), "codec \"bytes\" follows the array-to-bytes codec \"bytes\""},
        {"transpose after bytes", "uint16", json::Json::array({le, named("transpose", {{"order", {0, 1}}})}),
         "codec \"transpose\" must come before the array-to-bytes codec"},
        {"empty", "uint16", json::Json::array(), "codecs have no array-to-bytes codec (bytes, vlen-utf8, packbits or sharding_indexed)"},
        {"missing endian", "uint16", json::Json::array({named("bytes")}), "bytes: missing field `endian` for uint16"},
        {"vlen-utf8 on numbers", "uint16", json::Json::array({named("vlen-utf8")}), "vlen-utf8: cannot encode data type \"uint16\""},
        {"bytes on text", "string", json::Json::array({le}), "bytes: cannot encode data type \"string\""},
        {"bad permutation", "uint16", json::Json::array({named("transpose", {{"order", {0, 0}}}), le}),
         "transpose: order [0,0] is not a permutation of the 2 dimensions"},
        {"blosc cname", "uint16", json::Json::array({le, named("blosc", {{"cname", "lzma"}})}), "blosc: unsupported cname \"lzma\""},
        {"shard not divisible", "uint16", json::Json::array({named("sharding_indexed", {{"chunk_shape", {3, 3}}, {"codecs", {le}}, {"index_codecs", {le}}})}),
         "sharding_indexed: inner chunk shape [3, 3] does not divide the shard shape [16, 8]"},
        {"compressed index", "uint16", json::Json::array({named("sharding_indexed", {{"chunk_shape", {4, 4}}, {"codecs", {le}}, {"index_codecs", {le, named("zstd")}}})}),
         "sharding_indexed: index_codecs must encode the index to a fixed size (bytes, crc32c, transpose)"},
        {"bad inner codec", "uint16", json::Json::array({named("sharding_indexed", {{"chunk_shape", {4, 4}}, {"codecs", {le, named("bz2")}}, {"index_codecs", {le}}})}),
         "sharding_indexed: codecs: unsupported codec \"bz2\""},
        {"packbits on floats", "float32", json::Json::array({named("packbits")}), "packbits: cannot encode data type \"float32\""},
    };
    // The shard shape in the divisibility message is the Chain's own 16 x 8 chunk shape, which is
    // passed to the parser as the shard shape.
    for (const auto& c : cases)
        EXPECT_EQ(error_text([&] { Chain chain(c.type, {16, 8}, c.codecs, c.type == std::string("string") ? json::Json("") : json::Json(0)); }),
                  c.message)
            << c.label;
}

}  // namespace
