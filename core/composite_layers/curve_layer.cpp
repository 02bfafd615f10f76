#include "core/composite_layers/curve_layer.hpp"

#include <algorithm>
#include <string>

#include "core/error.hpp"
#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/layers/path_layer.hpp"
#include "core/placement/cull.hpp"
#include "core/placement/picking_geometry.hpp"
#include "core/placement/view_box.hpp"
#include "core/registry.hpp"

namespace kelvo::composite_layers::curve_layer {

using layers::filled_curve_layer::FilledCurveLayerParams;
using layers::stroked_curve_layer::StrokedCurveLayerParams;
namespace mark_layer = layers::mark_layer;
namespace cp = curve_and_polygon_utils;

CurveLayerParams read_curve_layer_params(const json::Json& v) {
    json::Record r(v, "struct CurveLayerParams",
                   {"layer_id",
                    "bounds",
                    "data_unit_mode_x",
                    "data_unit_mode_y",
                    "stroke_width_unit_mode",
                    "model_matrix",
                    "commands",
                    "subdivisions",
                    "stroked",
                    "filled",
                    "stroke_color",
                    "stroke_width",
                    "fill_color",
                    "stroke_opacity",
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
    CurveLayerParams p;
    path_composite::read_head(r, p);
    r.take("commands", p.commands, cp::read_path_commands);
    r.take("subdivisions", p.subdivisions, json::read_u32);
    r.take("stroked", p.stroked, json::read_bool);
    r.take("filled", p.filled, json::read_bool);
    r.take("stroke_color", p.stroke_color, mark_layer::read_color);
    r.take("stroke_width", p.stroke_width, mark_layer::read_size);
    r.take("fill_color", p.fill_color, mark_layer::read_color);
    r.take("stroke_opacity", p.stroke_opacity, mark_layer::read_opacity);
    r.take("fill_opacity", p.fill_opacity, mark_layer::read_opacity);
    path_composite::read_tail(r, p);
    return p;
}

CurveLayer::CurveLayer(ViewParams view, CurveLayerParams params) : params_(std::move(params)) {
    const CurveLayerParams& p = params_;
    mark_layer::check_data_length_units(p.stroke_width_unit_mode, p.data_unit_mode_x, p.data_unit_mode_y,
                                        "stroke_width_unit_mode");
    // The curve is one element.
    if (p.stroked) {
        auto stroke = path_composite::stroked_params_of<StrokedCurveLayerParams>(p);
        stroke.commands = p.commands;
        stroke.subdivisions = p.subdivisions;
        layers::stroked_curve_layer::validate_stroke_len(stroke, {1, "commands", "curve"});
        stroked_ = std::make_unique<StrokedCurveLayer>(view.clone(), std::move(stroke));
    }
    if (p.filled) {
        auto fill = path_composite::filled_params_of<FilledCurveLayerParams>(p);
        fill.commands = p.commands;
        fill.subdivisions = p.subdivisions;
        path_composite::validate_fill_len(fill, {1, "commands", "curve"});
        // A fill's edges reach no further than its outline. Measured from a base near the
        // view, where the view asks for one.
        const placement::PixelPlacement frame = placement::pixel_placement(fill, view);
        const std::array<double, 2> base = placement::geometry_base(frame);
        const auto cull = placement::CullBox::around(frame.measured_from(base), 0.0);
        std::vector<cp::Subpath> subpaths = cp::fill_subpaths(*p.commands, 1, cull ? &*cull : nullptr, base);
        filled_ = std::make_unique<FilledCurveLayer>(view.clone(), std::move(fill), std::move(subpaths), base);
    }
}

std::optional<LayerPickingResult> CurveLayer::pick_filled(const FilledCurveLayer& part,
                                                          const std::optional<render_traits::DataCoord>& coord) const {
    const FilledCurveLayerParams& f = part.params();
    const auto q = mark_layer::data_query_f64(coord, f.data_unit_mode_x, f.data_unit_mode_y, f.model_matrix);
    if (!q || !mark_layer::pickable(f.filtering_criteria, 0)) return std::nullopt;
    // The subpaths are measured from the part's base, near the view as the query is.
    const double qx = (*q)[0] - part.base()[0], qy = (*q)[1] - part.base()[1];
    // Flattened anew on every pick; the last subpath that holds the point wins. Its points
    // coincide at the scale the drawn fill's do, at most that of the box around the view:
    // at the scale of a subpath with a vertex far away, its corners in the view would merge.
    const auto box = placement::view_box(placement::pixel_placement(f, part.view()), 0.0);
    const std::optional<cp::Extent> largest = cp::view_box_extent(box ? &*box : nullptr);
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < part.subpaths().size(); ++i) {
        const cp::Subpath& subpath = part.subpaths()[i];
        const cp::Extent extent = cp::subpath_extent(subpath).at_most(largest);
        const cp::Polyline outline = cp::flatten_subpath(subpath, std::max(f.subdivisions, 1u), extent);
        if (picking_geometry::point_in_polygon(outline, qx, qy)) found = i;
    }
    if (!found) return std::nullopt;
    return LayerPickingResult{f.layer_id, {{"subpath_index", std::to_string(*found)}}};
}

std::optional<LayerPickingResult> CurveLayer::pick_stroked(const StrokedCurveLayer& part,
                                                           const std::optional<render_traits::DataCoord>& coord) const {
    const StrokedCurveLayerParams& s = part.params();
    const auto q = mark_layer::data_query_f64(coord, s.data_unit_mode_x, s.data_unit_mode_y, s.model_matrix);
    if (!q || !mark_layer::pickable(s.filtering_criteria, 0)) return std::nullopt;
    // A curve of negative width draws nothing and is not picked.
    if (placement::drawn_stroke_width(s, 0, emphasis_mode::cpu_is_included(s.selection_criteria, 0), 1.0) < 0.0)
        return std::nullopt;
    // In double, as the curve is kept, measured from the part's base: at 1.7e9 seconds an
    // f32 steps by 128. Measured scaled, as every pick's lengths: squares across a view
    // 1e300 wide overflow.
    const double qx = (*q)[0] - part.base()[0], qy = (*q)[1] - part.base()[1];
    const int e = placement::pick_scale_exponent(placement::pixel_placement(s, part.view()));
    mark_layer::Nearest<std::pair<std::size_t, std::size_t>, double> nearest;
    const auto& polylines = part.polylines();
    for (std::size_t i = 0; i < polylines.size(); ++i) {
        const cp::Polyline& line = polylines[i];
        // A polyline of one point is drawn as a dot, its one segment of no length.
        const std::size_t segments = line.size() > 1 ? line.size() - 1 : line.size();
        for (std::size_t k = 0; k < segments; ++k) {
            const cp::Point64 a = line[k], b = line[std::min(k + 1, line.size() - 1)];
            nearest.offer(placement::scaled_dist_sq_to_segment(e, qx, qy, a.x, a.y, b.x, b.y), {i, k});
        }
    }
    if (!nearest.key) return std::nullopt;
    return LayerPickingResult{s.layer_id,
                              {{"subpath_index", std::to_string(nearest.key->first)},
                               {"segment_index", std::to_string(nearest.key->second)}}};
}

render_traits::LayerPtr make_curve_layer(const json::Json& params, const ViewParams& view) {
    return mark_layer::make<CurveLayer>(params, view, read_curve_layer_params);
}

KELVO_REGISTER_LAYER("CurveLayer", make_curve_layer);

}  // namespace kelvo::composite_layers::curve_layer
