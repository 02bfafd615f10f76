// The multiscale OME-Zarr layer frame: an image or label mask stored as a resolution
// pyramid, drawn from tiles. The image layer (ome_zarr_bitmap_multiscale_layer) and the
// label-mask layer (ome_zarr_bitmask_multiscale_layer) are this frame with their own
// record and single-resolution tile layer.
//
// Lifecycle: constructed with its store resolved (nothing read) -> prepare reads the
// pyramid's description (memo) under the load time limit, chooses the level
// that suits the view, and builds one tile layer per visible chunk of every level from
// the coarsest down to the chosen one; all tiles then load concurrently, each raced
// against one second limit, so that every level ends knowing which of its tiles loaded;
// the loaded tiles then take the pixels around them (see grow_tiles) -> draws go coarse
// to fine, each loaded tile kept to the whole output pixels of its place that no finer
// loaded tile covers (scissor rectangles, a clip path of the same pixels) -> picks go to
// the finest loaded tile under the point.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/gpu/render_pass.hpp"
#include "core/join.hpp"
#include "core/multiscale_utils.hpp"
#include "core/numeric_cast.hpp"
#include "core/render_traits.hpp"
#include "core/render_types.hpp"
#include "core/time_limit.hpp"
#include "core/two/svg.hpp"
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

using multiscale_utils::Rect;

// One prepared level: its visible tiles and their layers, in the same order.
template <class Tile>
struct LevelSublayers {
    std::vector<std::unique_ptr<Tile>> sublayers;
    std::vector<VisibleTile> tiles;
    // Where each tile is drawn, in output pixels from the top-left corner.
    std::vector<Rect> tile_rects;
    // Per tile, whether its prepare reported incomplete; empty until all of the level's
    // tiles finished preparing.
    std::vector<bool> tile_timed_out;
    std::uint64_t level = 0;
    positioning::Mat4 level_matrix{};

    bool loaded(std::size_t tile) const { return tile < tile_timed_out.size() && !tile_timed_out[tile]; }
};

// Where a tile of a level is drawn, in output pixels from the top-left corner
// (x0, y0, x1, y1): its image's place in the plot rectangle of `bounds`.
Rect drawn_rect(const ViewParams& view, const std::optional<render_traits::MarginParams>& bounds,
                const multiscale_utils::MultiscaleLevel& level, const VisibleTile& tile,
                const positioning::Mat4& level_matrix);

// The output pixels whose centres lie in `part` (as the rasteriser fills a quad), cut to
// the output.
gpu::PixelRect pixel_rect(const Rect& part, const ViewParams& view);

// The array pixels (x0, y0, x1, y1, rows from the top) that a level reads besides its
// tiles, gathered by chunk: those within `band` pixels of a `loaded` tile (its columns
// and rows) that no loaded tile holds, as far as a pixel the view shows (`visible`, in
// the pixel frame; see multiscale_utils::visible_pixels) may test them. None for a band
// of 0.
std::vector<Rect> apron_reads(std::span<const Rect> loaded, std::uint32_t band, const Rect& visible,
                              const multiscale_utils::MultiscaleLevel& level);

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
//   struct MetadataCache (this layer type's own memo of pyramid descriptions);
//   static std::uint32_t band_reach(const Tile::Inner&): how many neighbouring pixels a
//     loaded tile needs around it to draw its edges as the whole level would (0: none).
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
                store_.storage, store_.memo_name, p.group_path, p.multiscale_index, view_.cache_enabled);
        // Any failure of the metadata load fails the request: only the limit makes it
        // incomplete.
        Task<std::optional<std::shared_ptr<const OmeZarrMultiscaleMetadata>>> raced =
            time_limit::until(std::move(load), zarr_layer::load_deadline(view_));
        std::optional<std::shared_ptr<const OmeZarrMultiscaleMetadata>> loaded = co_await std::move(raced);
        if (!loaded) co_return PrepareResult::Incomplete;
        metadata_ = std::move(*loaded);
        level_sublayers_ = build_levels(*metadata_);

        // A fresh limit that every tile races on its own: each level's join then ends by
        // it with a flag for every tile, and draws and picks agree on what loaded.
        Task<bool> tiles = prepare_levels(zarr_layer::load_deadline(view_));
        const bool incomplete = co_await std::move(tiles);
        co_return incomplete ? PrepareResult::Incomplete : PrepareResult::Complete;
    }

    Task<void> draw_svg(two::SvgContext& svg) const override {
        struct Unclip {
            two::SvgContext& svg;
            ~Unclip() { svg.clip.reset(); }
        } unclip{svg};
        for (const auto& [tile, parts] : drawn_parts()) {
            // The raster's pixels: a clip edge inside a pixel would leave it part-covered by
            // each of the two tiles that meet there, and so see-through.
            std::vector<Rect> pixels;
            for (const Rect& part : parts) {
                const gpu::PixelRect clip = pixel_rect(part, view_);
                if (clip.width == 0 || clip.height == 0) continue;
                pixels.push_back({static_cast<double>(clip.x), static_cast<double>(clip.y),
                                  static_cast<double>(clip.x) + clip.width, static_cast<double>(clip.y) + clip.height});
            }
            if (pixels.empty()) continue;
            svg.clip = std::move(pixels);
            Task<void> draw = tile->draw_svg(svg);
            co_await std::move(draw);
        }
    }

    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override {
        struct Unclip {
            gpu::RenderPassEncoder& pass;
            ~Unclip() { pass.set_clip(std::nullopt); }
        } unclip{pass};
        for (const auto& [tile, parts] : drawn_parts()) {
            for (const Rect& part : parts) {
                const gpu::PixelRect clip = pixel_rect(part, view_);
                if (clip.width == 0 || clip.height == 0) continue;
                pass.set_clip(clip);
                Task<void> draw = tile->draw_raster_gpu(gpu, pass);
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
            if (!found || !e.loaded(*found)) continue;
            return e.sublayers[*found]->pick(data_coord, screen_x, screen_y);
        }
        return std::nullopt;
    }

private:
    // Every loaded tile, coarse to fine, with the parts of its place that no loaded tile
    // of a finer level covers (tiles with no such part left out): where it shows.
    std::vector<std::pair<const Tile*, std::vector<Rect>>> drawn_parts() const {
        std::vector<std::pair<const Tile*, std::vector<Rect>>> out;
        std::vector<Rect> finer;
        for (std::size_t level = level_sublayers_.size(); level-- > 0;) {
            const Level& e = level_sublayers_[level];
            std::vector<std::pair<const Tile*, std::vector<Rect>>> here;
            for (std::size_t i = 0; i < e.sublayers.size(); ++i) {
                if (!e.loaded(i)) continue;
                std::vector<Rect> parts = multiscale_utils::uncovered_parts(e.tile_rects[i], finer);
                if (!parts.empty()) here.emplace_back(e.sublayers[i].get(), std::move(parts));
            }
            for (std::size_t i = 0; i < e.sublayers.size(); ++i)
                if (e.loaded(i)) finer.push_back(e.tile_rects[i]);
            out.insert(out.begin(), std::make_move_iterator(here.begin()), std::make_move_iterator(here.end()));
        }
        return out;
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
                e.tile_rects.push_back(drawn_rect(view_, params_.common.bounds, metadata.levels[level], t, model));
            }
            e.tiles = std::move(tiles);
            out.push_back(std::move(e));
        }
        return out;
    }

    // Every tile of one level, concurrently, each raced against `deadline`; records
    // which did not load. True when any.
    Task<bool> prepare_level(std::size_t index, zarr_layer::Deadline deadline) {
        Level& e = level_sublayers_[index];
        std::vector<Task<PrepareResult>> prepares;
        prepares.reserve(e.sublayers.size());
        for (auto& tile : e.sublayers) prepares.push_back(tile->prepare_until(deadline, nullptr));
        auto joined = try_join_all(std::move(prepares));
        const std::vector<PrepareResult> results = co_await std::move(joined);
        std::vector<bool> timed_out;
        timed_out.reserve(results.size());
        for (PrepareResult r : results) timed_out.push_back(r == PrepareResult::Incomplete);
        const bool any = std::find(timed_out.begin(), timed_out.end(), true) != timed_out.end();
        e.tile_timed_out = std::move(timed_out);
        Task<bool> grow = grow_tiles(e, deadline);
        const bool late = co_await std::move(grow);
        co_return any || late;
    }

    // Gives every loaded tile of the level the pixels around it that its draws look at: as
    // many as its bands test past its edges, so that they meet its edges as in the whole
    // level, and at least one output pixel's worth, so that an SVG renderer, which blends
    // the fractional edges of images, paints the whole pixels of the tile's place.
    // Neighbouring loaded tiles give theirs; band pixels that none holds but a shown pixel
    // tests (past the view's edge, or in a late tile) are read from the store by
    // `deadline`, and any other pixel repeats the tile's nearest. True when such a read
    // came too late.
    Task<bool> grow_tiles(Level& e, zarr_layer::Deadline deadline) {
        const multiscale_utils::MultiscaleLevel& level = metadata_->levels[e.level];
        std::vector<ome_zarr_tile::Piece> pieces;
        std::vector<Rect> loaded;
        std::uint32_t band = 0;
        double texel = std::numeric_limits<double>::infinity();  // output pixels a side, the least
        for (std::size_t i = 0; i < e.sublayers.size(); ++i) {
            const Tile& tile = *e.sublayers[i];
            if (!e.loaded(i) || !tile.loaded() || !tile.inner_layer()) continue;
            const ome_zarr_tile::Region& r = tile.loaded()->region;
            pieces.push_back({&r, &tile.loaded()->data});
            loaded.push_back({static_cast<double>(r.x_start), static_cast<double>(r.y_start),
                              static_cast<double>(r.x_start) + r.width, static_cast<double>(r.y_start) + r.height});
            band = std::max(band, Kind::band_reach(*tile.inner_layer()));
            const Rect& at = e.tile_rects[i];
            if (r.width > 0 && r.height > 0)
                texel = std::fmin(texel, std::fmin((at[2] - at[0]) / r.width, (at[3] - at[1]) / r.height));
        }
        if (pieces.empty()) co_return false;
        const std::uint32_t most = std::max(level.chunk_x, level.chunk_y);
        const std::uint32_t cover = texel > 0.0 ? saturating_cast<std::uint32_t>(std::ceil(1.0 / texel)) : 1;
        band = std::min(band, most);
        const std::uint32_t halo = std::min(std::max({band, cover, 1u}), most);

        const std::vector<Rect> reads =
            apron_reads(loaded, band, multiscale_utils::visible_pixels(view_, e.level_matrix), level);
        std::vector<std::pair<ome_zarr_tile::Region, numeric_data::NumericData>> read;
        bool late = false;
        if (!reads.empty()) {
            std::vector<Task<std::optional<std::pair<ome_zarr_tile::Region, numeric_data::NumericData>>>> tasks;
            tasks.reserve(reads.size());
            for (const Rect& box : reads) tasks.push_back(read_pixels(e.level, e.level_matrix, box, deadline));
            auto joined = try_join_all(std::move(tasks));
            auto results = co_await std::move(joined);
            read.reserve(results.size());
            for (auto& r : results) {
                if (r) read.push_back(std::move(*r));
                else late = true;
            }
        }
        for (const auto& [region, data] : read) pieces.push_back({&region, &data});

        const std::size_t channels = params_.channel_settings.size();
        for (std::size_t i = 0; i < e.sublayers.size(); ++i) {
            Tile& tile = *e.sublayers[i];
            if (!e.loaded(i) || !tile.loaded() || !tile.inner_layer()) continue;
            const ome_zarr_tile::Piece own{&tile.loaded()->region, &tile.loaded()->data};
            auto [region, data] = ome_zarr_tile::grow_piece(own, pieces, halo, level.shape_y, level.shape_x, channels);
            Task<void> show = tile.draw_grown(region, std::move(data));
            co_await std::move(show);
        }
        co_return late;
    }

    // The array pixels `box` (x0, y0, x1, y1) of every channel of a level, read as a tile
    // of it is, by `deadline`; none when later.
    Task<std::optional<std::pair<ome_zarr_tile::Region, numeric_data::NumericData>>> read_pixels(
        std::uint64_t level, positioning::Mat4 matrix, Rect box, zarr_layer::Deadline deadline) const {
        VisibleTile t;
        t.pixel_x0 = static_cast<std::uint64_t>(box[0]);
        t.pixel_y0 = static_cast<std::uint64_t>(box[1]);
        t.pixel_x1 = static_cast<std::uint64_t>(box[2]);
        t.pixel_y1 = static_cast<std::uint64_t>(box[3]);
        ome_zarr_tile::OmeZarrArrayParams array = tile_array_params(params_.common, store_.name, *metadata_, level, t, matrix);
        const ome_zarr_tile::Region region = ome_zarr_tile::region_of(array, params_.channel_settings.size());
        // Remembered under the name of this registration of the store, as the tiles are.
        Task<numeric_data::NumericData> pixels =
            ome_zarr_tile::load_tile(store_.storage, store_.memo_name, std::move(array),
                                     ome_zarr_tile::channel_indices(params_.channel_settings), view_.cache_enabled);
        auto load = zarr_layer::load_all(Kind::TileKind::kTypeName, deadline, std::move(pixels));
        std::optional<std::tuple<numeric_data::NumericData>> got = co_await std::move(load);
        if (!got) co_return std::nullopt;
        co_return std::pair{region, std::move(std::get<0>(*got))};
    }

    // Every level concurrently; true when any tile did not load.
    Task<bool> prepare_levels(zarr_layer::Deadline deadline) {
        std::vector<Task<bool>> prepares;
        prepares.reserve(level_sublayers_.size());
        for (std::size_t i = 0; i < level_sublayers_.size(); ++i) prepares.push_back(prepare_level(i, deadline));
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
