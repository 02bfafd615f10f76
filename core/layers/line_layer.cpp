#include "core/layers/line_layer.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "core/gpu/resources.hpp"
#include "core/layers/mark_kept.hpp"
#include "core/placement/cull.hpp"
#include "core/placement/point_pairs.hpp"
#include "core/placement/picking_geometry.hpp"
#include "core/placement/simplify.hpp"
#include "core/geometry/wide_stroke.hpp"
#include "core/placement/narrowed_strokes.hpp"
#include "core/registry.hpp"
#include "core/two/svg.hpp"

namespace kelvo::layers::line_layer {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

namespace view_clip = placement::view_clip;
namespace wide_stroke = geometry::wide_stroke;
using mark_layer::flag;
using mark_layer::kFragmentStage;
using mark_layer::PlotRect;
using mark_layer::units_code;
using render_traits::LayerPickingResult;

LineLayerParams read_line_layer_params(const json::Json& v) {
    json::Record r(v, "struct LineLayerParams",
                   {"layer_id",
                    "bounds",
                    "data_unit_mode_x",
                    "data_unit_mode_y",
                    "stroke_width_unit_mode",
                    "model_matrix",
                    "stroke_color",
                    "stroke_width",
                    "stroke_opacity",
                    "source_position_x",
                    "source_position_y",
                    "target_position_x",
                    "target_position_y",
                    "selection_criteria",
                    "filtering_criteria",
                    "background_stroke_color",
                    "background_stroke_opacity",
                    "background_stroke_width",
                    "enable_background_stroke_color",
                    "enable_background_stroke_opacity",
                    "enable_background_stroke_width"});
    using mark_layer::read_color;
    using mark_layer::read_column;
    using mark_layer::read_criteria;
    using mark_layer::read_opacity;
    using mark_layer::read_size;
    using render_traits::read_units_mode;
    LineLayerParams p;
    mark_layer::take_placement(r, p);
    r.take("stroke_width_unit_mode", p.stroke_width_unit_mode, read_units_mode);
    r.take("model_matrix", p.model_matrix, mark_layer::read_model_matrix);
    r.take("stroke_color", p.stroke_color, read_color);
    r.take("stroke_width", p.stroke_width, read_size);
    r.take("stroke_opacity", p.stroke_opacity, read_opacity);
    r.take("source_position_x", p.source_position_x, read_column);
    r.take("source_position_y", p.source_position_y, read_column);
    r.take("target_position_x", p.target_position_x, read_column);
    r.take("target_position_y", p.target_position_y, read_column);
    r.take("selection_criteria", p.selection_criteria, read_criteria);
    r.take("filtering_criteria", p.filtering_criteria, read_criteria);
    r.take("background_stroke_color", p.background_stroke_color, mark_layer::read_rgb);
    r.take("background_stroke_opacity", p.background_stroke_opacity, mark_layer::read_optional_f32);
    r.take("background_stroke_width", p.background_stroke_width, mark_layer::read_optional_f64);
    r.take("enable_background_stroke_color", p.enable_background_stroke_color, json::read_bool);
    r.take("enable_background_stroke_opacity", p.enable_background_stroke_opacity, json::read_bool);
    r.take("enable_background_stroke_width", p.enable_background_stroke_width, json::read_bool);
    return p;
}

namespace {

// A segment reaching beyond the view box is cut to it, keeping its direction, so that its
// quad stays as it was near the plot area and its flat ends lie outside the box's reach;
// a segment that misses the box becomes a point, which draws nothing.
void cut_ends(const view_clip::ViewBox& box, view_clip::Point& a, view_clip::Point& b) {
    if (!box.must_cut(std::array{a, b})) return;
    if (const auto cut = box.clip_segment(a, b)) {
        a = (*cut)[0];
        b = (*cut)[1];
    } else {
        a = b = box.clamp(a);
    }
}

// Segments whose quads reach half their width from them: those that cannot touch the view
// are left out, those far wider than the plot area drawn as their narrowed bodies, and long
// chains of them through fewer vertices.
constexpr mark_layer::PairShape<LineLayerParams> kSegments{
    .x0 = &LineLayerParams::source_position_x,
    .y0 = &LineLayerParams::source_position_y,
    .x1 = &LineLayerParams::target_position_x,
    .y1 = &LineLayerParams::target_position_y,
    .keys = {"source_position_x", "source_position_y", "target_position_x", "target_position_y"},
    .absent_width = 1.0f,
    .cut = cut_ends,
    .narrow = &wide_stroke::WideStroke::body,
    .chain = chain_segments,
};

}  // namespace

LineLayer::LineLayer(ViewParams view, LineLayerParams params) : MarkLayer(std::move(view), std::move(params)) {
    const LineLayerParams& p = params_;
    mark_layer::check_data_length_units(p.stroke_width_unit_mode, p.data_unit_mode_x, p.data_unit_mode_y,
                                        "stroke_width_unit_mode");
    const std::size_t n = p.source_position_x.len();
    mark_layer::check_lengths({n, "source_position_x"}, p.selection_criteria, p.filtering_criteria, LengthRule::Exact,
                              mark_layer::keyed("stroke_color", p.stroke_color), mark_layer::keyed("stroke_width", p.stroke_width),
                              mark_layer::keyed("stroke_opacity", p.stroke_opacity));
    kSegments.check_columns(p);
}

// ---- GPU ------------------------------------------------------------------------------

namespace {

constexpr std::size_t kUniformSize = 272;
constexpr std::string_view kShaderPath = "layers/shaders/line_layer.wgsl";

// How the segments of `p` draw alike, for drawing chains of them through fewer vertices;
// absent where some of them may be translucent everywhere they are drawn (a uniform
// opacity below 1, or a background opacity below 1 that a selection may give).
std::optional<placement::ChainStyle> chain_style(const placement::PixelPlacement& frame, const LineLayerParams& p) {
    placement::ChainStyle style;
    if (p.stroke_opacity) {
        if (p.stroke_opacity->value.index() == 0 && std::get<0>(p.stroke_opacity->value) != 1.0f) return std::nullopt;
        if (p.stroke_opacity->value.index() == 1) style.opacity = &std::get<1>(p.stroke_opacity->value).values;
    }
    if (p.enable_background_stroke_opacity && p.background_stroke_opacity && *p.background_stroke_opacity != 1.0f &&
        !p.selection_criteria.empty())
        return std::nullopt;
    style.same = placement::style_columns(p);
    auto selected_in = std::make_shared<const emphasis_mode::CpuInclusionTest>(p.selection_criteria);
    style.half = [&frame, &p, selected_in](std::size_t i) {
        const double width = placement::drawn_stroke_width(p, i, (*selected_in)(i), 1.0);
        return frame.stroke_pixels(p.stroke_width_unit_mode, width) / 2.0;
    };
    return style;
}

}  // namespace

void chain_segments(const placement::PixelPlacement& frame, LineLayerParams& p, std::vector<std::uint32_t>& listed) {
    const std::size_t n = p.source_position_x.len();
    if (!placement::worth_simplifying(n, frame.rect)) return;
    const auto style = chain_style(frame, p);
    if (!style) return;
    auto chained = placement::chain_pairs(frame, kSegments.columns(p), *style);
    if (!chained) return;
    std::vector<std::uint32_t> named(chained->sources.size());
    for (std::size_t k = 0; k < named.size(); ++k)
        named[k] = listed.empty() ? chained->sources[k] : listed.at(chained->sources[k]);
    const placement::Kept sources = placement::Kept::of(n, std::move(chained->sources));
    const placement::Kept targets = placement::Kept::of(n, std::move(chained->targets));
    LineLayerParams drawn = placement::kept_elements(p, sources);
    drawn.target_position_x = targets.gather(p.target_position_x);
    drawn.target_position_y = targets.gather(p.target_position_y);
    p = std::move(drawn);
    listed = std::move(named);
}

Task<void> LineLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    const PlotRect rect = plot_rect();
    const placement::PixelPlacement frame = placement::pixel_placement(params_, view_);
    const mark_layer::KeptPairs<LineLayerParams> kept = mark_layer::kept_pairs(frame, params_, kSegments);
    const LineLayerParams& p = kept.params;
    const placement::PointPairs& ends = kept.placed.pairs;

    // Each module takes its textures from the next free binding, in shader order; absent
    // width and opacity modes give the uniform 1.0.
    mark_layer::MarkDraw d(gpu, kUniformSize);
    d.column(kSegments.keys.x0, "source_x_coords", ends.x0, "Source X Coordinates Texture");
    d.column(kSegments.keys.y0, "source_y_coords", ends.y0, "Source Y Coordinates Texture");
    d.column(kSegments.keys.x1, "target_x_coords", ends.x1, "Target X Coordinates Texture");
    d.column(kSegments.keys.y1, "target_y_coords", ends.y1, "Target Y Coordinates Texture");
    const auto stroke = d.module("stroke_color_module", kFragmentStage, [&](std::uint32_t first) {
        return color_mode::prepare_stroke_color(gpu, p.stroke_color, first);
    });
    const placement::GpuPlacement& at = kept.placed.placement;
    const auto stroke_width = d.stroke_width(mark_layer::gpu_size(p.stroke_width, p.stroke_width_unit_mode, at, 1.0));
    const auto stroke_opacity = d.stroke_opacity(p.stroke_opacity);
    d.criteria(p.filtering_criteria, p.selection_criteria);
    d.quad_mark_wgsl();

    gpu::UniformWriter u = mark_layer::uniform_head(kUniformSize, rect, at, p.data_unit_mode_x, p.data_unit_mode_y);
    u.f32(88, stroke_width.value)
        .u32(92, units_code(p.stroke_width_unit_mode))
        .f32(96, stroke_opacity.value)
        .mat4(112, p.model_matrix.value_or(positioning::identity()))
        .vec4(224, mark_layer::background_rgba(p.background_stroke_color))
        .f32(240, p.background_stroke_opacity.value_or(0.0f))
        .f32(244, mark_layer::gpu_length(p.stroke_width_unit_mode, p.background_stroke_width.value_or(0.0), at))
        .u32(248, flag(p.enable_background_stroke_color))
        .u32(252, flag(p.enable_background_stroke_opacity && p.background_stroke_opacity))
        .u32(256, flag(p.enable_background_stroke_width && p.background_stroke_width));
    mark_layer::write_plot_origin(u, rect, 8);
    mark_layer::write_aspect_ratio(u, view_, 100);
    mark_layer::write_color(u, stroke, 176, 192, 208, 216);

    d.draw(pass, view_, rect, u, kShaderPath,
           {"LineLayer BGL", "LineLayer BG", "line_layer.wgsl", "LineLayer PLD", "LineLayer RPD"},
           quad_form(frame, kept.reach, {&p.source_position_x, &p.target_position_x},
                     {&p.source_position_y, &p.target_position_y}));
    co_return;
}

// ---- CPU twins: SVG and pick ----------------------------------------------------------

Task<void> LineLayer::draw_svg(two::SvgContext& svg) const {
    using mark_layer::background_or;
    const LineLayerParams& p = params_;
    const placement::PixelPlacement frame = placement::pixel_placement(p, view_);
    const placement::PointPairs columns = kSegments.columns(p);
    const double reach = kSegments.widest_width(frame, p);
    // A segment far wider than the plot area is written as the raster draws it: its
    // narrowed piece, at the pieces' width, which SVG readers paint, found from its ends
    // cut to the view box as the raster finds it.
    const wide_stroke::WideStroke wide(frame.rect.width, frame.rect.height);
    const std::optional<placement::DrawnWidths> drawn = kSegments.narrowing(frame, wide, p, reach);
    // Far from the view, the ends the raster draws: a segment reaching far beyond it is
    // written as its part in the view box, cut in double, so that it keeps its direction.
    const placement::PairsInDouble ends(frame, reach, columns, kSegments.keys, kSegments.placing(wide, drawn),
                                        drawn.has_value());

    std::vector<two::TwoElement> marks;
    mark_layer::each_drawn(p, placement::cull_pairs(frame, reach, columns), [&](std::size_t i, bool selected) {
        const bool background = !selected;
        const auto [source, target] = ends(i);
        const positioning::Vec2d ps = frame.position(source.x, source.y);
        const positioning::Vec2d pt = frame.position(target.x, target.y);
        // SVG readers take a coordinate that is not a number as 0 and would draw a line
        // the raster does not: such a segment has no direction and shows nothing.
        if (!(std::isfinite(ps.x) && std::isfinite(ps.y) && std::isfinite(pt.x) && std::isfinite(pt.y))) return;
        const double width = placement::drawn_stroke_width(p, i, selected, 1.0);
        // A negative width draws nothing (and is no width SVG readers take).
        if (width < 0.0) return;
        double pixels = frame.stroke_pixels(p.stroke_width_unit_mode, width);
        if (kSegments.narrowed(wide, drawn, i)) {
            // A piece that misses the plot area is a point.
            if (ps.x == pt.x && ps.y == pt.y) return;
            pixels = 2.0 * wide.half();
        }

        using mark_layer::svg_number;
        const float H = frame.rect.height;
        two::TwoElement::Line line;
        line.x1 = svg_number(ps.x);
        line.y1 = svg_number(H - ps.y);
        line.x2 = svg_number(pt.x);
        line.y2 = svg_number(H - pt.y);
        line.stroke = mark_layer::element_color(p.stroke_color, i, background && p.enable_background_stroke_color,
                                                p.background_stroke_color);
        line.stroke_width = svg_number(pixels);
        // A line element has no stroke opacity of its own.
        line.opacity = svg_number(background_or(background && p.enable_background_stroke_opacity,
                                                p.background_stroke_opacity,
                                                scalar_mode::cpu_opacity_value(p.stroke_opacity, i, 1.0f)));
        marks.emplace_back(std::move(line));
    });
    mark_layer::append_group(svg, frame.rect, p.layer_id, std::move(marks));
    co_return;
}

std::optional<LayerPickingResult> LineLayer::pick(const std::optional<render_traits::DataCoord>& data_coord, float,
                                                  float) const {
    const LineLayerParams& p = params_;
    const std::size_t n = p.source_position_x.len();
    if (n == 0) return std::nullopt;
    const auto q = mark_layer::exact_data_query(data_coord, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
    if (!q) return std::nullopt;

    // A segment of no length measures to its source point. Measured from the query:
    // segments a second apart at 1.7e9 seconds are told apart; lengths are measured
    // scaled, as every pick's.
    const int e = placement::pick_scale_exponent(placement::pixel_placement(p, view_));
    // A segment of negative width draws nothing and is not picked.
    const emphasis_mode::CpuInclusionTest selected_in(p.selection_criteria);
    const auto found = mark_layer::nearest(n, p.filtering_criteria, [&](std::size_t i) {
        if (placement::drawn_stroke_width(p, i, selected_in(i), 1.0) < 0.0) return kNaN;
        const positioning::Vec2d a = q->from(p.source_position_x, p.source_position_y, i);
        const positioning::Vec2d b = q->from(p.target_position_x, p.target_position_y, i);
        return placement::scaled_dist_sq_to_segment(e, 0.0, 0.0, a.x, a.y, b.x, b.y);
    });
    if (!found) return std::nullopt;
    const std::size_t i = *found;
    return LayerPickingResult{p.layer_id,
                              {{"index", std::to_string(i)},
                               {"source_x", p.source_position_x.format_element(i)},
                               {"source_y", p.source_position_y.format_element(i)},
                               {"target_x", p.target_position_x.format_element(i)},
                               {"target_y", p.target_position_y.format_element(i)}}};
}

render_traits::LayerPtr make_line_layer(const json::Json& params, const ViewParams& view) {
    return mark_layer::make<LineLayer>(params, view, read_line_layer_params);
}

KELVO_REGISTER_LAYER("LineLayer", make_line_layer);

}  // namespace kelvo::layers::line_layer
