// The codec pipeline of a Zarr array: array->array codecs (transpose), one array->bytes
// codec (bytes, vlen-utf8, packbits, sharding_indexed; numcodecs' delta wraps bytes) and
// bytes->bytes codecs (blosc, zstd, gzip, zlib, crc32c, and numcodecs' lz4, bz2, lzma
// and crc32). A chain is built and validated once, when the array opens;
// decoding a chunk then parses nothing.
//
// Decoding writes elements straight into their destination: an ElementView names a
// region of the chunk and where each of its elements goes (a base address and strides).
// Array->array codecs never move data: a transpose only permutes the view, so the
// array->bytes codec writes each element directly to its place in the caller's result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_read.hpp"
#include "core/number_text.hpp"
#include "core/zarr.hpp"
#include "zarr/data_type.hpp"

namespace kelvo::zarr::codecs {

// The array a codec sees: a chunk's shape (after any transposes before the codec), its
// element type and fill value. The type and fill belong to the array description, which
// outlives every decode.
struct ChunkRepr {
    std::vector<std::uint64_t> shape;
    const DataType* data_type = nullptr;
    const FillValue* fill = nullptr;

    std::uint64_t num_elements() const;
};

// Where the decoded elements of a region of a chunk go. Element i of the region (indices
// relative to `start`) is written at base + sum(i[d] * strides[d]) elements, each of the
// destination's element size (sizeof(std::string) for text, else the data type's size).
struct ElementView {
    std::uint8_t* base = nullptr;
    std::vector<std::uint64_t> start;
    std::vector<std::uint64_t> shape;
    std::vector<std::uint64_t> strides;

    // The same destination for the part of the region inside [box_start, box_start +
    // box_shape) of the chunk, with `start` made relative to box_start; nullopt when
    // they do not meet.
    std::optional<ElementView> within(std::span<const std::uint64_t> box_start, std::span<const std::uint64_t> box_shape,
                                      std::uint64_t element_size) const;
    // True when the view is the whole chunk laid out in C order without gaps.
    bool is_whole_contiguous(const ChunkRepr& repr) const;
};

// Bytes in the destination for one element of `type`.
std::uint64_t destination_element_size(const DataType& type);

// A decoding failure inside one chunk, before the reader names the array and key. The
// kind is Codec or Utf8; the cause is set when a storage read under the codec failed.
class DecodeError : public Error {
public:
    DecodeError(std::string message, ArrayErrorKind kind = ArrayErrorKind::Codec, ArrayError::Cause cause = {})
        : Error(std::move(message)), kind_(kind), cause_(std::move(cause)) {}
    ArrayErrorKind kind() const noexcept { return kind_; }
    const ArrayError::Cause& cause() const noexcept { return cause_; }
    // The same failure with "<context>: " before its message.
    DecodeError within(std::string_view context) const;

private:
    ArrayErrorKind kind_;
    ArrayError::Cause cause_;
};

template <class... Args>
[[noreturn]] void decode_fail(fmt::format_string<Args...> format, Args&&... args) {
    throw DecodeError(fmt::format(format, std::forward<Args>(args)...));
}

// Decoded bytes: a view of the input (a checksum only strips its trailer) or of an owned
// buffer. Moving keeps `bytes` valid: a moved vector keeps its storage.
struct DecodedBytes {
    std::vector<std::uint8_t> owned;
    std::span<const std::uint8_t> bytes;

    static DecodedBytes view(std::span<const std::uint8_t> b) { return {{}, b}; }
    static DecodedBytes own(std::vector<std::uint8_t> v) {
        DecodedBytes d{std::move(v), {}};
        d.bytes = d.owned;
        return d;
    }
};

// How large a decoded byte sequence may be: exactly `exact` when known; never more than
// `limit`, which caps what a decoder may allocate for a hostile input.
struct SizeBound {
    std::optional<std::uint64_t> exact;
    std::uint64_t limit = 0;

    // Exactly `exact` when known, else at most variable_size_limit(encoded_size).
    static SizeBound of(std::optional<std::uint64_t> exact, std::uint64_t encoded_size);
};

// Room for a decoder that learns its output size only as it decodes: `out` grows by
// doubling from 64 KiB, never past limit + 1 bytes (one byte past the limit shows a
// stream that is too long). The room after the first `produced` bytes; empty once the
// buffer holds limit + 1 bytes and all are produced.
std::span<std::uint8_t> grow_output(std::vector<std::uint8_t>& out, std::uint64_t produced, std::uint64_t limit);

// An unsigned 32-bit number stored little-endian at `p`.
inline std::uint32_t load_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[3]) << 24;
}

// The cap on decoded bytes whose size nothing fixes (variable-length text, whole
// compressed shards): generous for real data, finite for a decompression bomb.
std::uint64_t variable_size_limit(std::uint64_t encoded_size);

class ArrayToArrayCodec {
public:
    virtual ~ArrayToArrayCodec() = default;
    virtual std::string_view name() const = 0;
    virtual ChunkRepr encoded_repr(const ChunkRepr& decoded) const = 0;
    // The view as it lies in the encoded array.
    virtual ElementView encoded_view(const ElementView& decoded) const = 0;
};

class ArrayToBytesCodec {
public:
    virtual ~ArrayToBytesCodec() = default;
    virtual std::string_view name() const = 0;
    // The size of every encoded chunk of `repr`, when it is fixed.
    virtual std::optional<std::uint64_t> encoded_size(const ChunkRepr& repr) const { return std::nullopt; }
    // The most bytes an encoded chunk of `repr` can take: its fixed size when it has one;
    // UINT64_MAX when nothing bounds it (text).
    virtual std::uint64_t max_encoded_size(const ChunkRepr& repr) const {
        return encoded_size(repr).value_or(UINT64_MAX);
    }
    // True when the encoded bytes are the elements themselves, in C order and in the
    // machine's byte order: a decompressor may then write straight into the destination.
    virtual bool is_native_bytes(const ChunkRepr& repr) const { return false; }
    virtual void decode_into(std::span<const std::uint8_t> encoded, const ChunkRepr& repr, const ElementView& view) const = 0;
};

class BytesToBytesCodec {
public:
    virtual ~BytesToBytesCodec() = default;
    virtual std::string_view name() const = 0;
    // The size of the encoding of `decoded` bytes when it is fixed (checksums).
    virtual std::optional<std::uint64_t> encoded_size(std::uint64_t decoded) const { return std::nullopt; }
    // An upper bound of that size, saturating at UINT64_MAX.
    virtual std::uint64_t max_encoded_size(std::uint64_t decoded) const = 0;
    virtual DecodedBytes decode(std::span<const std::uint8_t> encoded, SizeBound bound) const = 0;
    // Decodes into exactly out.size() bytes; fewer or more is a DecodeError.
    virtual void decode_into(std::span<const std::uint8_t> encoded, std::span<std::uint8_t> out) const;
};

// A bytes->bytes codec whose encoding states its decoded size up front (lz4, blosc): the
// size is checked before anything of it is allocated, and a chunk that is its own
// destination decodes in place.
class SizedBytesToBytesCodec : public BytesToBytesCodec {
public:
    DecodedBytes decode(std::span<const std::uint8_t> encoded, SizeBound bound) const final {
        std::vector<std::uint8_t> out(checked_size(encoded, bound));
        run(encoded, out);
        return DecodedBytes::own(std::move(out));
    }
    void decode_into(std::span<const std::uint8_t> encoded, std::span<std::uint8_t> out) const final {
        checked_size(encoded, {out.size(), out.size()});
        run(encoded, out);
    }

protected:
    // The decoded size the encoding states, once checked against `bound` and against what
    // the stored bytes after its header can produce.
    virtual std::uint64_t checked_size(std::span<const std::uint8_t> encoded, SizeBound bound) const = 0;
    // Decodes into exactly out.size() bytes, the checked size.
    virtual void run(std::span<const std::uint8_t> encoded, std::span<std::uint8_t> out) const = 0;
};

// A validated codec pipeline.
class CodecChain {
public:
    std::vector<std::shared_ptr<const ArrayToArrayCodec>> array_to_array;
    std::shared_ptr<const ArrayToBytesCodec> array_to_bytes;
    std::vector<std::shared_ptr<const BytesToBytesCodec>> bytes_to_bytes;

    // The array the array->bytes codec sees, and a view as it lies in that array.
    ChunkRepr encoded_repr(const ChunkRepr& decoded) const;
    ElementView encoded_view(const ElementView& decoded) const;
    // The stored size of every chunk of `decoded`, when it is fixed.
    std::optional<std::uint64_t> encoded_size(const ChunkRepr& decoded) const;
    // The most bytes a stored chunk of `decoded` can take: its fixed size, or what the
    // bytes->bytes codecs may make of the most the array->bytes codec writes (a shard: its
    // index and every inner chunk at its largest); UINT64_MAX when nothing bounds it
    // (text). A longer one cannot be decoded.
    std::uint64_t max_encoded_size(const ChunkRepr& decoded) const;

    // Decodes one stored chunk of `decoded` into the view.
    void decode_into(std::span<const std::uint8_t> encoded, const ChunkRepr& decoded, const ElementView& view) const;
    // The bytes->bytes codecs alone, undone in reverse order: the input of the
    // array->bytes codec, whose size `bound` limits.
    DecodedBytes decode_bytes(std::span<const std::uint8_t> encoded, SizeBound bound) const;
};

// Builds the chain of a version 3 `codecs` list for chunks of `decoded`, checking every
// codec against the array it will see. Throws kelvo::Error naming what is refused.
CodecChain parse_codec_chain(const json::Json& codecs, const ChunkRepr& decoded);

// Version 2: `order` "F" becomes a reversing transpose; a "|O" array with the vlen-utf8
// filter decodes with vlen-utf8, everything else with bytes in `byte_order` (wrapped by
// a delta filter); the compressor (blosc, zstd, gzip, zlib, lz4, bz2, lzma or null) is
// the one bytes->bytes codec.
CodecChain make_v2_codec_chain(const ChunkRepr& decoded, char order, char byte_order, const json::Json& filters,
                               const json::Json& compressor);

// Codec factories, one per file of this folder. `config` is the codec's configuration
// object (empty when the document gives none); `decoded` is the array the codec sees.
std::shared_ptr<const ArrayToArrayCodec> make_transpose(const json::Json& config, const ChunkRepr& decoded);
std::shared_ptr<const ArrayToArrayCodec> make_transpose(std::vector<std::uint64_t> order);
std::shared_ptr<const ArrayToBytesCodec> make_bytes(const json::Json& config, const ChunkRepr& decoded);
std::shared_ptr<const ArrayToBytesCodec> make_bytes(bool big_endian);
std::shared_ptr<const ArrayToBytesCodec> make_vlen_utf8(const json::Json& config, const ChunkRepr& decoded);
std::shared_ptr<const ArrayToBytesCodec> make_packbits(const json::Json& config, const ChunkRepr& decoded);
std::shared_ptr<const ArrayToBytesCodec> make_sharding_indexed(const json::Json& config, const ChunkRepr& decoded);
std::shared_ptr<const BytesToBytesCodec> make_blosc(const json::Json& config);
std::shared_ptr<const BytesToBytesCodec> make_blosc_v2(const json::Json& config);
std::shared_ptr<const BytesToBytesCodec> make_zstd(const json::Json& config);
std::shared_ptr<const BytesToBytesCodec> make_gzip(const json::Json& config);
std::shared_ptr<const BytesToBytesCodec> make_zlib(const json::Json& config);
std::shared_ptr<const BytesToBytesCodec> make_crc32c(const json::Json& config);
std::shared_ptr<const BytesToBytesCodec> make_crc32(const json::Json& config);
std::shared_ptr<const BytesToBytesCodec> make_lz4(const json::Json& config);
std::shared_ptr<const BytesToBytesCodec> make_bz2(const json::Json& config);
std::shared_ptr<const BytesToBytesCodec> make_lzma(const json::Json& config);
// numcodecs' delta filter, which undoes its differences after `bytes` has decoded the
// chunk; it wraps that codec.
std::shared_ptr<const ArrayToBytesCodec> make_delta(const json::Json& config, const ChunkRepr& decoded,
                                                    std::shared_ptr<const ArrayToBytesCodec> bytes);

}  // namespace kelvo::zarr::codecs
