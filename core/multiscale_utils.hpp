// What a multiscale image layer decides before it loads anything: which level of its
// resolution pyramid suits the view, which chunk-aligned tiles of a level meet the
// visible part of the plot, and which listed tile holds a picked point. Pure functions of
// their arguments.
//
// Frames. A level's pixel frame has its origin at the image's bottom-left corner, y
// growing upward, while the level array stores its top row first: array row a covers
// py in [shape_y - a - 1, shape_y - a). The level's model matrix scales pixels into data
// units. The tile grid starts at the pixel frame's origin: grid row r covers py in
// [r * chunk_y, (r + 1) * chunk_y), so grid rows count from the bottom of the image and
// the top row of tiles may be cut short by the image's top edge.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/positioning.hpp"
#include "core/render_traits.hpp"

namespace kelvo::multiscale_utils {

using positioning::Mat4;

// One level of a pyramid; a pyramid lists its levels finest first.
struct MultiscaleLevel {
    double pixel_size_y = 1.0;  // data units per pixel
    double pixel_size_x = 1.0;
    std::uint32_t shape_y = 0;  // rows of the level array
    std::uint32_t shape_x = 0;
    std::uint32_t chunk_y = 1;  // rows per chunk
    std::uint32_t chunk_x = 1;

    bool operator==(const MultiscaleLevel&) const = default;
};

// One tile of a level: grid row `row` (from the bottom), grid column `column`.
struct VisibleTile {
    // The tile's array range scaled by the pixel size, measured from the top edge of the
    // image (the mirror image of where it is drawn): only ever compared with the
    // rectangles of other levels' tiles.
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    // The array columns [pixel_x0, pixel_x1) and rows [pixel_y0, pixel_y1) the tile loads.
    std::uint64_t pixel_x0 = 0, pixel_x1 = 0;
    std::uint64_t pixel_y0 = 0, pixel_y1 = 0;
    std::uint32_t column = 0;
    std::uint32_t row = 0;

    bool operator==(const VisibleTile&) const = default;
};

// The coarsest level whose pixels are at most one device pixel wide or high (on at least
// one axis), else 0 (the finest); 0 for a single level or none, whatever the view.
std::size_t select_resolution_level(const render_traits::ViewParams& view, std::span<const MultiscaleLevel> levels);

// An axis-aligned rectangle (x0, y0, x1, y1), x0 <= x1 and y0 <= y1.
using Rect = std::array<double, 4>;

// The visible part of the plot in the pixel frame that `model` maps into data units
// (x0, y0, x1, y1; NaN only where every corner is). Fails as get_visible_tiles does.
Rect visible_pixels(const render_traits::ViewParams& view, const Mat4& model);

// The tiles of `level` that meet the visible part of the plot once `model` maps them into
// data units: grid rows from the bottom upward, columns left to right within a row.
// Fails with "model_matrix must be invertible to compute visible tiles" when the model
// matrix's determinant is 0.
std::vector<VisibleTile> get_visible_tiles(const render_traits::ViewParams& view, const MultiscaleLevel& level,
                                           const Mat4& model);

// The position in `tiles` of the first tile that contains the data point (x, y) (closed
// ranges: a shared edge goes to the tile listed first), or none. `shape_y` is the
// level's. Fails with "model_matrix must be invertible to pick tiles" when the model
// matrix's determinant is 0.
std::optional<std::size_t> pick_visible_tile(std::uint32_t shape_y, std::span<const VisibleTile> tiles,
                                             const Mat4& model, double x, double y);

// The part of `rect` outside every rectangle of `covers`, as rectangles that do not
// overlap: none when the covers hide all of it, `rect` itself when they miss it.
// Rectangles without area (or with a NaN corner) cover nothing, and such a `rect` has no
// part.
std::vector<Rect> uncovered_parts(const Rect& rect, std::span<const Rect> covers);

}  // namespace kelvo::multiscale_utils
