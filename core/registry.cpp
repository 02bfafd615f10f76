#include "core/registry.hpp"

#include "core/error.hpp"

namespace kelvo::registry {
namespace {
// A function-local static would be constructed lazily; a plain atomic pointer is
// constant-initialised, so registrations made by other translation units' static
// constructors always find it ready.
constinit std::atomic<LayerRegistration*> g_head{nullptr};
}  // namespace

LayerRegistration::LayerRegistration(std::string_view name_, Factory factory_) : name(name_), factory(factory_) {
    LayerRegistration* old = g_head.load(std::memory_order_relaxed);
    do {
        next = old;
    } while (!g_head.compare_exchange_weak(old, this, std::memory_order_release, std::memory_order_relaxed));
}

const LayerRegistration* head() { return g_head.load(std::memory_order_acquire); }

std::vector<render_traits::LayerPtr> create_layers(const std::vector<params::LayerParams>& layers,
                                                   const render_traits::ViewParams& view) {
    std::vector<render_traits::LayerPtr> out;
    out.reserve(layers.size());
    for (std::size_t index = 0; index < layers.size(); ++index) {
        const params::LayerParams& entry = layers[index];
        const LayerRegistration* found = nullptr;
        for (const LayerRegistration* r = head(); r != nullptr; r = r->next) {
            if (r->name == entry.layer_type) {
                found = r;
                break;
            }
        }
        if (!found) fail("Unknown layer type: {}", entry.layer_type);
        // A parameter the reader refuses is named by where it stands in the document.
        try {
            out.push_back(found->factory(entry.layer_params, view));
        } catch (ReadError& e) {
            e.within_key("layer_params");
            e.within_index(index);
            e.within_key("layers");
            e.within_key("plot_params");
            throw;
        }
    }
    return out;
}

}  // namespace kelvo::registry
