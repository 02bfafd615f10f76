#include "core/two/svg.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/number_text.hpp"

namespace kelvo::two {

namespace svg {
namespace {

// U+FFFD, written in place of characters that XML 1.0 does not allow anywhere in a
// document: one of them would make the whole document unreadable.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool forbidden_in_xml(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

void escape_into(std::string& out, std::string_view text, bool quotes) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (forbidden_in_xml(static_cast<unsigned char>(c))) {
            out += kReplacement;
            continue;
        }
        // U+FFFE and U+FFFF (EF BF BE, EF BF BF) are not characters to XML either.
        if (c == '\xEF' && text.substr(i, 2) == "\xEF\xBF" && i + 2 < text.size() &&
            (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
            out += kReplacement;
            i += 2;
            continue;
        }
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"':
                if (quotes) out += "&quot;";
                else out += c;
                break;
            case '\'':
                if (quotes) out += "&apos;";
                else out += c;
                break;
            default: out += c;
        }
    }
}

void print(std::string& out, const Element& e, bool alternate) {
    out += '<';
    out += e.name;
    for (const auto& [name, value] : e.attributes) {
        out += ' ';
        out += name;
        out += "=\"";
        escape_into(out, value, true);
        out += '"';
    }
    if (e.children.empty()) {
        out += "/>";
        return;
    }
    out += '>';
    bool last_inline_text = false;
    for (const Node& child : e.children) {
        if (const auto* t = std::get_if<TextNode>(&child.value)) {
            last_inline_text = !alternate;
            if (alternate) out += '\n';
            escape_into(out, t->text, false);
        } else {
            last_inline_text = false;
            out += '\n';
            print(out, std::get<Element>(child.value), false);
        }
    }
    if (!last_inline_text) out += '\n';
    out += "</";
    out += e.name;
    out += '>';
}

}  // namespace

Element& Element::set(std::string attribute, std::string value) {
    attributes.insert_or_assign(std::move(attribute), std::move(value));
    return *this;
}

Element& Element::append(Element child) {
    children.emplace_back(std::move(child));
    return *this;
}

Element& Element::append_text(std::string text) {
    children.emplace_back(TextNode{std::move(text)});
    return *this;
}

std::string Element::to_string() const {
    std::string out;
    print(out, *this, false);
    return out;
}

std::string Element::to_string_alternate() const {
    std::string out;
    print(out, *this, true);
    return out;
}

}  // namespace svg

ClipRectKey clip_rect_key(const std::array<double, 4>& rect) {
    return {std::bit_cast<std::uint64_t>(rect[0]), std::bit_cast<std::uint64_t>(rect[1]),
            std::bit_cast<std::uint64_t>(rect[2]), std::bit_cast<std::uint64_t>(rect[3])};
}

namespace svg {
namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

std::string num(double v) { return shortest_text(v); }

// The numbers of one element, each in its shortest text. SVG has no text for a number that
// is not finite, so the writer never prints "inf" or "NaN" whatever a layer hands it:
// - an element with a NaN coordinate, size or angle, or an infinite angle, is left out:
//   it has no place, and the raster draws nothing there either;
// - an infinite coordinate or size is written as kFar pixels of its sign, beyond every
//   canvas by far and well within what viewers hold: a disc of infinite radius covers the
//   plot as its raster does, and a line to an infinitely far point leaves the same way.
class Numbers {
public:
    static constexpr double kFar = 1e9;

    std::string operator()(double v) {
        if (std::isnan(v)) placed_ = false;
        if (std::isinf(v)) v = v > 0.0 ? kFar : -kFar;
        return shortest_text(v);
    }
    std::string angle(double degrees) {
        placed_ = placed_ && std::isfinite(degrees);
        return shortest_text(degrees);
    }
    // Path data as a layer wrote it (shortest_text's numbers): "inf" and "-inf" stand for
    // kFar, a "NaN" leaves the path out. No letter of either is a path command.
    std::string path_data(const std::string& d) {
        if (d.find_first_of("iInN") == std::string::npos) return d;
        if (d.find("NaN") != std::string::npos) placed_ = false;
        const std::string far = shortest_text(kFar);
        std::string out;
        out.reserve(d.size());
        for (std::size_t i = 0; i < d.size();) {
            if (d.compare(i, 3, "inf") == 0) {
                out += far;
                i += 3;
            } else {
                out += d[i++];
            }
        }
        return out;
    }
    bool placed() const { return placed_; }

private:
    bool placed_ = true;
};

// An opacity is clamped to 0..1 by every viewer, so an infinite one is written as the end
// it stands for; a NaN one means fully opaque, as it does for fill and stroke opacities.
std::string opacity_text(double opacity) {
    if (std::isnan(opacity)) return "1";
    if (std::isinf(opacity)) return opacity > 0.0 ? "1" : "0";
    return num(opacity);
}

// 1.0, values above it and NaN all mean "fully opaque": the attribute is left out.
bool below_one(double opacity) { return opacity < 1.0; }

void set_fill(Element& e, const std::optional<TwoColor>& fill, double fill_opacity) {
    if (!fill) return;
    e.set("fill", fill->to_string());
    if (below_one(fill_opacity)) e.set("fill-opacity", opacity_text(fill_opacity));
}

void set_stroke(Numbers& n, Element& e, const std::optional<TwoColor>& stroke, double stroke_width,
                double stroke_opacity) {
    if (!stroke) return;
    e.set("stroke-width", n(stroke_width));
    e.set("stroke", stroke->to_string());
    if (below_one(stroke_opacity)) e.set("stroke-opacity", opacity_text(stroke_opacity));
}

const char* anchor_text(TwoTextAnchor a) {
    switch (a) {
        case TwoTextAnchor::Start: return "start";
        case TwoTextAnchor::Middle: return "middle";
        case TwoTextAnchor::End: return "end";
    }
    return "middle";
}

const char* baseline_text(TwoTextBaseline b) {
    switch (b) {
        case TwoTextBaseline::Alphabetic: return "alphabetic";
        case TwoTextBaseline::TextBeforeEdge: return "text-before-edge";
        case TwoTextBaseline::Middle: return "middle";
        case TwoTextBaseline::TextAfterEdge: return "text-after-edge";
    }
    return "alphabetic";
}

// Writes one shape as the last child of `target`; clip-path bookkeeping lives in `ctx`
// for the whole document, so ids and the counter run on across nesting levels.
void write_shape(SvgContext& ctx, Element& target, const TwoElement& shape);

Element rect_element(Numbers& n, const TwoElement::Rect& s) {
    Element e("rect");
    e.set("x", n(s.x)).set("y", n(s.y)).set("width", n(s.width)).set("height", n(s.height));
    e.set("opacity", opacity_text(s.opacity));
    set_fill(e, s.fill, s.fill_opacity);
    set_stroke(n, e, s.stroke, s.stroke_width, s.stroke_opacity);
    if (s.rotation) {
        e.set("transform", fmt::format("rotate({},{},{})", n.angle(*s.rotation * kDegreesPerRadian),
                                       n(s.x + s.width * 0.5), n(s.y + s.height * 0.5)));
    }
    return e;
}

Element circle_element(Numbers& n, const TwoElement::Circle& s) {
    Element e("circle");
    e.set("cx", n(s.cx)).set("cy", n(s.cy)).set("r", n(s.r)).set("opacity", opacity_text(s.opacity));
    set_fill(e, s.fill, s.fill_opacity);
    set_stroke(n, e, s.stroke, s.stroke_width, s.stroke_opacity);
    return e;
}

Element line_element(Numbers& n, const TwoElement::Line& s) {
    Element e("line");
    e.set("x1", n(s.x1)).set("y1", n(s.y1)).set("x2", n(s.x2)).set("y2", n(s.y2));
    e.set("opacity", opacity_text(s.opacity));
    if (s.stroke) {
        e.set("stroke-width", n(s.stroke_width));
        e.set("stroke", s.stroke->to_string());
    }
    return e;
}

Element path_element(Numbers& n, const TwoElement::Path& s) {
    Element e("path");
    e.set("opacity", opacity_text(s.opacity)).set("d", n.path_data(s.d));
    if (s.fill) set_fill(e, s.fill, s.fill_opacity);
    else e.set("fill", "none");
    if (s.stroke) {
        set_stroke(n, e, s.stroke, s.stroke_width, s.stroke_opacity);
        if (s.stroke_linejoin) e.set("stroke-linejoin", *s.stroke_linejoin);
        if (s.stroke_linecap) e.set("stroke-linecap", *s.stroke_linecap);
    }
    return e;
}

Element text_element(Numbers& n, const TwoText& s) {
    Element e("text");
    e.set("x", n(s.x)).set("y", n(s.y));
    e.set("text-anchor", anchor_text(s.anchor)).set("dominant-baseline", baseline_text(s.baseline));
    e.set("opacity", opacity_text(s.opacity)).set("fill", s.fill.to_string());
    e.set("font-size", n(s.font_size)).set("font-family", s.font_family);
    e.set("font-weight", s.font_weight).set("font-style", s.font_style);
    if (s.rotation) e.set("transform", fmt::format("rotate({} {} {})", n.angle(*s.rotation), n(s.x), n(s.y)));
    e.append_text(s.text);
    return e;
}

Element image_element(Numbers& n, const TwoElement::Image& s) {
    Element e("image");
    e.set("x", n(s.x)).set("y", n(s.y)).set("width", n(s.width)).set("height", n(s.height));
    e.set("href", s.href).set("opacity", opacity_text(s.opacity));
    if (s.pixelated) e.set("style", "image-rendering: pixelated");
    return e;
}

// The rectangles (x, y, width, height) list the clip path's parts.
std::string register_clip_path(SvgContext& ctx, std::span<const std::array<double, 4>> rects,
                               const std::optional<std::string>& group_id) {
    // A clip rectangle is a plot area, whose margins are refused by name unless they are
    // finite: one that still is not is a fault here, never SVG text.
    for (const auto& rect : rects) {
        if (!std::all_of(rect.begin(), rect.end(), [](double v) { return std::isfinite(v); }))
            fail("an SVG clip rectangle at ({}, {}) of {} x {} pixels is not finite", num(rect[0]), num(rect[1]),
                 num(rect[2]), num(rect[3]));
    }
    std::vector<ClipRectKey> key;
    key.reserve(rects.size());
    for (const auto& rect : rects) key.push_back(clip_rect_key(rect));
    if (auto it = ctx.clip_ids.find(key); it != ctx.clip_ids.end()) return it->second;
    std::string id;
    if (group_id) {
        id = fmt::format("{}_clip_path", *group_id);
    } else {
        id = fmt::format("clipPath{}", ctx.clip_counter);
        ++ctx.clip_counter;
    }
    ctx.clip_ids.emplace(std::move(key), id);
    Element def("clipPath");
    def.set("id", id);
    for (const auto& rect : rects) {
        Element clip_rect("rect");
        clip_rect.set("x", num(rect[0])).set("y", num(rect[1])).set("width", num(rect[2])).set("height", num(rect[3]));
        def.append(std::move(clip_rect));
    }
    ctx.clip_paths.push_back(std::move(def));
    return id;
}

// The group, or nothing when its transform or clip rectangle holds a NaN: its content
// would land nowhere.
std::optional<Element> group_element(SvgContext& ctx, const TwoElement::Group& s) {
    Numbers n;
    Element e("g");
    std::string transform;
    if (s.translate) transform = fmt::format("translate({},{})", n(s.translate->first), n(s.translate->second));
    if (s.scale) {
        if (!transform.empty()) transform += ' ';
        transform += fmt::format("scale({},{})", n(s.scale->first), n(s.scale->second));
    }
    if (s.clip_rect)
        for (const double v : *s.clip_rect) n(v);
    if (!n.placed()) return std::nullopt;
    if (!transform.empty()) e.set("transform", std::move(transform));
    // The group's own clip path is registered before its children's, so definitions
    // are listed depth first in the order their rectangles are met.
    if (s.clip_rect) {
        e.set("clip-path", fmt::format("url(#{})", register_clip_path(ctx, std::span(&*s.clip_rect, 1), s.id)));
    }
    for (const TwoElement& child : s.children) write_shape(ctx, e, child);
    return e;
}

void write_shape(SvgContext& ctx, Element& target, const TwoElement& shape) {
    std::optional<Element> e = std::visit(
        [&](const auto& s) -> std::optional<Element> {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, TwoElement::Group>) {
                return group_element(ctx, s);
            } else {
                Numbers n;
                Element out = [&] {
                    if constexpr (std::is_same_v<S, TwoElement::Rect>) return rect_element(n, s);
                    else if constexpr (std::is_same_v<S, TwoElement::Circle>) return circle_element(n, s);
                    else if constexpr (std::is_same_v<S, TwoElement::Line>) return line_element(n, s);
                    else if constexpr (std::is_same_v<S, TwoElement::Path>) return path_element(n, s);
                    else if constexpr (std::is_same_v<S, TwoText>) return text_element(n, s);
                    else return image_element(n, s);
                }();
                if (!n.placed()) return std::nullopt;
                return out;
            }
        },
        shape.value);
    if (e) target.append(std::move(*e));
}

}  // namespace

void update_svg(SvgContext& ctx, std::span<const TwoElement> shapes) {
    for (const TwoElement& shape : shapes) write_shape(ctx, ctx.current, shape);
}

std::string clip_path_url(SvgContext& ctx, std::span<const std::array<double, 4>> rects) {
    return fmt::format("url(#{})", register_clip_path(ctx, rects, std::nullopt));
}

}  // namespace svg

}  // namespace kelvo::two
