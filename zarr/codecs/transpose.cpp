// transpose: the encoded array's dimension i is the decoded array's dimension order[i].
// Decoding moves nothing: the view's dimensions are permuted the same way, so the
// elements land in place when the array->bytes codec writes them.
#include <algorithm>

#include "zarr/codecs/codec.hpp"

namespace kelvo::zarr::codecs {
namespace {

// Entry i of the result is entry order[i] of values: [a, b, c] under order [2, 0, 1] gives [c, a,
// b]; every entry of order must index into values.
template <class T>
std::vector<T> permuted(const std::vector<T>& values, const std::vector<std::uint64_t>& order) {
    std::vector<T> out(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) out[i] = values[order[i]];
    return out;
}

class Transpose final : public ArrayToArrayCodec {
public:
    explicit Transpose(std::vector<std::uint64_t> order) : order_(std::move(order)) {}
    std::string_view name() const override { return "transpose"; }
    // Only the shape is reordered; the data type and fill stay as decoded.
    ChunkRepr encoded_repr(const ChunkRepr& decoded) const override {
        ChunkRepr r = decoded;
        r.shape = permuted(decoded.shape, order_);
        return r;
    }
    // Permuting the strides with the shape means stepping along encoded dimension i moves along
    // decoded dimension order[i] in memory, so no element is copied.
    ElementView encoded_view(const ElementView& decoded) const override {
        ElementView v;
        v.base = decoded.base;
        v.start = permuted(decoded.start, order_);
        v.shape = permuted(decoded.shape, order_);
        v.strides = permuted(decoded.strides, order_);
        return v;
    }

private:
    std::vector<std::uint64_t> order_;
};

}  // namespace

// This overload does not check order; it must already be a permutation of the rank's dimensions.
std::shared_ptr<const ArrayToArrayCodec> make_transpose(std::vector<std::uint64_t> order) {
    return std::make_shared<Transpose>(std::move(order));
}

std::shared_ptr<const ArrayToArrayCodec> make_transpose(const json::Json& config, const ChunkRepr& decoded) {
    const std::size_t rank = decoded.shape.size();
    auto it = config.find("order");
    if (it == config.end()) fail("transpose: missing field `order`");
    std::vector<std::uint64_t> order;
    // "C" gives the identity; "F" reverses, so rank 3 gives [2, 1, 0].
    if (it->is_string() && (*it == "C" || *it == "F")) {
        for (std::size_t d = 0; d < rank; ++d) order.push_back(*it == "C" ? d : rank - 1 - d);
    } else {
        order = json::read_vec(*it, json::read_u64);
    }
    // A permutation has exactly rank entries, each below rank and none repeated: for rank 3, [0,
    // 0, 2] fails at the second 0.
    std::vector<bool> seen(rank, false);
    bool valid = order.size() == rank;
    for (std::uint64_t d : order) {
        if (!valid || d >= rank || seen[d]) {
            valid = false;
            break;
        }
        seen[d] = true;
    }
    if (!valid) fail("transpose: order {} is not a permutation of the {} dimensions", it->dump(), rank);
    return make_transpose(std::move(order));
}

}  // namespace kelvo::zarr::codecs
