// The checksum codecs: the bytes with a 4-byte little-endian checksum of them. crc32c puts
// its CRC-32C after the bytes; crc32 (numcodecs) its CRC-32 (zlib's) before them
// ("location": "start", the default) or after them ("end"). Decoding checks the checksum
// and strips it without copying.
#include <zlib.h>

#include <climits>

#include "zarr/checked.hpp"
#include "zarr/codecs/codec.hpp"
#include "zarr/crc32c.hpp"

namespace kelvo::zarr::codecs {
namespace {

// zlib takes lengths as uInt, so large inputs are fed in pieces of at most UINT_MAX bytes.
// crc32(0, nullptr, 0) supplies the starting value.
std::uint32_t zlib_crc32(std::span<const std::uint8_t> data) {
    uLong crc = crc32(0, nullptr, 0);
    while (!data.empty()) {
        const uInt n = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT_MAX));
        crc = crc32(crc, data.data(), n);
        data = data.subspan(n);
    }
    return static_cast<std::uint32_t>(crc);
}

// One checksum codec parameterised by its sum function and by whether the 4-byte checksum sits
// before or after the data.
class Checksummed final : public BytesToBytesCodec {
public:
    using Sum = std::uint32_t (*)(std::span<const std::uint8_t>);
    Checksummed(std::string_view name, Sum sum, bool at_start) : name_(name), sum_(sum), at_start_(at_start) {}
    std::string_view name() const override { return name_; }
    // The 4 checksum bytes are added with a checked sum in encoded_size and a saturating one in
    // max_encoded_size.
    std::optional<std::uint64_t> encoded_size(std::uint64_t decoded) const override { return checked_add(decoded, 4, "chunk size"); }
    std::uint64_t max_encoded_size(std::uint64_t decoded) const override { return saturating_add(decoded, 4); }
    // The bound is not needed: the output is always exactly 4 bytes shorter. The result is a view
    // into `encoded`, so the caller must keep that input alive.
    DecodedBytes decode(std::span<const std::uint8_t> encoded, SizeBound) const override {
        if (encoded.size() < 4) decode_fail("{}: {} bytes hold no checksum", name_, encoded.size());
        // With the checksum at the start, the data is everything after the first 4 bytes.
        // Otherwise the checksum is the last 4 bytes and s points just past the data.
        std::span<const std::uint8_t> data = at_start_ ? encoded.subspan(4) : encoded.first(encoded.size() - 4);
        const std::uint8_t* s = at_start_ ? encoded.data() : encoded.data() + data.size();
        std::uint32_t stored = load_le32(s);
        std::uint32_t actual = sum_(data);
        if (stored != actual)
            decode_fail("{}: checksum mismatch (stored {:#010x}, computed {:#010x})", name_, stored, actual);
        return DecodedBytes::view(data);
    }

private:
    std::string_view name_;
    Sum sum_;
    bool at_start_;
};

}  // namespace

std::shared_ptr<const BytesToBytesCodec> make_crc32c(const json::Json&) {
    return std::make_shared<Checksummed>("crc32c", crc32c, false);
}

// An absent location means "start". Any value other than the strings "start" and "end", including
// one that is not a string, fails.
std::shared_ptr<const BytesToBytesCodec> make_crc32(const json::Json& config) {
    auto it = config.find("location");
    if (it != config.end() && *it != "start" && *it != "end") fail("crc32: unsupported location {}", it->dump());
    return std::make_shared<Checksummed>("crc32", zlib_crc32, it == config.end() || *it == "start");
}

}  // namespace kelvo::zarr::codecs
