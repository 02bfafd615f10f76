// The frame every mark layer (points, rectangles, lines, images, label masks) shares, so
// that a layer file holds only its record, its checks, its uniform block, its WGSL and
// its own geometry. This file holds the layer object and its factory; the frame's other
// rooms are the record readers and checks (mark_records.hpp), the GPU pipeline and
// bindings (mark_pipeline.hpp), the style modules, uniform blocks and MarkDraw
// (mark_draw.hpp), the SVG group and colours (mark_svg.hpp), the pick gates
// (mark_pick.hpp), and, in core/placement/, where marks land (pixel_placement.hpp for the
// CPU, gpu_placement.hpp for the GPU).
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
