// crc32c: the bytes followed by their CRC-32C checksum, 4 bytes little-endian. Decoding
// checks the checksum and strips it without copying.
#include "zarr/checked.hpp"
#include "zarr/codecs/codec.hpp"
#include "zarr/crc32c.hpp"

namespace kelvo::zarr::codecs {
namespace {

// Same layout as a trailing checksum: data then its CRC-32C, 4 bytes little-endian.
class Crc32c final : public BytesToBytesCodec {
public:
    std::string_view name() const override { return "crc32c"; }
    std::optional<std::uint64_t> encoded_size(std::uint64_t decoded) const override { return checked_add(decoded, 4, "chunk size"); }
    std::uint64_t max_encoded_size(std::uint64_t decoded) const override { return saturating_add(decoded, 4); }
    // Input shorter than 4 bytes fails. A match returns a view into `encoded` without copying.
    DecodedBytes decode(std::span<const std::uint8_t> encoded, SizeBound) const override {
        if (encoded.size() < 4) decode_fail("crc32c: {} bytes hold no checksum", encoded.size());
        std::span<const std::uint8_t> data = encoded.first(encoded.size() - 4);
        const std::uint8_t* s = encoded.data() + data.size();
        std::uint32_t stored = load_le32(s);
        std::uint32_t actual = crc32c(data);
        if (stored != actual) decode_fail("crc32c: checksum mismatch (stored {:#010x}, computed {:#010x})", stored, actual);
        return DecodedBytes::view(data);
    }
};

}  // namespace

// The configuration is not read.
std::shared_ptr<const BytesToBytesCodec> make_crc32c(const json::Json&) { return std::make_shared<Crc32c>(); }

}  // namespace kelvo::zarr::codecs
