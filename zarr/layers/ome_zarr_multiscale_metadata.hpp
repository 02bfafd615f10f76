// The description of an OME-Zarr (OME-NGFF 0.5) resolution pyramid, as the multiscale
// image and label-mask layers need it before they choose a level and its tiles: the axis
// order, each level's pixel size in metres, array path, shape, chunk shape and array
// metadata. Read once from the image group's "ome" attribute and each level array's
// metadata, then shared, immutable, through a memo of each multiscale layer
// type.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/cache.hpp"
#include "core/json_read.hpp"
#include "core/multiscale_utils.hpp"
#include "core/zarr.hpp"
#include "zarr/layers/ome_zarr_utils.hpp"

namespace kelvo::layers::ome_zarr_multiscale_metadata {

using multiscale_utils::MultiscaleLevel;
using ome_zarr_utils::OmeDimensionOrder;

// ---- The "ome" attribute --------------------------------------------------------------

// What the layers read of an OME-NGFF "ome" attribute; everything else in it is ignored.
namespace ngff {

struct Axis {
    std::string name;
    std::optional<std::string> unit;  // a space unit, a time unit or any other text
};

// A scale transformation carries its factors in line or names an array holding them;
// other transformations (translations among them) are kept only as their type.
struct CoordinateTransformation {
    std::string type;
    std::optional<std::vector<float>> scale;
    std::optional<std::string> path;
};

struct Dataset {
    std::string path;
    std::vector<CoordinateTransformation> coordinate_transformations;
};

struct Multiscale {
    std::vector<Axis> axes;
    std::vector<Dataset> datasets;
};

struct OmeAttributes {
    std::optional<std::vector<Multiscale>> multiscales;
};

// Throws ReadError describing the first value of the wrong kind or missing key.
OmeAttributes read_ome_attributes(const json::Json& v);

}  // namespace ngff

// ---- The pyramid ----------------------------------------------------------------------

// One entry per level in every list, finest level first.
struct OmeZarrMultiscaleMetadata {
    std::vector<MultiscaleLevel> levels;                       // pixel sizes in metres; Y and X of shape and chunk
    std::vector<std::string> level_paths;                      // each level array's path in the store
    std::vector<std::vector<std::uint64_t>> level_shapes;      // full shapes
    std::vector<std::vector<std::uint64_t>> level_chunk_shapes;  // full shapes of the chunk at the grid origin
    std::vector<json::Json> level_array_metadata;              // handed to the tiles, so they read no metadata
    OmeDimensionOrder axis_order;
};

// What a pyramid description holds, for the memo caches' budgets.
std::size_t memo_bytes(const OmeZarrMultiscaleMetadata& metadata);

// Reads the pyramid `multiscale_index` of the OME-Zarr group at `group_path`. Every
// failure fails the request with a message (a store that answers "not ready" too): a
// group that cannot be opened, no "ome" attribute or one that does not parse, no
// multiscales or too few of them, axes that are no dimension order, an X or Y unit that
// is no space unit, a level array that cannot be opened, whose shape, origin chunk or
// inline scale lacks the X or Y entry, or whose X or Y shape or chunk does not fit in
// 32 bits (or is a chunk of 0).
Task<OmeZarrMultiscaleMetadata> load_metadata(zarr::StoragePtr store, std::string group_path,
                                              std::uint64_t multiscale_index);

// The memo key [store name, group path or "/", "multiscale_{index or 0}"].
cache::MemoKey metadata_memo_key(const std::string& store_name, const std::optional<std::string>& group_path,
                                 const std::optional<std::uint64_t>& multiscale_index);

// load_metadata through the memo named by `Tag` (each multiscale layer type
// keeps its own): with `use_memo`, a hit reads nothing and only a success is stored.
template <cache::MemoCache Tag>
Task<std::shared_ptr<const OmeZarrMultiscaleMetadata>> load_metadata_memoized(
    zarr::StoragePtr store, std::string store_name, std::optional<std::string> group_path,
    std::optional<std::uint64_t> multiscale_index, bool use_memo) {
    cache::MemoKey key = metadata_memo_key(store_name, group_path, multiscale_index);
    // Named before the co_await: g++ 12 destroys closures in a co_await expression twice.
    auto loader = [store = std::move(store), path = group_path.value_or("/"), index = multiscale_index.value_or(0)] {
        return load_metadata(store, path, index);
    };
    Task<std::shared_ptr<const OmeZarrMultiscaleMetadata>> memo = cache::use_memo<Tag>(std::move(key), use_memo, std::move(loader));
    std::shared_ptr<const OmeZarrMultiscaleMetadata> metadata = co_await std::move(memo);
    co_return metadata;
}

}  // namespace kelvo::layers::ome_zarr_multiscale_metadata
