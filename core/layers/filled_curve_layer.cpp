#include "core/layers/filled_curve_layer.hpp"

#include <algorithm>

#include "core/geometry/fill_triangulation.hpp"
#include "core/layers/far_geometry.hpp"
#include "core/layers/path_layer.hpp"
#include "core/layers/triangulated_layer.hpp"

namespace kelvo::layers::filled_curve_layer {

FilledCurveLayer::FilledCurveLayer(ViewParams view, FilledCurveLayerParams params, std::vector<Subpath> subpaths)
    : MarkLayer(std::move(view), std::move(params)), subpaths_(std::move(subpaths)) {
    curve_and_polygon_utils::checked_point_count(subpaths_, std::max(params_.subdivisions, 1u));
}

FilledCurveLayer::FilledCurveLayer(ViewParams view, FilledCurveLayerParams params, std::vector<Subpath> subpaths,
                                   Triangulation triangles)
    : FilledCurveLayer(std::move(view), std::move(params), std::move(subpaths)) {
    std::call_once(triangulated_, [&] { triangles_ = std::move(triangles); });
}

const Triangulation& FilledCurveLayer::triangles() const {
    std::call_once(triangulated_, [&] {
        const auto box = far_geometry::view_box(mark_layer::pixel_placement(params_, view_), 0.0);
        triangles_ = geometry::fill_triangulation::triangulate_subpaths(subpaths_, std::max(params_.subdivisions, 1u),
                                                                  box ? &*box : nullptr);
    });
    return triangles_;
}

Task<void> FilledCurveLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    triangulated_layer::draw_fill(gpu, pass, view_, params_, triangles());
    co_return;
}

Task<void> FilledCurveLayer::draw_svg(two::SvgContext& svg) const {
    const mark_layer::PixelPlacement placement = mark_layer::pixel_placement(params_, view_);
    const auto box = far_geometry::view_box(placement, 0.0);
    const auto far = far_geometry::far_box(placement, 0.0);
    const path_layer::ViewCut cut{box ? &*box : nullptr, far ? &*far : nullptr, true};
    auto paths = path_layer::curve_paths(params_, subpaths_, placement, cut, [&](bool selected, std::string d) {
        return path_layer::fill_path(params_, 0, selected, std::move(d));
    });
    mark_layer::append_group(svg, placement.rect, params_.layer_id, std::move(paths));
    co_return;
}

}  // namespace kelvo::layers::filled_curve_layer
