// crc32 (numcodecs): the bytes with their CRC-32 (zlib's), 4 bytes little-endian, before
// them ("location": "start", the default) or after them ("end"). Decoding checks the
// checksum and strips it without copying.
#include <zlib.h>

#include <climits>

#include "zarr/checked.hpp"
#include "zarr/codecs/codec.hpp"

namespace kelvo::zarr::codecs {
namespace {

std::uint32_t zlib_crc32(std::span<const std::uint8_t> data) {
    uLong crc = crc32(0, nullptr, 0);
    while (!data.empty()) {
        const uInt n = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT_MAX));
        crc = crc32(crc, data.data(), n);
        data = data.subspan(n);
    }
    return static_cast<std::uint32_t>(crc);
}

class Crc32 final : public BytesToBytesCodec {
public:
    explicit Crc32(bool at_start) : at_start_(at_start) {}
    std::string_view name() const override { return "crc32"; }
    std::optional<std::uint64_t> encoded_size(std::uint64_t decoded) const override { return checked_add(decoded, 4, "chunk size"); }
    std::uint64_t max_encoded_size(std::uint64_t decoded) const override { return saturating_add(decoded, 4); }
    DecodedBytes decode(std::span<const std::uint8_t> encoded, SizeBound) const override {
        if (encoded.size() < 4) decode_fail("crc32: {} bytes hold no checksum", encoded.size());
        std::span<const std::uint8_t> data = at_start_ ? encoded.subspan(4) : encoded.first(encoded.size() - 4);
        const std::uint8_t* s = at_start_ ? encoded.data() : encoded.data() + data.size();
        std::uint32_t stored = load_le32(s);
        std::uint32_t actual = zlib_crc32(data);
        if (stored != actual) decode_fail("crc32: checksum mismatch (stored {:#010x}, computed {:#010x})", stored, actual);
        return DecodedBytes::view(data);
    }

private:
    bool at_start_;
};

}  // namespace

std::shared_ptr<const BytesToBytesCodec> make_crc32(const json::Json& config) {
    auto it = config.find("location");
    if (it != config.end() && *it != "start" && *it != "end") fail("crc32: unsupported location {}", it->dump());
    return std::make_shared<Crc32>(it == config.end() || *it == "start");
}

}  // namespace kelvo::zarr::codecs
