// StrokedPolygonLayer: the outline half of a polygon layer. Every ring is stroked as a
// closed outline with SVG's default joins (a miter up to 4 half widths from its corner, a
// bevel past that): on the GPU each edge is the rectangle half a width to either side of
// it and the join at its start, and each ring paints a pixel once where these pieces
// overlap; in SVG each ring of at least two vertices is one closed path, which viewers
// join alike. Ring r is element r for every style and criterion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/layers/mark_layer.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::layers::stroked_polygon_layer {

using numeric_data::NumericData;
using render_traits::ColorMode;
using render_traits::EmphasisCriteriaList;
using render_traits::MarginParams;
using render_traits::OpacityMode;
using render_traits::Rgb8;
using render_traits::SizeMode;
using render_traits::UnitsMode;
using render_traits::ViewParams;

struct StrokedPolygonLayerParams {
    std::string layer_id;  // the polygon layer passes "{layer_id}_stroked"
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
    std::optional<positioning::Mat4> model_matrix;
    NumericData polygons;  // x, y of every ring vertex, interleaved; any element type
    // Ring r is vertices polygon_offsets[r] .. polygon_offsets[r + 1] - 1.
    NumericData polygon_offsets = NumericData::from_vector(Elements<std::uint32_t>{});
    std::optional<ColorMode> stroke_color;                          // absent: black
    std::optional<SizeMode> stroke_width = SizeMode{1.0f};          // absent: 1
    std::optional<OpacityMode> stroke_opacity = OpacityMode{1.0f};  // absent: 1
    EmphasisCriteriaList selection_criteria;
    EmphasisCriteriaList filtering_criteria;
    std::optional<Rgb8> background_stroke_color;  // absent: (200, 200, 200)
    std::optional<double> background_stroke_width;
    std::optional<float> background_stroke_opacity;
    bool enable_background_stroke_color = true;
    bool enable_background_stroke_width = false;
    bool enable_background_stroke_opacity = false;
    // Every member that holds something per element, in declaration order: what a copy of
    // the elements kept in view gathers (placement::kept_elements). The rings, a varying
    // count of vertices each, are gathered on their own (placement::Kept::gather_rings).
    static constexpr auto per_element() {
        using P = StrokedPolygonLayerParams;
        return std::tuple{&P::stroke_color, &P::stroke_width, &P::stroke_opacity, &P::selection_criteria,
                          &P::filtering_criteria};
    }
};

// The edge of ring poly_index from its vertex local_idx to the next one (the last
// wrapping to the first); the ring holds vertices ring_start ..= ring_end.
struct SegmentEntry {
    std::uint32_t ring_start = 0;
    std::uint32_t ring_end = 0;
    std::uint32_t local_idx = 0;
    std::uint32_t poly_index = 0;
    bool operator==(const SegmentEntry&) const = default;
};

// One entry per vertex of every ring of at least 2 vertices, rings and vertices in
// order (a decreasing offset pair is an empty ring). Fails, naming the ring and its
// offsets, when a ring reaches past the vertices of `polygons`.
std::vector<SegmentEntry> polygon_segments(const NumericData& polygons, const NumericData& offsets);

// One edge as the GPU draws it: from vertex `src` to vertex `dst` of ring `poly_index`,
// joined at `src` to the edge that arrives there from vertex `prev`; an edge that starts
// an open run (a ring cut to the view) has prev == src and no join.
struct EdgeEntry {
    std::uint32_t prev = 0;
    std::uint32_t src = 0;
    std::uint32_t dst = 0;
    std::uint32_t poly_index = 0;
    bool operator==(const EdgeEntry&) const = default;
};

// The edges of the rings of the segment table over `points`, in order. An edge whose two
// vertices coincide (as 32-bit floats, as the GPU reads them) has no direction: as in SVG
// it is left out, and the next edge is joined to the one before it.
std::vector<EdgeEntry> outline_edges(const NumericData& points, const std::vector<SegmentEntry>& segments);

// The edges of each GPU draw: a storage binding holds `max_binding_bytes` of entries and
// a data texture `max_texels` coordinates. A draw covers consecutive entries and the
// vertices they read; `entries` are renumbered from `first_vertex`. Throws when the
// vertices one edge reads do not fit into a texture.
struct EdgeDraw {
    std::uint64_t first_vertex = 0;
    std::uint64_t vertex_count = 0;
    std::vector<EdgeEntry> entries;
};
std::vector<EdgeDraw> plan_edge_draws(const std::vector<EdgeEntry>& edges, std::uint64_t max_binding_bytes,
                                      std::uint64_t max_texels);

class StrokedPolygonLayer final : public mark_layer::MarkLayer<StrokedPolygonLayerParams> {
public:
    // Builds the segment table from the offsets (polygon_segments).
    StrokedPolygonLayer(ViewParams view, StrokedPolygonLayerParams params);

    const std::vector<SegmentEntry>& segments() const noexcept { return segments_; }

    Task<void> draw_svg(two::SvgContext& svg) const override;
    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override;
    // The same, with storage bindings of at most `max_binding_bytes` and data textures of
    // at most `max_texels` elements.
    void draw_in_parts(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, std::uint64_t max_binding_bytes,
                       std::uint64_t max_texels) const;

private:
    std::vector<SegmentEntry> segments_;
};

}  // namespace kelvo::layers::stroked_polygon_layer
