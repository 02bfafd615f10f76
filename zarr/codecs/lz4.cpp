// lz4 (numcodecs): the decoded size, 4 bytes little-endian, then one LZ4 block. The size
// is checked against the bound and against the block's own size before anything is
// allocated; a whole chunk decodes straight into its destination.
#include <lz4.h>

#include <climits>

#include "zarr/checked.hpp"
#include "zarr/codecs/codec.hpp"

namespace kelvo::zarr::codecs {
namespace {

// An LZ4 block expands at most 255 times: a byte of it makes at most 255 bytes.
constexpr std::uint64_t kMaxExpansion = 255;

class Lz4 final : public SizedBytesToBytesCodec {
public:
    std::string_view name() const override { return "lz4"; }
    std::uint64_t max_encoded_size(std::uint64_t decoded) const override {
        // LZ4_compressBound, plus the size header.
        return saturating_add(saturating_add(decoded, decoded / 255), 16 + 4);
    }

private:
    std::uint64_t checked_size(std::span<const std::uint8_t> encoded, SizeBound bound) const override {
        if (encoded.size() < 4) decode_fail("lz4: {} bytes hold no size header", encoded.size());
        const std::uint64_t size = load_le32(encoded.data());
        if (bound.exact && size != *bound.exact) decode_fail("lz4: the header gives {} decoded bytes, expected {}", size, *bound.exact);
        if (size > bound.limit) decode_fail("lz4: the header gives {} decoded bytes, more than {}", size, bound.limit);
        const std::uint64_t block = encoded.size() - 4;
        if (size > saturating_mul(block, kMaxExpansion))
            decode_fail("lz4: the header gives {} decoded bytes, more than a block of {} bytes can hold", size, block);
        if (size > INT_MAX || block > INT_MAX) decode_fail("lz4: a block of {} bytes is too large", size);
        return size;
    }
    void run(std::span<const std::uint8_t> encoded, std::span<std::uint8_t> out) const override {
        const std::span<const std::uint8_t> block = encoded.subspan(4);
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(block.size()), static_cast<int>(out.size()));
        if (n < 0) decode_fail("lz4: the data is corrupt");
        if (static_cast<std::uint64_t>(n) != out.size()) decode_fail("lz4: decoded {} bytes, the header gives {}", n, out.size());
    }
};

}  // namespace

std::shared_ptr<const BytesToBytesCodec> make_lz4(const json::Json& config) {
    if (auto it = config.find("acceleration"); it != config.end() && !it->is_number_integer())
        fail("lz4: invalid acceleration {}", it->dump());
    return std::make_shared<Lz4>();
}

}  // namespace kelvo::zarr::codecs
