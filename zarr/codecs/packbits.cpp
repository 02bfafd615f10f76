// packbits: booleans and integers packed into fewer bits. Every element contributes the
// bits first_bit..last_bit of its value (all bits by default; one for bool), element
// after element in C order, into a little-endian bit stream: stream bit j is bit j % 8 of
// byte j / 8. `padding_encoding` adds a byte holding the number of unused bits of the
// last byte: "first_byte" before the stream, "last_byte" after it ("start_byte" and
// "end_byte" are read as the same); "none" (the default) adds nothing. Decoded signed
// integers are sign-extended from last_bit.
#include "zarr/checked.hpp"
#include "zarr/codecs/codec.hpp"
#include "zarr/element_copy.hpp"

namespace kelvo::zarr::codecs {
namespace {

enum class Padding { None, First, Last };

class PackBits final : public ArrayToBytesCodec {
public:
    PackBits(Padding padding, unsigned first_bit, unsigned last_bit)
        : padding_(padding), first_bit_(first_bit), last_bit_(last_bit) {}
    std::string_view name() const override { return "packbits"; }

    std::optional<std::uint64_t> encoded_size(const ChunkRepr& repr) const override {
        std::uint64_t bits = checked_mul(repr.num_elements(), bits_per_element(), "chunk size");
        return bits / 8 + (bits % 8 != 0) + (padding_ != Padding::None);
    }

    void decode_into(std::span<const std::uint8_t> encoded, const ChunkRepr& repr, const ElementView& view) const override {
        const std::uint64_t expected = *encoded_size(repr);
        if (encoded.size() != expected) decode_fail("packbits: the chunk holds {} bytes, expected {}", encoded.size(), expected);
        const std::uint64_t n = repr.num_elements();
        const unsigned k = bits_per_element();
        std::span<const std::uint8_t> stream = encoded;
        if (padding_ != Padding::None) {
            std::uint8_t stored = padding_ == Padding::First ? encoded.front() : encoded.back();
            stream = padding_ == Padding::First ? encoded.subspan(1) : encoded.first(encoded.size() - 1);
            std::uint64_t unused = stream.size() * 8 - n * k;
            if (stored != unused) decode_fail("packbits: padding byte says {} unused bits, expected {}", stored, unused);
        }
        const DataType& type = *repr.data_type;
        const unsigned width = static_cast<unsigned>(type.size * 8);
        const bool sign_extend = type.kind == ElementKind::Int && last_bit_ + 1 < width;
        std::vector<std::uint8_t> elements(checked_mul(n, type.size, "chunk size"));
        std::uint64_t bit = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint64_t value = 0;
            for (unsigned b = 0; b < k; ++b, ++bit)
                if (stream[bit / 8] >> (bit % 8) & 1) value |= std::uint64_t{1} << b;
            value <<= first_bit_;
            if (sign_extend && (value >> last_bit_ & 1)) value |= ~std::uint64_t{0} << last_bit_;
            std::uint8_t* out = elements.data() + i * type.size;
            for (std::uint64_t byte = 0; byte < type.size; ++byte) {
                std::uint64_t shift = std::endian::native == std::endian::little ? byte : type.size - 1 - byte;
                out[byte] = static_cast<std::uint8_t>(value >> (8 * shift));
            }
        }
        copy_region(elements.data(), repr, view, 1);
    }

private:
    unsigned bits_per_element() const { return last_bit_ - first_bit_ + 1; }

    Padding padding_;
    unsigned first_bit_, last_bit_;
};

}  // namespace

std::shared_ptr<const ArrayToBytesCodec> make_packbits(const json::Json& config, const ChunkRepr& decoded) {
    const DataType& type = *decoded.data_type;
    unsigned width;
    if (type.kind == ElementKind::Bool) width = 1;
    else if (type.kind == ElementKind::Int || type.kind == ElementKind::UInt) width = static_cast<unsigned>(type.size * 8);
    else fail("packbits: cannot encode data type {}", kelvo::quoted(type.name));
    Padding padding = Padding::None;
    if (auto it = config.find("padding_encoding"); it != config.end() && !it->is_null()) {
        if (*it == "none") padding = Padding::None;
        else if (*it == "first_byte" || *it == "start_byte") padding = Padding::First;
        else if (*it == "last_byte" || *it == "end_byte") padding = Padding::Last;
        else fail("packbits: unsupported padding_encoding {}", it->dump());
    }
    auto bit = [&](std::string_view key, unsigned fallback) -> unsigned {
        auto it = config.find(key);
        if (it == config.end() || it->is_null()) return fallback;
        std::uint64_t v = json::read_u64(*it);
        if (v >= width) fail("packbits: {} {} is outside the {} bits of {}", key, v, width, type.name);
        return static_cast<unsigned>(v);
    };
    unsigned first = bit("first_bit", 0), last = bit("last_bit", width - 1);
    if (first > last) fail("packbits: first_bit {} is after last_bit {}", first, last);
    return std::make_shared<PackBits>(padding, first, last);
}

}  // namespace kelvo::zarr::codecs
