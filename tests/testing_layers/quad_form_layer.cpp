// Test-only layer that draws a mark layer's quads in a form of the caller's choice:
//   "TestQuadFormLayer" {"quad_form": "InstancedStrips" | "List", "layer_type": name,
//                        "layer_params": {...}} - the registered layer `layer_type` made
//                        from `layer_params`, drawn in `quad_form` rather than in the
//                        form its draw would choose. Tests compare the two pictures; the quad
//                        form bench times them.
#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/layers/mark_draw.hpp"
#include "core/registry.hpp"
#include "core/render_traits.hpp"

namespace kelvo::testing {
namespace {

using layers::mark_layer::QuadForm;
using layers::mark_layer::QuadMark;
using render_traits::LayerPtr;
using render_traits::ViewParams;

QuadForm read_quad_form(const json::Json& v) {
    const std::string name = json::read_string(v);
    if (name == "InstancedStrips") return QuadForm::InstancedStrips;
    if (name == "List") return QuadForm::List;
    fail("quad_form: unknown form `{}`, expected `InstancedStrips` or `List`", name);
}

LayerPtr make_quad_form_layer(const json::Json& params, const ViewParams& view) {
    json::Record r(params, "struct TestQuadFormLayerParams", {"quad_form", "layer_type", "layer_params"});
    const QuadForm form = r.required("quad_form", read_quad_form);
    const std::string type = r.required("layer_type", json::read_string);
    for (const registry::LayerRegistration* entry = registry::head(); entry; entry = entry->next) {
        if (entry->name != type) continue;
        LayerPtr layer = entry->factory(r.required("layer_params"), view);
        auto* quads = dynamic_cast<QuadMark*>(layer.get());
        if (!quads) fail("{} does not draw its elements as quads", type);
        quads->set_quad_form(form);
        return layer;
    }
    fail("Unknown layer type: {}", type);
}

}  // namespace

KELVO_REGISTER_LAYER("TestQuadFormLayer", make_quad_form_layer);

}  // namespace kelvo::testing
