// The Zarr reader: groups and arrays of Zarr format version 2 and 3, read through an
// AsyncReadableStorage (core/zarr.hpp): in requests the Python-backed AsyncZarritaStore,
// in tests and benchmarks MemoryStorage or DirectoryStorage (zarr/local_storage.hpp).
//
// Lifecycle: open (reads and validates the metadata once: whole where the storage knows
// its size, else its first 64 MiB and one byte; or set up from a metadata document
// without any read) -> ask shape, chunk shape, data type, attributes -> read whole, a
// rectangular subset, or a 1-D range, as many times as wanted, from any thread. Arrays
// and groups are cheap to copy and immutable.
//
// What it reads:
//   v3: regular chunk grids; chunk keys "default" and "v2" with "/" or "."; data types
//       bool, (u)int8..64, float16/32/64, complex64/128, string and fixed_length_utf32;
//       codecs transpose, bytes, vlen-utf8, packbits, sharding_indexed (nested, index at
//       either end), blosc, zstd, gzip, crc32c, and numcodecs.zlib, .gzip, .zstd, .lz4,
//       .bz2, .lzma, .blosc, .crc32 and .delta. A non-empty storage_transformers list,
//       another grid, codec or data type, or an unknown field that does not declare
//       "must_understand": false is an open error naming it.
//   v2: .zarray/.zgroup/.zattrs; dtypes "<", ">", "|" of the NumPy kinds b, i, u, f, c,
//       U and S (texts), "|O" with the vlen-utf8 filter, and (open only) datetimes, void
//       bytes, structured types; order C and F; dimension_separator; the delta filter;
//       compressors blosc, zstd, gzip, zlib, lz4, bz2, lzma.
//   Metadata documents may be 64 MiB and nest 128 levels at most; a larger one is
//   refused with no more than one byte past that read.
//
// Reading:
//   - Elements come back in C order, as one of the ten numeric types or std::string
//     (UTF-8 checked; fixed-width texts without their NUL padding). The type must be
//     the stored one; there is no conversion.
//   - Chunks, shards and inner chunks that were never written read as the fill value.
//   - Every chunk is one whole-value read, and so is every shard the read covers whole.
//     Part of a shard is read by byte ranges: its index, then the inner chunks the read
//     needs, in one get_partial_many.
//   - Chunks are fetched concurrently on the caller's executor (Python store calls must
//     run there) and decoded on the reader's own threads straight into the result. The
//     result is allocated without being initialised: every element is written once, by
//     the chunk that covers it or with the fill value, and a decoder that cannot write
//     all of its part fails the read, which then hands nothing out. A cancelled read
//     stops at its pending store reads; decodes already started finish first, so
//     nothing writes into a result that is gone.
//   - Coroutine callers: g++ 12 destroys closures and braced aggregates that are
//     temporaries of a co_await expression twice; name such arguments (an ArraySubset,
//     a loader lambda) before the co_await.
//   - Failures are thrown as zarr::ArrayError (core/zarr.hpp), naming the store (when
//     the storage has a name), the array's path and the storage key: storage (with its
//     I/O error), codec (with its cause), element type, bounds, UTF-8, allocation.
//     zarr::is_timed_out_array_error tells a store time-out from a real failure. Open
//     failures name the store the same way.
//   - Stored metadata and chunks are untrusted: sizes are overflow-checked when the
//     array opens, decoders never write or allocate past the size the chunk must have,
//     and a result too large for the machine fails before it is allocated.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/async.hpp"
#include "core/elements.hpp"
#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/zarr.hpp"
#include "zarr/data_type.hpp"

namespace kelvo::zarr {

enum class ZarrFormat : std::uint8_t { V2 = 2, V3 = 3 };

// What an opened array knows about itself (zarr/metadata.hpp).
struct ArrayDescription;

// A group or array that cannot be opened: a bad node path, no node there, unreadable or
// invalid metadata, something unsupported. The message names the path or key.
class OpenError : public Error {
public:
    using Error::Error;
};

// A box of an array: `shape` elements from `start`, per dimension.
struct ArraySubset {
    std::vector<std::uint64_t> start;
    std::vector<std::uint64_t> shape;

    static ArraySubset whole(std::span<const std::uint64_t> array_shape);
    // Per dimension [begin, end); a range whose end is before its begin is a bounds error
    // when read.
    static ArraySubset from_ranges(std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges);
};

// The element types a read can produce.
template <class T>
concept ReadableElement = std::same_as<T, std::uint8_t> || std::same_as<T, std::uint16_t> ||
                          std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t> ||
                          std::same_as<T, std::int8_t> || std::same_as<T, std::int16_t> ||
                          std::same_as<T, std::int32_t> || std::same_as<T, std::int64_t> ||
                          std::same_as<T, float> || std::same_as<T, double> || std::same_as<T, std::string>;

// What a read returns: numbers in an element vector (core/elements.hpp), which a numeric
// column takes over as it stands; texts in a plain vector.
template <ReadableElement T>
using ReadResult = std::conditional_t<std::is_same_v<T, std::string>, std::vector<std::string>, Elements<T>>;

class Group {
public:
    // A group that refers to nothing, for containers and asynchronous results (asio's
    // completion handlers need a default); every accessor then fails.
    Group() = default;
    // Opens the group at `path` ("" or "/" for the root; a leading "/" is optional):
    // zarr.json with node_type "group", else .zgroup with .zattrs. Throws OpenError.
    static Task<Group> open(StoragePtr storage, std::string path);

    const std::string& path() const { return path_; }
    ZarrFormat zarr_format() const { return format_; }
    // The user attributes, an object ({} when there are none).
    const json::Json& attributes() const;

private:
    Group(std::string path, ZarrFormat format, json::Json attributes);
    static Task<Group> open_node(StoragePtr storage, std::string node);

    std::string path_;
    ZarrFormat format_ = ZarrFormat::V3;
    std::shared_ptr<const json::Json> attributes_;
};

class Array {
public:
    // An array that refers to nothing, for containers and asynchronous results (asio's
    // completion handlers need a default); every accessor then fails.
    Array() = default;
    // Opens the array at `path` (as for groups): zarr.json, else .zarray with .zattrs.
    // Throws OpenError.
    static Task<Array> open(StoragePtr storage, std::string path);
    // Sets the array up from a metadata document (a zarr.json or .zarray document, told
    // apart by its zarr_format) without reading the store; a version 2 array then has no
    // attributes. Throws OpenError.
    static Array from_metadata(StoragePtr storage, std::string path, const json::Json& metadata);

    const std::string& path() const;
    ZarrFormat zarr_format() const;
    const std::vector<std::uint64_t>& shape() const;
    // Every chunk of the regular grid has this shape (edge chunks are stored whole). For
    // a sharded array the grid's chunks are the shards.
    const std::vector<std::uint64_t>& chunk_shape() const;
    // The shape of the chunk at `indices` of the grid; indices outside it are a bounds
    // ArrayError.
    std::vector<std::uint64_t> chunk_shape_at(std::span<const std::uint64_t> indices) const;
    const std::vector<std::uint64_t>& chunk_grid_shape() const;
    const DataType& data_type() const;
    // The data type's version 3 name ("float32", "string", ...); none for version 2
    // datetimes and fixed-width texts, void bytes and structured types.
    std::optional<std::string_view> data_type_v3_name() const;
    const json::Json& attributes() const;
    // The metadata document the array was opened from.
    const json::Json& metadata() const;
    const StoragePtr& storage() const { return storage_; }

    // The elements of `subset`, in C order. Throws ArrayError.
    template <ReadableElement T>
    Task<ReadResult<T>> read_subset(ArraySubset subset) const;
    template <ReadableElement T>
    Task<ReadResult<T>> read_all() const {
        return read_subset<T>(ArraySubset::whole(shape()));
    }
    // Elements [start, end) of a one-dimensional array; nothing when end <= start.
    template <ReadableElement T>
    Task<ReadResult<T>> read_range(std::uint64_t start, std::uint64_t end) const;

private:
    static Task<Array> open_node(StoragePtr storage, std::string node);
    Array(StoragePtr storage, std::shared_ptr<const ArrayDescription> desc)
        : storage_(std::move(storage)), desc_(std::move(desc)) {}
    const ArrayDescription& desc() const;

    StoragePtr storage_;
    std::shared_ptr<const ArrayDescription> desc_;
};

}  // namespace kelvo::zarr
