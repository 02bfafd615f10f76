#include "core/layers/rect_layer.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/gpu/resources.hpp"
#include "core/layers/mark_kept.hpp"
#include "core/placement/cull.hpp"
#include "core/placement/point_pairs.hpp"
#include "core/geometry/wide_stroke.hpp"
#include "core/placement/narrowed_strokes.hpp"
#include "core/length_check.hpp"
#include "core/registry.hpp"
#include "core/two/svg.hpp"

namespace kelvo::layers::rect_layer {

namespace view_clip = placement::view_clip;
namespace wide_stroke = geometry::wide_stroke;
using mark_layer::flag;
using mark_layer::PlotRect;
using mark_layer::units_code;
using render_traits::LayerPickingResult;

RectLayerParams read_rect_layer_params(const json::Json& v) {
    json::Record r(v, "struct RectLayerParams",
                   {"layer_id",
                    "bounds",
                    "data_unit_mode_x",
                    "data_unit_mode_y",
                    "stroke_width",
                    "stroke_width_unit_mode",
                    "model_matrix",
                    "fill_color",
                    "fill_opacity",
                    "stroke_color",
                    "stroke_opacity",
                    "position_x0",
                    "position_y0",
                    "position_x1",
                    "position_y1",
                    "selection_criteria",
                    "filtering_criteria",
                    "background_fill_color",
                    "background_stroke_color",
                    "background_fill_opacity",
                    "background_stroke_opacity",
                    "background_stroke_width",
                    "enable_background_fill_color",
                    "enable_background_stroke_color",
                    "enable_background_fill_opacity",
                    "enable_background_stroke_opacity",
                    "enable_background_stroke_width"});
    using mark_layer::read_color;
    using mark_layer::read_column;
    using mark_layer::read_criteria;
    using mark_layer::read_opacity;
    using mark_layer::read_size;
    using render_traits::read_units_mode;
    RectLayerParams p;
    mark_layer::take_placement(r, p);
    r.take("stroke_width", p.stroke_width, read_size);
    r.take("stroke_width_unit_mode", p.stroke_width_unit_mode, read_units_mode);
    r.take("model_matrix", p.model_matrix, mark_layer::read_model_matrix);
    r.take("fill_color", p.fill_color, read_color);
    r.take("fill_opacity", p.fill_opacity, read_opacity);
    r.take("stroke_color", p.stroke_color, read_color);
    r.take("stroke_opacity", p.stroke_opacity, read_opacity);
    r.take("position_x0", p.position_x0, read_column);
    r.take("position_y0", p.position_y0, read_column);
    r.take("position_x1", p.position_x1, read_column);
    r.take("position_y1", p.position_y1, read_column);
    r.take("selection_criteria", p.selection_criteria, read_criteria);
    r.take("filtering_criteria", p.filtering_criteria, read_criteria);
    mark_layer::take_fill_and_stroke_backgrounds(r, p);
    return p;
}

namespace {

// Each corner beyond the view box is clamped to it: a rectangle is drawn as the screen box
// between its two placed corners, so the part of it near the plot area stays as it was,
// and its border along a clamped side lies outside the box's reach.
void clamp_corners(const view_clip::ViewBox& box, view_clip::Point& a, view_clip::Point& b) {
    a = box.clamp(a);
    b = box.clamp(b);
}

// Rectangles whose border, centred on the edge, reaches half its width past the box of the
// corners: those that cannot touch the view are left out, and those whose border is far
// wider than the plot area drawn as the boxes of their narrowed borders.
constexpr mark_layer::PairShape<RectLayerParams> kCorners{
    .x0 = &RectLayerParams::position_x0,
    .y0 = &RectLayerParams::position_y0,
    .x1 = &RectLayerParams::position_x1,
    .y1 = &RectLayerParams::position_y1,
    .keys = {"position_x0", "position_y0", "position_x1", "position_y1"},
    .absent_width = 0.0f,
    .cut = clamp_corners,
    .narrow = &wide_stroke::WideStroke::border,
};

}  // namespace

RectLayer::RectLayer(ViewParams view, RectLayerParams params) : MarkLayer(std::move(view), std::move(params)) {
    const RectLayerParams& p = params_;
    // The key it names is an older name of stroke_width_unit_mode; callers match the text.
    mark_layer::check_data_length_units(p.stroke_width_unit_mode, p.data_unit_mode_x, p.data_unit_mode_y,
                                        "line_width_unit_mode");
    const std::size_t n = p.position_x0.len();
    mark_layer::check_lengths({n, "position_x0"}, p.selection_criteria, p.filtering_criteria, LengthRule::Exact,
                              mark_layer::keyed("fill_color", p.fill_color), mark_layer::keyed("fill_opacity", p.fill_opacity),
                              mark_layer::keyed("stroke_color", p.stroke_color), mark_layer::keyed("stroke_width", p.stroke_width),
                              mark_layer::keyed("stroke_opacity", p.stroke_opacity));
    kCorners.check_columns(p);
}

// ---- GPU ------------------------------------------------------------------------------

namespace {

constexpr std::size_t kUniformSize = 352;
constexpr std::string_view kShaderPath = "layers/shaders/rect_layer.wgsl";

}  // namespace

Task<void> RectLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    const PlotRect rect = plot_rect();
    const placement::PixelPlacement frame = placement::pixel_placement(params_, view_);
    const mark_layer::KeptPairs<RectLayerParams> kept = mark_layer::kept_pairs(frame, params_, kCorners);
    const RectLayerParams& p = kept.params;
    const placement::PointPairs& corners = kept.placed.pairs;

    // Each module takes its textures from the next free binding, in shader order.
    mark_layer::MarkDraw d(gpu, kUniformSize);
    d.column(kCorners.keys.x0, "position_x0_coords", corners.x0, "x0 Coordinates Texture");
    d.column(kCorners.keys.y0, "position_y0_coords", corners.y0, "y0 Coordinates Texture");
    d.column(kCorners.keys.x1, "position_x1_coords", corners.x1, "x1 Coordinates Texture");
    d.column(kCorners.keys.y1, "position_y1_coords", corners.y1, "y1 Coordinates Texture");
    const auto [fill, stroke] = d.fill_and_stroke(p.fill_color, p.stroke_color);
    // Without a stroke width the band has no width: every fragment is interior.
    const placement::GpuPlacement& at = kept.placed.placement;
    const auto stroke_width =
        d.stroke_width(mark_layer::gpu_size(mark_layer::width_or_zero(p.stroke_width), p.stroke_width_unit_mode, at, 0.0));
    const auto fill_opacity = d.fill_opacity(p.fill_opacity);
    const auto stroke_opacity = d.stroke_opacity(p.stroke_opacity);
    d.criteria(p.filtering_criteria, p.selection_criteria);
    d.quad_mark_wgsl();

    gpu::UniformWriter u = mark_layer::uniform_head(kUniformSize, rect, at, p.data_unit_mode_x, p.data_unit_mode_y);
    u.f32(88, stroke_width.value)
        .u32(92, units_code(p.stroke_width_unit_mode))
        .mat4(112, p.model_matrix.value_or(positioning::identity()))
        .f32(224, fill_opacity.value)
        .f32(272, stroke_opacity.value)
        .vec4(288, mark_layer::background_rgba(p.background_fill_color))
        .vec4(304, mark_layer::background_rgba(p.background_stroke_color))
        .f32(320, p.background_fill_opacity.value_or(0.0f))
        .f32(324, p.background_stroke_opacity.value_or(0.0f))
        .f32(328, mark_layer::gpu_length(p.stroke_width_unit_mode, p.background_stroke_width.value_or(0.0), at))
        .u32(332, flag(p.enable_background_fill_color))
        .u32(336, flag(p.enable_background_stroke_color))
        .u32(340, flag(p.enable_background_fill_opacity && p.background_fill_opacity))
        .u32(344, flag(p.enable_background_stroke_opacity && p.background_stroke_opacity))
        .u32(348, flag(p.enable_background_stroke_width && p.background_stroke_width));
    mark_layer::write_aspect_ratio(u, view_, 96);
    mark_layer::write_color(u, fill, 176, 192, 208, 216);
    mark_layer::write_color(u, stroke, 228, 240, 256, 264);

    d.draw(pass, view_, rect, u, kShaderPath,
           {"RectLayer BGL", "RectLayer BG", "rect_layer.wgsl", "RectLayer PLD", "RectLayer RPD"},
           quad_form(frame, kept.reach, {&p.position_x0, &p.position_x1}, {&p.position_y0, &p.position_y1}));
    co_return;
}

// ---- CPU twins: SVG and pick ----------------------------------------------------------

Task<void> RectLayer::draw_svg(two::SvgContext& svg) const {
    using mark_layer::background_or;
    const RectLayerParams& p = params_;
    const placement::PixelPlacement frame = placement::pixel_placement(p, view_);
    const float H = frame.rect.height;
    const placement::PointPairs columns = kCorners.columns(p);
    const double reach = kCorners.widest_width(frame, p);
    // A border far wider than the plot area is written as the raster draws it: the box of
    // its narrowed border, with a border of the pieces' width, which SVG readers paint,
    // found from its corners clamped to the view box as the raster finds it.
    const wide_stroke::WideStroke wide(frame.rect.width, frame.rect.height);
    const std::optional<placement::DrawnWidths> drawn = kCorners.narrowing(frame, wide, p, reach);
    // Far from the view, the corners the raster draws: a corner far beyond it, even one
    // past the 32-bit range, is written where it lies clamped to the view box.
    const placement::PairsInDouble corners(frame, reach, columns, kCorners.keys, kCorners.placing(wide, drawn),
                                           drawn.has_value());

    std::vector<two::TwoElement> marks;
    mark_layer::each_drawn(p, placement::cull_pairs(frame, reach, columns), [&](std::size_t i, bool selected) {
        const bool background = !selected;
        const auto [c0, c1] = corners(i);
        const positioning::Vec2d p0 = frame.position(c0.x, c0.y);
        const positioning::Vec2d p1 = frame.position(c1.x, c1.y);
        // A corner that is not a number has no place: the raster shows nothing there, and
        // SVG has no way to write "inf" or "NaN" as a length.
        if (!(std::isfinite(p0.x) && std::isfinite(p0.y) && std::isfinite(p1.x) && std::isfinite(p1.y))) return;

        using mark_layer::svg_number;
        two::TwoElement::Rect r;
        r.fill = mark_layer::element_color(p.fill_color, i, background && p.enable_background_fill_color,
                                           p.background_fill_color);
        r.fill_opacity = svg_number(background_or(background && p.enable_background_fill_opacity,
                                                  p.background_fill_opacity,
                                                  scalar_mode::cpu_opacity_value(p.fill_opacity, i, 1.0f)));
        const bool background_width =
            background && p.enable_background_stroke_width && p.background_stroke_width.has_value();
        const double border =
            background_width ? *p.background_stroke_width : scalar_mode::cpu_size_value(p.stroke_width, i, 0.0);
        // A negative width draws no border (and is no width SVG readers take).
        if ((background_width || p.stroke_width) && border >= 0.0) {
            double pixels = frame.stroke_pixels(p.stroke_width_unit_mode, border);
            if (kCorners.narrowed(wide, drawn, i)) {
                // A border that misses the plot area is a point, which draws nothing.
                if (p0.x == p1.x && p0.y == p1.y) return;
                pixels = 2.0 * wide.half();
            }
            r.stroke_width = svg_number(pixels);
            r.stroke = mark_layer::element_color(p.stroke_color, i,
                                                 background && p.enable_background_stroke_color,
                                                 p.background_stroke_color);
            r.stroke_opacity = svg_number(background_or(background && p.enable_background_stroke_opacity,
                                                         p.background_stroke_opacity,
                                                         scalar_mode::cpu_opacity_value(p.stroke_opacity, i, 1.0f)));
        }
        const double width = std::fabs(p1.x - p0.x);
        const double height = std::fabs(p1.y - p0.y);
        r.x = svg_number(std::fmin(p0.x, p1.x));
        r.y = svg_number(H - std::fmin(p0.y, p1.y) - height);
        r.width = svg_number(width);
        r.height = svg_number(height);
        marks.emplace_back(std::move(r));
    });
    mark_layer::append_group(svg, frame.rect, p.layer_id, std::move(marks));
    co_return;
}

std::optional<LayerPickingResult> RectLayer::pick(const std::optional<render_traits::DataCoord>& data_coord, float,
                                                  float) const {
    const RectLayerParams& p = params_;
    const std::size_t n = p.position_x0.len();
    if (n == 0) return std::nullopt;
    const auto q = mark_layer::exact_data_query(data_coord, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
    if (!q) return std::nullopt;

    // The rectangle drawn last wins, so search from the end. fmin and fmax skip a NaN
    // corner; a NaN query fails every comparison.
    const emphasis_mode::CpuInclusionTest filtered_in(p.filtering_criteria);
    for (std::size_t i = n; i-- > 0;) {
        if (!filtered_in(i)) continue;
        // Measured from the query: a rectangle a second wide at 1.7e9 seconds, or a
        // nanosecond wide at 1.7e18, is told from its neighbour.
        const double x0 = q->dx(p.position_x0, i), x1 = q->dx(p.position_x1, i);
        const double y0 = q->dy(p.position_y0, i), y1 = q->dy(p.position_y1, i);
        if (std::fmin(x0, x1) <= 0.0 && 0.0 <= std::fmax(x0, x1) && std::fmin(y0, y1) <= 0.0 &&
            0.0 <= std::fmax(y0, y1)) {
            return LayerPickingResult{p.layer_id,
                                      {{"index", std::to_string(i)},
                                       {"x0", p.position_x0.format_element(i)},
                                       {"y0", p.position_y0.format_element(i)},
                                       {"x1", p.position_x1.format_element(i)},
                                       {"y1", p.position_y1.format_element(i)}}};
        }
    }
    return std::nullopt;
}

render_traits::LayerPtr make_rect_layer(const json::Json& params, const ViewParams& view) {
    return mark_layer::make<RectLayer>(params, view, read_rect_layer_params);
}

KELVO_REGISTER_LAYER("RectLayer", make_rect_layer);

}  // namespace kelvo::layers::rect_layer
