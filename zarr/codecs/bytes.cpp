// bytes: the elements in C order, each in the configured byte order ("endian" is required
// for types wider than one byte). Fixed-width texts become UTF-8 strings without their
// NUL padding.
#include <bit>

#include <fmt/format.h>

#include "zarr/checked.hpp"
#include "zarr/codecs/codec.hpp"
#include "zarr/element_copy.hpp"
#include "zarr/utf8.hpp"

namespace kelvo::zarr::codecs {
namespace {

// Decodes chunks stored as raw fixed-size elements. Numbers are copied with any byte reversal, and
// fixed-width texts become std::string objects with their padding dropped.
class BytesCodec final : public ArrayToBytesCodec {
public:
    explicit BytesCodec(bool big_endian) : big_endian_(big_endian) {}
    std::string_view name() const override { return "bytes"; }
    std::optional<std::uint64_t> encoded_size(const ChunkRepr& repr) const override {
        // checked_mul throws when the shape's byte size overflows, so the size never wraps to a
        // small value.
        return checked_mul(repr.num_elements(), repr.data_type->size, "chunk size");
    }
    // Text needs conversion and a swap unit above 1 needs byte reversal, and either one rules out
    // writing the stored bytes straight into the destination.
    bool is_native_bytes(const ChunkRepr& repr) const override { return !repr.data_type->is_text() && swap_unit(repr) <= 1; }
    void decode_into(std::span<const std::uint8_t> encoded, const ChunkRepr& repr, const ElementView& view) const override {
        // encoded_size here always returns a value or throws, and the exact length is required
        // before any copy reads from encoded.
        const std::uint64_t expected = *encoded_size(repr);
        if (encoded.size() != expected) decode_fail("bytes: the chunk holds {} bytes, expected {}", encoded.size(), expected);
        if (repr.data_type->is_text()) copy_texts(encoded.data(), repr, view);
        else copy_region(encoded.data(), repr, view, swap_unit(repr));
    }

private:
    // NumPy pads texts with NULs at the end and keeps any before the last other unit.
    void copy_texts(const std::uint8_t* chunk, const ChunkRepr& repr, const ElementView& view) const {
        const DataType& type = *repr.data_type;
        const bool utf32 = type.kind == ElementKind::FixedUtf32;
        // Only UTF-32 units need reversing, since UTF-8 is read byte by byte whatever the byte
        // order.
        const bool swap = utf32 && big_endian_ != (std::endian::native == std::endian::big);
        const std::uint64_t size = type.size;
        std::vector<std::uint64_t> src_strides = c_strides(repr.shape);
        std::uint64_t origin = 0;
        // origin is the region's first element within the chunk. For example, shape {4, 5} with
        // C-order strides {5, 1} and start {1, 2} gives 7.
        for (std::size_t d = 0; d < view.start.size(); ++d) origin += view.start[d] * src_strides[d];
        // For text, the destination holds std::string objects, matching destination_element_size.
        auto* dst = reinterpret_cast<std::string*>(view.base);
        auto text_of = [&](std::uint64_t index, std::string& out) {
            const std::uint8_t* p = chunk + index * size;
            out.clear();
            if (!utf32) {
                std::uint64_t n = size;
                while (n > 0 && p[n - 1] == 0) --n;
                out.assign(reinterpret_cast<const char*>(p), n);
                if (!is_valid_utf8(out))
                    throw DecodeError(fmt::format("bytes: item {} is not valid UTF-8", index), ArrayErrorKind::Utf8);
                return;
            }
            std::uint64_t units = size / 4;
            auto unit = [&](std::uint64_t k) {
                std::uint32_t u;
                // Chunk bytes need not be 4-aligned, so the unit is copied out rather than read
                // through a uint32_t pointer.
                std::memcpy(&u, p + 4 * k, 4);
                return swap ? __builtin_bswap32(u) : u;
            };
            while (units > 0 && unit(units - 1) == 0) --units;
            for (std::uint64_t k = 0; k < units; ++k)
                if (!append_utf8(out, unit(k)))
                    throw DecodeError(fmt::format("bytes: item {} holds {:#x}, which is no Unicode character", index, unit(k)),
                                      ArrayErrorKind::Utf8);
        };
        // Each run has n elements starting at source offset a and destination offset b, stepping
        // by as and bs, both counted in elements.
        for_each_run(view.shape, src_strides, view.strides,
                     [&](std::uint64_t a, std::uint64_t b, std::uint64_t n, std::uint64_t as, std::uint64_t bs) {
                         for (std::uint64_t k = 0; k < n; ++k) text_of(origin + a + k * as, dst[b + k * bs]);
                     });
    }

    // The unit whose bytes are reversed, or 1 when the stored order is the machine's.
    std::uint64_t swap_unit(const ChunkRepr& repr) const {
        const DataType& t = *repr.data_type;
        // A complex value is two floats swapped separately, so a 16-byte complex swaps in units of
        // 8.
        std::uint64_t unit = t.kind == ElementKind::Complex ? t.size / 2 : t.size;
        // One-byte and opaque types never have their bytes reordered.
        if (unit <= 1 || t.kind == ElementKind::Opaque) return 1;
        return big_endian_ == (std::endian::native == std::endian::big) ? 1 : unit;
    }

    bool big_endian_;
};

}  // namespace

std::shared_ptr<const ArrayToBytesCodec> make_bytes(bool big_endian) { return std::make_shared<BytesCodec>(big_endian); }

std::shared_ptr<const ArrayToBytesCodec> make_bytes(const json::Json& config, const ChunkRepr& decoded) {
    const DataType& type = *decoded.data_type;
    // Strings have no fixed width, so bytes refuses them.
    if (type.kind == ElementKind::String) fail("bytes: cannot encode data type {}", kelvo::quoted(type.name));
    auto it = config.find("endian");
    if (it == config.end() || it->is_null()) {
        // Without endian, only one-byte, opaque and fixed-bytes types are accepted, and they
        // decode as little-endian.
        if (type.size > 1 && type.kind != ElementKind::Opaque && type.kind != ElementKind::FixedBytes)
            fail("bytes: missing field `endian` for {}", type.name);
        return make_bytes(false);
    }
    if (*it != "little" && *it != "big") fail("bytes: unsupported endian {}", it->dump());
    return make_bytes(*it == "big");
}

}  // namespace kelvo::zarr::codecs
