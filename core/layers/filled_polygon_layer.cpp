#include "core/layers/filled_polygon_layer.hpp"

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

const Triangulation& FilledPolygonLayer::triangles() const {
    std::call_once(triangulated_, [&] {
        triangles_ = curve_and_polygon_utils::triangulate_polygon_rings(
            curve_and_polygon_utils::polygon_rings_from_flat(params_.polygons, params_.polygon_offsets));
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
