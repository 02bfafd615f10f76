// The multiscale OME-Zarr layer frame: an image or label mask stored as a resolution
// pyramid, drawn from tiles. The image layer (ome_zarr_bitmap_multiscale_layer) and the
// label-mask layer (ome_zarr_bitmask_multiscale_layer) are this frame with their own
// record and single-resolution tile layer.
//
// Lifecycle: constructed with its store resolved (nothing read) -> prepare reads the
// pyramid's description (per-thread memo) under the load time limit, chooses the level
// that suits the view, and builds one tile layer per visible chunk of every level from
// the coarsest down to the chosen one; all tiles then load concurrently under a second
// limit -> draws go coarse to fine, leaving out coarse tiles that one finer, fully
// loaded level covers -> picks go to the finest loaded tile under the point.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/join.hpp"
#include "core/multiscale_utils.hpp"
#include "core/render_traits.hpp"
#include "core/render_types.hpp"
#include "core/time_limit.hpp"
#include "zarr/layers/ome_zarr_image_layer.hpp"
#include "zarr/layers/ome_zarr_multiscale_metadata.hpp"
#include "zarr/layers/zarr_layer.hpp"

namespace kelvo::layers::ome_zarr_multiscale_layer {

using multiscale_utils::VisibleTile;
using ome_zarr_multiscale_metadata::OmeZarrMultiscaleMetadata;
using render_traits::ViewParams;
using render_types::PrepareResult;

// The keys both multiscale records hold; the records add their channel list (and the
// mask its stroke-width unit) between `target_t` and `opacity`.
struct OmeZarrMultiscaleParams {
    std::string layer_id;
    std::optional<render_traits::MarginParams> bounds;
    std::optional<std::string> store_name;
    std::optional<std::string> group_path;          // absent: "/"
    std::optional<std::uint64_t> multiscale_index;  // absent: 0
    std::optional<std::uint32_t> target_z;
    std::optional<std::uint32_t> target_t;
    float opacity = 1.0f;
};

// layer_id ... target_t, and opacity, each in declaration order.
void take_leading_fields(const json::Record& r, OmeZarrMultiscaleParams& p);
void take_trailing_fields(const json::Record& r, OmeZarrMultiscaleParams& p);

using Rect = std::array<double, 4>;  // x0, y0, x1, y1

// One prepared level: its visible tiles and their layers, in the same order.
template <class Tile>
struct LevelSublayers {
    std::vector<std::unique_ptr<Tile>> sublayers;
    std::vector<VisibleTile> tiles;
    std::vector<Rect> tile_rects;
    // Per tile, whether its prepare reported incomplete; empty until all of the level's
    // tiles finished preparing.
    std::vector<bool> tile_timed_out;
    std::uint64_t level = 0;
    positioning::Mat4 level_matrix{};
};

// Whether a tile of rectangle `rect` is hidden by one level of `levels[from..]` alone:
// one whose tiles all loaded and whose tiles overlapping the rectangle (strictly) cover
// it together. Levels are never combined.
template <class Tile>
bool is_tile_occluded(const std::vector<LevelSublayers<Tile>>& levels, const Rect& rect, std::size_t from) {
    for (std::size_t i = from; i < levels.size(); ++i) {
        const LevelSublayers<Tile>& e = levels[i];
        if (e.tile_timed_out.size() != e.tiles.size()) continue;
        bool unavailable = false;
        for (bool timed_out : e.tile_timed_out) unavailable = unavailable || timed_out;
        if (unavailable) continue;
        bool any = false;
        Rect box{};
        for (const Rect& t : e.tile_rects) {
            const bool overlaps = rect[0] < t[2] && rect[2] > t[0] && rect[1] < t[3] && rect[3] > t[1];
            if (!overlaps) continue;
            if (!any) {
                box = t;
                any = true;
            } else {
                box = {std::min(box[0], t[0]), std::min(box[1], t[1]), std::max(box[2], t[2]), std::max(box[3], t[3])};
            }
        }
        if (any && box[0] <= rect[0] && box[2] >= rect[2] && box[1] <= rect[1] && box[3] >= rect[3]) return true;
    }
    return false;
}

// What a tile of every level shares: the array keys of the level and the layer's own.
ome_zarr_tile::OmeZarrArrayParams tile_array_params(const OmeZarrMultiscaleParams& p, const std::string& store_name,
                                                    const OmeZarrMultiscaleMetadata& metadata, std::size_t level,
                                                    const VisibleTile& tile, const positioning::Mat4& level_matrix);

// diag(pixel_size_x, pixel_size_y, 1, 1) of a level, in 32-bit floats.
positioning::Mat4 level_matrix(const multiscale_utils::MultiscaleLevel& level);

// Kind names the layer type and its records:
//   using Params (with `common`, an OmeZarrMultiscaleParams);
//   using TileKind (the tile layer's kind, see ome_zarr_image_layer);
//   static typename TileKind::Params tile_params(const Params&, ome_zarr_tile::OmeZarrArrayParams);
//   struct MetadataCache (this layer type's own memo of pyramid descriptions).
template <class Kind>
class OmeZarrMultiscaleLayer final : public render_traits::PreparedAndDraw {
public:
    using Params = typename Kind::Params;
    using Tile = ome_zarr_image_layer::OmeZarrImageLayer<typename Kind::TileKind>;
    using Level = LevelSublayers<Tile>;

    OmeZarrMultiscaleLayer(ViewParams view, Params params)
        : params_(std::move(params)),
          view_(std::move(view)),
          store_(zarr_layer::resolve_store(params_.common.store_name, view_)) {}

    const std::vector<Level>& level_sublayers() const noexcept { return level_sublayers_; }

    Task<PrepareResult> prepare(const gpu::Context*) override {
        const OmeZarrMultiscaleParams& p = params_.common;
        Task<std::shared_ptr<const OmeZarrMultiscaleMetadata>> load =
            ome_zarr_multiscale_metadata::load_metadata_memoized<typename Kind::MetadataCache>(
                store_.storage, store_.name, p.group_path, p.multiscale_index, view_.cache_enabled);
        // Any failure of the metadata load fails the request: only the limit makes it
        // incomplete.
        Task<std::optional<std::shared_ptr<const OmeZarrMultiscaleMetadata>>> raced =
            time_limit::until(std::move(load), zarr_layer::load_deadline(view_));
        std::optional<std::shared_ptr<const OmeZarrMultiscaleMetadata>> loaded = co_await std::move(raced);
        if (!loaded) co_return PrepareResult::Incomplete;
        metadata_ = std::move(*loaded);
        level_sublayers_ = build_levels(*metadata_);

        Task<bool> tiles = prepare_levels();
        // A fresh limit for the tiles, which also race it each on their own.
        Task<std::optional<bool>> tiles_raced = time_limit::until(std::move(tiles), zarr_layer::load_deadline(view_));
        std::optional<bool> incomplete = co_await std::move(tiles_raced);
        co_return !incomplete || *incomplete ? PrepareResult::Incomplete : PrepareResult::Complete;
    }

    Task<void> draw_svg(two::SvgContext& svg) const override {
        for (std::size_t level = 0; level < level_sublayers_.size(); ++level) {
            const Level& e = level_sublayers_[level];
            for (std::size_t i = 0; i < e.sublayers.size(); ++i) {
                if (!visible(level, i)) continue;
                Task<void> draw = e.sublayers[i]->draw_svg(svg);
                co_await std::move(draw);
            }
        }
    }

    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override {
        for (std::size_t level = 0; level < level_sublayers_.size(); ++level) {
            const Level& e = level_sublayers_[level];
            for (std::size_t i = 0; i < e.sublayers.size(); ++i) {
                if (!visible(level, i)) continue;
                Task<void> draw = e.sublayers[i]->draw_raster_gpu(gpu, pass);
                co_await std::move(draw);
            }
        }
    }

    std::optional<render_traits::LayerPickingResult> pick(const std::optional<render_traits::DataCoord>& data_coord,
                                                          float screen_x, float screen_y) const override {
        if (!metadata_ || !data_coord) return std::nullopt;
        const auto* point = std::get_if<render_traits::DataCoord2d>(&*data_coord);
        if (!point) return std::nullopt;
        for (std::size_t level = level_sublayers_.size(); level-- > 0;) {
            const Level& e = level_sublayers_[level];
            const auto shape_y = metadata_->levels[e.level].shape_y;
            const auto found = multiscale_utils::pick_visible_tile(shape_y, e.tiles, e.level_matrix, point->x, point->y);
            if (!found || *found >= e.tile_timed_out.size() || e.tile_timed_out[*found]) continue;
            return e.sublayers[*found]->pick(data_coord, screen_x, screen_y);
        }
        return std::nullopt;
    }

private:
    // The finest prepared level draws whole; a coarser tile only where no finer level
    // alone covers it.
    bool visible(std::size_t level, std::size_t tile) const {
        if (level + 1 == level_sublayers_.size()) return true;
        return !is_tile_occluded(level_sublayers_, level_sublayers_[level].tile_rects[tile], level + 1);
    }

    std::vector<Level> build_levels(const OmeZarrMultiscaleMetadata& metadata) const {
        const std::size_t n = metadata.levels.size();
        if (n == 0) fail("OME-Zarr multiscale image at {} has no levels: its multiscale lists no datasets", params_.common.group_path.value_or("/"));
        const std::size_t chosen = multiscale_utils::select_resolution_level(view_, metadata.levels);
        std::vector<Level> out;
        for (std::size_t level = n; level-- > chosen;) {
            const positioning::Mat4 model = level_matrix(metadata.levels[level]);
            std::vector<VisibleTile> tiles = multiscale_utils::get_visible_tiles(view_, metadata.levels[level], model);
            if (tiles.empty()) continue;
            Level e;
            e.level = level;
            e.level_matrix = model;
            e.sublayers.reserve(tiles.size());
            for (const VisibleTile& t : tiles) {
                auto array = tile_array_params(params_.common, store_.name, metadata, level, t, model);
                e.sublayers.push_back(std::make_unique<Tile>(view_.clone(), Kind::tile_params(params_, std::move(array))));
                e.tile_rects.push_back({t.x0, t.y0, t.x1, t.y1});
            }
            e.tiles = std::move(tiles);
            out.push_back(std::move(e));
        }
        return out;
    }

    // Every tile of one level, concurrently; records which did not load. True when any.
    Task<bool> prepare_level(std::size_t index) {
        Level& e = level_sublayers_[index];
        std::vector<Task<PrepareResult>> prepares;
        prepares.reserve(e.sublayers.size());
        for (auto& tile : e.sublayers) prepares.push_back(tile->prepare(nullptr));
        auto joined = try_join_all(std::move(prepares));
        const std::vector<PrepareResult> results = co_await std::move(joined);
        std::vector<bool> timed_out;
        timed_out.reserve(results.size());
        for (PrepareResult r : results) timed_out.push_back(r == PrepareResult::Incomplete);
        const bool any = std::find(timed_out.begin(), timed_out.end(), true) != timed_out.end();
        e.tile_timed_out = std::move(timed_out);
        co_return any;
    }

    // Every level concurrently; true when any tile did not load.
    Task<bool> prepare_levels() {
        std::vector<Task<bool>> prepares;
        prepares.reserve(level_sublayers_.size());
        for (std::size_t i = 0; i < level_sublayers_.size(); ++i) prepares.push_back(prepare_level(i));
        auto joined = try_join_all(std::move(prepares));
        const std::vector<bool> incomplete = co_await std::move(joined);
        co_return std::find(incomplete.begin(), incomplete.end(), true) != incomplete.end();
    }

    Params params_;
    ViewParams view_;
    std::vector<Level> level_sublayers_;
    zarr_layer::LayerStore store_;
    std::shared_ptr<const OmeZarrMultiscaleMetadata> metadata_;
};

}  // namespace kelvo::layers::ome_zarr_multiscale_layer
