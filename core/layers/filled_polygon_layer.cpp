#include "core/layers/filled_polygon_layer.hpp"


#include "core/geometry/fill_triangulation.hpp"
#include "core/layers/coordinate_columns.hpp"
#include "core/layers/far_geometry.hpp"
#include "core/layers/path_layer.hpp"
#include "core/layers/triangulated_layer.hpp"

namespace kelvo::layers::filled_polygon_layer {

namespace view_clip = geometry::view_clip;

FilledPolygonLayer::FilledPolygonLayer(ViewParams view, FilledPolygonLayerParams params)
    : MarkLayer(std::move(view), std::move(params)) {}

FilledPolygonLayer::FilledPolygonLayer(ViewParams view, FilledPolygonLayerParams params, Triangulation triangles)
    : FilledPolygonLayer(std::move(view), std::move(params)) {
    std::call_once(triangulated_, [&] { triangles_ = std::move(triangles); });
}

namespace {

using curve_and_polygon_utils::Ring;

// Cuts the rings that reach beyond the view box to it, from their coordinates as given:
// the 32-bit ring of a vertex past the 32-bit range is not even finite.
void cut_rings_to_view(const view_clip::ViewBox& box, const NumericData& polygons, const NumericData& offsets,
                       std::vector<Ring>& rings) {
    if (far_geometry::holds_interleaved(box, polygons)) return;
    const auto spans = curve_and_polygon_utils::ring_spans(polygons, offsets);
    std::vector<view_clip::Point> ring;
    for (std::size_t r = 0; r < spans.size(); ++r) {
        if (spans[r].count >= 3 && path_layer::ring_in_double(polygons, spans[r], box, ring))
            rings[r] = view_clip::narrowed_ring(box.clip_ring(ring));
    }
}

// The rings as the GPU takes them, those reaching beyond the view box cut to it.
std::vector<Ring> rings_in_view(const FilledPolygonLayerParams& p, const std::optional<view_clip::ViewBox>& box) {
    std::vector<Ring> rings = curve_and_polygon_utils::polygon_rings_from_flat(p.polygons, p.polygon_offsets);
    if (box) cut_rings_to_view(*box, p.polygons, p.polygon_offsets, rings);
    else coordinate_columns::check_narrows(p.polygons, "polygons");
    return rings;
}

}  // namespace

const Triangulation& FilledPolygonLayer::triangles() const {
    std::call_once(triangulated_, [&] {
        const auto box = far_geometry::view_box(mark_layer::pixel_placement(params_, view_), 0.0);
        triangles_ = geometry::fill_triangulation::triangulate_polygon_rings(rings_in_view(params_, box), box ? &*box : nullptr);
    });
    return triangles_;
}

Task<void> FilledPolygonLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    triangulated_layer::draw_fill(gpu, pass, view_, params_, triangles());
    co_return;
}

Task<void> FilledPolygonLayer::draw_svg(two::SvgContext& svg) const {
    const mark_layer::PixelPlacement placement = mark_layer::pixel_placement(params_, view_);
    // Far from the view, the rings the raster fills: one reaching far beyond it is written
    // cut to the view box, so that its far edges keep their directions and a vertex past
    // the 32-bit range still has a place.
    const auto far = far_geometry::far_box(placement, 0.0);
    const std::vector<Ring> rings =
        far && far_geometry::holds_interleaved(*far, params_.polygons)
            ? curve_and_polygon_utils::polygon_rings_from_flat(params_.polygons, params_.polygon_offsets)
            : rings_in_view(params_, far_geometry::view_box(placement, 0.0));
    auto paths = path_layer::ring_paths(
        params_,
        [&](std::size_t r) { return rings[r].size() < 3 ? std::string() : path_layer::ring_data(rings[r], placement); },
        [&](std::size_t r, bool selected, std::string d) {
            return path_layer::fill_path(params_, r, selected, std::move(d));
        });
    mark_layer::append_group(svg, placement.rect, params_.layer_id, std::move(paths));
    co_return;
}

}  // namespace kelvo::layers::filled_polygon_layer
