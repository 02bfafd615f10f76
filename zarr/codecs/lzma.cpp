// lzma (numcodecs): one .xz stream (numcodecs' default format) or one legacy .lzma
// stream. Raw streams, whose filters the configuration would have to describe, are
// refused when the array opens. The output grows as the stream decodes, never past the
// bound, and the decoder may not take more memory than kMemoryLimit.
#include <lzma.h>

#include "zarr/checked.hpp"
#include "zarr/codecs/codec.hpp"

namespace kelvo::zarr::codecs {
namespace {

// Enough for the largest preset's dictionary (64 MiB) with room to spare.
constexpr std::uint64_t kMemoryLimit = std::uint64_t{256} << 20;

class Lzma final : public BytesToBytesCodec {
public:
    std::string_view name() const override { return "lzma"; }
    std::uint64_t max_encoded_size(std::uint64_t decoded) const override {
        return saturating_add(saturating_add(decoded, decoded / 16), 1 << 16);
    }
    DecodedBytes decode(std::span<const std::uint8_t> encoded, SizeBound bound) const override {
        lzma_stream z = LZMA_STREAM_INIT;
        if (lzma_auto_decoder(&z, kMemoryLimit, 0) != LZMA_OK) throw std::bad_alloc();
        struct End {
            lzma_stream* z;
            ~End() { lzma_end(z); }
        } end{&z};
        std::vector<std::uint8_t> out;
        z.next_in = encoded.data();
        z.avail_in = encoded.size();
        std::uint64_t produced = 0;
        while (true) {
            std::span<std::uint8_t> room = grow_output(out, produced, bound.limit);
            if (room.empty()) decode_fail("lzma: the data decodes to more than {} bytes", bound.limit);
            z.next_out = room.data();
            z.avail_out = room.size();
            const lzma_ret status = lzma_code(&z, LZMA_FINISH);
            produced += room.size() - z.avail_out;
            if (status == LZMA_STREAM_END) {
                if (z.avail_in != 0) decode_fail("lzma: {} bytes follow the end of the stream", z.avail_in);
                break;
            }
            if (status == LZMA_MEM_ERROR) throw std::bad_alloc();
            if (status == LZMA_MEMLIMIT_ERROR) decode_fail("lzma: decoding needs more than {} bytes of memory", kMemoryLimit);
            if (status == LZMA_BUF_ERROR) decode_fail("lzma: the data is cut off");
            if (status != LZMA_OK) decode_fail("lzma: the data is corrupt ({})", static_cast<int>(status));
        }
        if (produced > bound.limit) decode_fail("lzma: the data decodes to more than {} bytes", bound.limit);
        out.resize(produced);
        return DecodedBytes::own(std::move(out));
    }
};

}  // namespace

std::shared_ptr<const BytesToBytesCodec> make_lzma(const json::Json& config) {
    // numcodecs' formats: 1 .xz, 2 .lzma, 3 raw.
    if (auto it = config.find("format"); it != config.end() && !it->is_null() && *it != 1 && *it != 2)
        fail("lzma: unsupported format {} (only .xz and .lzma streams are read)", it->dump());
    if (auto it = config.find("filters"); it != config.end() && !it->is_null() && !(it->is_array() && it->empty())) {
        // Filters describe a raw stream; .xz streams carry their own.
        auto format = config.find("format");
        if (format == config.end() || *format != 1) fail("lzma: unsupported filters {}", it->dump());
    }
    return std::make_shared<Lzma>();
}

}  // namespace kelvo::zarr::codecs
