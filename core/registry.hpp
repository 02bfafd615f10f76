// The layer registry: a lock-free list filled by static registrations at load time
// (before the module initialises) and only read afterwards.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/params.hpp"
#include "core/render_traits.hpp"

namespace kelvo::registry {

using Factory = render_traits::LayerPtr (*)(const json::Json& layer_params, const render_traits::ViewParams& view);

struct LayerRegistration {
    std::string_view name;
    Factory factory;
    LayerRegistration* next = nullptr;

    // Adds this entry at the head of the process-wide list.
    LayerRegistration(std::string_view name, Factory factory);
};

// The head of the list; walk it through `next`.
const LayerRegistration* head();

// One layer per entry, in order; fails with "Unknown layer type: {}; the layer types,
// closest first: ..." (every registered name, by edit distance) on a name that no
// registration carries. Layers made before a failure are dropped. Each layer is the one
// its factory made, placed as `placed_layer` places it.
std::vector<render_traits::LayerPtr> create_layers(const std::vector<params::LayerParams>& layers,
                                                   const render_traits::ViewParams& view);

// `layer` as the entry at `index` of the document's layer list, of type `type` and with
// the `layer_id` `id` (empty for none): its operations are the layer's own, and a failure
// of any of them names the layer first: "layer "<id>" (<type>, plot_params.layers[<index>]):
// <failure>", or without an id "layer plot_params.layers[<index>] (<type>): <failure>". A
// value of the layer's record that it refuses (a ReadError) is named by its path in the
// document instead: "layer "<id>" (<type>): plot_params.layers[<index>].layer_params.<key>:
// <reason>". An exception of the host (HostException) and a cancelled wait pass on as
// they are.
render_traits::LayerPtr placed_layer(render_traits::LayerPtr layer, std::size_t index, std::string type, std::string id);

}  // namespace kelvo::registry

// Registers a layer type from a namespace-scope statement in its own source file.
#define KELVO_REGISTER_LAYER(name, factory) \
    static ::kelvo::registry::LayerRegistration kelvo_registration_##factory{name, &factory}
