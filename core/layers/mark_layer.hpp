// A new mark layer, step by step, each step a function of the frame:
// 1. Its record lists its fields for the reader (json::Record, take_placement) and, in
//    `per_element()`, every member that holds something per element.
// 2. Coordinate check: its constructor refuses what no format can draw: check_lengths of
//    its style modes and criteria, check_columns and check_coordinate_columns of its
//    coordinates (PairShape::check_columns for marks between two points), and
//    check_data_length_units of a length in data units.
// 3. Placement: placement::pixel_placement places its points in plot pixels for the CPU;
//    PixelPlacement::gpu makes the GpuPlacement its vertex stage draws by.
// 4. Reach and cull: how far its marks reach past their points (placement::widest_stroke,
//    widest_pixels, PairShape::reach), then which elements may touch the view
//    (mark_layer::cull_points, placement::cull_pairs, placement::cull_rings).
// 5. Gather: placement::kept_elements copies the kept elements of its per_element()
//    members; gather_points does so for marks at one point with the placement of their
//    positions (mark_kept.hpp).
// 6. GPU pairs: marks between two points take kept_pairs, which culls, gathers, cuts
//    their points to the view and narrows strokes far wider than the plot area as the
//    layer's PairShape says (placement::pairs_for_gpu).
// 7. Uniform head: MarkDraw binds its columns (MarkDraw::column) and style modules
//    (fill_and_stroke, stroke_width, criteria) in shader order; its uniform block opens
//    with uniform_head, write_aspect_ratio and write_color fill the shared fields, and
//    MarkDraw::draw records the draw in the form QuadMark::quad_form chooses.
// 8. The SVG through the same cull: each_drawn walks the same kept elements, its points
//    read in double and moved as the raster moves them (placement::PairsInDouble with
//    PairShape::placing or cutting), and append_group writes the group.
// 9. Exact picks: exact_data_query measures its points from the query (PickQuery), and
//    nearest, nearest_pickable or pickable choose among the elements the filtering
//    criteria admit.
//
// The frame every mark layer (points, rectangles, lines, images, label masks) shares, so
// that a layer file holds only its record, its checks, its uniform block, its WGSL and
// its own geometry. This file holds the layer object and its factory; the frame's other
// rooms are the record readers and checks (mark_records.hpp), the GPU pipeline and
// bindings (mark_pipeline.hpp), the style modules, uniform blocks and MarkDraw
// (mark_draw.hpp), the SVG group and colours (mark_svg.hpp), the pick gates
// (mark_pick.hpp), the order of a culled draw (mark_kept.hpp), and, in core/placement/,
// where marks land (pixel_placement.hpp for the CPU, gpu_placement.hpp for the GPU).
//
// Lifecycle of a mark layer: its registry factory reads the parameter record (`make`),
// copies the view and constructs the layer, whose constructor runs the layer's checks ->
// prepare completes at once (nothing to load) -> each draw builds every GPU object or SVG
// element anew from the record and the view -> picks read the record only.
#pragma once

#include <memory>
#include <utility>

#include "core/json_read.hpp"
#include "core/layers/mark_draw.hpp"
#include "core/layers/mark_pick.hpp"
#include "core/layers/mark_pipeline.hpp"
#include "core/layers/mark_records.hpp"
#include "core/layers/mark_svg.hpp"
#include "core/placement/pixel_placement.hpp"
#include "core/render_traits.hpp"
#include "core/render_types.hpp"

namespace kelvo::layers::mark_layer {

using render_traits::LayerPtr;

// The factory every mark layer registers: read the record from the layer entry, copy the
// view, construct the layer (whose constructor runs its checks).
template <class Layer, class Read>
LayerPtr make(const json::Json& params, const ViewParams& view, Read&& read) {
    auto record = read(params);
    return std::make_unique<Layer>(view.clone(), std::move(record));
}

// ---- The layer object -----------------------------------------------------------------

// The record {parameters, own copy of the view} behind the layer interface. `Params`
// carries `bounds`; prepare has nothing to load in any mark layer.
template <class Params>
class MarkLayer : public render_traits::PreparedAndDraw {
public:
    const Params& params() const noexcept { return params_; }
    const ViewParams& view() const noexcept { return view_; }

    Task<render_types::PrepareResult> prepare(const gpu::Context*) override {
        co_return render_types::PrepareResult::Complete;
    }

    PlotRect plot_rect() const { return placement::plot_rect(params_.bounds, view_); }

protected:
    MarkLayer(ViewParams view, Params params) : params_(std::move(params)), view_(std::move(view)) {}

    Params params_;
    ViewParams view_;
};

}  // namespace kelvo::layers::mark_layer
