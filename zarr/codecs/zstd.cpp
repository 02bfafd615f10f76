// zstd: one or more Zstandard frames. A frame that declares its content size must
// declare the expected size, and no more than its blocks can hold; frames that do not are
// decoded as a stream that may never grow past the bound. Each thread keeps one
// decompression context.
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, to walk a frame's blocks
#include <zstd.h>

#include "zarr/checked.hpp"
#include "zarr/codecs/codec.hpp"

namespace kelvo::zarr::codecs {
namespace {

struct DCtxDeleter {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

ZSTD_DCtx* thread_context() {
    thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
    if (!ctx) throw std::bad_alloc();
    ZSTD_DCtx_reset(ctx.get(), ZSTD_reset_session_only);
    return ctx.get();
}

// Streams the frames into `out`, growing it up to `limit` + 1 bytes, and returns the
// decoded size; more than `limit` bytes fail.
std::size_t stream(std::span<const std::uint8_t> encoded, std::vector<std::uint8_t>& out, std::uint64_t limit) {
    ZSTD_DCtx* ctx = thread_context();
    ZSTD_inBuffer in{encoded.data(), encoded.size(), 0};
    std::size_t produced = 0;
    while (true) {
        std::span<std::uint8_t> room = grow_output(out, produced, limit);
        if (room.empty()) decode_fail("zstd: the data decodes to more than {} bytes", limit);
        ZSTD_outBuffer ob{room.data(), room.size(), 0};
        std::size_t r = ZSTD_decompressStream(ctx, &ob, &in);
        if (ZSTD_isError(r)) decode_fail("zstd: {}", ZSTD_getErrorName(r));
        produced += ob.pos;
        if (r == 0 && in.pos == in.size) break;
        if (in.pos == in.size && ob.pos < ob.size) decode_fail("zstd: the data is cut off");
    }
    if (produced > limit) decode_fail("zstd: the data decodes to more than {} bytes", limit);
    return produced;
}

// The decoded size a single frame declares, or nullopt for several frames or an
// undeclared size.
std::optional<std::uint64_t> single_frame_size(std::span<const std::uint8_t> encoded) {
    unsigned long long declared = ZSTD_getFrameContentSize(encoded.data(), encoded.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR) decode_fail("zstd: the data is not a zstd frame");
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN) return std::nullopt;
    std::size_t frame = ZSTD_findFrameCompressedSize(encoded.data(), encoded.size());
    if (ZSTD_isError(frame)) decode_fail("zstd: {}", ZSTD_getErrorName(frame));
    if (frame != encoded.size()) return std::nullopt;
    return declared;
}

// The most that the blocks of the single frame `encoded` can produce: a raw or RLE block
// its stated size, a compressed block the frame's largest block size. The size a frame
// declares is only a claim; this bounds it by the bytes actually there.
std::uint64_t frame_capacity(std::span<const std::uint8_t> encoded) {
    ZSTD_frameHeader header;
    if (ZSTD_getFrameHeader(&header, encoded.data(), encoded.size()) != 0) decode_fail("zstd: the data is not a zstd frame");
    if (header.frameType == ZSTD_skippableFrame) return 0;
    std::uint64_t pos = header.headerSize, total = 0;
    while (true) {
        if (encoded.size() - pos < 3) decode_fail("zstd: the data is cut off");
        const std::uint32_t block = static_cast<std::uint32_t>(encoded[pos]) | static_cast<std::uint32_t>(encoded[pos + 1]) << 8 |
                                    static_cast<std::uint32_t>(encoded[pos + 2]) << 16;
        const std::uint64_t size = block >> 3;
        pos += 3;
        const unsigned type = (block >> 1) & 3;
        if (type == 3) decode_fail("zstd: the data is corrupt");
        total += type == 2 ? header.blockSizeMax : size;  // compressed, or raw and RLE
        pos += type == 1 ? 1 : size;                      // RLE: one byte, repeated
        if (pos > encoded.size()) decode_fail("zstd: the data is cut off");
        if (block & 1) return total;
    }
}

void decompress(std::span<const std::uint8_t> encoded, std::span<std::uint8_t> out) {
    std::size_t n = ZSTD_decompressDCtx(thread_context(), out.data(), out.size(), encoded.data(), encoded.size());
    if (ZSTD_isError(n)) decode_fail("zstd: {}", ZSTD_getErrorName(n));
    if (n != out.size()) decode_fail("zstd: decoded {} bytes, expected {}", n, out.size());
}

class Zstd final : public BytesToBytesCodec {
public:
    std::string_view name() const override { return "zstd"; }
    std::uint64_t max_encoded_size(std::uint64_t decoded) const override {
        // ZSTD_compressBound, widened for the frame headers of several frames.
        return saturating_add(saturating_add(decoded, decoded / 128), 1 << 16);
    }

    // Nothing is allocated past what the frames can produce: a declared size is checked
    // against the bound and the frame's blocks first, and frames without one grow the
    // buffer as they decode.
    DecodedBytes decode(std::span<const std::uint8_t> encoded, SizeBound bound) const override {
        std::vector<std::uint8_t> out;
        if (std::optional<std::uint64_t> declared = single_frame_size(encoded)) {
            if (bound.exact && *declared != *bound.exact)
                decode_fail("zstd: the frame declares {} decoded bytes, expected {}", *declared, *bound.exact);
            if (*declared > bound.limit) decode_fail("zstd: the frame declares {} decoded bytes, more than {}", *declared, bound.limit);
            if (const std::uint64_t capacity = frame_capacity(encoded); *declared > capacity)
                decode_fail("zstd: the frame declares {} decoded bytes, more than its blocks can hold ({})", *declared, capacity);
            out.resize(*declared);
            decompress(encoded, out);
        } else {
            out.resize(stream(encoded, out, bound.limit));
            if (bound.exact && out.size() != *bound.exact) decode_fail("zstd: decoded {} bytes, expected {}", out.size(), *bound.exact);
        }
        return DecodedBytes::own(std::move(out));
    }

    void decode_into(std::span<const std::uint8_t> encoded, std::span<std::uint8_t> out) const override {
        if (std::optional<std::uint64_t> declared = single_frame_size(encoded)) {
            if (*declared != out.size()) decode_fail("zstd: the frame declares {} decoded bytes, expected {}", *declared, out.size());
            decompress(encoded, out);
            return;
        }
        // Several frames, or no declared size: the total is known only once decoded.
        std::vector<std::uint8_t> buffer;
        std::size_t n = stream(encoded, buffer, out.size());
        if (n != out.size()) decode_fail("zstd: decoded {} bytes, expected {}", n, out.size());
        std::memcpy(out.data(), buffer.data(), n);
    }
};

void check_level(const json::Json& config) {
    if (auto it = config.find("level"); it != config.end() && !it->is_number_integer())
        fail("zstd: invalid level {}", it->dump());
    if (auto it = config.find("checksum"); it != config.end() && !it->is_boolean())
        fail("zstd: invalid checksum {}", it->dump());
}

}  // namespace

std::shared_ptr<const BytesToBytesCodec> make_zstd(const json::Json& config) {
    check_level(config);
    return std::make_shared<Zstd>();
}

}  // namespace kelvo::zarr::codecs
