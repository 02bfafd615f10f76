// lz4 (numcodecs): the decoded size, 4 bytes little-endian, then one LZ4 block. The size
// is checked against the bound before anything is allocated.
#include <lz4.h>

#include <climits>

#include "zarr/checked.hpp"
#include "zarr/codecs/codec.hpp"

namespace kelvo::zarr::codecs {
namespace {

class Lz4 final : public BytesToBytesCodec {
public:
    std::string_view name() const override { return "lz4"; }
    std::uint64_t max_encoded_size(std::uint64_t decoded) const override {
        // LZ4_compressBound, plus the size header.
        return saturating_add(saturating_add(decoded, decoded / 255), 16 + 4);
    }
    DecodedBytes decode(std::span<const std::uint8_t> encoded, SizeBound bound) const override {
        if (encoded.size() < 4) decode_fail("lz4: {} bytes hold no size header", encoded.size());
        const std::uint64_t size = load_le32(encoded.data());
        if (bound.exact && size != *bound.exact) decode_fail("lz4: the header gives {} decoded bytes, expected {}", size, *bound.exact);
        if (size > bound.limit) decode_fail("lz4: the header gives {} decoded bytes, more than {}", size, bound.limit);
        const std::span<const std::uint8_t> block = encoded.subspan(4);
        if (size > INT_MAX || block.size() > INT_MAX) decode_fail("lz4: a block of {} bytes is too large", size);
        std::vector<std::uint8_t> out(size);
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(block.size()), static_cast<int>(size));
        if (n < 0) decode_fail("lz4: the data is corrupt");
        if (static_cast<std::uint64_t>(n) != size) decode_fail("lz4: decoded {} bytes, the header gives {}", n, size);
        return DecodedBytes::own(std::move(out));
    }
};

}  // namespace

std::shared_ptr<const BytesToBytesCodec> make_lz4(const json::Json& config) {
    if (auto it = config.find("acceleration"); it != config.end() && !it->is_number_integer())
        fail("lz4: invalid acceleration {}", it->dump());
    return std::make_shared<Lz4>();
}

}  // namespace kelvo::zarr::codecs
