/*
 * Runs zlib's inflate over a chunk while never writing past a known limit. Inflater owns one
 * z_stream and drives it, asking a callback for output space whenever the current span is full.
 * inflate_exact offers the caller's span plus one spare byte, so a stream that is too long is
 * caught. inflate_bounded grows a vector through grow_output, which stops at limit+1. DeflateCodec
 * uses the bounded form when decoding into a new buffer and the exact form when decoding in place.
 */
#include "zarr/codecs/inflate.hpp"

#include <algorithm>
#include <climits>
#include <functional>

#include <zlib.h>

#include "zarr/checked.hpp"
#include "zarr/codecs/codec.hpp"

namespace kelvo::zarr::codecs {
namespace {

class Inflater {
public:
    // Window bits 15 with 16 added makes zlib read only the gzip wrapper; plain 15 reads the zlib
    // wrapper. A failed init is reported as an allocation failure.
    Inflater(std::string_view codec, DeflateWrapper wrapper) : codec_(codec), wrapper_(wrapper) {
        if (inflateInit2(&z_, wrapper == DeflateWrapper::Gzip ? 15 + 16 : 15) != Z_OK) throw std::bad_alloc();
    }
    // Runs on every exit, including the exceptions thrown by decode_fail inside run.
    ~Inflater() { inflateEnd(&z_); }
    // A copy would share the z_stream and end it twice.
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Inflates `encoded`, asking `room(produced)` for the next output span whenever the
    // current one is full (an empty one: more than `limit` bytes); returns the total size.
    std::uint64_t run(std::span<const std::uint8_t> encoded, std::uint64_t limit,
                      const std::function<std::span<std::uint8_t>(std::uint64_t)>& room) {
        std::span<const std::uint8_t> input = encoded;
        std::uint64_t produced = 0;
        std::span<std::uint8_t> out = room(0);
        if (input.empty()) decode_fail("{}: the chunk is empty", codec_);
        while (true) {
            if (out.empty()) {
                out = room(produced);
                if (out.empty()) decode_fail("{}: the data decodes to more than {} bytes", codec_, limit);
            }
            // avail_in and avail_out are uInt, so each pass offers at most UINT_MAX bytes;
            // anything beyond that is handled on later passes.
            std::size_t in_now = std::min<std::size_t>(input.size(), UINT_MAX);
            std::size_t out_now = std::min<std::size_t>(out.size(), UINT_MAX);
            z_.next_in = const_cast<Bytef*>(input.data());
            z_.avail_in = static_cast<uInt>(in_now);
            z_.next_out = out.data();
            z_.avail_out = static_cast<uInt>(out_now);
            int status = inflate(&z_, Z_NO_FLUSH);
            std::size_t used = in_now - z_.avail_in, written = out_now - z_.avail_out;
            input = input.subspan(used);
            out = out.subspan(written);
            produced += written;
            // The stream may end only where the input ends. For gzip, a following member's magic
            // bytes reset the inflater while produced keeps counting; any other trailing bytes
            // fail.
            if (status == Z_STREAM_END) {
                if (input.empty()) return produced;
                // gzip allows several members one after another; anything else is junk.
                if (wrapper_ == DeflateWrapper::Gzip && input.size() >= 2 && input[0] == 0x1f && input[1] == 0x8b) {
                    inflateReset(&z_);
                    continue;
                }
                decode_fail("{}: {} bytes follow the end of the stream", codec_, input.size());
            }
            if (status == Z_NEED_DICT || status == Z_DATA_ERROR) decode_fail("{}: the data is corrupt ({})", codec_, z_.msg ? z_.msg : "invalid stream");
            if (status == Z_MEM_ERROR) throw std::bad_alloc();
            // Z_BUF_ERROR means no progress. With input left, the output was full and the loop
            // asks for more room; with no input left, the stream is cut short.
            if (status == Z_BUF_ERROR && input.empty()) decode_fail("{}: the data is cut off", codec_);
            if (status != Z_OK && status != Z_BUF_ERROR) decode_fail("{}: inflate failed ({})", codec_, status);
        }
    }

private:
    std::string_view codec_;
    DeflateWrapper wrapper_;
    z_stream z_{};
};

}  // namespace

// The callback hands out `out`, then one spare byte once `out` is full, then nothing. Example with
// a 1000-byte out: a 1001-byte stream fills out and the spare byte, so n is 1001 and the size
// check fails. A longer stream hits the empty span inside run. With an empty out, the spare byte
// is offered at once.
void inflate_exact(std::string_view codec, DeflateWrapper wrapper, std::span<const std::uint8_t> encoded,
                   std::span<std::uint8_t> out) {
    // One spare byte past the chunk shows a stream that is too long.
    std::uint8_t spare = 0;
    Inflater inflater(codec, wrapper);
    std::uint64_t n = inflater.run(encoded, out.size(), [&](std::uint64_t produced) -> std::span<std::uint8_t> {
        if (produced == 0 && !out.empty()) return out;
        if (produced == out.size()) return {&spare, 1};
        return {};
    });
    if (n > out.size()) decode_fail("{}: the data decodes to more than {} bytes", codec, out.size());
    if (n != out.size()) decode_fail("{}: decoded {} bytes, expected {}", codec, n, out.size());
}

// grow_output lets the buffer reach limit+1 bytes, so n above limit means overflow. The final
// resize drops the unused part of the last growth.
std::vector<std::uint8_t> inflate_bounded(std::string_view codec, DeflateWrapper wrapper,
                                          std::span<const std::uint8_t> encoded, std::uint64_t limit) {
    std::vector<std::uint8_t> out;
    Inflater inflater(codec, wrapper);
    std::uint64_t n = inflater.run(encoded, limit, [&](std::uint64_t produced) -> std::span<std::uint8_t> {
        if (produced > limit) return {};
        return grow_output(out, produced, limit);
    });
    if (n > limit) decode_fail("{}: the data decodes to more than {} bytes", codec, limit);
    out.resize(n);
    return out;
}

// Example: 1048576 decoded bytes give 1048576 + 5120 + 65536 = 1119232.
std::uint64_t DeflateCodec::max_encoded_size(std::uint64_t decoded) const {
    // Stored blocks cost 5 bytes per 16 KiB; headers (with names and comments) are given
    // generous room.
    return saturating_add(saturating_add(decoded, decoded / 1024 * 5), 1 << 16);
}

DecodedBytes DeflateCodec::decode(std::span<const std::uint8_t> encoded, SizeBound bound) const {
    // The buffer grows as the stream inflates, even when the size is known: a chunk that
    // claims gigabytes must not get them before its few bytes are found to fall short.
    std::vector<std::uint8_t> out = inflate_bounded(name(), wrapper_, encoded, bound.limit);
    // Size is checked only after inflation, so the buffer grows with real output, not with the
    // claimed size.
    if (bound.exact && out.size() != *bound.exact) decode_fail("{}: decoded {} bytes, expected {}", name(), out.size(), *bound.exact);
    return DecodedBytes::own(std::move(out));
}

// Writes straight into the caller's span; inflate_exact does all the size checking.
void DeflateCodec::decode_into(std::span<const std::uint8_t> encoded, std::span<std::uint8_t> out) const {
    inflate_exact(name(), wrapper_, encoded, out);
}

// Only checks that a present level is an integer. The value is neither range-checked nor passed to
// DeflateCodec.
void check_deflate_level(std::string_view codec, const json::Json& config) {
    if (auto it = config.find("level"); it != config.end() && !it->is_number_integer())
        fail("{}: invalid level {}", codec, it->dump());
}

}  // namespace kelvo::zarr::codecs
