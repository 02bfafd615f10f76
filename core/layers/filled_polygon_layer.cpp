#include "core/layers/filled_polygon_layer.hpp"

#include <cmath>

#include "core/layers/fill_triangulation.hpp"
#include "core/layers/path_layer.hpp"
#include "core/layers/triangulated_layer.hpp"

namespace kelvo::layers::filled_polygon_layer {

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
    if (mark_layer::holds_interleaved(box, polygons)) return;
    const auto spans = curve_and_polygon_utils::ring_spans(polygons, offsets);
    std::vector<view_clip::Point> ring;
    for (std::size_t r = 0; r < spans.size(); ++r) {
        if (spans[r].count < 3) continue;
        ring.clear();
        bool finite = true, beyond = false;
        for (std::uint64_t v = spans[r].start; v < spans[r].start + spans[r].count; ++v) {
            const view_clip::Point p{polygons.get_f64(2 * v), polygons.get_f64(2 * v + 1)};
            finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
            beyond = beyond || !box.holds(p);
            ring.push_back(p);
        }
        if (finite && beyond) rings[r] = view_clip::narrowed_ring(box.clip_ring(ring));
    }
}

}  // namespace

const Triangulation& FilledPolygonLayer::triangles() const {
    std::call_once(triangulated_, [&] {
        std::vector<Ring> rings = curve_and_polygon_utils::polygon_rings_from_flat(params_.polygons, params_.polygon_offsets);
        const auto box = mark_layer::view_box(path_layer::placement(params_, view_), 0.0);
        if (box) cut_rings_to_view(*box, params_.polygons, params_.polygon_offsets, rings);
        else view_clip::check_narrows(params_.polygons, "polygons");
        triangles_ = curve_and_polygon_utils::triangulate_polygon_rings(rings, box ? &*box : nullptr);
    });
    return triangles_;
}

Task<void> FilledPolygonLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    triangulated_layer::draw_fill(gpu, pass, view_, params_, triangles());
    co_return;
}

Task<void> FilledPolygonLayer::draw_svg(two::SvgContext& svg) const {
    const path_layer::Placement placement = path_layer::placement(params_, view_);
    auto paths = path_layer::ring_paths(params_, placement, [&](std::size_t r, bool selected, std::string d) {
        return path_layer::fill_path(params_, r, selected, std::move(d));
    });
    mark_layer::append_group(svg, placement.rect, params_.layer_id, std::move(paths));
    co_return;
}

}  // namespace kelvo::layers::filled_polygon_layer
