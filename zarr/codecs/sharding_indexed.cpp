#include "zarr/codecs/sharding_indexed.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zarr/checked.hpp"
#include "zarr/element_copy.hpp"

namespace kelvo::zarr::codecs {
namespace {

const FillValue& no_fill() {
    static const FillValue fill{std::vector<std::uint8_t>(8, 0), {}};
    return fill;
}

ChunkRepr index_repr(const std::vector<std::uint64_t>& chunks_per_shard) {
    ChunkRepr r;
    r.shape = chunks_per_shard;
    r.shape.push_back(2);
    r.data_type = &uint64_data_type();
    r.fill = &no_fill();
    return r;
}

}  // namespace

ShardingIndexed::ShardingIndexed(std::vector<std::uint64_t> inner_shape, std::vector<std::uint64_t> chunks_per_shard,
                                 CodecChain inner, CodecChain index, bool index_at_end, std::uint64_t index_size)
    : inner_shape_(std::move(inner_shape)),
      chunks_per_shard_(std::move(chunks_per_shard)),
      inner_(std::move(inner)),
      index_(std::move(index)),
      index_at_end_(index_at_end),
      index_size_(index_size) {}

ChunkRepr ShardingIndexed::inner_repr(const ChunkRepr& shard) const {
    return ChunkRepr{inner_shape_, shard.data_type, shard.fill};
}

ByteRange ShardingIndexed::index_range() const {
    if (index_at_end_) return ByteRangeSuffix{index_size_};
    return ByteRangeFromStart{0, index_size_};
}

std::span<const std::uint8_t> ShardingIndexed::index_bytes(std::span<const std::uint8_t> shard) const {
    if (shard.size() < index_size_)
        decode_fail("sharding_indexed: the shard holds {} bytes, too few for its index of {}", shard.size(), index_size_);
    return index_at_end_ ? shard.last(index_size_) : shard.first(index_size_);
}

std::vector<ShardingIndexed::Entry> ShardingIndexed::decode_index(std::span<const std::uint8_t> encoded) const {
    if (encoded.size() != index_size_)
        decode_fail("sharding_indexed: the index holds {} bytes, expected {}", encoded.size(), index_size_);
    const ChunkRepr repr = index_repr(chunks_per_shard_);
    const std::uint64_t count = checked_product(chunks_per_shard_, "shard index size");
    std::vector<std::uint64_t> raw(count * 2);
    ElementView all;
    all.base = reinterpret_cast<std::uint8_t*>(raw.data());
    all.start.assign(repr.shape.size(), 0);
    all.shape = repr.shape;
    all.strides = c_strides(repr.shape);
    try {
        index_.decode_into(encoded, repr, all);
    } catch (const DecodeError& e) {
        throw e.within("sharding_indexed: index");
    }
    std::vector<Entry> entries(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        Entry e{raw[2 * i], raw[2 * i + 1]};
        std::uint64_t end;
        if (!e.empty() && __builtin_add_overflow(e.offset, e.length, &end))
            decode_fail("sharding_indexed: index entry {} (offset {}, length {}) overflows", i, e.offset, e.length);
        entries[i] = e;
    }
    return entries;
}

std::vector<ShardingIndexed::Part> ShardingIndexed::parts(const ElementView& view, std::uint64_t element_size) const {
    const std::size_t rank = inner_shape_.size();
    std::vector<Part> out;
    std::vector<std::uint64_t> lo(rank), hi(rank);
    for (std::size_t d = 0; d < rank; ++d) {
        if (view.shape[d] == 0) return out;
        lo[d] = view.start[d] / inner_shape_[d];
        hi[d] = (view.start[d] + view.shape[d] - 1) / inner_shape_[d];
    }
    std::vector<std::uint64_t> index = lo;
    std::vector<std::uint64_t> box(rank);
    while (true) {
        std::uint64_t linear = 0;
        for (std::size_t d = 0; d < rank; ++d) {
            box[d] = index[d] * inner_shape_[d];
            linear = linear * chunks_per_shard_[d] + index[d];
        }
        if (auto sub = view.within(box, inner_shape_, element_size)) out.push_back(Part{index, linear, std::move(*sub)});
        bool advanced = false;
        for (std::size_t d = rank; d-- > 0;) {
            if (index[d] < hi[d]) {
                ++index[d];
                advanced = true;
                break;
            }
            index[d] = lo[d];
        }
        if (!advanced) return out;
    }
}

std::string ShardingIndexed::describe(std::span<const std::uint64_t> indices) {
    return fmt::format("[{}]", fmt::join(indices, ", "));
}

void ShardingIndexed::decode_into(std::span<const std::uint8_t> encoded, const ChunkRepr& repr,
                                  const ElementView& view) const {
    std::vector<Entry> index = decode_index(index_bytes(encoded));
    const ChunkRepr inner = inner_repr(repr);
    for (const Part& part : parts(view, destination_element_size(*repr.data_type))) {
        const Entry& entry = index[part.linear];
        if (entry.empty()) {
            fill_region(inner, part.view);
            continue;
        }
        if (entry.offset + entry.length > encoded.size())
            decode_fail("sharding_indexed: inner chunk {} (offset {}, length {}) lies past the end of the shard of {} bytes",
                        describe(part.indices), entry.offset, entry.length, encoded.size());
        try {
            inner_.decode_into(encoded.subspan(entry.offset, entry.length), inner, part.view);
        } catch (const DecodeError& e) {
            throw e.within(fmt::format("inner chunk {}", describe(part.indices)));
        }
    }
}

std::shared_ptr<const ArrayToBytesCodec> make_sharding_indexed(const json::Json& config, const ChunkRepr& decoded) {
    const std::size_t rank = decoded.shape.size();
    json::Record r(config, "sharding_indexed configuration", {"chunk_shape", "codecs", "index_codecs", "index_location"});
    std::vector<std::uint64_t> inner_shape = json::read_vec(r.required("chunk_shape"), json::read_u64);
    if (inner_shape.size() != rank)
        fail("sharding_indexed: chunk_shape has {} dimensions, the shard {}", inner_shape.size(), rank);
    std::vector<std::uint64_t> per_shard(rank);
    for (std::size_t d = 0; d < rank; ++d) {
        if (inner_shape[d] == 0 || decoded.shape[d] % inner_shape[d] != 0)
            fail("sharding_indexed: inner chunk shape {} does not divide the shard shape {}", ShardingIndexed::describe(inner_shape),
                 ShardingIndexed::describe(decoded.shape));
        per_shard[d] = decoded.shape[d] / inner_shape[d];
    }
    const std::uint64_t count = checked_product(per_shard, "inner chunks per shard");
    checked_mul(count, 16, "shard index size");

    ChunkRepr inner_repr{inner_shape, decoded.data_type, decoded.fill};
    CodecChain inner;
    try {
        inner = parse_codec_chain(r.required("codecs"), inner_repr);
    } catch (const Error& e) {
        fail("sharding_indexed: codecs: {}", e.what());
    }
    const ChunkRepr index = index_repr(per_shard);
    CodecChain index_chain;
    try {
        index_chain = parse_codec_chain(r.required("index_codecs"), index);
    } catch (const Error& e) {
        fail("sharding_indexed: index_codecs: {}", e.what());
    }
    std::optional<std::uint64_t> index_size = index_chain.encoded_size(index);
    if (!index_size) fail("sharding_indexed: index_codecs must encode the index to a fixed size (bytes, crc32c, transpose)");
    bool at_end = true;
    if (const json::Json* loc = r.optional("index_location")) {
        if (*loc != "start" && *loc != "end") fail("sharding_indexed: unsupported index_location {}", loc->dump());
        at_end = *loc == "end";
    }
    return std::make_shared<ShardingIndexed>(std::move(inner_shape), std::move(per_shard), std::move(inner),
                                             std::move(index_chain), at_end, *index_size);
}

}  // namespace kelvo::zarr::codecs
