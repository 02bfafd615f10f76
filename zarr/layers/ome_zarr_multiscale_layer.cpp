/*
 * Helpers shared by the multiscale layers. They read the record keys common to both pyramid
 * records and give a level's scaling matrix. They also work out the screen rectangle a tile fills
 * and its span of whole screen pixels. For tiles whose drawing reaches past their edges, they find
 * which array pieces beyond the loaded tiles must also be read, merged per chunk. Finally they
 * build each tile's array record from the pyramid metadata.
 */
#include "zarr/layers/ome_zarr_multiscale_layer.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/layers/bitmap_layer.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/numeric_cast.hpp"

namespace kelvo::layers::ome_zarr_multiscale_layer {
namespace {

// Wraps a reader so a JSON null gives nullopt and any other value goes to `read`. This lets the
// optional numeric keys accept null.
template <class T>
auto optional_of(T (*read)(const json::Json&)) {
    return [read](const json::Json& v) -> std::optional<T> {
        if (v.is_null()) return std::nullopt;
        return read(v);
    };
}

}  // namespace

// Reads the seven keys the pyramid records list before channel_settings.
void take_leading_fields(const json::Record& r, OmeZarrMultiscaleParams& p) {
    r.take("layer_id", p.layer_id, json::read_string);
    r.take("bounds", p.bounds, render_traits::read_margin_params);
    r.take("store_name", p.store_name, mark_layer::read_optional_string);
    r.take("group_path", p.group_path, mark_layer::read_optional_string);
    r.take("multiscale_index", p.multiscale_index, optional_of(json::read_u64));
    r.take("target_z", p.target_z, optional_of(json::read_u32));
    r.take("target_t", p.target_t, optional_of(json::read_u32));
}

// opacity is the key the pyramid records list last.
void take_trailing_fields(const json::Record& r, OmeZarrMultiscaleParams& p) { r.take("opacity", p.opacity, json::read_f32); }

// Array pixels scale to data units by the level's pixel size. With pixel_size_x 2, column 10 lands
// at x 20; z is left as is.
positioning::Mat4 level_matrix(const multiscale_utils::MultiscaleLevel& level) {
    return positioning::scaling(static_cast<float>(level.pixel_size_x), static_cast<float>(level.pixel_size_y), 1.0f);
}

// Places the tile exactly as its bitmap layer would, through place_image, then orders the corners.
// A negative placed size, from the matrix or the view, then still gives min below max.
Rect drawn_rect(const ViewParams& view, const std::optional<render_traits::MarginParams>& bounds,
                const multiscale_utils::MultiscaleLevel& level, const VisibleTile& tile,
                const positioning::Mat4& level_matrix) {
    const mark_layer::PlotRect rect = placement::plot_rect(bounds, view);
    // The tile's image as its layer places it (ome_zarr_tile::Region): Data units, its
    // lower-left corner at (first column, rows below its last row).
    bitmap_layer::ImageFields f;
    // Array rows count down from the top, data y up from the bottom. With shape_y 1000 and rows
    // 200 to 456, the lower-left corner sits at y 544.
    f.pixel_offset = {static_cast<double>(tile.pixel_x0), static_cast<double>(level.shape_y - tile.pixel_y1)};
    f.model_matrix = level_matrix;
    f.geometry.width = static_cast<std::uint32_t>(tile.pixel_x1 - tile.pixel_x0);
    f.geometry.height = static_cast<std::uint32_t>(tile.pixel_y1 - tile.pixel_y0);
    const bitmap_layer::ImagePlacement at = bitmap_layer::place_image(view, rect, f);
    const double x0 = static_cast<double>(rect.left) + at.pos.x, x1 = x0 + at.size.x;
    const double y0 = static_cast<double>(rect.top) + at.top, y1 = y0 + at.size.y;
    return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

// Converts to screen pixels, clamped to the view; a rectangle inverted after clamping gets width
// or height 0. Left edge 10.4 gives ceil(9.9) = 10 and right edge 20.6 gives ceil(20.1) = 21, so
// pixels 10 to 20 are filled.
gpu::PixelRect pixel_rect(const Rect& part, const ViewParams& view) {
    // Pixel i is filled when i + 0.5 lies in [lo, hi).
    const auto edge = [](double v, std::uint32_t size) {
        return std::clamp<std::int64_t>(saturating_cast<std::int64_t>(std::ceil(v - 0.5)), 0, size);
    };
    const std::int64_t x0 = edge(part[0], view.width), x1 = edge(part[2], view.width);
    const std::int64_t y0 = edge(part[1], view.height), y1 = edge(part[3], view.height);
    return {static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0),
            static_cast<std::uint32_t>(std::max<std::int64_t>(x1 - x0, 0)),
            static_cast<std::uint32_t>(std::max<std::int64_t>(y1 - y0, 0))};
}

std::vector<Rect> apron_reads(std::span<const Rect> loaded, std::uint32_t band, const Rect& visible,
                              const multiscale_utils::MultiscaleLevel& level) {
    // NaN where the view has no extent: nothing shown tests anything.
    if (band == 0 || !(visible[0] <= visible[2] && visible[1] <= visible[3])) return {};
    const double b = band, shape_x = level.shape_x, shape_y = level.shape_y;
    // The view in array rows, widened by the band and the pixel its edge may cut.
    const Rect seen{std::floor(visible[0] - b - 1.0), std::floor(shape_y - visible[3] - b - 1.0),
                    std::ceil(visible[2] + b + 1.0), std::ceil(shape_y - visible[1] + b + 1.0)};
    std::map<std::pair<std::uint64_t, std::uint64_t>, Rect> by_chunk;  // by (chunk row, chunk column)
    for (const Rect& t : loaded) {
        // The tile widened by the band on each side, clipped to the array and to the widened view.
        const Rect need{std::max({t[0] - b, 0.0, seen[0]}), std::max({t[1] - b, 0.0, seen[1]}),
                        std::min({t[2] + b, shape_x, seen[2]}), std::min({t[3] + b, shape_y, seen[3]})};
        // Only the parts no loaded tile covers need reading.
        for (const Rect& part : multiscale_utils::uncovered_parts(need, loaded)) {
            // Parts lie within a band (at most a chunk) of a tile: a few chunks each.
            const double cw = level.chunk_x, ch = level.chunk_y;
            // Each part is cut at chunk boundaries so its pieces can be keyed by the chunk they
            // fall in. For example, chunk_x 256 splits x 200 to 300 into 200 to 256 and 256 to
            // 300.
            for (double y = std::floor(part[1] / ch) * ch; y < part[3]; y += ch) {
                for (double x = std::floor(part[0] / cw) * cw; x < part[2]; x += cw) {
                    const Rect cell{std::max(part[0], x), std::max(part[1], y), std::min(part[2], x + cw),
                                    std::min(part[3], y + ch)};
                    if (!(cell[0] < cell[2] && cell[1] < cell[3])) continue;
                    const auto key = std::pair{static_cast<std::uint64_t>(y / ch), static_cast<std::uint64_t>(x / cw)};
                    // Pieces in the same chunk are merged into their bounding box, so each chunk
                    // gives one read even when several tiles need it.
                    auto [at, fresh] = by_chunk.try_emplace(key, cell);
                    if (!fresh) {
                        Rect& box = at->second;
                        box = {std::min(box[0], cell[0]), std::min(box[1], cell[1]), std::max(box[2], cell[2]),
                               std::max(box[3], cell[3])};
                    }
                }
            }
        }
    }
    // The map's order makes the reads come out by chunk row, then chunk column.
    std::vector<Rect> out;
    out.reserve(by_chunk.size());
    for (const auto& [key, box] : by_chunk) out.push_back(box);
    return out;
}

// Paths, metadata, shapes and chunk shapes are indexed by `level`, which must be within the
// metadata's lists. The tile's pixel bounds become the x and y slices.
ome_zarr_tile::OmeZarrArrayParams tile_array_params(const OmeZarrMultiscaleParams& p, const std::string& store_name,
                                                    const OmeZarrMultiscaleMetadata& metadata, std::size_t level,
                                                    const VisibleTile& tile, const positioning::Mat4& level_matrix) {
    ome_zarr_tile::OmeZarrArrayParams a;
    a.store_name = store_name;
    a.array_path = metadata.level_paths[level];
    a.array_metadata = metadata.level_array_metadata[level];
    a.array_shape = metadata.level_shapes[level];
    a.array_chunk_shape = metadata.level_chunk_shapes[level];
    a.array_dimension_order = metadata.axis_order;
    a.target_z = p.target_z;
    a.target_t = p.target_t;
    a.model_matrix = level_matrix;
    a.slice_x = ome_zarr_tile::Slice{tile.pixel_x0, tile.pixel_x1};
    a.slice_y = ome_zarr_tile::Slice{tile.pixel_y0, tile.pixel_y1};
    a.bounds = p.bounds;
    a.opacity = p.opacity;
    // The id is the pyramid's id, the level and the tile's row and column. For example,
    // "cells_level2_tile_3_4".
    a.layer_id = fmt::format("{}_level{}_tile_{}_{}", p.layer_id, level, tile.row, tile.column);
    return a;
}

}  // namespace kelvo::layers::ome_zarr_multiscale_layer
