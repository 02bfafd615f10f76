// bytes: the elements in C order, each in the configured byte order ("endian" is required
// for types wider than one byte).
#include <bit>

#include "zarr/checked.hpp"
#include "zarr/codecs/codec.hpp"
#include "zarr/element_copy.hpp"

namespace kelvo::zarr::codecs {
namespace {

class BytesCodec final : public ArrayToBytesCodec {
public:
    explicit BytesCodec(bool big_endian) : big_endian_(big_endian) {}
    std::string_view name() const override { return "bytes"; }
    std::optional<std::uint64_t> encoded_size(const ChunkRepr& repr) const override {
        return checked_mul(repr.num_elements(), repr.data_type->size, "chunk size");
    }
    bool is_native_bytes(const ChunkRepr& repr) const override { return swap_unit(repr) <= 1; }
    void decode_into(std::span<const std::uint8_t> encoded, const ChunkRepr& repr, const ElementView& view) const override {
        const std::uint64_t expected = *encoded_size(repr);
        if (encoded.size() != expected) decode_fail("bytes: the chunk holds {} bytes, expected {}", encoded.size(), expected);
        copy_region(encoded.data(), repr, view, swap_unit(repr));
    }

private:
    // The unit whose bytes are reversed, or 1 when the stored order is the machine's.
    std::uint64_t swap_unit(const ChunkRepr& repr) const {
        const DataType& t = *repr.data_type;
        std::uint64_t unit = t.kind == ElementKind::Complex ? t.size / 2 : t.size;
        if (unit <= 1 || t.kind == ElementKind::Opaque) return 1;
        return big_endian_ == (std::endian::native == std::endian::big) ? 1 : unit;
    }

    bool big_endian_;
};

}  // namespace

std::shared_ptr<const ArrayToBytesCodec> make_bytes(bool big_endian) { return std::make_shared<BytesCodec>(big_endian); }

std::shared_ptr<const ArrayToBytesCodec> make_bytes(const json::Json& config, const ChunkRepr& decoded) {
    const DataType& type = *decoded.data_type;
    if (type.kind == ElementKind::String) fail("bytes: cannot encode data type {}", kelvo::quoted(type.name));
    auto it = config.find("endian");
    if (it == config.end() || it->is_null()) {
        if (type.size > 1 && type.kind != ElementKind::Opaque) fail("bytes: missing field `endian` for {}", type.name);
        return make_bytes(false);
    }
    if (*it != "little" && *it != "big") fail("bytes: unsupported endian {}", it->dump());
    return make_bytes(*it == "big");
}

}  // namespace kelvo::zarr::codecs
