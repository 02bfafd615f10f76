// The vector road of a render: every layer, in request order, appends its group to one
// SVG document; the document is printed and, on request, compressed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/render_traits.hpp"
#include "core/two/svg.hpp"

namespace kelvo::render_traits {

// A fresh document for the view: root "svg" (namespace, width, height) and the group
// "g" (width, height) that collects the layers; no clip paths, counter at 1.
two::SvgContext new_svg_context(const ViewParams& view);

// The finished text of a document. Clip-path definitions are placed in a "defs" element
// whenever a layer made one, also without the enclosing document, since the layers'
// "clip-path" references would dangle otherwise.
std::string svg_context_text(two::SvgContext ctx, bool include_document);

// Lets every layer draw into a new document, one after another, and returns its text.
Task<std::string> draw_layers_to_vector(const ViewParams& view, const std::vector<LayerPtr>& layers,
                                        bool include_document);

}  // namespace kelvo::render_traits

namespace kelvo::render {

// The output bytes of a vector render before the status byte: the text as UTF-8, or
// its UTF-16 units compressed with LZ-String (16-bit form), each unit high byte first.
std::vector<std::uint8_t> vector_output_bytes(const std::string& svg, bool compress);

}  // namespace kelvo::render
