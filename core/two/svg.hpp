// core/two/ holds vector output: the shapes a layer fills for its SVG draw (shapes.hpp)
// and the SVG elements with the writer that turns shapes into them (this header). Raster
// drawing never comes here.
//
// SVG elements, their text form, and the writer that turns layer shapes into them.
//
// Lifecycle of a vector document: the render driver makes an SvgContext (root "svg" and
// the group that collects the layers) -> each layer's SVG draw calls update_svg with one
// group of its shapes -> the driver places the clip-path definitions, wraps the content
// and prints it.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/two/shapes.hpp"

namespace kelvo::two {

namespace svg {

struct Node;

// An SVG element: a name, attributes keyed by name (setting a name again replaces its
// value; they print sorted by name) and ordered children.
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::vector<Node> children;

    explicit Element(std::string element_name) : name(std::move(element_name)) {}

    Element& set(std::string attribute, std::string value);
    Element& append(Element child);
    Element& append_text(std::string text);

    // Plain form: text-node children follow their parent's start tag on the same line.
    // Alternate form: every child of this element starts on a line of its own. Children
    // always print in the plain form; only the outermost element takes the alternate one.
    std::string to_string() const;
    std::string to_string_alternate() const;
};

struct TextNode {
    std::string text;
};

struct Node {
    std::variant<Element, TextNode> value;
    Node(Element e) : value(std::move(e)) {}
    Node(TextNode t) : value(std::move(t)) {}
};

}  // namespace svg

// The four 64-bit values of a clip rectangle, bit for bit: -0.0 and 0.0 are different
// rectangles, and a NaN rectangle still finds itself again.
using ClipRectKey = std::array<std::uint64_t, 4>;
ClipRectKey clip_rect_key(const std::array<double, 4>& rect);

// The document under construction, lent to one layer's SVG draw at a time.
struct SvgContext {
    svg::Element root{"svg"};
    // Where update_svg appends: the layers' group at the top level.
    svg::Element current{"g"};
    // "clipPath" definitions in the order their rectangles were first met.
    std::vector<svg::Element> clip_paths;
    // By the clip path's rectangles, in order.
    std::map<std::vector<ClipRectKey>, std::string> clip_ids;
    // The number of the next automatic "clipPath{n}" id.
    std::uint32_t clip_counter = 1;
    // While set, the parts (x0, y0, x1, y1 in document pixels) that the groups mark
    // layers append (mark_layer::append_group) are kept to: a layer drawn by another one
    // through only part of its area.
    std::optional<std::vector<std::array<double, 4>>> clip;
};

namespace svg {

// Appends, in order, the element each shape becomes as the last child of ctx.current,
// registering the clip paths of groups on the way. SVG has no text for a number that is
// not finite, and none is written: a shape with a NaN coordinate, size or stroke width
// (or path data holding one), or a rotation that is not finite, is left out, and so is a
// group whose transform or clip rectangle holds a NaN, with its content; an infinite
// coordinate or size is written as 1e9 pixels of its sign, beyond every canvas. An
// infinite opacity is written as 1 or 0, where viewers clamp it, and a NaN one as 1,
// fully opaque, as the fill and stroke opacities take it.
void update_svg(SvgContext& ctx, std::span<const TwoElement> shapes);
inline void update_svg(SvgContext& ctx, std::initializer_list<TwoElement> shapes) {
    update_svg(ctx, std::span<const TwoElement>(shapes.begin(), shapes.size()));
}

// The "url(#...)" of the clip path that is the union of `rects` (x, y, width, height in
// the user space of the element it is set on), defined on first use under the next
// automatic id; the same rectangles in the same order find it again.
std::string clip_path_url(SvgContext& ctx, std::span<const std::array<double, 4>> rects);

}  // namespace svg

}  // namespace kelvo::two
