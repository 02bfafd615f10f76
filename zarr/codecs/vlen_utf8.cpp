// vlen-utf8: variable-length UTF-8 texts. The encoding is a little-endian u32 count of
// items, then each item as a little-endian u32 byte length followed by its bytes. The
// count must be the chunk's element count and every length must lie inside the buffer;
// each element read must be valid UTF-8.
#include "zarr/codecs/codec.hpp"
#include "zarr/element_copy.hpp"
#include "zarr/utf8.hpp"

namespace kelvo::zarr::codecs {
namespace {

std::uint32_t read_u32le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

class VlenUtf8 final : public ArrayToBytesCodec {
public:
    std::string_view name() const override { return "vlen-utf8"; }
    void decode_into(std::span<const std::uint8_t> encoded, const ChunkRepr& repr, const ElementView& view) const override {
        const std::uint64_t count = repr.num_elements();
        if (encoded.size() < 4) decode_fail("vlen-utf8: {} bytes hold no item count", encoded.size());
        const std::uint32_t stored = read_u32le(encoded.data());
        if (stored != count) decode_fail("vlen-utf8: the chunk holds {} items, expected {}", stored, count);
        // Each item takes at least its 4-byte length: a count the bytes cannot hold is
        // refused before the table of items is allocated.
        if ((encoded.size() - 4) / 4 < count)
            decode_fail("vlen-utf8: {} bytes cannot hold {} items", encoded.size(), count);
        std::vector<std::uint64_t> offsets(count + 1);
        std::uint64_t pos = 4;
        for (std::uint64_t i = 0; i < count; ++i) {
            if (encoded.size() - pos < 4) decode_fail("vlen-utf8: item {} is cut off", i);
            std::uint32_t length = read_u32le(encoded.data() + pos);
            pos += 4;
            if (encoded.size() - pos < length) decode_fail("vlen-utf8: item {} of {} bytes runs past the end", i, length);
            offsets[i] = pos;
            pos += length;
        }
        if (pos != encoded.size()) decode_fail("vlen-utf8: {} bytes follow the last item", encoded.size() - pos);
        offsets[count] = pos;

        // Item i ends 4 bytes before item i + 1 starts (its successor's length field).
        auto item = [&](std::uint64_t i) {
            std::uint64_t begin = offsets[i];
            std::uint64_t end = i + 1 < count ? offsets[i + 1] - 4 : offsets[count];
            return std::string_view(reinterpret_cast<const char*>(encoded.data()) + begin, end - begin);
        };
        std::vector<std::uint64_t> src_strides = c_strides(repr.shape);
        std::uint64_t origin = 0;
        for (std::size_t d = 0; d < view.start.size(); ++d) origin += view.start[d] * src_strides[d];
        auto* dst = reinterpret_cast<std::string*>(view.base);
        for_each_run(view.shape, src_strides, view.strides,
                     [&](std::uint64_t a, std::uint64_t b, std::uint64_t n, std::uint64_t as, std::uint64_t bs) {
                         for (std::uint64_t k = 0; k < n; ++k) {
                             std::uint64_t index = origin + a + k * as;
                             std::string_view text = item(index);
                             if (!is_valid_utf8(text))
                                 throw DecodeError(fmt::format("vlen-utf8: item {} is not valid UTF-8", index),
                                                   ArrayErrorKind::Utf8);
                             dst[b + k * bs].assign(text);
                         }
                     });
    }
};

}  // namespace

std::shared_ptr<const ArrayToBytesCodec> make_vlen_utf8(const json::Json& config, const ChunkRepr& decoded) {
    if (decoded.data_type->kind != ElementKind::String)
        fail("vlen-utf8: cannot encode data type {}", kelvo::quoted(decoded.data_type->name));
    return std::make_shared<VlenUtf8>();
}

}  // namespace kelvo::zarr::codecs
