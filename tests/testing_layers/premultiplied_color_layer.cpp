/*
 * Registers `TestPremultipliedColorLayer`, built from its parameters, which are read by the
 * header's reader, and from a clone of the request's view.
 */
#include "tests/testing_layers/premultiplied_color_layer.hpp"

#include "core/registry.hpp"

namespace kelvo::testing {
namespace {

render_traits::LayerPtr make_premultiplied_color_layer(const json::Json& layer_params, const render_traits::ViewParams& view) {
    return std::make_unique<PremultipliedColorLayer>(read_premultiplied_color_layer_params(layer_params), view.clone());
}

KELVO_REGISTER_LAYER("TestPremultipliedColorLayer", make_premultiplied_color_layer);

}  // namespace
}  // namespace kelvo::testing
