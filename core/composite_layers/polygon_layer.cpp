/*
 * Builds the PolygonLayer composite from a JSON record. The reader takes every field in
 * declaration order. The constructor checks that the offsets fit the vertex column, then builds a
 * stroked part and a filled part as the record asks, each from the shared style fields plus the
 * rings. Picks go through the path_composite frame: the filled part reports the last admitted ring
 * that contains the point, and the stroked part, asked only when the fill finds nothing, reports
 * the ring with the nearest edge. Both picks measure ring points from the query, so the tested
 * point is the origin.
 */
#include "core/composite_layers/polygon_layer.hpp"

#include <string>

#include "core/error.hpp"
#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/layers/path_layer.hpp"
#include "core/layers/stroked_curve_layer.hpp"
#include "core/placement/picking_geometry.hpp"
#include "core/registry.hpp"

namespace kelvo::composite_layers::polygon_layer {

using layers::filled_polygon_layer::FilledPolygonLayerParams;
using layers::stroked_polygon_layer::StrokedPolygonLayerParams;
namespace mark_layer = layers::mark_layer;
namespace cp = curve_and_polygon_utils;
namespace view_clip = placement::view_clip;

PolygonLayerParams read_polygon_layer_params(const json::Json& v) {
    json::Record r(v, "struct PolygonLayerParams",
                   {"layer_id",
                    "bounds",
                    "data_unit_mode_x",
                    "data_unit_mode_y",
                    "stroke_width_unit_mode",
                    "model_matrix",
                    "polygons",
                    "polygon_offsets",
                    "stroked",
                    "filled",
                    "stroke_color",
                    "stroke_width",
                    "stroke_opacity",
                    "fill_color",
                    "fill_opacity",
                    "selection_criteria",
                    "filtering_criteria",
                    "background_stroke_color",
                    "background_fill_color",
                    "background_stroke_opacity",
                    "background_fill_opacity",
                    "background_stroke_width",
                    "enable_background_stroke_color",
                    "enable_background_fill_color",
                    "enable_background_stroke_opacity",
                    "enable_background_fill_opacity",
                    "enable_background_stroke_width"});
    // Each field in declaration order, so that the first bad field is the one reported.
    PolygonLayerParams p;
    path_composite::read_head(r, p);
    r.take("polygons", p.polygons, mark_layer::read_column);
    r.take("polygon_offsets", p.polygon_offsets, mark_layer::read_column);
    r.take("stroked", p.stroked, json::read_bool);
    r.take("filled", p.filled, json::read_bool);
    r.take("stroke_color", p.stroke_color, mark_layer::read_color);
    r.take("stroke_width", p.stroke_width, mark_layer::read_size);
    r.take("stroke_opacity", p.stroke_opacity, mark_layer::read_opacity);
    r.take("fill_color", p.fill_color, mark_layer::read_color);
    r.take("fill_opacity", p.fill_opacity, mark_layer::read_opacity);
    path_composite::read_tail(r, p);
    return p;
}

// Polygons are the gaps between consecutive offsets: offsets {0, 3, 7} give 2 polygons, and fewer
// than two offsets give 0, so an empty or one-entry column holds no polygon.
std::size_t polygon_count(const PolygonLayerParams& params) {
    const std::size_t offsets = params.polygon_offsets.len();
    return offsets < 2 ? 0 : offsets - 1;
}

PolygonLayer::PolygonLayer(ViewParams view, PolygonLayerParams params) {
    const PolygonLayerParams& p = params;
    // With neither part asked for, the layer keeps no parts and the offsets go unchecked; draws
    // then do nothing and every pick returns nothing.
    if (!p.stroked && !p.filled) return;
    // Both parts read the rings, the stroke on the GPU and in SVG: offsets that reach past
    // the vertices are refused here, whichever parts there are.
    try {
        // Called only for its checks, with its result dropped; its error is rewrapped so the
        // message names the offsets.
        cp::ring_spans(p.polygons, p.polygon_offsets);
    } catch (const Error& e) {
        throw Error("polygon_offsets do not fit polygons", e);
    }
    // The per-polygon columns of both parts are checked against this count, with polygon_offsets
    // named as its source.
    const std::size_t n = polygon_count(p);
    if (p.stroked) {
        auto stroke = path_composite::stroked_params_of<StrokedPolygonLayerParams>(p);
        // The helper sets only the style fields, so each part's record is also given the vertex
        // and offset columns here.
        stroke.polygons = p.polygons;
        stroke.polygon_offsets = p.polygon_offsets;
        // The stroke's per-polygon columns are checked against n before the part is built.
        layers::stroked_curve_layer::validate_stroke_len(stroke, {n, "polygon_offsets", "polygon"});
        stroked_ = std::make_unique<StrokedPolygonLayer>(view.clone(), std::move(stroke));
    }
    if (p.filled) {
        auto fill = path_composite::filled_params_of<FilledPolygonLayerParams>(p);
        fill.polygons = p.polygons;
        fill.polygon_offsets = p.polygon_offsets;
        // Every fill column and criterion needs at least n values; longer ones pass.
        path_composite::validate_fill_len(fill, {n, "polygon_offsets", "polygon"});
        filled_ = std::make_unique<FilledPolygonLayer>(view.clone(), std::move(fill));
    }
}

namespace {

// A ring's points measured from the pick's query, which then stands at (0, 0): rings of
// nanoseconds at 1.7e18 are told apart by 1.
void ring_from(const placement::PickQuery& q, const numeric_data::NumericData& polygons, const cp::RingSpan& span,
               std::vector<view_clip::Point>& ring) {
    // The buffer is reused from ring to ring, so it is cleared first or earlier points would
    // remain. Vertex v reads x at entry 2v and y at 2v + 1: vertex 3 reads entries 6 and 7.
    ring.clear();
    for (std::uint64_t v = span.start; v < span.start + span.count; ++v)
        ring.push_back({q.dx(polygons, 2 * v), q.dy(polygons, 2 * v + 1)});
}

}  // namespace

std::optional<LayerPickingResult> PolygonLayer::pick_filled(const FilledPolygonLayer& part,
                                                            const std::optional<render_traits::DataCoord>& coord) const {
    const FilledPolygonLayerParams& f = part.params();
    const auto q = mark_layer::exact_data_query(coord, f.data_unit_mode_x, f.data_unit_mode_y, f.model_matrix);
    if (!q) return std::nullopt;
    // The last admitted ring that holds the point wins; rings are read in double, as the
    // fill places them.
    const auto spans = cp::ring_spans(f.polygons, f.polygon_offsets);
    std::vector<view_clip::Point> ring;
    std::optional<std::size_t> found;
    // r is both the ring's index and the element index the filter is read with. Later hits
    // overwrite found, so if rings 1 and 4 both hold the point, ring 4 is reported.
    for (std::size_t r = 0; r < spans.size(); ++r) {
        if (!mark_layer::pickable(f.filtering_criteria, r)) continue;
        ring_from(*q, f.polygons, spans[r], ring);
        if (picking_geometry::point_in_polygon(ring, 0.0, 0.0)) found = r;
    }
    if (!found) return std::nullopt;
    // The id is the filled part's own, the composite's id followed by "_filled", and the index is
    // sent as decimal text.
    return LayerPickingResult{f.layer_id, {{"index", std::to_string(*found)}}};
}

std::optional<LayerPickingResult> PolygonLayer::pick_stroked(const StrokedPolygonLayer& part,
                                                             const std::optional<render_traits::DataCoord>& coord) const {
    const StrokedPolygonLayerParams& s = part.params();
    const auto q = mark_layer::exact_data_query(coord, s.data_unit_mode_x, s.data_unit_mode_y, s.model_matrix);
    if (!q) return std::nullopt;
    // The ring with the nearest edge, the closing edge included; ties keep the earlier ring.
    const auto spans = cp::ring_spans(s.polygons, s.polygon_offsets);
    std::vector<view_clip::Point> ring;
    // Measured scaled, as every pick's lengths: squares across a view 1e300 wide overflow.
    const int e = placement::pick_scale_exponent(placement::pixel_placement(s, part.view()));
    mark_layer::Nearest<std::size_t, double> nearest;
    const emphasis_mode::CpuInclusionTest selected_in(s.selection_criteria);
    for (std::size_t r = 0; r < spans.size(); ++r) {
        // A ring with fewer than two points has no edge to measure, and filtered-out rings are
        // never offered.
        if (spans[r].count < 2 || !mark_layer::pickable(s.filtering_criteria, r)) continue;
        // A ring of negative width draws no outline, so none is picked.
        if (placement::drawn_stroke_width(s, r, selected_in(r), 1.0) < 0.0) continue;
        ring_from(*q, s.polygons, spans[r], ring);
        for (std::size_t k = 0; k < ring.size(); ++k) {
            // The modulo joins the last point back to the first: a ring of 3 points yields edges
            // 0-1, 1-2 and 2-0.
            const auto a = ring[k], b = ring[(k + 1) % ring.size()];
            // Each edge competes on its own with its ring's index, so a ring's closest edge
            // decides where that ring stands.
            nearest.offer(placement::scaled_dist_sq_to_segment(e, 0.0, 0.0, a.x, a.y, b.x, b.y), r);
        }
    }
    // Empty when every ring was skipped or no ring had an edge.
    if (!nearest.key) return std::nullopt;
    return LayerPickingResult{s.layer_id, {{"index", std::to_string(*nearest.key)}}};
}

render_traits::LayerPtr make_polygon_layer(const json::Json& params, const ViewParams& view) {
    return mark_layer::make<PolygonLayer>(params, view, read_polygon_layer_params);
}

KELVO_REGISTER_LAYER("PolygonLayer", make_polygon_layer);

}  // namespace kelvo::composite_layers::polygon_layer
