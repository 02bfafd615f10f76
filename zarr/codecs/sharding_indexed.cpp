/*
 * Decodes shards whose layout is fixed when the array opens: make_sharding_indexed reads the
 * configuration into the inner chunk shape, the number of inner chunks per dimension, the inner
 * and index codec chains, and where and how large the encoded index is. decode_into takes the
 * index bytes from the shard's start or end, decodes them into (offset, length) entries, and asks
 * parts() which inner chunks the view touches. decode_parts then walks those chunks by number:
 * each Part is computed from first_ and extent_ alone, its entry is looked up by its linear place,
 * and its bytes go through the inner chain or, if never written, the region is filled. The index
 * must be decoded by decode_index before decode_parts runs, because decode_parts relies on its
 * overflow check.
 */
#include "zarr/codecs/sharding_indexed.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zarr/checked.hpp"
#include "zarr/element_copy.hpp"

namespace kelvo::zarr::codecs {
namespace {

// A function-local static, so the pointer that index_repr stores stays valid for the program's
// life; its eight zero bytes are the size of one uint64 element.
const FillValue& no_fill() {
    static const FillValue fill{std::vector<std::uint8_t>(8, 0), {}};
    return fill;
}

// The index as a uint64 array of shape chunks_per_shard plus a last dimension of 2 (offset, then
// length): 2 by 3 inner chunks give shape [2, 3, 2], 12 values, 96 bytes before the index codecs
// run.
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

// Every inner chunk has the same fixed shape; only the data type and fill come from the shard.
ChunkRepr ShardingIndexed::inner_repr(const ChunkRepr& shard) const {
    return ChunkRepr{inner_shape_, shard.data_type, shard.fill};
}

// Saturating arithmetic: 4 inner chunks of at most 100 bytes and an index of 80 give 480, and any
// overflow yields UINT64_MAX.
std::uint64_t ShardingIndexed::max_encoded_size(const ChunkRepr& repr) const {
    const std::uint64_t inner = inner_.max_encoded_size(inner_repr(repr));
    // UINT64_MAX from the inner chain means no bound, so it is passed on rather than multiplied.
    if (inner == UINT64_MAX) return UINT64_MAX;
    std::uint64_t count = 1;
    for (std::uint64_t n : chunks_per_shard_) count = saturating_mul(count, n);
    return saturating_add(index_size_, saturating_mul(count, inner));
}

// A suffix range fetches the index without knowing the shard's length.
ByteRange ShardingIndexed::index_range() const {
    if (index_at_end_) return ByteRangeSuffix{index_size_};
    return ByteRangeFromStart{0, index_size_};
}

std::span<const std::uint8_t> ShardingIndexed::index_bytes(std::span<const std::uint8_t> shard) const {
    // first() and last() require index_size_ not to exceed the span's size, so a short shard is
    // refused here.
    if (shard.size() < index_size_)
        decode_fail("sharding_indexed: the shard holds {} bytes, too few for its index of {}", shard.size(), index_size_);
    return index_at_end_ ? shard.last(index_size_) : shard.first(index_size_);
}

std::vector<ShardingIndexed::Entry> ShardingIndexed::decode_index(std::span<const std::uint8_t> encoded) const {
    if (encoded.size() != index_size_)
        decode_fail("sharding_indexed: the index holds {} bytes, expected {}", encoded.size(), index_size_);
    const ChunkRepr repr = index_repr(chunks_per_shard_);
    // The same product make_sharding_indexed checked when the codec was built, so it cannot
    // overflow here.
    const std::uint64_t count = checked_product(chunks_per_shard_, "shard index size");
    // The (offset, length) pairs decode straight into the entries, laid out alike; their
    // number is that of the index bytes just read, which hold 16 bytes for each.
    static_assert(sizeof(Entry) == 2 * sizeof(std::uint64_t) && std::is_standard_layout_v<Entry>);
    std::vector<Entry> entries(count);
    // A C-ordered view over the whole entry vector, starting at zero, so the index chain writes
    // each pair straight into its Entry.
    ElementView all;
    all.base = reinterpret_cast<std::uint8_t*>(entries.data());
    all.start.assign(repr.shape.size(), 0);
    all.shape = repr.shape;
    all.strides = c_strides(repr.shape);
    try {
        index_.decode_into(encoded, repr, all);
    } catch (const DecodeError& e) {
        // Rethrown with context so a corrupt index or bad checksum is named as the index's.
        throw e.within("sharding_indexed: index");
    }
    for (std::uint64_t i = 0; i < count; ++i) {
        const Entry& e = entries[i];
        std::uint64_t end;
        // Empty entries are all-ones and would overflow, so they are skipped; any other entry
        // whose offset plus length wraps, such as offset 2^64 - 8 with length 16, fails, which
        // lets decode_parts add them without wrapping.
        if (!e.empty() && __builtin_add_overflow(e.offset, e.length, &end))
            decode_fail("sharding_indexed: index entry {} (offset {}, length {}) overflows", i, e.offset, e.length);
    }
    return entries;
}

// Per dimension, the first and last inner chunk the view touches: with an inner size of 10, a view
// starting at 15 of extent 20 ends at 34, so first is 1, last is 3 and extent is 3.
ShardingIndexed::Parts ShardingIndexed::parts(const ElementView& view, std::uint64_t element_size) const {
    const std::size_t rank = inner_shape_.size();
    Parts p;
    p.codec_ = this;
    p.view_ = view;
    p.element_size_ = element_size;
    p.first_.resize(rank);
    p.extent_.resize(rank);
    p.count_ = 1;
    for (std::size_t d = 0; d < rank; ++d) {
        // A view with no elements touches no chunk; returning early also avoids start + shape - 1
        // wrapping below zero.
        if (view.shape[d] == 0) {
            p.count_ = 0;
            return p;
        }
        p.first_[d] = view.start[d] / inner_shape_[d];
        p.extent_[d] = (view.start[d] + view.shape[d] - 1) / inner_shape_[d] - p.first_[d] + 1;
        p.count_ *= p.extent_[d];  // no more than the view's elements
    }
    return p;
}

// Splits k in mixed radix over extent_, last dimension fastest: extent [2, 3] and k = 4 give
// offsets [1, 1] from first_.
std::vector<std::uint64_t> ShardingIndexed::Parts::grid_indices(std::uint64_t k) const {
    std::vector<std::uint64_t> indices(extent_.size());
    for (std::size_t d = extent_.size(); d-- > 0;) {
        indices[d] = first_[d] + k % extent_[d];
        k /= extent_[d];
    }
    return indices;
}

// The same split as grid_indices, but weighted by chunks_per_shard_: with 4 by 4 chunks per shard,
// first [1, 2] and extent [2, 3], k = 4 gives indices [2, 3] and place 2 * 4 + 3 = 11.
std::uint64_t ShardingIndexed::Parts::linear(std::uint64_t k) const {
    std::uint64_t linear = 0, stride = 1;
    for (std::size_t d = extent_.size(); d-- > 0;) {
        linear += (first_[d] + k % extent_[d]) * stride;
        k /= extent_[d];
        stride *= codec_->chunks_per_shard_[d];
    }
    return linear;
}

// Builds the chunk's indices, its C-order place in the index (accumulated dimension by dimension,
// as in linear) and the origin of its box in shard coordinates.
ShardingIndexed::Part ShardingIndexed::Parts::operator[](std::uint64_t k) const {
    Part part;
    part.indices = grid_indices(k);
    const std::vector<std::uint64_t>& inner_shape = codec_->inner_shape_;
    std::vector<std::uint64_t> box(part.indices.size());
    for (std::size_t d = 0; d < part.indices.size(); ++d) {
        box[d] = part.indices[d] * inner_shape[d];
        part.linear = part.linear * codec_->chunks_per_shard_[d] + part.indices[d];
    }
    // Every inner chunk between the first and the last the view touches meets the view.
    part.view = *view_.within(box, inner_shape, element_size_);
    return part;
}

std::string ShardingIndexed::describe(std::span<const std::uint64_t> indices) {
    return fmt::format("[{}]", fmt::join(indices, ", "));
}

// Any decode failure inside the chunk is rethrown naming its grid indices, such as "inner chunk
// [0, 1]".
void ShardingIndexed::decode_part(std::span<const std::uint8_t> bytes, const ChunkRepr& inner, const Part& part) const {
    try {
        inner_.decode_into(bytes, inner, part.view);
    } catch (const DecodeError& e) {
        throw e.within(fmt::format("inner chunk {}", describe(part.indices)));
    }
}

// The begin and end bounds let callers decode any range of parts, not only all of them.
void ShardingIndexed::decode_parts(std::span<const std::uint8_t> shard, const std::vector<Entry>& index,
                                   const ChunkRepr& inner, const Parts& parts, std::uint64_t begin,
                                   std::uint64_t end) const {
    for (std::uint64_t k = begin; k < end; ++k) {
        const Part part = parts[k];
        const Entry& entry = index[part.linear];
        // An entry never written reads no bytes; its region takes the fill value.
        if (entry.empty()) {
            fill_region(inner, part.view);
            continue;
        }
        // Cannot wrap: decode_index already rejected entries whose end overflows.
        if (entry.offset + entry.length > shard.size())
            decode_fail("sharding_indexed: inner chunk {} (offset {}, length {}) lies past the end of the shard of {} bytes",
                        describe(part.indices), entry.offset, entry.length, shard.size());
        decode_part(shard.subspan(entry.offset, entry.length), inner, part);
    }
}

// The index is read first because each part's bytes are found through it; the element size comes
// from the destination type, not the stored one.
void ShardingIndexed::decode_into(std::span<const std::uint8_t> encoded, const ChunkRepr& repr,
                                  const ElementView& view) const {
    std::vector<Entry> index = decode_index(index_bytes(encoded));
    const Parts all = parts(view, destination_element_size(*repr.data_type));
    decode_parts(encoded, index, inner_repr(repr), all, 0, all.size());
}

std::shared_ptr<const ArrayToBytesCodec> make_sharding_indexed(const json::Json& config, const ChunkRepr& decoded) {
    const std::size_t rank = decoded.shape.size();
    // Only these four keys are accepted in the configuration.
    json::Record r(config, "sharding_indexed configuration", {"chunk_shape", "codecs", "index_codecs", "index_location"});
    std::vector<std::uint64_t> inner_shape = json::read_vec(r.required("chunk_shape"), json::read_u64);
    if (inner_shape.size() != rank)
        fail("sharding_indexed: chunk_shape has {} dimensions, the shard {}", inner_shape.size(), rank);
    std::vector<std::uint64_t> per_shard(rank);
    for (std::size_t d = 0; d < rank; ++d) {
        // A zero size is refused before the modulo, which would otherwise divide by zero; shard
        // [100] with inner chunks [30] fails, [25] gives 4 per shard.
        if (inner_shape[d] == 0 || decoded.shape[d] % inner_shape[d] != 0)
            fail("sharding_indexed: inner chunk shape {} does not divide the shard shape {}", ShardingIndexed::describe(inner_shape),
                 ShardingIndexed::describe(decoded.shape));
        per_shard[d] = decoded.shape[d] / inner_shape[d];
    }
    const std::uint64_t count = checked_product(per_shard, "inner chunks per shard");
    // The index holds 16 bytes per inner chunk before encoding, so that size must fit in 64 bits
    // too.
    checked_mul(count, 16, "shard index size");

    ChunkRepr inner_repr{inner_shape, decoded.data_type, decoded.fill};
    CodecChain inner;
    try {
        // The inner chain is parsed against one inner chunk's shape, so its codecs see the inner
        // array, not the shard.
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
    // Reading part of a shard fetches exactly index_size bytes, so chains whose output varies with
    // the data cannot be used for the index.
    std::optional<std::uint64_t> index_size = index_chain.encoded_size(index);
    if (!index_size) fail("sharding_indexed: index_codecs must encode the index to a fixed size (bytes, crc32c, transpose)");
    // The index sits at the end unless the configuration says "start".
    bool at_end = true;
    if (const json::Json* loc = r.optional("index_location")) {
        if (*loc != "start" && *loc != "end") fail("sharding_indexed: unsupported index_location {}", loc->dump());
        at_end = *loc == "end";
    }
    return std::make_shared<ShardingIndexed>(std::move(inner_shape), std::move(per_shard), std::move(inner),
                                             std::move(index_chain), at_end, *index_size);
}

}  // namespace kelvo::zarr::codecs
