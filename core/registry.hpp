// The layer registry: a lock-free list filled by static registrations at load time
// (before the module initialises) and only read afterwards.
#pragma once

#include <atomic>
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

// One layer per entry, in order; fails with "Unknown layer type: {}" on a name that no
// registration carries. Layers made before a failure are dropped.
std::vector<render_traits::LayerPtr> create_layers(const std::vector<params::LayerParams>& layers,
                                                   const render_traits::ViewParams& view);

}  // namespace kelvo::registry

// Registers a layer type from a namespace-scope statement in its own source file.
#define KELVO_REGISTER_LAYER(name, factory) \
    static ::kelvo::registry::LayerRegistration kelvo_registration_##factory{name, &factory}
