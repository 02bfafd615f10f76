#include "core/layers/line_layer.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "core/error.hpp"
#include "core/gpu/resources.hpp"
#include "core/placement/cull.hpp"
#include "core/placement/far_geometry.hpp"
#include "core/placement/simplify.hpp"
#include "core/geometry/wide_stroke.hpp"
#include "core/placement/narrowed_strokes.hpp"
#include "core/picking_geometry.hpp"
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

LineLayer::LineLayer(ViewParams view, LineLayerParams params) : MarkLayer(std::move(view), std::move(params)) {
    const LineLayerParams& p = params_;
    mark_layer::check_data_length_units(p.stroke_width_unit_mode, p.data_unit_mode_x, p.data_unit_mode_y,
                                        "stroke_width_unit_mode");
    const std::size_t n = p.source_position_x.len();
    mark_layer::check_lengths({n, "source_position_x"}, p.selection_criteria, p.filtering_criteria, LengthRule::Exact,
                              mark_layer::keyed("stroke_color", p.stroke_color), mark_layer::keyed("stroke_width", p.stroke_width),
                              mark_layer::keyed("stroke_opacity", p.stroke_opacity));
    mark_layer::check_columns(n, "source_position_x",
                              {{"source_position_y", &p.source_position_y},
                               {"target_position_x", &p.target_position_x},
                               {"target_position_y", &p.target_position_y}});
    mark_layer::check_coordinate_columns({{"source_position_x", &p.source_position_x},
                                          {"source_position_y", &p.source_position_y},
                                          {"target_position_x", &p.target_position_x},
                                          {"target_position_y", &p.target_position_y}});
}

// ---- GPU ------------------------------------------------------------------------------

namespace {

constexpr std::size_t kUniformSize = 272;
constexpr std::string_view kShaderPath = "layers/shaders/line_layer.wgsl";

// A segment reaching beyond the view box is cut to it, keeping its direction, so that its
// quad stays as it was near the plot area and its flat ends lie outside the box's reach;
// a segment that misses the box becomes a point, which draws nothing.
void cut_ends(const placement::PairPlace& at, view_clip::Point& a, view_clip::Point& b) {
    const view_clip::ViewBox& box = at.box;
    if (!box.must_cut(std::array{a, b})) return;
    if (const auto cut = box.clip_segment(a, b)) {
        a = (*cut)[0];
        b = (*cut)[1];
    } else {
        a = b = box.clamp(a);
    }
}

// A segment `wide` narrows (of half width `half` pixels) as its narrowed piece, placed
// back in the model coordinates `frame` places: a point where it misses the plot area.
void narrow_ends(const placement::PixelPlacement& frame, const wide_stroke::WideStroke& wide, double half,
                 view_clip::Point& a, view_clip::Point& b) {
    placement::place_back(frame, wide.body(frame.position(a.x, a.y), frame.position(b.x, b.y), half), a, b);
}

placement::PointPairs end_columns(const LineLayerParams& p) {
    return {p.source_position_x, p.source_position_y, p.target_position_x, p.target_position_y};
}

constexpr placement::PairKeys kEndKeys{"source_position_x", "source_position_y", "target_position_x",
                                          "target_position_y"};

// Segments that cannot touch the view are left out: a segment's quad reaches half its
// width from it.
placement::Kept kept_segments(const placement::PixelPlacement& frame, double reach, const LineLayerParams& p) {
    return placement::cull_pairs(frame, reach, end_columns(p));
}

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
    auto chained = placement::chain_pairs(frame, end_columns(p), *style);
    if (!chained) return;
    std::vector<std::uint32_t> named(chained->sources.size());
    for (std::size_t k = 0; k < named.size(); ++k)
        named[k] = listed.empty() ? chained->sources[k] : listed.at(chained->sources[k]);
    const placement::Kept sources = placement::Kept::of(n, std::move(chained->sources));
    const placement::Kept targets = placement::Kept::of(n, std::move(chained->targets));
    LineLayerParams drawn = placement::kept_elements(p, sources, &LineLayerParams::source_position_x,
                                                     &LineLayerParams::source_position_y);
    drawn.target_position_x = targets.gather(p.target_position_x);
    drawn.target_position_y = targets.gather(p.target_position_y);
    p = std::move(drawn);
    listed = std::move(named);
}

Task<void> LineLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    const PlotRect rect = plot_rect();
    const placement::PixelPlacement frame = placement::pixel_placement(params_, view_);
    const double reach = placement::widest_stroke(frame, params_, 1.0f);
    const placement::Kept kept = kept_segments(frame, reach, params_);
    LineLayerParams p =
        placement::kept_elements(params_, kept, &LineLayerParams::source_position_x, &LineLayerParams::source_position_y,
                                 &LineLayerParams::target_position_x, &LineLayerParams::target_position_y);
    // Segments far wider than the plot area are drawn as their narrowed pieces, each at
    // the pieces' width, where they can be cut to the view.
    const wide_stroke::WideStroke wide(frame.rect.width, frame.rect.height);
    std::optional<placement::DrawnWidths> drawn;
    if (wide.narrows(reach / 2.0) && placement::view_box(frame, reach))
        drawn = placement::drawn_widths(frame, p, p.source_position_x.len(), 1.0);
    const auto place = [&](const placement::PairPlace& at, view_clip::Point& a, view_clip::Point& b) {
        cut_ends(at, a, b);
        const double half = drawn ? drawn->halves.at(at.element) : 0.0;
        if (wide.narrows(half)) narrow_ends(at.frame, wide, half, a, b);
    };
    // A long chain goes through fewer of its vertices; a narrowed stroke is drawn as it is.
    std::vector<std::uint32_t> listed(kept.listed().begin(), kept.listed().end());
    if (!drawn) chain_segments(frame, p, listed);
    const placement::GpuPairs gpu_ends =
        placement::pairs_for_gpu(frame, reach, end_columns(p), kEndKeys, place, listed, drawn.has_value());
    const placement::PointPairs& ends = gpu_ends.pairs;
    if (drawn) placement::draw_widths(p, frame, wide, std::move(*drawn));

    // Each module takes its textures from the next free binding, in shader order; absent
    // width and opacity modes give the uniform 1.0.
    mark_layer::MarkDraw d(gpu, kUniformSize);
    d.column("source_position_x", "source_x_coords", ends.x0, "Source X Coordinates Texture");
    d.column("source_position_y", "source_y_coords", ends.y0, "Source Y Coordinates Texture");
    d.column("target_position_x", "target_x_coords", ends.x1, "Target X Coordinates Texture");
    d.column("target_position_y", "target_y_coords", ends.y1, "Target Y Coordinates Texture");
    const auto stroke = d.module("stroke_color_module", kFragmentStage, [&](std::uint32_t first) {
        return color_mode::prepare_stroke_color(gpu, p.stroke_color, first);
    });
    const placement::GpuPlacement& at = gpu_ends.placement;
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
    mark_layer::write_aspect_ratio(u, view_, 100);
    mark_layer::write_color(u, stroke, 176, 192, 208, 216);

    d.draw(pass, view_, rect, u, kShaderPath,
           {"LineLayer BGL", "LineLayer BG", "line_layer.wgsl", "LineLayer PLD", "LineLayer RPD"},
           quad_form(frame, reach, {&p.source_position_x, &p.target_position_x},
                     {&p.source_position_y, &p.target_position_y}));
    co_return;
}

// ---- CPU twins: SVG and pick ----------------------------------------------------------

Task<void> LineLayer::draw_svg(two::SvgContext& svg) const {
    using mark_layer::background_or;
    const LineLayerParams& p = params_;
    const placement::PixelPlacement frame = placement::pixel_placement(p, view_);
    const placement::PointPairs columns = end_columns(p);
    const double reach = placement::widest_stroke(frame, p, 1.0f);
    // A segment far wider than the plot area is written as the raster draws it: its
    // narrowed piece, at the pieces' width, which SVG readers paint, found from its ends
    // cut to the view box as the raster finds it.
    const wide_stroke::WideStroke wide(frame.rect.width, frame.rect.height);
    std::optional<placement::DrawnWidths> drawn;
    if (wide.narrows(reach / 2.0) && placement::view_box(frame, reach))
        drawn = placement::drawn_widths(frame, p, p.source_position_x.len(), 1.0);
    const auto narrowed = [&](std::size_t i) { return drawn && wide.narrows(drawn->halves.at(i)); };
    // Far from the view, the ends the raster draws: a segment reaching far beyond it is
    // written as its part in the view box, cut in double, so that it keeps its direction.
    const placement::PairsInDouble ends(
        frame, reach, columns, kEndKeys,
        [&](const placement::PairPlace& at, view_clip::Point& a, view_clip::Point& b) {
            cut_ends(at, a, b);
            if (narrowed(at.element)) narrow_ends(at.frame, wide, drawn->halves[at.element], a, b);
        },
        drawn.has_value());

    std::vector<two::TwoElement> marks;
    const emphasis_mode::CpuInclusionTest filtered_in(p.filtering_criteria), selected_in(p.selection_criteria);
    kept_segments(frame, reach, p).each([&](std::size_t i) {
        if (!filtered_in(i)) return;
        const bool background = !selected_in(i);
        const auto [source, target] = ends(i);
        const positioning::Vec2d ps = frame.position(source.x, source.y);
        const positioning::Vec2d pt = frame.position(target.x, target.y);
        // SVG readers take a coordinate that is not a number as 0 and would draw a line
        // the raster does not: such a segment has no direction and shows nothing.
        if (!(std::isfinite(ps.x) && std::isfinite(ps.y) && std::isfinite(pt.x) && std::isfinite(pt.y))) return;
        const double width = placement::drawn_stroke_width(p, i, !background, 1.0);
        // A negative width draws nothing (and is no width SVG readers take).
        if (width < 0.0) return;
        double pixels = frame.stroke_pixels(p.stroke_width_unit_mode, width);
        if (narrowed(i)) {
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
