#include "core/layers/point_layer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/number_text.hpp"
#include "core/numeric_cast.hpp"
#include "core/gpu/resources.hpp"
#include "core/layers/triangulated_layer.hpp"
#include "core/layers/mark_kept.hpp"
#include "core/placement/cull.hpp"
#include "core/geometry/wide_stroke.hpp"
#include "core/placement/narrowed_strokes.hpp"
#include "core/registry.hpp"
#include "core/two/svg.hpp"

namespace kelvo::layers::point_layer {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

namespace wide_stroke = geometry::wide_stroke;
using geometry::fill_triangulation::WindingRun;
using mark_layer::flag;
using mark_layer::kVertexStage;
using mark_layer::PlotRect;
using mark_layer::units_code;
using render_traits::LayerPickingResult;

PointShapeMode read_point_shape_mode(const json::Json& v) {
    return static_cast<PointShapeMode>(json::read_unit_enum(v, kPointShapeModeNames));
}

PointLayerParams read_point_layer_params(const json::Json& v) {
    json::Record r(v, "struct PointLayerParams",
                   {"layer_id",
                    "bounds",
                    "data_unit_mode_x",
                    "data_unit_mode_y",
                    "point_radius_unit_mode_x",
                    "point_radius_unit_mode_y",
                    "point_shape_mode",
                    "model_matrix",
                    "point_radius",
                    "fill_color",
                    "fill_opacity",
                    "stroke_width_unit_mode",
                    "stroke_color",
                    "stroke_opacity",
                    "stroke_width",
                    "position_x",
                    "position_y",
                    "selection_criteria",
                    "filtering_criteria",
                    "background_fill_color",
                    "background_stroke_color",
                    "background_fill_opacity",
                    "background_stroke_opacity",
                    "background_point_radius",
                    "background_stroke_width",
                    "enable_background_fill_color",
                    "enable_background_stroke_color",
                    "enable_background_fill_opacity",
                    "enable_background_stroke_opacity",
                    "enable_background_point_radius",
                    "enable_background_stroke_width"});
    using render_traits::read_units_mode;
    using mark_layer::read_color;
    using mark_layer::read_column;
    using mark_layer::read_criteria;
    using mark_layer::read_opacity;
    using mark_layer::read_size;
    PointLayerParams p;
    // Each field in declaration order, so that the first bad field is the one reported.
    mark_layer::take_placement(r, p);
    r.take("point_radius_unit_mode_x", p.point_radius_unit_mode_x, read_units_mode);
    r.take("point_radius_unit_mode_y", p.point_radius_unit_mode_y, read_units_mode);
    r.take("point_shape_mode", p.point_shape_mode, read_point_shape_mode);
    r.take("model_matrix", p.model_matrix, mark_layer::read_model_matrix);
    r.take("point_radius", p.point_radius, read_size);
    r.take("fill_color", p.fill_color, read_color);
    r.take("fill_opacity", p.fill_opacity, read_opacity);
    r.take("stroke_width_unit_mode", p.stroke_width_unit_mode, read_units_mode);
    r.take("stroke_color", p.stroke_color, read_color);
    r.take("stroke_opacity", p.stroke_opacity, read_opacity);
    r.take("stroke_width", p.stroke_width, read_size);
    r.take("position_x", p.position_x, read_column);
    r.take("position_y", p.position_y, read_column);
    r.take("selection_criteria", p.selection_criteria, read_criteria);
    r.take("filtering_criteria", p.filtering_criteria, read_criteria);
    r.take("background_fill_color", p.background_fill_color, mark_layer::read_rgb);
    r.take("background_stroke_color", p.background_stroke_color, mark_layer::read_rgb);
    r.take("background_fill_opacity", p.background_fill_opacity, mark_layer::read_optional_f32);
    r.take("background_stroke_opacity", p.background_stroke_opacity, mark_layer::read_optional_f32);
    r.take("background_point_radius", p.background_point_radius, mark_layer::read_optional_f64);
    r.take("background_stroke_width", p.background_stroke_width, mark_layer::read_optional_f64);
    r.take("enable_background_fill_color", p.enable_background_fill_color, json::read_bool);
    r.take("enable_background_stroke_color", p.enable_background_stroke_color, json::read_bool);
    r.take("enable_background_fill_opacity", p.enable_background_fill_opacity, json::read_bool);
    r.take("enable_background_stroke_opacity", p.enable_background_stroke_opacity, json::read_bool);
    r.take("enable_background_point_radius", p.enable_background_point_radius, json::read_bool);
    r.take("enable_background_stroke_width", p.enable_background_stroke_width, json::read_bool);
    return p;
}

PointLayer::PointLayer(ViewParams view, PointLayerParams params) : MarkLayer(std::move(view), std::move(params)) {
    const PointLayerParams& p = params_;
    if (p.point_radius_unit_mode_x != p.point_radius_unit_mode_y) {
        fail("point_radius_unit_mode must be the same for X and Y axes. Please reach out if you need ellipse support");
    }
    const std::size_t n = p.position_x.len();
    mark_layer::check_lengths({n, "position_x"}, p.selection_criteria, p.filtering_criteria, LengthRule::Exact,
                              mark_layer::keyed("fill_color", p.fill_color), mark_layer::keyed("fill_opacity", p.fill_opacity),
                              mark_layer::keyed("point_radius", p.point_radius), mark_layer::keyed("stroke_color", p.stroke_color),
                              mark_layer::keyed("stroke_width", p.stroke_width), mark_layer::keyed("stroke_opacity", p.stroke_opacity));
    mark_layer::check_columns(n, "position_x", {{"position_y", &p.position_y}});
    mark_layer::check_coordinate_columns({{"position_x", &p.position_x}, {"position_y", &p.position_y}});
}

// ---- Markers as drawn -----------------------------------------------------------------

namespace {

// What the shader computes for one point, in plot pixels.
struct PlacedPoint {
    positioning::Vec2d centre;  // from the left and bottom edges
    // The marker's radius, and its half extent along each axis: a radius in data units
    // spans what it spans on each axis, an ellipse under unequal scales, of which the
    // radius is the mean.
    double radius = 0.0;
    positioning::Vec2d extent;
    double stroke_width = 0.0;  // 0 without a stroke
    two::TwoColor fill = two::TwoColor::Rgb{0, 0, 0};
    std::optional<two::TwoColor> stroke;
    float fill_opacity = 1.0f;
    float stroke_opacity = 1.0f;
};

// The radius point i is drawn with, in its unit: the background radius where it applies.
double drawn_radius(const PointLayerParams& p, std::size_t i, bool selected) {
    return mark_layer::background_or(!selected && p.enable_background_point_radius, p.background_point_radius,
                                     scalar_mode::cpu_size_value(p.point_radius, i, 1.0));
}

PlacedPoint place(const placement::PixelPlacement& f, const PointLayerParams& p, std::size_t i, bool selected) {
    using mark_layer::background_or;
    const bool background = !selected;
    PlacedPoint out;
    out.centre = f.position(p.position_x, p.position_y, i);
    const double radius = drawn_radius(p, i, selected);
    out.radius = f.pixels(p.point_radius_unit_mode_x, radius);
    out.extent = {out.radius, out.radius};
    if (p.point_radius_unit_mode_x == UnitsMode::Data) {
        const positioning::Vec2d d = f.data_size(radius);
        out.extent = {std::fabs(d.x), std::fabs(d.y)};
    }
    out.fill_opacity = background_or(background && p.enable_background_fill_opacity, p.background_fill_opacity,
                                     scalar_mode::cpu_opacity_value(p.fill_opacity, i, 1.0f));
    out.fill = mark_layer::element_color(p.fill_color, i, background && p.enable_background_fill_color,
                                         p.background_fill_color);

    const bool background_width =
        background && p.enable_background_stroke_width && p.background_stroke_width.has_value();
    if (!background_width && !p.stroke_width) return out;

    const double width =
        background_width ? *p.background_stroke_width : scalar_mode::cpu_size_value(p.stroke_width, i, 0.0);
    out.stroke_width = f.pixels(p.stroke_width_unit_mode, width);
    out.stroke = mark_layer::element_color(p.stroke_color, i, background && p.enable_background_stroke_color,
                                           p.background_stroke_color);
    out.stroke_opacity = background_or(background && p.enable_background_stroke_opacity,
                                       p.background_stroke_opacity,
                                       scalar_mode::cpu_opacity_value(p.stroke_opacity, i, 1.0f));
    return out;
}

// A marker far wider than the plot area (its mean radius past what the wide-stroke
// pieces narrow), as polygons of its parts in the area, in plot pixels: where the marker
// lies, and its fill within its band (all of it without a band; none where the band is as
// wide as the radius). A quad that wide has corners past what 32-bit floats and the
// rasteriser place, and an SVG reader paints a circle that wide as nothing; its rim in
// the area is as near straight as the chords that stand for it.
struct WideMarker {
    std::vector<positioning::Vec2d> outline;
    std::vector<positioning::Vec2d> fill;
    bool band = false;
};

WideMarker wide_marker(const wide_stroke::WideStroke& wide, const PlacedPoint& m, PointShapeMode shape) {
    const bool square = shape == PointShapeMode::Square;
    WideMarker out;
    out.outline = wide.marker(m.centre, m.extent, square);
    out.band = m.stroke.has_value() && m.stroke_width > 0.0;
    if (!out.band) {
        out.fill = out.outline;
    } else if (const double inner = (m.radius - m.stroke_width) / m.radius; inner > 0.0) {
        out.fill = wide.marker(m.centre, {m.extent.x * inner, m.extent.y * inner}, square);
    }
    return out;
}

// Whether each kept point is drawn as a wide marker; empty when none is.
std::vector<bool> wide_points(const placement::PixelPlacement& frame, const wide_stroke::WideStroke& wide,
                              const PointLayerParams& p, const placement::Kept& kept) {
    const double widest = placement::widest_pixels(frame, p.point_radius_unit_mode_x, p.point_radius, 1.0f,
                                                   p.enable_background_point_radius ? p.background_point_radius
                                                                                    : std::nullopt);
    if (!wide.narrows(widest)) return {};
    const emphasis_mode::CpuInclusionTest selected_in(p.selection_criteria);
    std::vector<bool> out(kept.size());
    bool any = false;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        const std::size_t i = kept.original(k);
        out[k] = wide.narrows(frame.pixels(p.point_radius_unit_mode_x, drawn_radius(p, i, selected_in(i))));
        any = any || out[k];
    }
    if (!any) return {};
    return out;
}

}  // namespace

// ---- GPU ------------------------------------------------------------------------------

namespace {

constexpr std::size_t kUniformSize = 384;
constexpr std::string_view kShaderPath = "layers/shaders/point_layer.wgsl";

// How far a marker reaches from its centre along each axis, disc or square (the stroke
// lies inside): its radius, and its antialiased rim half a pixel more.
double marker_reach(const placement::PixelPlacement& frame, const PointLayerParams& p) {
    const double radius = placement::widest_pixels(
        frame, p.point_radius_unit_mode_x, p.point_radius, 1.0f,
        p.enable_background_point_radius ? p.background_point_radius : std::nullopt);
    return radius + 0.5;
}

// Points that cannot touch the view are left out.
placement::Kept kept_points(const placement::PixelPlacement& frame, const PointLayerParams& p) {
    return mark_layer::cull_points(frame, marker_reach(frame, p), p);
}

// The kept points as quads, one draw in the form `layer` takes for them.
void draw_quads(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const mark_layer::QuadMark& layer,
                const PointLayerParams& params, const ViewParams& view, const placement::PixelPlacement& frame,
                const placement::Kept& kept) {
    const PlotRect& rect = frame.rect;
    const mark_layer::GatheredPoints<PointLayerParams> gathered = mark_layer::gather_points(frame, params, kept);
    const PointLayerParams& p = gathered.params;
    const placement::GpuPlacement& at = gathered.at;

    // Each module takes its textures from the next free binding, in shader order.
    mark_layer::MarkDraw d(gpu, kUniformSize);
    d.column("position_x", "x_coords", at.column(0, p.position_x), "X Coordinates Texture");
    d.column("position_y", "y_coords", at.column(1, p.position_y), "Y Coordinates Texture");
    const auto [fill, stroke] = d.fill_and_stroke(p.fill_color, p.stroke_color);
    const auto radius = d.module("size_module", kVertexStage, [&](std::uint32_t first) {
        return scalar_mode::prepare_point_radius_mode(
            gpu, mark_layer::gpu_size(p.point_radius, p.point_radius_unit_mode_x, at, 1.0), first);
    });
    // Without a stroke width the band has no width, so nothing is stroked.
    const auto stroke_width =
        d.stroke_width(mark_layer::gpu_size(mark_layer::width_or_zero(p.stroke_width), p.stroke_width_unit_mode, at, 0.0));
    const auto fill_opacity = d.fill_opacity(p.fill_opacity);
    const auto stroke_opacity = d.stroke_opacity(p.stroke_opacity);
    d.criteria(p.filtering_criteria, p.selection_criteria);

    gpu::UniformWriter u = mark_layer::uniform_head(kUniformSize, rect, at, p.data_unit_mode_x, p.data_unit_mode_y);
    u.f32(88, radius.value)
        .u32(92, units_code(p.point_radius_unit_mode_x))
        .u32(96, units_code(p.point_radius_unit_mode_y))
        .u32(100, static_cast<std::uint32_t>(p.point_shape_mode))
        .f32(104, fill_opacity.value)
        .mat4(128, p.model_matrix.value_or(positioning::identity()))
        .f32(240, stroke_width.value)
        .u32(244, units_code(p.stroke_width_unit_mode))
        .f32(288, stroke_opacity.value)
        .vec4(304, mark_layer::background_rgba(p.background_fill_color))
        .vec4(320, mark_layer::background_rgba(p.background_stroke_color))
        .f32(336, p.background_fill_opacity.value_or(0.0f))
        .f32(340, p.background_stroke_opacity.value_or(0.0f))
        .f32(344, mark_layer::gpu_length(p.point_radius_unit_mode_x, p.background_point_radius.value_or(0.0), at))
        .f32(348, mark_layer::gpu_length(p.stroke_width_unit_mode, p.background_stroke_width.value_or(0.0), at))
        .u32(352, flag(p.enable_background_fill_color))
        .u32(356, flag(p.enable_background_stroke_color))
        .u32(360, flag(p.enable_background_fill_opacity && p.background_fill_opacity))
        .u32(364, flag(p.enable_background_stroke_opacity && p.background_stroke_opacity))
        .u32(368, flag(p.enable_background_point_radius && p.background_point_radius))
        .u32(372, flag(p.enable_background_stroke_width && p.background_stroke_width));
    mark_layer::write_aspect_ratio(u, view, 108);
    mark_layer::write_color(u, fill, 192, 208, 224, 232);
    mark_layer::write_color(u, stroke, 248, 256, 272, 280);

    d.draw(pass, view, rect, u, kShaderPath,
           {"PointLayer BGL", "PointLayer BG", "point_layer.wgsl", "Render Pipeline Layout", "Render Pipeline"},
           layer.quad_form(frame, marker_reach(frame, p), {&p.position_x}, {&p.position_y}));
}

// The wide markers of the points at `indices`, as the triangles of their polygons: a fill
// as a fan, a band as the fans of its outline and of the fill within it, counted by their
// winding so that it is painted where the one holds and the other does not, each pixel
// once.
void draw_wide(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const PointLayerParams& p,
               const ViewParams& view, const placement::PixelPlacement& frame, const wide_stroke::WideStroke& wide,
               std::span<const std::uint32_t> indices) {
    Elements<float> vertices, red, green, blue, opacity;
    Elements<std::uint32_t> region_of;
    std::vector<WindingRun> runs;
    const auto vertex = [&](positioning::Vec2d v) {
        vertices.push_back(narrowed(v.x));
        vertices.push_back(narrowed(v.y));
        region_of.push_back(static_cast<std::uint32_t>(red.size() - 1));
    };
    const auto fan = [&](const std::vector<positioning::Vec2d>& polygon, bool reversed) {
        for (std::size_t j = 1; j + 1 < polygon.size(); ++j) {
            vertex(polygon[0]);
            vertex(polygon[reversed ? j + 1 : j]);
            vertex(polygon[reversed ? j : j + 1]);
        }
    };
    const auto region = [&](two::TwoColor color, float alpha) {
        const auto& c = std::get<two::TwoColor::Rgb>(color.value);
        red.push_back(c.r), green.push_back(c.g), blue.push_back(c.b), opacity.push_back(alpha);
    };
    const emphasis_mode::CpuInclusionTest filtered_in(p.filtering_criteria), selected_in(p.selection_criteria);
    for (const std::uint32_t i : indices) {
        if (!filtered_in(i)) continue;
        const PlacedPoint m = place(frame, p, i, selected_in(i));
        if (!(m.radius > 0.0)) continue;
        const WideMarker w = wide_marker(wide, m, p.point_shape_mode);
        if (w.fill.size() >= 3) {
            region(m.fill, m.fill_opacity);
            fan(w.fill, false);
        }
        if (!w.band || w.outline.size() < 3) continue;
        region(*m.stroke, m.stroke_opacity);
        const std::uint64_t first = region_of.size();
        fan(w.outline, false);
        fan(w.fill, true);
        runs.push_back({first, region_of.size() - first});
        // The cover: the outline's box, two triangles.
        double x0 = w.outline[0].x, x1 = x0, y0 = w.outline[0].y, y1 = y0;
        for (const positioning::Vec2d v : w.outline) {
            x0 = std::min(x0, v.x), x1 = std::max(x1, v.x), y0 = std::min(y0, v.y), y1 = std::max(y1, v.y);
        }
        for (const positioning::Vec2d v : {positioning::Vec2d{x0, y0}, {x1, y0}, {x1, y1}, {x0, y0}, {x1, y1}, {x0, y1}})
            vertex(v);
    }
    if (vertices.empty()) return;
    triangulated_layer::TriangulatedLayerParams t;
    t.layer_id = p.layer_id;
    t.bounds = p.bounds;
    t.data_unit_mode_x = t.data_unit_mode_y = UnitsMode::Pixels;
    t.vertices = NumericData::from_vector(std::move(vertices));
    t.vertex_color_index = NumericData::from_vector(std::move(region_of));
    t.winding_runs = std::move(runs);
    t.fill_color = ColorMode{render_traits::InstancedRgbParams{NumericData::from_vector(std::move(red)),
                                                            NumericData::from_vector(std::move(green)),
                                                            NumericData::from_vector(std::move(blue))}};
    t.fill_opacity = OpacityMode{render_traits::InstancedOpacityParams{NumericData::from_vector(std::move(opacity))}};
    triangulated_layer::TriangulatedLayer(view.clone(), std::move(t))
        .draw_in_parts(gpu, pass, mark_layer::data_texture_capacity(gpu));
}

}  // namespace

Task<void> PointLayer::draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const {
    const placement::PixelPlacement frame = placement::pixel_placement(params_, view_);
    const placement::Kept kept = kept_points(frame, params_);
    const wide_stroke::WideStroke wide(frame.rect.width, frame.rect.height);
    const std::vector<bool> wide_ones = wide_points(frame, wide, params_, kept);
    if (wide_ones.empty()) {
        draw_quads(gpu, pass, *this, params_, view_, frame, kept);
        co_return;
    }
    // Runs of quads and runs of wide markers, in the points' order, so that a later point
    // still covers an earlier one.
    const std::size_t n = params_.position_x.len();
    std::vector<std::uint32_t> run;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        run.push_back(static_cast<std::uint32_t>(kept.original(k)));
        if (k + 1 < kept.size() && wide_ones[k + 1] == wide_ones[k]) continue;
        if (wide_ones[k]) draw_wide(gpu, pass, params_, view_, frame, wide, run);
        else draw_quads(gpu, pass, *this, params_, view_, frame, placement::Kept::of(n, run));
        run.clear();
    }
    co_return;
}

// ---- CPU twins: SVG and pick ----------------------------------------------------------

namespace {

// A disc or square of radius r about (x, y), painted with one colour.
two::TwoElement solid_marker(PointShapeMode shape, double x, double y, double r, two::TwoColor color, float opacity) {
    if (shape == PointShapeMode::Circle) {
        two::TwoElement::Circle c;
        c.cx = x;
        c.cy = y;
        c.r = r;
        c.fill = color;
        c.fill_opacity = opacity;
        return c;
    }
    two::TwoElement::Rect s;
    s.x = x - r;
    s.y = y - r;
    s.width = s.height = 2.0 * r;
    s.fill = color;
    s.fill_opacity = opacity;
    return s;
}

// The outline of a disc or square of radius r about (x, y), stroked `width` wide and not
// filled: a path, which unlike a circle or rect is written unfilled.
two::TwoElement outline_marker(PointShapeMode shape, double x, double y, double r, double width,
                               two::TwoColor color, float opacity) {
    const auto n = [](double v) { return shortest_text(v); };
    two::TwoElement::Path path;
    if (shape == PointShapeMode::Circle) {
        const std::string arc = "A " + n(r) + " " + n(r) + " 0 1 0 ";
        path.d = "M " + n(x - r) + " " + n(y) + " " + arc + n(x + r) + " " + n(y) + " " + arc + n(x - r) + " " +
                 n(y) + " Z";
    } else {
        path.d = "M " + n(x - r) + " " + n(y - r) + " H " + n(x + r) + " V " + n(y + r) + " H " + n(x - r) + " Z";
    }
    path.stroke = color;
    path.stroke_width = width;
    path.stroke_opacity = opacity;
    return path;
}

// The marker about (x, y) in SVG elements, as the shader paints it: a stroke band S wide
// inside its edge, in the stroke colour, and the fill within the band only, so that a
// translucent stroke shows what lies under the marker, not its fill. Without a band
// (no stroke, or a width that is not above 0) the fill reaches the edge; a band at least
// as wide as the radius paints the whole marker.
void append_marker(std::vector<two::TwoElement>& out, PointShapeMode shape, double x, double y,
                   const PlacedPoint& m) {
    const double R = m.radius;
    const double S = m.stroke_width;
    const bool band = m.stroke.has_value() && S > 0.0;
    const double inner = band ? R - S : R;
    if (inner > 0.0) out.push_back(solid_marker(shape, x, y, inner, m.fill, m.fill_opacity));
    if (!band) return;
    if (inner > 0.0) {
        // The stroke centred on an outline half the band in from the edge.
        out.push_back(outline_marker(shape, x, y, R - S / 2.0, S, *m.stroke, m.stroke_opacity));
    } else {
        out.push_back(solid_marker(shape, x, y, R, *m.stroke, m.stroke_opacity));
    }
}

// Path data of polygons in plot pixels, each a closed subpath.
std::string polygon_data(const PlotRect& rect, std::initializer_list<const std::vector<positioning::Vec2d>*> polygons) {
    std::string d;
    for (const auto* polygon : polygons) {
        for (std::size_t j = 0; j < polygon->size(); ++j) {
            d += d.empty() ? "M " : j == 0 ? " M " : " L ";
            d += shortest_text((*polygon)[j].x) + " " + shortest_text(mark_layer::svg_y(rect, (*polygon)[j].y));
        }
        if (!polygon->empty()) d += " Z";
    }
    return d;
}

two::TwoElement::Path filled_path(std::string d, two::TwoColor color, float opacity) {
    two::TwoElement::Path path;
    path.d = std::move(d);
    path.fill = color;
    path.fill_opacity = opacity;
    return path;
}

// A wide marker in SVG elements, the polygons the raster draws: its fill, and its band as
// its outline with the fill within it turned the other way, which the nonzero rule leaves
// out.
void append_wide_marker(std::vector<two::TwoElement>& out, const PlotRect& rect, const WideMarker& w,
                        const PlacedPoint& m) {
    if (w.fill.size() >= 3) out.push_back(filled_path(polygon_data(rect, {&w.fill}), m.fill, m.fill_opacity));
    if (!w.band || w.outline.size() < 3) return;
    const std::vector<positioning::Vec2d> within(w.fill.rbegin(), w.fill.rend());
    out.push_back(filled_path(polygon_data(rect, {&w.outline, &within}), *m.stroke, m.stroke_opacity));
}

}  // namespace

Task<void> PointLayer::draw_svg(two::SvgContext& svg) const {
    const PointLayerParams& p = params_;
    const placement::PixelPlacement frame = placement::pixel_placement(p, view_);
    const wide_stroke::WideStroke wide(frame.rect.width, frame.rect.height);

    std::vector<two::TwoElement> marks;
    mark_layer::each_drawn(p, kept_points(frame, p), [&](std::size_t i, bool selected) {
        const PlacedPoint m = place(frame, p, i, selected);
        // A centre that is not a number has no place: the raster leaves it out too.
        if (!(std::isfinite(m.centre.x) && std::isfinite(m.centre.y))) return;
        // A radius that is not above 0 paints nothing, as the raster's quad of no area.
        if (!(m.radius > 0.0)) return;
        if (wide.narrows(m.radius)) {
            append_wide_marker(marks, frame.rect, wide_marker(wide, m, p.point_shape_mode), m);
            return;
        }
        const double cx = m.centre.x;
        const double cy = mark_layer::svg_y(frame.rect, m.centre.y);
        // Extents that differ in their last digits only (an aspect ratio taken in double)
        // stretch nothing to be seen.
        constexpr double kSame = 1e-9;
        const auto same = [&](double extent) { return !(std::fabs(extent - m.radius) > kSame * m.radius); };
        if (same(m.extent.x) && same(m.extent.y)) {
            append_marker(marks, p.point_shape_mode, cx, cy, m);
            return;
        }
        // Under unequal scales the marker is drawn about its centre and stretched along
        // each axis to its extent there, its stroke band with it, as the shader stretches
        // its quad.
        two::TwoElement::Group stretched;
        stretched.translate = std::pair<double, double>{cx, cy};
        stretched.scale = std::pair<double, double>{m.extent.x / m.radius, m.extent.y / m.radius};
        append_marker(stretched.children, p.point_shape_mode, 0.0, 0.0, m);
        marks.emplace_back(std::move(stretched));
    });
    mark_layer::append_group(svg, frame.rect, p.layer_id, std::move(marks));
    co_return;
}

std::optional<LayerPickingResult> PointLayer::pick(const std::optional<render_traits::DataCoord>& data_coord,
                                                   float screen_x, float screen_y) const {
    const PointLayerParams& p = params_;
    const std::size_t n = p.position_x.len();
    if (n == 0) return std::nullopt;

    const bool data_space = p.data_unit_mode_x == UnitsMode::Data && p.data_unit_mode_y == UnitsMode::Data;
    const placement::PixelPlacement frame = placement::pixel_placement(p, view_);
    // In data space the points are measured from the query (placement::PickQuery), which
    // then stands at (0, 0).
    std::optional<positioning::Vec2d> query;
    std::optional<placement::PickQuery> from;
    if (data_space) {
        from = mark_layer::exact_data_query(data_coord, p.data_unit_mode_x, p.data_unit_mode_y, p.model_matrix);
        if (from) query = positioning::Vec2d{0.0, 0.0};
    } else if (const auto q = mark_layer::screen_query(frame.rect, screen_x, screen_y)) {
        query = positioning::Vec2d{q->x, q->y};
    }
    if (!query) return std::nullopt;

    // A point of negative radius draws nothing and is not picked: it stands nowhere.
    const emphasis_mode::CpuInclusionTest selected_in(p.selection_criteria);
    const bool background_radius = p.enable_background_point_radius && p.background_point_radius.has_value();
    const auto at = [&](std::size_t i) {
        if (drawn_radius(p, i, !background_radius || selected_in(i)) < 0.0) return positioning::Vec2d{kNaN, kNaN};
        return from ? from->from(p.position_x, p.position_y, i) : frame.position(p.position_x, p.position_y, i);
    };
    const std::optional<std::size_t> found = mark_layer::nearest_pickable(
        n, p.filtering_criteria, *query, at, data_space ? placement::pick_scale_exponent(frame) : 0);
    if (!found) return std::nullopt;
    return LayerPickingResult{p.layer_id,
                              {{"index", std::to_string(*found)},
                               {"x", p.position_x.format_element(*found)},
                               {"y", p.position_y.format_element(*found)}}};
}

render_traits::LayerPtr make_point_layer(const json::Json& params, const ViewParams& view) {
    return mark_layer::make<PointLayer>(params, view, read_point_layer_params);
}

KELVO_REGISTER_LAYER("PointLayer", make_point_layer);

}  // namespace kelvo::layers::point_layer
