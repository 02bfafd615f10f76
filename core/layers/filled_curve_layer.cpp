#include "core/layers/filled_curve_layer.hpp"

#include <algorithm>

#include "core/layers/fill_triangulation.hpp"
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

namespace {

// The box the fill is cut to. Without one the curve goes uncut, and each of its
// coordinates must narrow to 32 bits.
std::optional<view_clip::ViewBox> fill_box(const FilledCurveLayerParams& p, const mark_layer::Placement& placement) {
    auto box = mark_layer::view_box(placement, 0.0);
    if (!box && p.commands) curve_and_polygon_utils::check_commands_narrow(*p.commands);
    return box;
}

}  // namespace

const Triangulation& FilledCurveLayer::triangles() const {
    std::call_once(triangulated_, [&] {
        const auto box = fill_box(params_, path_layer::placement(params_, view_));
        triangles_ = curve_and_polygon_utils::triangulate_subpaths(subpaths_, std::max(params_.subdivisions, 1u),
                                                                  box ? &*box : nullptr);
    });
    return triangles_;
}

Task<void> FilledCurveLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    triangulated_layer::draw_fill(gpu, pass, view_, params_, triangles());
    co_return;
}

Task<void> FilledCurveLayer::draw_svg(two::SvgContext& svg) const {
    const path_layer::Placement placement = path_layer::placement(params_, view_);
    const auto box = fill_box(params_, placement);
    const auto far = mark_layer::far_box(placement, 0.0);
    const path_layer::ViewCut cut{box ? &*box : nullptr, far ? &*far : nullptr, true};
    auto paths = path_layer::curve_paths(params_, subpaths_, placement, cut, [&](bool selected, std::string d) {
        return path_layer::fill_path(params_, 0, selected, std::move(d));
    });
    mark_layer::append_group(svg, placement.rect, params_.layer_id, std::move(paths));
    co_return;
}

}  // namespace kelvo::layers::filled_curve_layer
