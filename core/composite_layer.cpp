/*
 * Runs the prepare and draw steps of a composite over its sublayer list, awaiting each sublayer in
 * turn; a ReadError raised while drawing, whether raster or SVG, is handed to
 * throw_sublayer_failure.
 */
#include "core/composite_layer.hpp"

#include "core/error.hpp"

namespace kelvo::composite_layer {

using render_types::PrepareResult;

Task<PrepareResult> base_prepare_composite_layer(const Sublayers& sublayers, const gpu::Context* gpu) {
    PrepareResult result = PrepareResult::Complete;
    for (const LayerPtr& layer : sublayers) {
        if (co_await layer->prepare(gpu) == PrepareResult::Incomplete) result = PrepareResult::Incomplete;
    }
    co_return result;
}

Task<void> base_draw_composite_layer(const Sublayers& sublayers, const gpu::Context& gpu,
                                     gpu::RenderPassEncoder& pass) {
    // Only a ReadError is caught here, and any other exception passes out unchanged; either way,
    // the sublayers after the failing one are not drawn.
    try {
        for (const LayerPtr& layer : sublayers) co_await layer->draw_raster_gpu(gpu, pass);
    } catch (const ReadError& e) {
        throw_sublayer_failure(e);
    }
}

Task<void> base_draw_composite_layer_svg(const Sublayers& sublayers, two::SvgContext& svg) {
    try {
        for (const LayerPtr& layer : sublayers) co_await layer->draw_svg(svg);
    } catch (const ReadError& e) {
        throw_sublayer_failure(e);
    }
}

}  // namespace kelvo::composite_layer
