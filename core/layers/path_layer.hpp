// The frame of the path primitives, as mark_layer.hpp is the frame of the marks: what the
// triangulated, filled and stroked curve and polygon layers of core/layers/ share. A
// newcomer finds here the projection their shaders inject and its CPU twin for SVG, the
// SVG path data of subpaths and rings, the fill and stroke styles of one element on the
// CPU, and the stroke's style modules, uniform block and draws on the GPU. The geometry
// of paths is in curve_and_polygon_utils.hpp; the composite layers built on these
// primitives in composite_layers/path_composite.hpp.
//
// The records of these layers differ in their geometry but name their style fields alike
// (`stroke_color`, `background_stroke_width`, `enable_background_fill_color`, ...), so
// the helpers below take any record with those fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/color_mode.hpp"
#include "core/emphasis_mode.hpp"
#include "core/gpu/resources.hpp"
#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/layers/mark_kept.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/placement/cull.hpp"
#include "core/placement/gpu_placement.hpp"
#include "core/placement/narrowed_strokes.hpp"
#include "core/placement/view_clip.hpp"
#include "core/scalar_mode.hpp"
#include "core/shader_modules.hpp"

namespace kelvo::layers::path_layer {

using curve_and_polygon_utils::Ring;
using curve_and_polygon_utils::Subpath;
using mark_layer::PlotRect;
using positioning::Mat4;
using positioning::Vec2;
using render_traits::UnitsMode;
using render_traits::ViewParams;
namespace view_clip = placement::view_clip;

// ---- Shaders --------------------------------------------------------------------------

// The WGSL of `project_point(x, y)` (clip-space x, y), `ndc_to_px`, `px_to_ndc` and
// `stroke_pixels(w, unit_mode)`, for a template's "{{path_projection}}" slot. It places
// through the block `u.placement` (gpu_placement.wgsl).
std::string_view projection_wgsl();

// ---- CPU placement --------------------------------------------------------------------

// A path layer's points are placed as the shared projection places them: by the
// placement::pixel_placement of its record.
using placement::PixelPlacement;
using view_clip::ViewBox;

// The view box in the coordinates the GPU takes (shifted), where fans drawn by their
// windings are fitted to it.
std::optional<ViewBox> gpu_box(const placement::GpuPlacement& at, const mark_layer::PlotRect& rect);

// Where the model point lands in the SVG group, in double: x from the left edge, y down
// from the top edge.
positioning::Vec2d svg_point(const PixelPlacement& placement, double x, double y);

// A point in plot pixels (x from the left edge, y up from the bottom) in the SVG group.
inline positioning::Vec2d svg_pixel(const PixelPlacement& placement, positioning::Vec2d pixel) {
    return {pixel.x, mark_layer::svg_y(placement.rect, pixel.y)};
}

// "M x y L x y ..." with every number the shortest text of its double; `move` starts a
// new subpath ("M") at the point.
class PathData {
public:
    void point(positioning::Vec2d svg, bool move = false);
    void close() { d_ += " Z"; }
    std::string take() { return std::move(d_); }

private:
    std::string d_;
};

// How the points of a subpath that reach beyond the far box (placement::far_box) are cut
// to the layer's view box before they are written, as the raster cuts them: in double, so
// that an edge between two far points keeps its direction, and no point is written far
// away. A fill's subpath is cut as a ring (every point in the box keeps its winding
// number), a stroke's into its runs inside the box, each a subpath of its own. No view
// box: nothing is cut; no far box: every subpath reaching beyond the view box is.
struct ViewCut {
    const view_clip::ViewBox* box = nullptr;
    const view_clip::ViewBox* far = nullptr;
    bool fill = false;
};

// The path data of every subpath that has a segment, sampled with n points per cubic,
// none dropped, unclosed, cut as `cut` says: `emit(d)` once per subpath that has points
// left, in order. The subpaths are given, measured from the model point `placement` is
// measured from, or made from the commands (commands_to_subpaths), measured from there,
// as the data is written.
void each_subpath_data(std::span<const Subpath> subpaths, std::uint32_t n, const PixelPlacement& placement,
                       ViewCut cut, const std::function<void(std::string)>& emit);
void each_subpath_data(const curve_and_polygon_utils::PathCommandList& commands, std::uint32_t n,
                       const PixelPlacement& placement, ViewCut cut, const std::function<void(std::string)>& emit);
// The ring's vertices (model coordinates), closed with " Z".
std::string ring_data(std::span<const view_clip::Point> ring, const PixelPlacement& placement);
// Open runs of model points, each a subpath of its own.
std::string runs_data(std::span<const std::vector<view_clip::Point>> runs, const PixelPlacement& placement);
// The same of points in plot pixels (a narrowed stroke's pieces, geometry/wide_stroke.hpp).
std::string pixel_runs_data(std::span<const std::vector<positioning::Vec2d>> runs, const PixelPlacement& placement);

// The ring at `span` of `polygons` (x, y pairs) in double, into `ring`, and whether it is
// to be cut to `box`: there is one, the ring's coordinates are all finite and one lies
// beyond the box.
bool ring_in_double(const numeric_data::NumericData& polygons, const curve_and_polygon_utils::RingSpan& span,
                    const view_clip::ViewBox* box, std::vector<view_clip::Point>& ring);

// ---- CPU styles of one element --------------------------------------------------------

// A filled path of element i: its colour and opacity, or the background ones the
// switches allow when it is not selected.
template <class Params>
two::TwoElement::Path fill_path(const Params& p, std::size_t i, bool selected, std::string d) {
    two::TwoElement::Path path;
    path.d = std::move(d);
    path.fill = mark_layer::element_color(p.fill_color, i, !selected && p.enable_background_fill_color,
                                          p.background_fill_color);
    path.fill_opacity = mark_layer::background_or(!selected && p.enable_background_fill_opacity,
                                                  p.background_fill_opacity,
                                                  scalar_mode::cpu_opacity_value(p.fill_opacity, i, 1.0f));
    return path;
}

// An unfilled outline of element i, its width in pixels.
template <class Params>
two::TwoElement::Path stroke_path(const Params& p, std::size_t i, bool selected, const PixelPlacement& placement,
                                  std::string d) {
    two::TwoElement::Path path;
    path.d = std::move(d);
    path.stroke = mark_layer::element_color(p.stroke_color, i, !selected && p.enable_background_stroke_color,
                                            p.background_stroke_color);
    path.stroke_width =
        placement.stroke_pixels(p.stroke_width_unit_mode, kelvo::placement::drawn_stroke_width(p, i, selected, 1.0));
    path.stroke_opacity = mark_layer::background_or(!selected && p.enable_background_stroke_opacity,
                                                    p.background_stroke_opacity,
                                                    scalar_mode::cpu_opacity_value(p.stroke_opacity, i, 1.0f));
    return path;
}

// ---- SVG paths of a layer ------------------------------------------------------------

// One path per subpath that has a segment, sampled with n points per cubic and cut as
// `cut` says; none when the filtering criteria exclude the curve, which is element 0. The
// geometry is the subpaths or the commands (each_subpath_data); `style(selected, d)`
// makes the path.
template <class Params, class Geometry, class Style>
std::vector<two::TwoElement> curve_paths(const Params& p, const Geometry& geometry, const PixelPlacement& placement,
                                         ViewCut cut, Style&& style) {
    std::vector<two::TwoElement> paths;
    if (!emphasis_mode::cpu_is_included(p.filtering_criteria, 0)) return paths;
    const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, 0);
    each_subpath_data(geometry, std::max(p.subdivisions, 1u), placement, cut,
                      [&](std::string d) { paths.emplace_back(style(selected, std::move(d))); });
    return paths;
}

// One path per ring of `polygons` (the record's, as measured_interleaved hands them on to
// `placement`) of at least `fewest` vertices that the filtering criteria admit and that
// may touch the view, its marks reaching `reach` pixels past it (ring r is element
// r; the group's clip hides the others): `data(r)` writes its path data, none when it is
// empty (nothing of the ring is left to draw), and `style(r, selected, d)` makes the path.
template <class Params, class Data, class Style>
std::vector<two::TwoElement> ring_paths(const Params& p, const numeric_data::NumericData& polygons, std::uint64_t fewest,
                                        const PixelPlacement& placement, double reach, Data&& data, Style&& style) {
    const auto spans = curve_and_polygon_utils::ring_spans(polygons, p.polygon_offsets);
    std::vector<two::TwoElement> paths;
    const kelvo::placement::Kept kept = placement::cull_rings(placement, reach, polygons, spans);
    mark_layer::each_drawn(p, kept, [&](std::size_t r, bool selected) {
        if (spans[r].count < fewest) return;
        std::string d = data(r);
        if (d.empty()) return;
        paths.emplace_back(style(r, selected, std::move(d)));
    });
    return paths;
}

// ---- GPU stroke styles ----------------------------------------------------------------

// The style modules of a stroked primitive, bound in shader order from binding 3: colour,
// width, opacity, filtering, selection.
struct StrokeModules {
    color_mode::PreparedColorMode color;
    scalar_mode::PreparedScalarMode width;
    scalar_mode::PreparedScalarMode opacity;
    emphasis_mode::PreparedEmphasisCriteria filtering;
    emphasis_mode::PreparedEmphasisCriteria selection;

    void bind(mark_layer::Bindings& bindings) const;
};

// The width as the vertex stage takes it, drawn by `at` (mark_layer::gpu_size).
template <class Params>
StrokeModules prepare_stroke_modules(const gpu::Context& gpu, const Params& p, const placement::GpuPlacement& at,
                                     std::uint32_t first_binding) {
    StrokeModules m;
    std::uint32_t next = first_binding;
    m.color = color_mode::prepare_stroke_color(gpu, p.stroke_color, next);
    next += mark_layer::binding_count(m.color);
    m.width = scalar_mode::prepare_stroke_width_mode(
        gpu, mark_layer::gpu_size(p.stroke_width, p.stroke_width_unit_mode, at, 1.0), next);
    next += mark_layer::binding_count(m.width);
    m.opacity = scalar_mode::prepare_stroke_opacity_mode(gpu, p.stroke_opacity, next);
    next += mark_layer::binding_count(m.opacity);
    auto criteria = mark_layer::prepare_criteria(gpu, p.filtering_criteria, p.selection_criteria, next);
    m.filtering = std::move(criteria.filtering);
    m.selection = std::move(criteria.selection);
    return m;
}

// The 288-byte uniform block both stroked shaders declare.
inline constexpr std::size_t kStrokeUniformSize = 288;

template <class Params>
gpu::UniformWriter stroke_uniforms(const Params& p, const ViewParams& view, const PlotRect& rect,
                                   const placement::GpuPlacement& at, const StrokeModules& m) {
    using mark_layer::flag;
    using mark_layer::units_code;
    gpu::UniformWriter u = mark_layer::uniform_head(kStrokeUniformSize, rect, at, p.data_unit_mode_x, p.data_unit_mode_y);
    mark_layer::write_plot_origin(u, rect, 8);
    mark_layer::write_aspect_ratio(u, view, 96);
    u.f32(88, m.width.value)
        .u32(92, units_code(p.stroke_width_unit_mode))
        .mat4(112, p.model_matrix.value_or(positioning::identity()))
        .f32(224, m.opacity.value)
        .vec4(240, mark_layer::background_rgba(p.background_stroke_color))
        .f32(256, p.background_stroke_opacity.value_or(0.0f))
        .f32(260, mark_layer::gpu_length(p.stroke_width_unit_mode, p.background_stroke_width.value_or(0.0), at))
        .u32(264, flag(p.enable_background_stroke_color))
        .u32(268, flag(p.enable_background_stroke_opacity && p.background_stroke_opacity))
        .u32(272, flag(p.enable_background_stroke_width && p.background_stroke_width));
    mark_layer::write_color(u, m.color, 176, 192, 208, 216);
    return u;
}

// Consecutive segments that belong to one shape (a subpath, a ring): its pieces overlap
// where it turns or crosses itself, yet it paints each pixel once, as its SVG path does.
// Runs of one `shape` follow one another, within a draw and across draws.
struct SegmentRun {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    std::uint32_t shape = 0;
};

// Appends `count` segments of `shape` after the segments of `runs`: to its last run when
// that is of the same shape, else as a run of their own.
void append_segments(std::vector<SegmentRun>& runs, std::uint32_t count, std::uint32_t shape);

// The GPU draws of a stroked primitive: its style modules and uniform block are made
// once, its pipeline with the first draw; every draw brings its own geometry bindings.
// Segment s of a draw is the triangles of its vertices from k s to k s + k - 1 (k the
// program's vertices per segment): one draw of plain triangles, which a software
// rasteriser shades in full batches, where instances of a few vertices each would be
// shaded one by one.
// Each shape marks the pixels it paints in the pass's stencil with a reference of its
// own, so that its overlapping pieces paint a pixel once; `finish` clears the marks for
// the layers after it.
class StrokeDraws {
public:
    struct Program {
        std::string_view template_path;  // "layers/shaders/stroked_curve_layer.wgsl"
        mark_layer::DrawLabels labels;
        std::optional<WGPUTextureFormat> points_format;  // a points texture's, for "{{points_dtype}}"
        std::uint32_t vertices_per_segment = 6;          // of a triangle list: 3 or 6
    };

    // `at` places the points the draws bring, as they bring them.
    template <class Params>
    StrokeDraws(const gpu::Context& gpu, const Params& p, const ViewParams& view, const PlotRect& rect,
                const placement::GpuPlacement& at, std::string_view uniform_label, Program program)
        : modules_(prepare_stroke_modules(gpu, p, at, kFirstModuleBinding)),
          uniform_(gpu::create_uniform_buffer(gpu, uniform_label, stroke_uniforms(p, view, rect, at, modules_).bytes())),
          program_(program) {}

    // Binding 0, the uniform block; the caller adds its geometry at bindings 1 and 2.
    mark_layer::Bindings bindings() const;
    // Binds the style modules after the geometry and records the runs' segments.
    void draw(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, const ViewParams& view, const PlotRect& rect,
              mark_layer::Bindings bindings, std::span<const SegmentRun> runs);
    // After the last draw: the stencil back to 0 where the draws marked it, and the
    // pass's reference back to 0 (what the fills' stencil programs expect).
    void finish(gpu::RenderPassEncoder& pass);

private:
    static constexpr std::uint32_t kFirstModuleBinding = 3;
    StrokeModules modules_;
    gpu::Buffer uniform_;
    Program program_;
    std::optional<mark_layer::LayerPipeline> pipeline_;
    std::optional<std::uint32_t> shape_;  // the shape of the last run drawn
    std::uint32_t reference_ = 0;         // its stencil reference, 1 to 255; 0 before any mark
};

}  // namespace kelvo::layers::path_layer
