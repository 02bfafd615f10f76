#include "core/layers/filled_curve_layer.hpp"

#include <algorithm>

#include "core/layers/path_layer.hpp"
#include "core/layers/triangulated_layer.hpp"
#include "core/placement/view_box.hpp"

namespace kelvo::layers::filled_curve_layer {

namespace view_clip = placement::view_clip;
using curve_and_polygon_utils::Extent;
using curve_and_polygon_utils::Point64;
using curve_and_polygon_utils::Polyline;
using geometry::fill_triangulation::Ring;
using positioning::Vec2;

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

// The outline as the triangulators take it, placed as `frame.at` says and narrowed to
// 32-bit floats: cut to the view box first, in double, when it reaches beyond it and its
// coordinates are all finite, so that a vertex far off (a line to 1e308) leaves the part
// of the outline near the view as it is. Whether it was cut.
bool ring_for_gpu(const FillFrame& frame, const Polyline& points, Ring& ring) {
    const view_clip::ViewBox* box = frame.cut;
    const placement::GpuPlacement& at = frame.at ? *frame.at : placement::GpuPlacement::as_given();
    if (!box || !box->must_cut(points)) {
        ring.clear();
        ring.reserve(points.size());
        for (const Point64 p : points) ring.push_back(at.point_from(frame.base, p.x, p.y));
        return false;
    }
    std::vector<view_clip::Point> outline;
    outline.reserve(points.size());
    for (const Point64 p : points) outline.push_back({p.x, p.y});
    view_clip::placed_cut_ring(*box, outline, at, frame.base, ring);
    return true;
}

// The width and height of the box of the points.
Extent extent_of(const Ring& points) {
    double x0 = points.front().x, x1 = x0, y0 = points.front().y, y1 = y0;
    for (const Vec2 p : points) {
        x0 = std::min<double>(x0, p.x), x1 = std::max<double>(x1, p.x);
        y0 = std::min<double>(y0, p.y), y1 = std::max<double>(y1, p.y);
    }
    return {x1 - x0, y1 - y0};
}

}  // namespace

Triangulation triangulate_subpaths(std::span<const Subpath> subpaths, std::uint32_t n, FillFrame frame) {
    curve_and_polygon_utils::checked_point_count(subpaths, n);
    geometry::fill_triangulation::FillBuilder out;
    out.fit = frame.at ? frame.fit : frame.cut;
    const std::optional<Extent> largest = curve_and_polygon_utils::view_box_extent(frame.cut);
    // A subpath lies within the box of its control points: where that box lies wholly
    // beyond one side of the cut box, nothing of it is left once cut, and it is not
    // flattened. A view zoomed into many shapes flattens those it meets. (A subpath with a
    // coordinate that is not finite is handed on uncut, as it is.)
    decltype(frame.cut->model_bounds()) cut_bounds{};
    if (frame.cut) cut_bounds = frame.cut->model_bounds();
    const auto beyond_the_cut = [&](const Subpath& subpath) {
        if (!frame.cut) return false;
        const auto box = curve_and_polygon_utils::subpath_box(subpath);
        const auto& [lo, hi] = cut_bounds;
        return box && ((*box)[1].x < lo.x || (*box)[0].x > hi.x || (*box)[1].y < lo.y || (*box)[0].y > hi.y);
    };
    Ring points;
    for (const Subpath& subpath : subpaths) {
        if (beyond_the_cut(subpath)) continue;
        Extent extent = curve_and_polygon_utils::subpath_extent(subpath).at_most(largest);
        Polyline outline = curve_and_polygon_utils::flatten_subpath(subpath, n, extent);
        if (outline.size() < 2) continue;
        // A closed outline is not repeated.
        if (curve_and_polygon_utils::coincide(outline.back(), outline.front(), extent)) outline.pop_back();
        if (outline.size() < 3) continue;
        if (ring_for_gpu(frame, outline, points) || frame.at) {
            if (points.size() < 3) continue;
            extent = extent_of(points);
        }
        geometry::fill_triangulation::append_outline(points, extent.x, extent.y, 0, out);
    }
    Triangulation t = std::move(out).finish();
    t.placed = frame.at != nullptr;
    return t;
}

const Triangulation& FilledCurveLayer::triangles() const {
    std::call_once(triangulated_, [&] {
        // The triangulated layer draws by the layer's own placement; the subpaths, and the
        // box they are cut to, are measured from the base.
        const placement::PixelPlacement placement = placement::pixel_placement(params_, view_);
        const auto cut = fill_box(params_, placement.measured_from(base_));
        const placement::GpuPlacement at = placement.gpu({true, true});
        const auto fit = path_layer::gpu_box(at, placement.rect);
        triangles_ = triangulate_subpaths(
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
