// StrokedCurveLayer: the outline half of a curve layer. When it is built, its commands are
// flattened into the polylines the raster draws, without keeping the cubic segments
// between (the SVG draw makes them again as it writes them): only the segments that may
// touch the view are sampled, so that a view zoomed into a long curve costs what it
// shows; picks, which answer over the whole curve, flatten it whole. On the GPU every
// segment of every polyline is one triangle around it, of which the fragment shader keeps
// the capsule within half a width of the segment: together the capsules make the round
// joins and caps, and each subpath paints a pixel once however its capsules overlap. In
// SVG every subpath is one path with round joins and caps. The curve is one element
// (index 0 for every style and criterion).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/layers/mark_layer.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::layers::stroked_curve_layer {

using curve_and_polygon_utils::PathCommands;
using curve_and_polygon_utils::Polyline;
using render_traits::ColorMode;
using render_traits::EmphasisCriteriaList;
using render_traits::MarginParams;
using render_traits::OpacityMode;
using render_traits::Rgb8;
using render_traits::SizeMode;
using render_traits::UnitsMode;
using render_traits::ViewParams;

struct StrokedCurveLayerParams {
    std::string layer_id;  // the curve layer passes "{layer_id}_stroked"
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
    std::optional<positioning::Mat4> model_matrix;
    PathCommands commands = std::make_shared<const curve_and_polygon_utils::PathCommandList>();
    std::uint32_t subdivisions = 32;  // samples per cubic segment; 0 acts as 1
    std::optional<ColorMode> stroke_color;                          // absent: black
    std::optional<SizeMode> stroke_width = SizeMode{1.0f};          // absent: 1
    std::optional<OpacityMode> stroke_opacity = OpacityMode{1.0f};  // absent: 1
    EmphasisCriteriaList selection_criteria;
    EmphasisCriteriaList filtering_criteria;
    std::optional<Rgb8> background_stroke_color;  // absent: (200, 200, 200)
    std::optional<double> background_stroke_width;
    std::optional<float> background_stroke_opacity;
    bool enable_background_stroke_color = true;
    bool enable_background_stroke_width = false;
    bool enable_background_stroke_opacity = false;
};

// Checks the stroke's per-element columns and criteria against n elements, in the order
// stroke_color, stroke_width, stroke_opacity, selection, filtering; the stroked polygon's
// record is checked the same way.
template <class Params>
void validate_stroke_len(const Params& p, const ElementCount& count) {
    mark_layer::check_lengths(count, p.selection_criteria, p.filtering_criteria, LengthRule::Exact,
                              mark_layer::keyed("stroke_color", p.stroke_color),
                              mark_layer::keyed("stroke_width", p.stroke_width),
                              mark_layer::keyed("stroke_opacity", p.stroke_opacity));
}

// What one GPU draw uploads: polylines of 2 or more points, their points one after
// another (8 bytes each) and one entry per segment (12 bytes each).
struct SegmentEntry {
    std::uint32_t poly_start = 0;  // index in the points of the polyline's first point
    std::uint32_t poly_end = 0;    // index of its last point
    std::uint32_t local_b = 0;     // the segment runs from point poly_start + local_b to the next
    bool operator==(const SegmentEntry&) const = default;
};
struct StrokeGeometry {
    std::vector<float> points;  // x0, y0, x1, y1, ...
    std::vector<SegmentEntry> segments;
};
// A polyline as the GPU takes it, in 32-bit floats.
using GpuLine = std::vector<positioning::Vec2>;
// A storage binding holds at most `max_binding_bytes`: longer geometry is cut into parts
// of consecutive segments, each with the points its segments and their neighbours read,
// renumbered from the part's first point. One part holds the whole geometry when it fits.
std::vector<StrokeGeometry> stroke_geometry(const std::vector<GpuLine>& polylines, std::uint64_t max_binding_bytes);

class StrokedCurveLayer final : public mark_layer::MarkLayer<StrokedCurveLayerParams> {
public:
    // Converts the commands to subpaths and flattens with max(subdivisions, 1) samples per
    // cubic the segments that may touch the view (no command list counts as an empty
    // one). Throws when the whole curve would pass what a curve holds.
    StrokedCurveLayer(ViewParams view, StrokedCurveLayerParams params);

    // One per subpath, in order, in double, the whole curve, measured from base(); one of
    // a single point is drawn as a dot, a segment of no length. Flattened at the first
    // call unless the build kept every segment.
    const std::vector<Polyline>& polylines() const;
    // The model point the layer's geometry is measured from (placement::geometry_base).
    std::array<double, 2> base() const noexcept { return base_; }

    // The polylines a GPU draw hands on, in view, as the GPU takes them: of a long curve,
    // through only the vertices its stroke needs (placement/simplify.hpp).
    std::vector<GpuLine> gpu_polylines() const;

    Task<void> draw_svg(two::SvgContext& svg) const override;
    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override;
    // The same, with storage bindings of at most `max_binding_bytes`.
    void draw_in_parts(const gpu::Context& gpu, gpu::RenderPassEncoder& pass, std::uint64_t max_binding_bytes) const;

private:
    const curve_and_polygon_utils::PathCommandList& commands() const;
    // The layer's placement, measured from base().
    placement::PixelPlacement frame() const;

    std::array<double, 2> base_{};
    curve_and_polygon_utils::KeptPolylines kept_;
    mutable std::once_flag flattened_;
    mutable std::vector<Polyline> whole_;
};

}  // namespace kelvo::layers::stroked_curve_layer
