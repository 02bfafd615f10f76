// bz2 (numcodecs): one bzip2 stream. The output grows as the stream decodes, never past
// the bound.
#include <bzlib.h>

#include <climits>

#include "zarr/checked.hpp"
#include "zarr/codecs/codec.hpp"

namespace kelvo::zarr::codecs {
namespace {

// Decompresses one bzip2 stream into a growing buffer, refusing output past bound.limit and any
// bytes after the stream ends.
class Bz2 final : public BytesToBytesCodec {
public:
    std::string_view name() const override { return "bz2"; }
    std::uint64_t max_encoded_size(std::uint64_t decoded) const override {
        // bzip2's documented worst case: 1 % larger plus 600 bytes.
        return saturating_add(saturating_add(decoded, decoded / 100), 600);
    }
    DecodedBytes decode(std::span<const std::uint8_t> encoded, SizeBound bound) const override {
        bz_stream z{};
        // An init failure is reported as lack of memory.
        if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) throw std::bad_alloc();
        // End releases the decoder on every exit, including when decode_fail throws.
        struct End {
            bz_stream* z;
            ~End() { BZ2_bzDecompressEnd(z); }
        } end{&z};
        std::vector<std::uint8_t> out;
        std::span<const std::uint8_t> input = encoded;
        std::uint64_t produced = 0;
        while (true) {
            std::span<std::uint8_t> room = grow_output(out, produced, bound.limit);
            if (room.empty()) decode_fail("bz2: the data decodes to more than {} bytes", bound.limit);
            // bzip2 counts in unsigned int, so each pass offers at most UINT_MAX bytes each way,
            // and later passes feed the rest.
            const unsigned in_now = static_cast<unsigned>(std::min<std::size_t>(input.size(), UINT_MAX));
            const unsigned out_now = static_cast<unsigned>(std::min<std::size_t>(room.size(), UINT_MAX));
            z.next_in = const_cast<char*>(reinterpret_cast<const char*>(input.data()));
            z.avail_in = in_now;
            z.next_out = reinterpret_cast<char*>(room.data());
            z.avail_out = out_now;
            const int status = BZ2_bzDecompress(&z);
            // What bzip2 consumed and wrote is read from how far avail_in and avail_out dropped.
            input = input.subspan(in_now - z.avail_in);
            produced += out_now - z.avail_out;
            if (status == BZ_STREAM_END) {
                if (!input.empty()) decode_fail("bz2: {} bytes follow the end of the stream", input.size());
                break;
            }
            if (status == BZ_MEM_ERROR) throw std::bad_alloc();
            if (status != BZ_OK) decode_fail("bz2: the data is corrupt ({})", status);
            // With no input left and room unused, the stream ended early.
            if (input.empty() && z.avail_out > 0) decode_fail("bz2: the data is cut off");
        }
        // grow_output allows one byte beyond the limit, so a stream that ends exactly there is
        // refused here.
        if (produced > bound.limit) decode_fail("bz2: the data decodes to more than {} bytes", bound.limit);
        out.resize(produced);
        return DecodedBytes::own(std::move(out));
    }
};

}  // namespace

std::shared_ptr<const BytesToBytesCodec> make_bz2(const json::Json& config) {
    // level only describes encoding, so any integer passes and decoding ignores it.
    if (auto it = config.find("level"); it != config.end() && !it->is_number_integer()) fail("bz2: invalid level {}", it->dump());
    return std::make_shared<Bz2>();
}

}  // namespace kelvo::zarr::codecs
