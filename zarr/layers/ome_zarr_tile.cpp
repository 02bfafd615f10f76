/*
 * Reads one rectangular piece of one Z/T plane of an OME-Zarr array for a list of channels and
 * lays it out for the image layer. The take_* functions parse the record's keys. region_of then
 * checks the slices against array_shape and fixes every 32-bit size and offset before load_tile
 * opens the array. load_tile reads each channel's subset through the memo concurrently and
 * concatenates the channel columns. grow_piece widens a loaded piece with pixels of neighbouring
 * pieces, and add_array_coordinates turns a pick's image coordinates into array coordinates by
 * adding the slice starts.
 */
#include "zarr/layers/ome_zarr_tile.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error.hpp"
#include "core/join.hpp"
#include "core/layers/mark_layer.hpp"
#include "zarr/reader.hpp"
#include "zarr/zarr_numeric_data.hpp"

namespace kelvo::layers::ome_zarr_tile {
namespace {

using ome_zarr_utils::OmeDim;

// The ceiling for every width, height and offset handed to the image layer, whose Region fields
// are 32-bit.
constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

std::vector<std::uint64_t> read_u64_list(const json::Json& v) { return json::read_vec(v, json::read_u64); }

// A JSON null reads as absent, and load_tile treats an absent target_z or target_t as index 0.
std::optional<std::uint64_t> read_optional_u64(const json::Json& v) {
    if (v.is_null()) return std::nullopt;
    return json::read_u64(v);
}

std::optional<Slice> read_slice(const json::Json& v) {
    if (v.is_null()) return std::nullopt;
    Slice s;
    // Exactly two elements: the first becomes the start, the second the end, e.g. [512, 1024]
    // gives (512, 1024); any other length fails with "a tuple of size 2".
    json::read_fixed(v, 2, "a tuple of size 2", json::Origin::Direct,
                     [&](std::size_t i, const json::Json& e) { (i == 0 ? s.first : s.second) = json::read_u64(e); });
    return s;
}

std::optional<json::Json> read_array_metadata(const json::Json& v) {
    if (v.is_null()) return std::nullopt;
    // Only the value's being an object is checked here; the rest is left to Array::from_metadata
    // when the tile is loaded.
    if (!v.is_object()) json::invalid_type(v, "Zarr array metadata");
    return v;
}

// When read_model_matrix yields no matrix, the identity is used, the same as the field's default.
Mat4 read_matrix(const json::Json& v) { return mark_layer::read_model_matrix(v).value_or(positioning::identity()); }

// The entry of `array_shape` at the position of an axis of the order.
std::uint64_t shape_at(const OmeZarrArrayParams& p, std::size_t position, OmeDim dim) {
    // Example: array_shape [3, 512] with the order "cyx" puts X at position 2, so this fails
    // naming the X axis.
    if (position >= p.array_shape.size()) {
        fail("array_shape [{}] has no entry at position {} for the {} axis of array_dimension_order",
             fmt::join(p.array_shape, ", "), position, ome_zarr_utils::as_letter(dim));
    }
    return p.array_shape[position];
}

// [start, end) of one axis of `size` pixels, checked so that nothing wraps.
Slice checked_slice(std::string_view key, const std::optional<Slice>& slice, std::uint64_t size, char axis) {
    // No slice means the whole axis: size 512 gives [0, 512).
    if (!slice) return {0, size};
    const auto [start, end] = *slice;
    // Equal ends pass and give an empty axis, e.g. (100, 100); a slice (0, 600) on an axis of 512
    // passes this test and fails the Bounds check below.
    if (end < start) fail("{} ({}, {}) ends before it starts", key, start, end);
    // A region outside the array, which the reader would refuse: the same read error, so
    // that the request's message names the layer as for any other refused read.
    if (end > size)
        throw zarr::ArrayError(zarr::ArrayErrorKind::Bounds,
                               fmt::format("{} ({}, {}) reaches past the {} size {} in array_shape", key, start, end,
                                           axis, size));
    return *slice;
}

// "Some((512, 1024))" or "None".
std::string debug_slice(const std::optional<Slice>& s) {
    return s ? fmt::format("Some(({}, {}))", s->first, s->second) : std::string("None");
}
// Same format for Z and T indices, "Some(3)" or "None"; in channel_key an absent index and an
// explicit 0 therefore give different memo keys though they read the same plane.
std::string debug_index(const std::optional<std::uint64_t>& i) { return i ? fmt::format("Some({})", *i) : std::string("None"); }

template <class T>
Task<NumericData> read_piece(zarr::Array array, zarr::ArraySubset subset) {
    // T is chosen by the caller's dispatch on the array's data type name.
    Elements<T> values = co_await array.read_subset<T>(std::move(subset));
    co_return NumericData::from_vector(std::move(values));
}

// The channels' pieces, one after another, as one column of the element type `name`.
NumericData join_channels(std::string_view name, const std::vector<std::shared_ptr<const NumericData>>& channels,
                          std::uint64_t total) {
    // with_element_type maps the V3 data type name to a type tag and yields no value for a name
    // outside its list, which the check below turns into an error.
    auto joined = zarr_numeric_data::with_element_type<NumericData>(name, [&](auto tag) {
        using T = typename decltype(tag)::type;
        Elements<T> out;
        // total is width × height × channel count, so the concatenation never reallocates.
        out.reserve(total);
        for (const auto& channel : channels) {
            // A memo entry under the same key that was filled from another array.
            const auto* values = channel->values_if<T>();
            if (!values) fail("internal error: All channels share the array's data type");
            // Channels are appended in the order of `channels`, so channel k's plane starts at k ×
            // width × height.
            out.insert(out.end(), (*values)->begin(), (*values)->end());
        }
        return NumericData::from_vector(std::move(out));
    });
    if (!joined) fail("Unsupported zarr data type: {}", name);
    return std::move(*joined);
}

// The tile's array: set up from its metadata without a read, or opened. Neither failure
// is a read error: it fails the request as it stands.
Task<zarr::Array> open_array(zarr::StoragePtr store, std::string path, std::optional<json::Json> metadata) {
    if (metadata) {
        try {
            // With metadata given, the array is built from it without reading the store.
            co_return zarr::Array::from_metadata(std::move(store), path, *metadata);
        } catch (const zarr::OpenError& e) {
            // fail turns the OpenError into the request's error, so an open failure is never
            // reported as a read failure.
            fail("Failed to create array at {}: {}", path, e.what());
        }
    }
    std::optional<zarr::Array> opened;
    try {
        opened = co_await zarr::Array::open(std::move(store), path);
    } catch (const zarr::OpenError& e) {
        fail("Failed to open array at {}: {}", path, e.what());
    }
    // The dereference relies on fail not returning, so `opened` is set whenever control gets here.
    co_return std::move(*opened);
}

// One channel's piece through the memo.
Task<std::shared_ptr<const NumericData>> memo_read(zarr::Array array, zarr::ArraySubset subset, std::string name,
                                                   cache::MemoKey key, bool use_memo) {
    // The loader owns copies of the array, subset and type name and picks read_piece's element
    // type from the name each time it runs.
    cache::MemoLoader<NumericData> loader = [array, subset = std::move(subset), name]() {
        auto read = zarr_numeric_data::with_element_type<Task<NumericData>>(name, [&](auto tag) {
            return read_piece<typename decltype(tag)::type>(array, subset);
        });
        if (!read) fail("Unsupported zarr data type: {}", name);
        return std::move(*read);
    };
    Task<std::shared_ptr<const NumericData>> memo = cache::use_memo_numeric_data(std::move(key), use_memo, std::move(loader));
    std::shared_ptr<const NumericData> piece = co_await std::move(memo);
    co_return piece;
}

// An unsigned decimal integer (an optional "+", digits only) within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    // One leading '+' is dropped; from_chars on an unsigned type rejects '-', so "-1" gives none,
    // "+42" gives 42 and "+" alone gives none.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters (as in "4.5") or a value past 64 bits (result_out_of_range) give none.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

void take_leading_fields(const json::Record& r, OmeZarrArrayParams& p) {
    r.take("store_name", p.store_name, mark_layer::read_optional_string);
    r.take("array_path", p.array_path, json::read_string);
    r.take("array_metadata", p.array_metadata, read_array_metadata);
    r.take("array_shape", p.array_shape, read_u64_list);
    r.take("array_chunk_shape", p.array_chunk_shape, read_u64_list);
    // A malformed order such as "xyq" fails as a read error of this key through
    // read_dimension_order.
    r.take("array_dimension_order", p.array_dimension_order, ome_zarr_utils::read_dimension_order);
    r.take("target_z", p.target_z, read_optional_u64);
    r.take("target_t", p.target_t, read_optional_u64);
    r.take("model_matrix", p.model_matrix, read_matrix);
    r.take("slice_x", p.slice_x, read_slice);
    r.take("slice_y", p.slice_y, read_slice);
}

void take_trailing_fields(const json::Record& r, OmeZarrArrayParams& p) {
    r.take("bounds", p.bounds, render_traits::read_margin_params);
    r.take("opacity", p.opacity, json::read_f32);
    r.take("layer_id", p.layer_id, json::read_string);
}

// The Y and X sizes come from array_shape at the positions the dimension order gives those axes.
Region region_of(const OmeZarrArrayParams& p, std::size_t channels) {
    const OmeDimensionOrder& order = p.array_dimension_order;
    const std::uint64_t y_size = shape_at(p, order.y_position(), OmeDim::Y);
    const std::uint64_t x_size = shape_at(p, order.x_position(), OmeDim::X);
    const auto [y_start, y_end] = checked_slice("slice_y", p.slice_y, y_size, 'Y');
    const auto [x_start, x_end] = checked_slice("slice_x", p.slice_x, x_size, 'X');
    // The image layer takes 32-bit sizes and offsets.
    if (y_end - y_start > kMaxU32 || y_size - y_end > kMaxU32) {
        fail("{} rows {} to {} of {} need more than 32 bits for the image's height or offset",
             p.slice_y ? "slice_y" : "array_shape", y_start, y_end, y_size);
    }
    if (x_end - x_start > kMaxU32 || x_start > kMaxU32) {
        fail("{} columns {} to {} of {} need more than 32 bits for the image's width or offset",
             p.slice_x ? "slice_x" : "array_shape", x_start, x_end, x_size);
    }
    Region region;
    region.x_start = static_cast<std::uint32_t>(x_start);
    region.width = static_cast<std::uint32_t>(x_end - x_start);
    region.y_start = y_start;
    region.height = static_cast<std::uint32_t>(y_end - y_start);
    // Example: Y size 1000 with slice_y (200, 300) gives height 100 and a Y offset of 700; no
    // slice_x on an X size of 640 gives X offset 0 and width 640.
    region.pixel_offset = {region.x_start, static_cast<std::uint32_t>(y_size - y_end)};
    // Order "czyx" (Y at 2, X at 3) gives true and a CYX image; "xy" gives false and CXY.
    region.y_before_x = order.y_position() < order.x_position();
    std::uint64_t elements = 0;
    // Width × height cannot overflow, each being at most 2^32 − 1; only the product with the
    // channel count can, and only the check's result is used.
    if (__builtin_mul_overflow(std::uint64_t{region.width} * region.height, std::uint64_t{channels}, &elements)) {
        fail("{} channels of {} x {} pixels are more values than 64 bits count", channels, region.width, region.height);
    }
    return region;
}

namespace {

// Where pixel (x, y) of the plane lies in the data of `piece`, channel 0, when the piece
// holds it.
std::optional<std::uint64_t> offset_in(const Region& r, std::uint64_t x, std::uint64_t y) {
    // Each subtraction runs only after its lower-bound test, so no unsigned value wraps; CYX data
    // is row by row, CXY column by column. Example: x_start 10, y_start 20, width 4 in CYX puts
    // pixel (12, 21) at 1 × 4 + 2 = 6.
    if (x < r.x_start || x - r.x_start >= r.width || y < r.y_start || y - r.y_start >= r.height) return std::nullopt;
    const std::uint64_t dx = x - r.x_start, dy = y - r.y_start;
    return r.y_before_x ? dy * r.width + dx : dx * r.height + dy;
}

}  // namespace

std::pair<Region, NumericData> grow_piece(const Piece& own, std::span<const Piece> pieces, std::uint32_t halo,
                                          std::uint64_t y_size, std::uint64_t x_size, std::size_t channels) {
    const Region& r = *own.region;
    // An empty piece has no nearest pixel to repeat, so it is returned as it is.
    if (r.width == 0 || r.height == 0) return {r, *own.data};
    // The min keeps the start at 0 or above and x1 stops at x_size: x_start 1, width 4, halo 2,
    // x_size 6 gives x0 0 and x1 6 rather than 7.
    const std::uint64_t x0 = r.x_start - std::min<std::uint64_t>(halo, r.x_start);
    const std::uint64_t y0 = r.y_start - std::min<std::uint64_t>(halo, r.y_start);
    const std::uint64_t x1 = std::min(x_size, std::uint64_t{r.x_start} + r.width + halo);
    const std::uint64_t y1 = std::min(y_size, std::uint64_t{r.y_start} + r.height + halo);
    // The same 32-bit limits as region_of, here for the grown start, size and bottom offset.
    if (x1 - x0 > kMaxU32 || y1 - y0 > kMaxU32 || x0 > kMaxU32 || y0 > kMaxU32 || y_size - y1 > kMaxU32) {
        fail("A tile grown by {} pixels to columns {} to {} and rows {} to {} needs more than 32 bits", halo, x0, x1,
             y0, y1);
    }
    Region g = r;
    g.x_start = static_cast<std::uint32_t>(x0);
    g.width = static_cast<std::uint32_t>(x1 - x0);
    g.y_start = static_cast<std::uint32_t>(y0);
    g.height = static_cast<std::uint32_t>(y1 - y0);
    g.pixel_offset = {g.x_start, static_cast<std::uint32_t>(y_size - y1)};
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(std::uint64_t{g.width} * g.height, std::uint64_t{channels}, &total)) {
        fail("{} channels of {} x {} pixels are more values than 64 bits count", channels, g.width, g.height);
    }
    // Only the pieces that meet the grown region are searched.
    std::vector<Piece> near;
    for (const Piece& q : pieces) {
        const Region& n = *q.region;
        // A piece is skipped when it has the very Region object of `own` or is stored in the other
        // layout.
        if (q.region == own.region || n.y_before_x != r.y_before_x) continue;
        // Half-open rectangle overlap, with the ends widened to 64 bits so start + size cannot
        // wrap.
        if (n.x_start < x1 && std::uint64_t{n.x_start} + n.width > x0 && n.y_start < y1 &&
            std::uint64_t{n.y_start} + n.height > y0)
            near.push_back(q);
    }
    NumericData grown = own.data->visit([&](const auto& values) {
        using T = typename std::decay_t<decltype(*values)>::value_type;
        const std::uint64_t own_plane = std::uint64_t{r.width} * r.height;
        // Channel c of `own` starts at c × own_plane, so its data must hold at least `channels`
        // planes.
        if (values->size() < own_plane * channels) fail("internal error: a tile holds fewer values than its region");
        Elements<T> out;
        out.reserve(total);
        for (std::size_t c = 0; c < channels; ++c) {
            // A pixel comes from `own`, else from the first near piece whose data has element type
            // T and holds it, else from the nearest edge pixel of `own`; e.g. with `own` at
            // columns 10 to 13 and no neighbour, column 8 repeats column 10.
            const auto pixel = [&](std::uint64_t x, std::uint64_t y) -> T {
                if (const auto at = offset_in(r, x, y)) return (*values)[c * own_plane + *at];
                for (const Piece& q : near) {
                    const auto* other = q.data->values_if<T>();
                    const auto at = offset_in(*q.region, x, y);
                    const std::uint64_t plane = std::uint64_t{q.region->width} * q.region->height;
                    // The size test covers a neighbour that holds fewer values than channel c
                    // needs.
                    if (other && at && c * plane + *at < (*other)->size()) return (**other)[c * plane + *at];
                }
                const std::uint64_t cx = std::clamp<std::uint64_t>(x, r.x_start, std::uint64_t{r.x_start} + r.width - 1);
                const std::uint64_t cy = std::clamp<std::uint64_t>(y, r.y_start, std::uint64_t{r.y_start} + r.height - 1);
                return (*values)[c * own_plane + *offset_in(r, cx, cy)];
            };
            // Line by line along the inner axis of the layout (X for CYX): the piece's own
            // lines are copied whole, only the pixels around them are looked up.
            const bool yx = r.y_before_x;
            const std::uint64_t outer0 = yx ? y0 : x0, outer1 = yx ? y1 : x1;
            const std::uint64_t inner0 = yx ? x0 : y0, inner1 = yx ? x1 : y1;
            const std::uint64_t own_outer = yx ? r.y_start : r.x_start, own_outer_size = yx ? r.height : r.width;
            const std::uint64_t own_inner = yx ? r.x_start : r.y_start, own_inner_size = yx ? r.width : r.height;
            const T* own_values = (*values).data() + c * own_plane;
            for (std::uint64_t o = outer0; o < outer1; ++o) {
                // On a line that crosses `own`, reaching own_inner copies own_inner_size values in
                // one insert and moves i to own's last inner index, which the loop's ++i then
                // passes; since inner0 ≤ own_inner, i always meets own_inner exactly.
                const bool own_line = o >= own_outer && o - own_outer < own_outer_size;
                for (std::uint64_t i = inner0; i < inner1; ++i) {
                    if (own_line && i == own_inner) {
                        const T* line = own_values + (o - own_outer) * own_inner_size;
                        out.insert(out.end(), line, line + own_inner_size);
                        i += own_inner_size - 1;
                    } else {
                        // pixel takes (x, y): in CYX the outer index is y and the inner x, in CXY
                        // the reverse.
                        out.push_back(yx ? pixel(i, o) : pixel(o, i));
                    }
                }
            }
        }
        // The output holds total values, channel after channel, each in the grown region's layout,
        // as load_tile joins them.
        return NumericData::from_vector(std::move(out));
    });
    return {g, std::move(grown)};
}

bitmap_layer::DimensionOrder image_order(const Region& region) {
    using bitmap_layer::DimensionOrder;
    return region.y_before_x ? DimensionOrder::CYX : DimensionOrder::CXY;
}

std::vector<std::uint32_t> image_shape(const Region& region, std::size_t channels) {
    const auto c = static_cast<std::uint32_t>(channels);
    // Example: 3 channels of 256 × 128 pixels give {3, 128, 256} in CYX and {3, 256, 128} in CXY.
    if (region.y_before_x) return {c, region.height, region.width};
    return {c, region.width, region.height};
}

cache::MemoKey channel_key(const std::string& store_name, const OmeZarrArrayParams& p, std::uint32_t c_index) {
    // Example: slice_x (512, 1024), no slice_y, z 2, no t and channel 1 give [store, path,
    // "slice_x_Some((512, 1024))", "slice_y_None", "z_Some(2)", "t_None", "c_1"]; shape and data
    // type are not part of the key.
    return {store_name,
            p.array_path,
            "slice_x_" + debug_slice(p.slice_x),
            "slice_y_" + debug_slice(p.slice_y),
            "z_" + debug_index(p.target_z),
            "t_" + debug_index(p.target_t),
            fmt::format("c_{}", c_index)};
}

// g++ 12 inlines asio's frame allocation (aligned) and the frame's sized operator delete
// into this coroutine's ramp and reports them as a mismatched pair; asio pairs them
// itself (thread_info_base::allocate / deallocate).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<NumericData> load_tile(zarr::StoragePtr store, std::string store_name, OmeZarrArrayParams p,
                            std::vector<std::uint32_t> c_indices, bool use_memo) {
    // Every size is checked before anything is read.
    const Region region = region_of(p, c_indices.size());
    const OmeDimensionOrder& order = p.array_dimension_order;

    Task<zarr::Array> open = open_array(store, p.array_path, p.array_metadata);
    const zarr::Array array = co_await std::move(open);
    const std::optional<std::string_view> v3_name = array.data_type_v3_name();
    // The V3 name is what with_element_type dispatches on for every read and for the join.
    if (!v3_name) fail("Array data type must have a V3 name");
    const std::string name(*v3_name);

    // The plane: every axis whole, then Y and X cut to the region and one index of Z, T
    // and C, as far as the order has them.
    zarr::ArraySubset plane = zarr::ArraySubset::whole(p.array_shape);
    // Axes the order lacks are left alone; shape_at fails before the subset is indexed at a
    // position array_shape has no entry for.
    auto set_axis = [&](OmeDim dim, std::uint64_t start, std::uint64_t size) {
        const auto position = order.position(dim);
        if (!position) return;
        shape_at(p, *position, dim);
        plane.start[*position] = start;
        plane.shape[*position] = size;
    };
    set_axis(OmeDim::Y, region.y_start, region.height);
    set_axis(OmeDim::X, region.x_start, region.width);
    // An absent target_z or target_t reads index 0, one layer thick.
    set_axis(OmeDim::Z, p.target_z.value_or(0), 1);
    set_axis(OmeDim::T, p.target_t.value_or(0), 1);

    std::vector<Task<std::shared_ptr<const NumericData>>> reads;
    reads.reserve(c_indices.size());
    for (std::uint32_t c : c_indices) {
        zarr::ArraySubset subset = plane;
        // Without a C axis the subset is not narrowed, so every listed channel reads the same
        // data.
        if (auto position = order.position(OmeDim::C)) {
            shape_at(p, *position, OmeDim::C);
            subset.start[*position] = c;
            subset.shape[*position] = 1;
        }
        reads.push_back(memo_read(array, std::move(subset), name, channel_key(store_name, p, c), use_memo));
    }
    // Every read to its end, concurrently; then the first failure in channel order.
    Task<std::vector<std::shared_ptr<const NumericData>>> all = join_all(std::move(reads));
    const std::vector<std::shared_ptr<const NumericData>> channels = co_await std::move(all);
    // The channel count is the one region_of checked, so this product fits 64 bits.
    const std::uint64_t total = std::uint64_t{region.width} * region.height * c_indices.size();
    co_return join_channels(name, channels, total);
}
#pragma GCC diagnostic pop

void add_array_coordinates(render_traits::LayerPickingResult& result, const OmeZarrArrayParams& p) {
    std::optional<std::uint64_t> x, y;
    // Every entry is scanned: a later "x" or "y" replaces an earlier one, even when it does not
    // parse.
    for (const auto& [key, value] : result.info) {
        if (key == "x") x = parse_unsigned(value);
        if (key == "y") y = parse_unsigned(value);
    }
    // Appending after the loop keeps the iteration over result.info valid. Example: "x" = "10"
    // with slice_x (512, 1024) adds "array_x" = "522".
    if (x) result.info.emplace_back("array_x", std::to_string(*x + (p.slice_x ? p.slice_x->first : 0)));
    if (y) result.info.emplace_back("array_y", std::to_string(*y + (p.slice_y ? p.slice_y->first : 0)));
}

}  // namespace kelvo::layers::ome_zarr_tile
