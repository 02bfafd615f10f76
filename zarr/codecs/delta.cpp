// delta (numcodecs): each element of the chunk, in the order it is stored, minus the one
// before it; the first as it is. Decoding is a running sum in the element type (integers
// wrap around as numpy's do). It acts on the whole chunk as stored, so it wraps the
// `bytes` codec: the chunk is decoded into a buffer, summed, then copied into the view.
// Only `astype` equal to `dtype` (the default) is read.
#include "zarr/checked.hpp"
#include "zarr/codecs/codec.hpp"
#include "zarr/element_copy.hpp"

namespace kelvo::zarr::codecs {
namespace {

template <class T>
void running_sum(std::uint8_t* bytes, std::uint64_t n) {
    T sum{};
    for (std::uint64_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));
        sum = static_cast<T>(sum + v);
        std::memcpy(bytes + i * sizeof(T), &sum, sizeof(T));
    }
}

class Delta final : public ArrayToBytesCodec {
public:
    explicit Delta(std::shared_ptr<const ArrayToBytesCodec> bytes) : bytes_(std::move(bytes)) {}
    std::string_view name() const override { return "delta"; }
    std::optional<std::uint64_t> encoded_size(const ChunkRepr& repr) const override { return bytes_->encoded_size(repr); }
    void decode_into(std::span<const std::uint8_t> encoded, const ChunkRepr& repr, const ElementView& view) const override {
        // The bytes codec's own check, before the buffer is allocated.
        const std::uint64_t expected = *bytes_->encoded_size(repr);
        if (encoded.size() != expected) decode_fail("bytes: the chunk holds {} bytes, expected {}", encoded.size(), expected);
        const DataType& type = *repr.data_type;
        const std::uint64_t n = repr.num_elements();
        std::vector<std::uint8_t> chunk(expected);
        ElementView whole{chunk.data(), std::vector<std::uint64_t>(repr.shape.size(), 0), repr.shape, c_strides(repr.shape)};
        bytes_->decode_into(encoded, repr, whole);
        // Unsigned sums wrap the way numpy's signed ones do, without undefined overflow.
        if (type.kind == ElementKind::Float) {
            if (type.size == 4) running_sum<float>(chunk.data(), n);
            else running_sum<double>(chunk.data(), n);
        } else if (type.size == 1) running_sum<std::uint8_t>(chunk.data(), n);
        else if (type.size == 2) running_sum<std::uint16_t>(chunk.data(), n);
        else if (type.size == 4) running_sum<std::uint32_t>(chunk.data(), n);
        else running_sum<std::uint64_t>(chunk.data(), n);
        copy_region(chunk.data(), repr, view, 1);
    }

private:
    std::shared_ptr<const ArrayToBytesCodec> bytes_;
};

DataType numpy_type(const json::Json& v, std::string_view field) {
    if (!v.is_string()) fail("delta: invalid {} {}", field, v.dump());
    char order;
    return parse_v2_data_type(v, std::nullopt, order);
}

}  // namespace

std::shared_ptr<const ArrayToBytesCodec> make_delta(const json::Json& config, const ChunkRepr& decoded,
                                                    std::shared_ptr<const ArrayToBytesCodec> bytes) {
    const DataType& type = *decoded.data_type;
    const bool numeric = type.kind == ElementKind::Int || type.kind == ElementKind::UInt ||
                         (type.kind == ElementKind::Float && type.size >= 4);
    if (!numeric) fail("delta: cannot decode data type {}", kelvo::quoted(type.name));
    if (bytes->name() != "bytes") fail("delta: must come right before the bytes codec, not {}", kelvo::quoted(bytes->name()));
    auto dtype = config.find("dtype");
    if (dtype == config.end()) fail("delta: missing field `dtype`");
    const DataType declared = numpy_type(*dtype, "dtype");
    if (declared.kind != type.kind || declared.size != type.size)
        fail("delta: dtype {} is not the array's data type {}", dtype->dump(), type.name);
    if (auto astype = config.find("astype"); astype != config.end() && !astype->is_null()) {
        const DataType as = numpy_type(*astype, "astype");
        if (as.kind != type.kind || as.size != type.size)
            fail("delta: unsupported astype {} (only the array's own type is read)", astype->dump());
    }
    return std::make_shared<Delta>(std::move(bytes));
}

}  // namespace kelvo::zarr::codecs
