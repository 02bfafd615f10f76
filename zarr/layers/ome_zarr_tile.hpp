// What the two single-resolution OME-Zarr layers (images and label masks) share: the keys
// naming one rectangular piece of one plane of an OME-Zarr array, the load of that piece
// for every channel, its placement in the whole array, and the array coordinates a pick
// adds. The multiscale layers build both kinds as their tiles.
//
// Load: check the region against `array_shape` (before anything is read) -> set the
// array up (from the given metadata without a read, or opened) -> read every channel's
// piece concurrently, each through the memo under
// [store name, array path, "slice_x_...", "slice_y_...", "z_...", "t_...", "c_<index>"]
// -> join the channels into one column of the array's element type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/cache.hpp"
#include "core/json_read.hpp"
#include "core/layers/bitmap_layer.hpp"
#include "core/numeric_data.hpp"
#include "core/positioning.hpp"
#include "core/render_traits.hpp"
#include "core/zarr.hpp"
#include "zarr/layers/ome_zarr_utils.hpp"

namespace kelvo::layers::ome_zarr_tile {

using numeric_data::NumericData;
using ome_zarr_utils::OmeDimensionOrder;
using positioning::Mat4;
using render_traits::MarginParams;

// [start, end) along one axis.
using Slice = std::pair<std::uint64_t, std::uint64_t>;

// The keys both single-resolution records hold, with their defaults; the records add
// their channel lists (and the mask its stroke-width unit) between `slice_y` and `bounds`.
struct OmeZarrArrayParams {
    std::optional<std::string> store_name;
    std::string array_path;
    std::optional<json::Json> array_metadata;  // set the array up from it instead of reading it
    std::vector<std::uint64_t> array_shape;    // in array order
    std::vector<std::uint64_t> array_chunk_shape;  // kept with the parameters only
    OmeDimensionOrder array_dimension_order;
    std::optional<std::uint64_t> target_z;  // absent: 0
    std::optional<std::uint64_t> target_t;  // absent: 0
    Mat4 model_matrix = positioning::identity();
    std::optional<Slice> slice_x;  // absent: the whole X axis
    std::optional<Slice> slice_y;
    std::optional<MarginParams> bounds;
    float opacity = 1.0f;
    std::string layer_id;
};

// The fields before the channel list (store_name ... slice_y) and after it (bounds,
// opacity, layer_id), each in declaration order.
void take_leading_fields(const json::Record& r, OmeZarrArrayParams& p);
void take_trailing_fields(const json::Record& r, OmeZarrArrayParams& p);

// The piece of the plane that is read, in array pixels, and where the image layer puts it.
struct Region {
    std::uint32_t x_start = 0, width = 0;
    std::uint32_t y_start = 0, height = 0;
    // The image's lower-left corner in the whole array's pixel frame (rows from the
    // bottom): (x start, Y size - y end).
    std::array<std::uint32_t, 2> pixel_offset{0, 0};
    // Y before X in the array: the image is channel, row, column (CYX); else CXY.
    bool y_before_x = true;
};

// The region of `p`, or a failure naming the key at fault: an `array_shape` without the
// X or Y entry, a slice that ends before it starts or beyond its axis, a size or offset
// beyond 32 bits, or `channels` planes of it beyond what 64 bits count.
Region region_of(const OmeZarrArrayParams& p, std::size_t channels);

// One loaded piece of a plane: its region and the data load_tile gave for it.
struct Piece {
    const Region* region = nullptr;
    const NumericData* data = nullptr;
};

// `own` grown by up to `halo` pixels on every side, cut to the plane's `y_size` x
// `x_size` pixels, for `channels` channels in load_tile's layout: a pixel of `own` or of
// one of `pieces` (other pieces of the same plane and channels, `own` may be among them)
// comes from there; any other repeats the nearest pixel of `own`. Fails the request when
// the grown piece needs more than 32 bits a side or more values than 64 bits count.
std::pair<Region, NumericData> grow_piece(const Piece& own, std::span<const Piece> pieces, std::uint32_t halo,
                                          std::uint64_t y_size, std::uint64_t x_size, std::size_t channels);

// The image layer's dimension order and shape for `channels` planes of the region.
bitmap_layer::DimensionOrder image_order(const Region& region);
std::vector<std::uint32_t> image_shape(const Region& region, std::size_t channels);

// The memo key of one channel's piece.
cache::MemoKey channel_key(const std::string& store_name, const OmeZarrArrayParams& p, std::uint32_t c_index);

// The pieces of channels `c_indices`, joined channel after channel (each in the array's
// own axis order) into one column of the array's element type. Array set-up failures,
// data types without a version 3 name or outside the ten numeric types fail the request
// (kelvo::Error); a read's failure is thrown as the reader's zarr::ArrayError (the first
// failing channel's, in channel order) for the caller's time-out test.
Task<NumericData> load_tile(zarr::StoragePtr store, std::string store_name, OmeZarrArrayParams p,
                            std::vector<std::uint32_t> c_indices, bool use_memo);

// The `c_index` of each of a layer's channel records, in record order: the channels its
// tiles read.
template <class ChannelRecords>
std::vector<std::uint32_t> channel_indices(const ChannelRecords& channels) {
    std::vector<std::uint32_t> c_indices;
    c_indices.reserve(channels.size());
    for (const auto& c : channels) c_indices.push_back(c.c_index);
    return c_indices;
}

// Adds "array_x" and "array_y" to an image layer's pick answer: its "x" and "y" (when
// they are unsigned decimal integers) plus the slice starts.
void add_array_coordinates(render_traits::LayerPickingResult& result, const OmeZarrArrayParams& p);

}  // namespace kelvo::layers::ome_zarr_tile
