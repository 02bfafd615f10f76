/*
 * Finds the tiles of a multiscale pyramid that a view needs, and the parts of a rectangle that
 * other rectangles leave uncovered. A level is chosen by comparing its pixel size with the data
 * span of one device pixel. The view's bounds are then taken through the inverse model matrix into
 * the level's pixel frame, cut into chunk cells by cell_range and listed row by row as VisibleTile
 * values. pick_visible_tile maps a single point the same way and searches that list.
 */
#include "core/multiscale_utils.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/numeric_cast.hpp"
#include "core/viewport.hpp"

namespace kelvo::multiscale_utils {
namespace {

using Mat4d = std::array<double, 16>;

// More tiles than this in one level is a pyramid no view can load tile by tile (a chunk
// of one pixel over a huge level); it is refused before the list is allocated.
constexpr std::uint64_t kMaxVisibleTiles = std::uint64_t{1} << 20;

std::optional<Mat4d> invert_model(const Mat4& model) { return positioning::invert(positioning::widened(model)); }

// (x, y, 0, 1) through a column-major matrix, without the division by w.
std::array<double, 2> apply(const Mat4d& m, double x, double y) {
    return {m[0] * x + m[4] * y + m[12], m[1] * x + m[5] * y + m[13]};
}

// Flooring and then saturating to the int32 range keeps infinite or huge bounds finite, so the
// cell arithmetic below cannot overflow.
std::int64_t floor_i32(double v) { return saturating_cast<std::int32_t>(std::floor(v)); }
std::int64_t ceil_i32(double v) { return saturating_cast<std::int32_t>(std::ceil(v)); }

// The grid cells [start, end) along one axis that meet [lo, hi] in pixels.
std::pair<std::int64_t, std::int64_t> cell_range(double lo, double hi, std::uint32_t shape, std::uint32_t chunk) {
    // With chunk 100 and shape 256, pixels 150 to 180 give cells [1, 2), and -10 to 300 give [0,
    // 3), the last cell holding pixels 200 to 256; a range wholly below 0 is empty, as end is then
    // at most 0.
    const double c = chunk;
    const std::int64_t start = std::max<std::int64_t>(0, floor_i32(static_cast<double>(std::max<std::int64_t>(0, floor_i32(lo))) / c));
    const std::int64_t clipped_hi = std::min<std::int64_t>(shape, ceil_i32(hi));
    const std::int64_t end = std::min(ceil_i32(static_cast<double>(shape) / c), ceil_i32(static_cast<double>(clipped_hi) / c));
    return {start, end};
}

// Minimum and maximum passing over NaN (NaN only when every value is NaN).
struct Extent {
    double lo = std::numeric_limits<double>::quiet_NaN();
    double hi = std::numeric_limits<double>::quiet_NaN();
    void add(double v) {
        // fmin and fmax return the other argument when one is NaN, so the starting NaN gives way
        // to the first real value.
        lo = std::fmin(lo, v);
        hi = std::fmax(hi, v);
    }
};

}  // namespace

std::size_t select_resolution_level(const render_traits::ViewParams& view, std::span<const MultiscaleLevel> levels) {
    if (levels.size() <= 1) return 0;
    const viewport::Bounds b = viewport::get_bounds(view);
    const render_traits::MarginParams m = view.margins.value_or(render_traits::MarginParams{});
    const double w = static_cast<double>(view.width) - m.left() - m.right();
    const double h = static_cast<double>(view.height) - m.top() - m.bottom();
    const double dpr = view.device_pixel_ratio;
    // Data units per device pixel.
    const double cx = (static_cast<double>(b.x_max) - b.x_min) / (w * dpr);
    const double cy = (static_cast<double>(b.y_max) - b.y_min) / (h * dpr);
    // Walks from the last level down and keeps the first whose pixel is no larger than a device
    // pixel on at least one axis. Example: bounds 0 to 2000 on both axes in a 1000 by 1000 view
    // without margins at ratio 2 give cx = cy = 1, and pixel sizes 0.5, 1 and 2 give r = 0.5, 1
    // and 2, so level 1 is chosen.
    for (std::size_t i = levels.size(); i-- > 0;) {
        const double r = std::fmin(levels[i].pixel_size_x / cx, levels[i].pixel_size_y / cy);
        if (r <= 1.0) return i;  // false for NaN
    }
    return 0;
}

Rect visible_pixels(const render_traits::ViewParams& view, const Mat4& model) {
    const viewport::Bounds b = viewport::get_bounds(view);
    const auto inverse = invert_model(model);
    if (!inverse) fail("model_matrix must be invertible to compute visible tiles");
    Extent ex, ey;
    // The four corners of the view's bounds go back through the inverse matrix; their extent on
    // each axis covers the whole view even when the matrix rotates or flips it.
    for (double x : {static_cast<double>(b.x_min), static_cast<double>(b.x_max)}) {
        for (double y : {static_cast<double>(b.y_min), static_cast<double>(b.y_max)}) {
            const auto p = apply(*inverse, x, y);
            ex.add(p[0]);
            ey.add(p[1]);
        }
    }
    return {ex.lo, ey.lo, ex.hi, ey.hi};
}

std::vector<VisibleTile> get_visible_tiles(const render_traits::ViewParams& view, const MultiscaleLevel& level,
                                           const Mat4& model) {
    const auto [x_lo, y_lo, x_hi, y_hi] = visible_pixels(view, model);
    const auto [row_start, row_end] = cell_range(y_lo, y_hi, level.shape_y, level.chunk_y);
    const auto [col_start, col_end] = cell_range(x_lo, x_hi, level.shape_x, level.chunk_x);
    std::vector<VisibleTile> tiles;
    if (row_start >= row_end || col_start >= col_end) return tiles;

    // After cell_range each span lies between 0 and the int32 maximum, so the product fits in 64
    // bits.
    const auto count = static_cast<std::uint64_t>(row_end - row_start) * static_cast<std::uint64_t>(col_end - col_start);
    if (count > kMaxVisibleTiles) {
        fail("{} visible tiles of {} x {} pixels in a level of {} x {} pixels: more than {} tiles cannot be loaded",
             count, level.chunk_x, level.chunk_y, level.shape_x, level.shape_y, kMaxVisibleTiles);
    }
    tiles.reserve(count);
    const std::uint64_t shape_y = level.shape_y, shape_x = level.shape_x;
    const std::uint64_t chunk_y = level.chunk_y, chunk_x = level.chunk_x;
    const double height = level.pixel_size_y * static_cast<double>(shape_y);
    for (std::int64_t r = row_start; r < row_end; ++r) {
        const auto ru = static_cast<std::uint64_t>(r);
        // Grid row r counts up from the bottom of the pixel frame, while pixel_y0 and pixel_y1
        // count array rows down from the top: with shape_y 250 and chunk_y 100, row 2 is frame
        // rows 200 to 250 and array rows 0 to 50, and row 0 is array rows 150 to 250.
        const std::uint64_t band_top = std::min(shape_y, (ru + 1) * chunk_y);  // in pixel-frame rows
        for (std::int64_t c = col_start; c < col_end; ++c) {
            const auto cu = static_cast<std::uint64_t>(c);
            VisibleTile t;
            t.pixel_x0 = cu * chunk_x;
            t.pixel_x1 = std::min(shape_x, (cu + 1) * chunk_x);
            t.pixel_y0 = shape_y - band_top;
            t.pixel_y1 = shape_y - ru * chunk_y;
            t.x0 = level.pixel_size_x * static_cast<double>(t.pixel_x0);
            t.x1 = level.pixel_size_x * static_cast<double>(t.pixel_x1);
            // As height is pixel_size_y times shape_y, y0 and y1 come to pixel_size_y times
            // pixel_y0 and pixel_y1, as x0 and x1 do for the columns.
            t.y0 = height - level.pixel_size_y * static_cast<double>(band_top);
            t.y1 = height - level.pixel_size_y * static_cast<double>(ru * chunk_y);
            t.column = static_cast<std::uint32_t>(c);
            t.row = static_cast<std::uint32_t>(r);
            tiles.push_back(t);
        }
    }
    return tiles;
}

std::optional<std::size_t> pick_visible_tile(std::uint32_t shape_y, std::span<const VisibleTile> tiles,
                                             const Mat4& model, double x, double y) {
    const auto inverse = invert_model(model);
    if (!inverse) fail("model_matrix must be invertible to pick tiles");
    const auto p = apply(*inverse, x, y);
    const double h = shape_y;
    // Tiles are tested in order with closed bounds, so a point on an edge that two tiles share
    // goes to the earlier one, and a point outside every tile gives nullopt.
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const VisibleTile& t = tiles[i];
        // The tile's array rows turned back into its band of the pixel frame.
        const bool in_x = static_cast<double>(t.pixel_x0) <= p[0] && p[0] <= static_cast<double>(t.pixel_x1);
        const bool in_y = h - static_cast<double>(t.pixel_y1) <= p[1] && p[1] <= h - static_cast<double>(t.pixel_y0);
        if (in_x && in_y) return i;
    }
    return std::nullopt;
}

namespace {

bool has_area(const Rect& r) { return r[0] < r[2] && r[1] < r[3]; }

}  // namespace

std::vector<Rect> uncovered_parts(const Rect& rect, std::span<const Rect> covers) {
    if (!has_area(rect)) return {};
    // The cuts of every cover inside `rect` make a grid whose cells are either covered or
    // not; the free cells of a row band join into runs, and a run continues the part of
    // the band above when it spans the same columns.
    std::vector<double> xs{rect[0], rect[2]}, ys{rect[1], rect[3]};
    std::vector<Rect> inside;
    for (const Rect& c : covers) {
        const Rect cut{std::max(c[0], rect[0]), std::max(c[1], rect[1]), std::min(c[2], rect[2]), std::min(c[3], rect[3])};
        // Covers without area or outside rect are skipped, and the others are clipped to rect, so
        // every cover edge lies on a grid line.
        if (!has_area(c) || !has_area(cut)) continue;
        inside.push_back(cut);
        xs.insert(xs.end(), {cut[0], cut[2]});
        ys.insert(ys.end(), {cut[1], cut[3]});
    }
    if (inside.empty()) return {rect};
    for (auto* v : {&xs, &ys}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    // Since all cover edges are grid lines, each cell lies wholly inside or wholly outside every
    // cover, so testing its lower corner with half-open bounds decides it.
    const auto covered = [&](double x, double y) {
        return std::any_of(inside.begin(), inside.end(),
                           [&](const Rect& c) { return c[0] <= x && x < c[2] && c[1] <= y && y < c[3]; });
    };
    std::vector<Rect> parts;
    std::vector<std::size_t> open;  // parts that reach the bottom of the previous band
    for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
        std::vector<std::size_t> next;
        for (std::size_t i = 0; i + 1 < xs.size();) {
            if (covered(xs[i], ys[j])) {
                ++i;
                continue;
            }
            std::size_t end = i + 1;
            while (end + 1 < xs.size() && !covered(xs[end], ys[j])) ++end;
            const Rect run{xs[i], ys[j], xs[end], ys[j + 1]};
            const auto above = std::find_if(open.begin(), open.end(), [&](std::size_t k) {
                return parts[k][0] == run[0] && parts[k][2] == run[2];
            });
            if (above != open.end()) {
                parts[*above][3] = run[3];
                next.push_back(*above);
            } else {
                next.push_back(parts.size());
                parts.push_back(run);
            }
            i = end;
        }
        open = std::move(next);
    }
    return parts;
}

}  // namespace kelvo::multiscale_utils
