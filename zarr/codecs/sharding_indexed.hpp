// sharding_indexed: a stored chunk (a shard) holds a grid of inner chunks, each encoded
// with the inner codecs, plus an index of (offset, length) pairs, one per inner chunk in
// C order, encoded with the index codecs at the start or the end of the shard. An entry
// of two all-ones values marks an inner chunk that was never written (fill value).
//
// A shard held whole decodes like any chunk. The reader also reads part of a shard
// through byte ranges: the index (index_range), then the inner chunks it needs. What a
// read costs follows the bytes it reads: the inner chunks a view touches are made one by
// one as they are decoded, never listed all at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "zarr/codecs/codec.hpp"

namespace kelvo::zarr::codecs {

class ShardingIndexed final : public ArrayToBytesCodec {
public:
    struct Entry {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        bool empty() const { return offset == ~std::uint64_t{0} && length == ~std::uint64_t{0}; }
    };

    // One inner chunk that a view touches: its grid indices, its place in the index, its
    // array and the part of the view inside it.
    struct Part {
        std::vector<std::uint64_t> indices;
        std::uint64_t linear = 0;
        ElementView view;
    };

    // The inner chunks that a view of a shard touches, in C order, each made when asked for.
    class Parts {
    public:
        std::uint64_t size() const { return count_; }
        // The place in the index of the k-th inner chunk.
        std::uint64_t linear(std::uint64_t k) const;
        Part operator[](std::uint64_t k) const;

    private:
        friend class ShardingIndexed;
        const ShardingIndexed* codec_ = nullptr;
        ElementView view_;
        std::uint64_t element_size_ = 0;
        std::vector<std::uint64_t> first_;   // the first inner chunk touched, per dimension
        std::vector<std::uint64_t> extent_;  // how many are touched, per dimension
        std::uint64_t count_ = 0;
        std::vector<std::uint64_t> grid_indices(std::uint64_t k) const;
    };

    ShardingIndexed(std::vector<std::uint64_t> inner_shape, std::vector<std::uint64_t> chunks_per_shard, CodecChain inner,
                    CodecChain index, bool index_at_end, std::uint64_t index_size);

    std::string_view name() const override { return "sharding_indexed"; }
    // Its index and every inner chunk at its largest: a shard holds nothing else.
    std::uint64_t max_encoded_size(const ChunkRepr& repr) const override;
    void decode_into(std::span<const std::uint8_t> encoded, const ChunkRepr& repr, const ElementView& view) const override;

    const CodecChain& inner() const { return inner_; }
    // The array of one inner chunk of a shard of `shard`.
    ChunkRepr inner_repr(const ChunkRepr& shard) const;
    // The stored index: the last index_size() bytes of a shard, or the first.
    std::uint64_t index_size() const { return index_size_; }
    ByteRange index_range() const;
    // The index's bytes within a whole shard; a shard too short to hold them fails.
    std::span<const std::uint8_t> index_bytes(std::span<const std::uint8_t> shard) const;
    // Decodes the stored index (checksums included); an entry whose end overflows fails.
    std::vector<Entry> decode_index(std::span<const std::uint8_t> encoded) const;
    // The inner chunks that `view`, a view of a shard, touches.
    Parts parts(const ElementView& view, std::uint64_t element_size) const;
    // Decodes parts [begin, end) of `parts` from `shard`, a whole shard whose decoded index
    // is `index`: an inner chunk never written is filled, one past the shard's end fails.
    void decode_parts(std::span<const std::uint8_t> shard, const std::vector<Entry>& index, const ChunkRepr& inner,
                      const Parts& parts, std::uint64_t begin, std::uint64_t end) const;
    // Decodes one inner chunk from its stored bytes, naming it in a failure.
    void decode_part(std::span<const std::uint8_t> bytes, const ChunkRepr& inner, const Part& part) const;
    // The grid indices of an inner chunk, as text for messages: "[0, 1]".
    static std::string describe(std::span<const std::uint64_t> indices);

private:
    std::vector<std::uint64_t> inner_shape_;
    std::vector<std::uint64_t> chunks_per_shard_;
    CodecChain inner_;
    CodecChain index_;
    bool index_at_end_;
    std::uint64_t index_size_;
};

}  // namespace kelvo::zarr::codecs
