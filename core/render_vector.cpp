/*
 * Builds one SVG document per vector render, lets the layers draw into it in order, and prints it
 * as text or as LZ-String-compressed bytes. All layers write into the same context, so its clip
 * paths are gathered from every layer.
 */
#include "core/render_vector.hpp"

#include "core/lz_string.hpp"
#include "core/number_text.hpp"

namespace kelvo::render_traits {

two::SvgContext new_svg_context(const ViewParams& view) {
    const std::string width = shortest_text(static_cast<double>(view.width));
    const std::string height = shortest_text(static_cast<double>(view.height));
    two::SvgContext ctx;
    ctx.root.set("xmlns", "http://www.w3.org/2000/svg").set("width", width).set("height", height);
    ctx.current.set("width", width).set("height", height);
    return ctx;
}

std::string svg_context_text(two::SvgContext ctx, bool include_document) {
    two::svg::Element content = std::move(ctx.current);
    // With clip paths, the content is wrapped in a "g" that puts "defs" ahead of the layers'
    // groups.
    if (!ctx.clip_paths.empty()) {
        two::svg::Element defs("defs");
        for (auto& def : ctx.clip_paths) defs.append(std::move(def));
        two::svg::Element wrapper("g");
        wrapper.append(std::move(defs));
        wrapper.append(std::move(content));
        content = std::move(wrapper);
    }
    if (!include_document) return content.to_string();
    two::svg::Element root = std::move(ctx.root);
    root.append(std::move(content));
    return root.to_string_alternate();
}

Task<std::string> draw_layers_to_vector(const ViewParams& view, const std::vector<LayerPtr>& layers,
                                        bool include_document) {
    two::SvgContext ctx = new_svg_context(view);
    // Each layer is awaited before the next begins, since all of them share `ctx`; its group
    // follows the previous layer's.
    for (const LayerPtr& layer : layers) co_await layer->draw_svg(ctx);
    co_return svg_context_text(std::move(ctx), include_document);
}

}  // namespace kelvo::render_traits

namespace kelvo::render {

std::vector<std::uint8_t> vector_output_bytes(const std::string& svg, bool compress) {
    if (compress) return lz_string::compress_to_bytes(svg);
    // Uncompressed output is the string's bytes copied as they are.
    return {svg.begin(), svg.end()};
}

}  // namespace kelvo::render
