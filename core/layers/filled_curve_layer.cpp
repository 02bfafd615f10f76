#include "core/layers/filled_curve_layer.hpp"

#include <algorithm>

#include "core/geometry/fill_triangulation.hpp"
#include "core/layers/path_layer.hpp"
#include "core/placement/far_geometry.hpp"
#include "core/layers/triangulated_layer.hpp"

namespace kelvo::layers::filled_curve_layer {

namespace view_clip = geometry::view_clip;

FilledCurveLayer::FilledCurveLayer(ViewParams view, FilledCurveLayerParams params, std::vector<Subpath> subpaths,
                                   std::array<double, 2> base)
    : MarkLayer(std::move(view), std::move(params)), subpaths_(std::move(subpaths)), base_(base) {
    curve_and_polygon_utils::checked_point_count(subpaths_, std::max(params_.subdivisions, 1u));
}

FilledCurveLayer::FilledCurveLayer(ViewParams view, FilledCurveLayerParams params, std::vector<Subpath> subpaths,
                                   Triangulation triangles)
    : FilledCurveLayer(std::move(view), std::move(params), std::move(subpaths)) {
    std::call_once(triangulated_, [&] { triangles_ = std::move(triangles); });
}

namespace {

// The box the fill is cut to. Without one (a placement that cannot be undone) the curve
// goes uncut, and each of its coordinates must narrow to 32 bits as the GPU takes it.
std::optional<view_clip::ViewBox> fill_box(const FilledCurveLayerParams& p, const placement::PixelPlacement& placement) {
    auto box = placement::view_box(placement, 0.0);
    if (!box && p.commands)
        curve_and_polygon_utils::check_commands_narrow(*p.commands, placement.gpu({true, true}), placement.base);
    return box;
}

}  // namespace

const Triangulation& FilledCurveLayer::triangles() const {
    std::call_once(triangulated_, [&] {
        // The triangulated layer draws by the layer's own placement; the subpaths, and the
        // box they are cut to, are measured from the base.
        const placement::PixelPlacement placement = placement::pixel_placement(params_, view_);
        const auto cut = fill_box(params_, placement.measured_from(base_));
        const placement::GpuPlacement at = placement.gpu({true, true});
        const auto fit = path_layer::gpu_box(at, placement.rect);
        triangles_ = geometry::fill_triangulation::triangulate_subpaths(
            subpaths_, std::max(params_.subdivisions, 1u), {cut ? &*cut : nullptr, &at, fit ? &*fit : nullptr, base_});
    });
    return triangles_;
}

Task<void> FilledCurveLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    triangulated_layer::draw_fill(gpu, pass, view_, params_, triangles());
    co_return;
}

Task<void> FilledCurveLayer::draw_svg(two::SvgContext& svg) const {
    const placement::PixelPlacement placement = placement::measured_pixel_placement(params_, view_, base_);
    const auto box = fill_box(params_, placement);
    const auto far = placement::far_box(placement, 0.0);
    const path_layer::ViewCut cut{box ? &*box : nullptr, far ? &*far : nullptr, true};
    auto paths = path_layer::curve_paths(params_, subpaths_, placement, cut, [&](bool selected, std::string d) {
        return path_layer::fill_path(params_, 0, selected, std::move(d));
    });
    mark_layer::append_group(svg, placement.rect, params_.layer_id, std::move(paths));
    co_return;
}

}  // namespace kelvo::layers::filled_curve_layer
