// The driver of the rebuilding composite layers (axes, bar plots, histograms, legends):
// a composite draws by building other layers, its sublayers, and handing the work to
// them in list order.
//
// Lifecycle of a rebuilding composite: constructed with its parameter record, its own
// copy of the view and an empty sublayer list -> every prepare builds a whole new list
// from the record and the view, drops the old one and prepares the new sublayers one
// after another -> the draws walk the list the last prepare left (before any prepare it
// is empty and they draw nothing). Pick, brush and extent never reach the sublayers.
#pragma once

#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/render_traits.hpp"
#include "core/render_types.hpp"

namespace kelvo::composite_layer {

using render_traits::LayerPtr;
using render_traits::ViewParams;
using Sublayers = std::vector<LayerPtr>;

// Prepares each sublayer in list order, each awaited before the next starts; every one
// is prepared whatever the earlier ones reported. Incomplete when any reported so; an
// empty list is complete.
Task<render_types::PrepareResult> base_prepare_composite_layer(const Sublayers& sublayers, const gpu::Context* gpu);

// Draws each sublayer in list order into the same pass; nothing else is recorded.
Task<void> base_draw_composite_layer(const Sublayers& sublayers, const gpu::Context& gpu,
                                     gpu::RenderPassEncoder& pass);

// Lets each sublayer append its own elements, in list order; no group of its own.
Task<void> base_draw_composite_layer_svg(const Sublayers& sublayers, two::SvgContext& svg);

// The record {parameters, own view, sublayer list} every rebuilding composite shares.
// A composite type supplies `build_sublayers`, which makes the new list from `params()`
// and `view()` (each sublayer gets its own copy of the view); a sublayer that fails its
// checks fails the prepare with that message. Composites that answer picks or extents
// themselves override those operations; the rest answer nothing.
template <class Params>
class CompositeLayer : public render_traits::PreparedAndDraw {
public:
    const Params& params() const noexcept { return params_; }
    const ViewParams& view() const noexcept { return view_; }
    // The list of the last prepare.
    const Sublayers& sublayers() const noexcept { return sublayers_; }

    Task<render_types::PrepareResult> prepare(const gpu::Context* gpu) override {
        // Built before anything is awaited; a failed build leaves the list as it was.
        Sublayers fresh = build_sublayers();
        sublayers_ = std::move(fresh);
        co_return co_await base_prepare_composite_layer(sublayers_, gpu);
    }

    Task<void> draw_svg(two::SvgContext& svg) const override {
        return base_draw_composite_layer_svg(sublayers_, svg);
    }

    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override {
        return base_draw_composite_layer(sublayers_, gpu, pass);
    }

    void make_raster_geometry() const override {
        for (const render_traits::LayerPtr& layer : sublayers_) layer->make_raster_geometry();
    }

protected:
    CompositeLayer(ViewParams view, Params params) : params_(std::move(params)), view_(std::move(view)) {}

    virtual Sublayers build_sublayers() const = 0;

    Params params_;
    ViewParams view_;

private:
    Sublayers sublayers_;
};

}  // namespace kelvo::composite_layer
