// blosc: a self-describing compressed buffer (16-byte header with the decoded and stored
// sizes, then blocks compressed with blosclz, lz4, lz4hc, snappy, zlib or zstd, after an
// optional byte or bit shuffle). The configuration only describes how it was written:
// decoding reads everything from the header. Decoding uses the context API on the
// calling thread (no global lock, no internal threads), after checking the header
// against the buffer, the expected size and what its stored bytes can expand to.
#include <algorithm>
#include <array>

#include <blosc.h>

#include "zarr/checked.hpp"
#include "zarr/codecs/codec.hpp"

namespace kelvo::zarr::codecs {
namespace {

constexpr std::array<std::string_view, 6> kCompressors{"blosclz", "lz4", "lz4hc", "snappy", "zlib", "zstd"};

// How many times its stored bytes a buffer can expand, by the compressor code in the
// header's flags: blosclz, lz4 and snappy copy at most 255 bytes per byte of a match
// length; deflate at most 1032; zstd at most 128 KiB per 4-byte block. A code blosc does
// not know gets the largest bound here, and blosc refuses it.
constexpr std::array<std::uint64_t, 5> kMaxExpansion{256, 256, 256, 1032, 32768};
constexpr std::uint64_t kAnyExpansion = 32768;

class Blosc final : public SizedBytesToBytesCodec {
public:
    std::string_view name() const override { return "blosc"; }
    std::uint64_t max_encoded_size(std::uint64_t decoded) const override {
        return saturating_add(decoded, BLOSC_MAX_OVERHEAD);
    }

private:
    std::uint64_t checked_size(std::span<const std::uint8_t> encoded, SizeBound bound) const override {
        if (encoded.size() < BLOSC_MIN_HEADER_LENGTH) decode_fail("blosc: {} bytes hold no header", encoded.size());
        std::size_t nbytes = 0, cbytes = 0, blocksize = 0;
        if (blosc_cbuffer_validate(encoded.data(), encoded.size(), &nbytes) != 0)
            decode_fail("blosc: the header does not describe a valid buffer of {} bytes", encoded.size());
        blosc_cbuffer_sizes(encoded.data(), &nbytes, &cbytes, &blocksize);
        if (cbytes != encoded.size()) decode_fail("blosc: the header gives {} stored bytes, the chunk holds {}", cbytes, encoded.size());
        if (bound.exact && nbytes != *bound.exact) decode_fail("blosc: the header gives {} decoded bytes, expected {}", nbytes, *bound.exact);
        if (nbytes > bound.limit) decode_fail("blosc: the header gives {} decoded bytes, more than {}", nbytes, bound.limit);
        // The decoded size is only a claim: the stored bytes after the header bound it.
        const std::uint8_t flags = encoded[2];
        const std::uint64_t stored = cbytes - BLOSC_MAX_OVERHEAD;
        const std::uint64_t code = flags >> 5;
        const std::uint64_t expansion = flags & BLOSC_MEMCPYED ? 1 : code < kMaxExpansion.size() ? kMaxExpansion[code] : kAnyExpansion;
        if (nbytes > saturating_mul(stored, expansion))
            decode_fail("blosc: the header gives {} decoded bytes, more than {} stored bytes can hold", nbytes, stored);
        return nbytes;
    }

    void run(std::span<const std::uint8_t> encoded, std::span<std::uint8_t> out) const override {
        if (out.empty()) return;
        int n = blosc_decompress_ctx(encoded.data(), out.data(), out.size(), 1);
        if (n <= 0 || static_cast<std::size_t>(n) != out.size())
            decode_fail("blosc: decompression failed ({}): the compressed data is corrupt", n);
    }
};

void check_common(const json::Json& config) {
    if (auto it = config.find("cname"); it != config.end()) {
        if (!it->is_string() || std::find(kCompressors.begin(), kCompressors.end(), it->get<std::string>()) == kCompressors.end())
            fail("blosc: unsupported cname {}", it->dump());
    }
    if (auto it = config.find("clevel"); it != config.end()) {
        if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 9)
            fail("blosc: invalid clevel {}", it->dump());
    }
    for (const char* key : {"blocksize", "typesize"})
        if (auto it = config.find(key); it != config.end() && !it->is_null()) json::read_u64(*it);
}

}  // namespace

std::shared_ptr<const BytesToBytesCodec> make_blosc(const json::Json& config) {
    check_common(config);
    if (auto it = config.find("shuffle"); it != config.end()) {
        if (*it != "noshuffle" && *it != "shuffle" && *it != "bitshuffle") fail("blosc: unsupported shuffle {}", it->dump());
    }
    return std::make_shared<Blosc>();
}

std::shared_ptr<const BytesToBytesCodec> make_blosc_v2(const json::Json& config) {
    check_common(config);
    if (auto it = config.find("shuffle"); it != config.end()) {
        // -1 lets the writer choose; 0 none, 1 byte, 2 bit shuffle.
        if (!it->is_number_integer() || it->get<std::int64_t>() < -1 || it->get<std::int64_t>() > 2)
            fail("blosc: unsupported shuffle {}", it->dump());
    }
    return std::make_shared<Blosc>();
}

}  // namespace kelvo::zarr::codecs
