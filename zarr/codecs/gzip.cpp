// gzip: DEFLATE data in the gzip format (one or more members). Inflation is bounded by
// the expected size, so a hostile stream cannot decode past it.
#include "zarr/checked.hpp"
#include "zarr/codecs/codec.hpp"
#include "zarr/codecs/inflate.hpp"

namespace kelvo::zarr::codecs {
namespace {

class GzipCodec final : public BytesToBytesCodec {
public:
    std::string_view name() const override { return "gzip"; }
    std::uint64_t max_encoded_size(std::uint64_t decoded) const override {
        // Stored blocks cost 5 bytes per 16 KiB; headers (with names and comments) are
        // given generous room.
        return saturating_add(saturating_add(decoded, decoded / 1024 * 5), 1 << 16);
    }
    DecodedBytes decode(std::span<const std::uint8_t> encoded, SizeBound bound) const override {
        if (bound.exact) {
            std::vector<std::uint8_t> out(*bound.exact);
            inflate_exact(name(), DeflateWrapper::Gzip, encoded, out);
            return DecodedBytes::own(std::move(out));
        }
        return DecodedBytes::own(inflate_bounded(name(), DeflateWrapper::Gzip, encoded, bound.limit));
    }
    void decode_into(std::span<const std::uint8_t> encoded, std::span<std::uint8_t> out) const override {
        inflate_exact(name(), DeflateWrapper::Gzip, encoded, out);
    }
};

}  // namespace

std::shared_ptr<const BytesToBytesCodec> make_gzip(const json::Json& config) {
    if (auto it = config.find("level"); it != config.end() && !it->is_number_integer())
        fail("gzip: invalid level {}", it->dump());
    return std::make_shared<GzipCodec>();
}

}  // namespace kelvo::zarr::codecs
