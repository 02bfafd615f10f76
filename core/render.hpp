// The bodies of the request functions.
//
// Every request runs the same prologue: view from the document -> layers from the
// registry -> GPU context by the backend policy -> all prepares at once. A render then
// takes the raster or the vector road and appends the status byte.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/async.hpp"
#include "core/gpu/context.hpp"
#include "core/params.hpp"
#include "core/render_traits.hpp"
#include "core/timings.hpp"

namespace kelvo::render {

struct Prologue {
    render_traits::ViewParams view;
    // Declared before the layers so that the layers (and their GPU objects) go first.
    std::unique_ptr<gpu::Context> gpu;  // absent when the policy allowed going without
    std::vector<render_traits::LayerPtr> layers;
    std::uint8_t status = 0;            // 1 when any prepare was Incomplete
};

render_traits::ViewParams view_from_params(const params::RenderParams& doc,
                                           render_traits::RequestStores stores);

// Builds the view and the layers, takes a GPU context by the backend policy and prepares
// every layer. The document's layer entries are released once the layers are built: the
// layers keep what they read, and a long column must not be held twice meanwhile.
// `clock`, when given, laps "layer build", "device" and "prepare".
Task<Prologue> run_prologue(params::RenderParams& doc, render_traits::RequestStores stores,
                            timings::PhaseClock* clock = nullptr);

// RGBA rows or SVG text, then the status byte. Logs its phase timings (timings.hpp).
Task<std::vector<std::uint8_t>> render(params::RenderParams doc, render_traits::RequestStores stores);

}  // namespace kelvo::render
