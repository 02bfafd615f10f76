/*
 * Tests the SVG writer. update_svg turns shape descriptions into Element trees appended to an
 * SvgContext's current children, and the helpers here print each appended element back to text so
 * it can be compared exactly. Clip rectangles on groups are registered as clipPath definitions in
 * the context, named from a shared counter or from the group's id, and are reused when an equal
 * rectangle comes again. The tests also cover non-finite numbers, Element's two print forms,
 * attribute replacement, mark-layer clipping to the plot rectangle, and whole-document output from
 * draw_layers_to_vector. Most tests build a fresh context; the clip-path tests reuse one because
 * the order of writes into it is what they check.
 */
#include <gtest/gtest.h>

#include "tests/cpp/test_support.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/layers/mark_layer.hpp"
#include "core/render_vector.hpp"
#include "core/two/svg.hpp"

namespace {

using kelvo::two::SvgContext;
using kelvo::two::TwoColor;
using kelvo::two::TwoElement;
using kelvo::two::TwoText;
using kelvo::two::TwoTextAnchor;
using kelvo::two::TwoTextBaseline;
using kelvo::two::svg::Element;
using kelvo::two::svg::update_svg;

// The text of every element update_svg appended, one per line.
std::string write(SvgContext& ctx, const std::vector<TwoElement>& shapes) {
    // The child count before the call marks where this call's output begins. Without it, a context
    // reused across calls, as in the clip-path tests, would print earlier shapes again.
    std::size_t before = ctx.current.children.size();
    update_svg(ctx, shapes);
    std::string out;
    for (std::size_t i = before; i < ctx.current.children.size(); ++i) {
        if (!out.empty()) out += '\n';
        // std::get throws if a child holds anything other than an Element, so every shape written
        // here must append Elements only.
        out += std::get<Element>(ctx.current.children[i].value).to_string();
    }
    return out;
}

// A fresh context per call, so clip ids and the counter start over for each case.
std::string write_one(const TwoElement& shape) {
    SvgContext ctx;
    return write(ctx, {shape});
}

// Only geometry is set. Fill, stroke and opacities keep the defaults of TwoElement::Rect, which
// the expected strings show as no fill or stroke attributes and opacity 1.
TwoElement::Rect rect(double x, double y, double w, double h) {
    TwoElement::Rect r;
    r.x = x;
    r.y = y;
    r.width = w;
    r.height = h;
    return r;
}

// Every expected string lists attributes in alphabetical order whatever order the fields were set
// in, so a new attribute must be placed alphabetically in the expectations.
TEST(SvgWriter, ShapesToText) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* label;
        TwoElement shape;
        std::string expected;
    };
    std::vector<Case> cases;
    // Each case stores its own copy of the shape, so a shape can be changed and added again as a
    // second case.
    auto add = [&](const char* label, TwoElement shape, std::string expected) {
        cases.push_back({label, std::move(shape), std::move(expected)});
    };

    {
        auto r = rect(1, 2, 3, 4);
        r.fill = TwoColor::Rgb{255, 0, 0};
        r.fill_opacity = 1.0;
        add("filled rect: sorted attributes, no fill-opacity at 1", r,
            R"~(<rect fill="rgb(255, 0, 0)" height="4" opacity="1" width="3" x="1" y="2"/>)~");
    }
    {
        auto r = rect(1, 2, 3, 4);
        // Alpha 128 is written as 128/255 = 0.50196..., rounded to four decimals as 0.5020.
        // fill_opacity 0.999 is kept because it is below 1.
        r.fill = TwoColor::Rgba{1, 2, 3, 128};
        r.fill_opacity = 0.999;
        add("fill-opacity below 1, rgba alpha with four decimals", r,
            R"~(<rect fill="rgba(1, 2, 3, 0.5020)" fill-opacity="0.999" height="4" opacity="1" width="3" x="1" y="2"/>)~");
    }
    {
        auto r = rect(1, 2, 3, 4);
        // fill_opacity without a fill writes nothing. stroke_opacity of exactly 1 is also left
        // out, like fill-opacity at 1.
        r.fill_opacity = 0.5;
        r.stroke = TwoColor::Rgb{0, 0, 0};
        r.stroke_width = 1.5;
        r.stroke_opacity = 1.0;
        add("no fill: no fill attributes; stroke at opacity 1", r,
            R"~(<rect height="4" opacity="1" stroke="rgb(0, 0, 0)" stroke-width="1.5" width="3" x="1" y="2"/>)~");
    }
    {
        auto r = rect(0, 0, 10, 20);
        // The angle is in radians for a rect: pi/2 becomes 90 degrees, turning about the centre (0
        // + 10/2, 0 + 20/2) = (5, 10).
        r.rotation = std::numbers::pi / 2;
        add("rect rotation in degrees about the centre", r,
            R"~(<rect height="20" opacity="1" transform="rotate(90,5,10)" width="10" x="0" y="0"/>)~");
    }
    {
        // These values trace the number format: 1e-7 becomes "0.0000001" and 1e21 becomes 22
        // digits with no exponent, 0.1 + 0.2 keeps its full round-trip form, and -0.0 keeps its
        // sign.
        auto r = rect(1e-7, 1e21, -0.0, 0.1 + 0.2);
        r.opacity = nan;
        r.fill = TwoColor::Rgb{0, 0, 0};
        r.fill_opacity = nan;
        r.stroke = TwoColor::Rgb{0, 0, 0};
        // A zero stroke width is still written. Only the opacity values above 1 or NaN are dropped
        // or replaced.
        r.stroke_width = 0;
        r.stroke_opacity = 1.5;
        add("numbers: shortest round trip, no exponent, -0; a NaN opacity written as 1, a fill or stroke opacity "
            "that is NaN or above 1 left out", r,
            R"~(<rect fill="rgb(0, 0, 0)" height="0.30000000000000004" opacity="1" stroke="rgb(0, 0, 0)" stroke-width="0" width="-0" x="0.0000001" y="1000000000000000000000"/>)~");
    }
    {
        TwoElement::Circle c;
        c.cx = 5;
        c.cy = -6.25;
        c.r = 7;
        c.stroke_width = 2;
        // Alpha 0 gives 0.0000 and alpha 255 gives 1.0000, the two ends of the /255 scale.
        c.fill = TwoColor::Rgba{10, 20, 30, 0};
        c.stroke = TwoColor::Rgba{1, 1, 1, 255};
        c.stroke_opacity = 0.25;
        // An infinite opacity is clamped to 1 rather than dropped. This differs from the fill and
        // stroke opacities above, which are left out.
        c.opacity = inf;
        add("circle: rgba 0 and 255, stroke-opacity, an infinite opacity clamped", c,
            R"~(<circle cx="5" cy="-6.25" fill="rgba(10, 20, 30, 0.0000)" opacity="1" r="7" stroke="rgba(1, 1, 1, 1.0000)" stroke-opacity="0.25" stroke-width="2"/>)~");
    }
    {
        TwoElement::Line l;
        l.x1 = 0;
        l.y1 = 1;
        l.x2 = 2;
        l.y2 = 3;
        l.stroke_width = 1;
        l.opacity = 0.5;
        l.stroke = TwoColor::Rgb{9, 9, 9};
        // The label's claim rests on the expected text: no stroke_opacity field is set here and
        // none is written.
        add("line: stroke and width, never stroke-opacity", l,
            R"~(<line opacity="0.5" stroke="rgb(9, 9, 9)" stroke-width="1" x1="0" x2="2" y1="1" y2="3"/>)~");
    }
    {
        TwoElement::Path p;
        p.d = "M0 0L1 1";
        // Neither the line join nor fill_opacity is written without a stroke or fill to apply to.
        // Unlike a rect, a path with no fill gets an explicit fill="none".
        p.stroke_linejoin = "round";
        p.fill_opacity = 0.5;
        add("path without fill or stroke: fill none, no line join", p, R"~(<path d="M0 0L1 1" fill="none" opacity="1"/>)~");
    }
    {
        TwoElement::Path p;
        p.d = "M0,0 L1,1 Z";
        p.fill = TwoColor::Rgb{1, 2, 3};
        p.stroke = TwoColor::Rgb{4, 5, 6};
        p.stroke_width = 2;
        p.stroke_opacity = 0.5;
        p.stroke_linejoin = "round";
        p.stroke_linecap = "butt";
        add("path with fill, stroke, join and cap", p,
            R"~(<path d="M0,0 L1,1 Z" fill="rgb(1, 2, 3)" opacity="1" stroke="rgb(4, 5, 6)" stroke-linecap="butt" stroke-linejoin="round" stroke-opacity="0.5" stroke-width="2"/>)~");
    }
    {
        TwoText t;
        // In text content only < and & are escaped; quotes pass through. Attribute values, as in
        // the next case, escape all five special characters.
        t.text = R"~(a<b & "q" 'x')~";
        t.x = 3;
        t.y = 4;
        // Text rotation is taken as degrees already and written as "rotate(45 3 4)", turning about
        // the text's own x and y with spaces as separators. The rect form uses commas.
        t.rotation = 45;
        // This also fixes the TwoText defaults: Helvetica,sans-serif at 14, middle anchor,
        // alphabetic baseline and black fill.
        add("default text, rotation in degrees, text node keeps quotes", t,
            R"~(<text dominant-baseline="alphabetic" fill="rgb(0, 0, 0)" font-family="Helvetica,sans-serif" font-size="14" font-style="normal" font-weight="normal" opacity="1" text-anchor="middle" transform="rotate(45 3 4)" x="3" y="4">a&lt;b &amp; "q" 'x'</text>)~");
    }
    {
        TwoText t;
        t.anchor = TwoTextAnchor::End;
        t.baseline = TwoTextBaseline::TextAfterEdge;
        t.font_family = R"~("Fancy" <A&B's>)~";
        t.fill = TwoColor::Rgba{0, 0, 255, 51};
        // Empty text still gets an open and a close tag rather than a self-closing one. Alpha 51
        // gives 51/255 = 0.2000.
        add("empty text keeps both tags; attribute escaping", t,
            R"~(<text dominant-baseline="text-after-edge" fill="rgba(0, 0, 255, 0.2000)" font-family="&quot;Fancy&quot; &lt;A&amp;B&apos;s&gt;" font-size="14" font-style="normal" font-weight="normal" opacity="1" text-anchor="end" x="0" y="0"></text>)~");
    }
    {
        TwoText t;
        t.text = "s";
        t.anchor = TwoTextAnchor::Start;
        t.baseline = TwoTextBaseline::TextBeforeEdge;
        t.font_size = 9.5;
        t.font_weight = "bold";
        t.font_style = "italic";
        add("start anchor, text-before-edge", t,
            R"~(<text dominant-baseline="text-before-edge" fill="rgb(0, 0, 0)" font-family="Helvetica,sans-serif" font-size="9.5" font-style="italic" font-weight="bold" opacity="1" text-anchor="start" x="0" y="0">s</text>)~");
    }
    {
        TwoText t;
        t.text = "m";
        t.baseline = TwoTextBaseline::Middle;
        add("middle baseline", t,
            R"~(<text dominant-baseline="middle" fill="rgb(0, 0, 0)" font-family="Helvetica,sans-serif" font-size="14" font-style="normal" font-weight="normal" opacity="1" text-anchor="middle" x="0" y="0">m</text>)~");
    }
    {
        TwoElement::Image i;
        i.href = "data:image/png;base64,AA==";
        i.x = 1;
        i.y = 2;
        i.width = 3;
        i.height = 4;
        i.opacity = 0.5;
        // Only the pixelated flag adds the style attribute. The same image is added again below
        // with the flag cleared.
        i.pixelated = true;
        add("pixelated image", i,
            R"~(<image height="4" href="data:image/png;base64,AA==" opacity="0.5" style="image-rendering: pixelated" width="3" x="1" y="2"/>)~");
        i.pixelated = false;
        add("smooth image", i, R"~(<image height="4" href="data:image/png;base64,AA==" opacity="0.5" width="3" x="1" y="2"/>)~");
    }
    {
        TwoElement::Group g;
        g.id = "a";
        // A group's id only names its clip path; without a clip rectangle it writes no attribute
        // at all.
        add("group with an id and no clip writes nothing of it", g, "<g/>");
    }
    {
        TwoElement::Group g;
        // Both transforms are written in one attribute, translate first. The plain line gets no
        // stroke attributes because it has no stroke.
        g.translate = std::pair{1.5, 2.0};
        g.scale = std::pair{2.0, -1.0};
        TwoElement::Line l;
        g.children.push_back(l);
        g.children.push_back(rect(0, 0, 1, 1));
        add("group transform: translate before scale; children on their own lines", g,
            "<g transform=\"translate(1.5,2) scale(2,-1)\">\n"
            R"~(<line opacity="1" x1="0" x2="0" y1="0" y2="0"/>)~"
            "\n"
            R"~(<rect height="1" opacity="1" width="1" x="0" y="0"/>)~"
            "\n</g>");
        // With the translation gone and no children, the group closes itself and its transform
        // holds scale alone.
        g.translate.reset();
        g.children.clear();
        add("scale alone", g, R"~(<g transform="scale(2,-1)"/>)~");
    }

    for (const auto& c : cases) {
        // SCOPED_TRACE tags any failure with the case label, since all cases share one loop.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(write_one(c.shape), c.expected);
    }
}

// Builds an empty group clipped to the given rectangle, optionally named.
TwoElement::Group clipped(std::optional<std::string> id, std::array<double, 4> clip) {
    TwoElement::Group g;
    g.id = std::move(id);
    g.clip_rect = clip;
    return g;
}

// SVG has no text for a number that is not finite. A shape with a NaN where a number is
// written has no place and is left out, a group with its content, as is one turned by an
// angle that is not finite; the shapes around it stay.
TEST(SvgWriter, ShapesWithoutAPlaceAreLeftOut) {
    // Each bad shape sits between two good rects. The output must hold exactly those two, showing
    // the bad shape is skipped without disturbing its neighbours.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* label;
        TwoElement shape;
    };
    std::vector<Case> cases;
    cases.push_back({"rect x", rect(nan, 0, 1, 1)});
    cases.push_back({"rect height", rect(0, 0, 1, nan)});
    auto stroked = rect(0, 0, 1, 1);
    stroked.stroke = TwoColor::Rgb{0, 0, 0};
    stroked.stroke_width = nan;
    cases.push_back({"rect stroke width", stroked});
    TwoElement::Circle c;
    c.cy = nan;
    cases.push_back({"circle cy", c});
    TwoElement::Line l;
    l.x2 = nan;
    cases.push_back({"line x2", l});
    TwoText t;
    t.y = nan;
    cases.push_back({"text y", t});
    TwoText sized;
    sized.font_size = nan;
    cases.push_back({"font size", sized});
    TwoElement::Image i;
    i.width = nan;
    cases.push_back({"image width", i});
    TwoElement::Path p;
    // A NaN token inside path data counts the same as a NaN field.
    p.d = "M 0 NaN L 1 1";
    cases.push_back({"path data", p});
    TwoElement::Group moved;
    moved.translate = std::pair{nan, 0.0};
    moved.children.push_back(rect(0, 0, 1, 1));
    cases.push_back({"group translate, with its content", moved});
    // Even a clip rectangle with a NaN leads to the group being skipped, and it registers no clip
    // path.
    cases.push_back({"group clip", clipped(std::nullopt, {0, 0, nan, 1})});
    // Each non-finite angle is tried on both a rect and a text, since the two take angles in
    // different units.
    for (const double angle : {inf, -inf, nan}) {
        auto rotated = rect(0, 0, 1, 1);
        rotated.rotation = angle;
        cases.push_back({"rect rotation", rotated});
        TwoText turned;
        turned.rotation = angle;
        cases.push_back({"text rotation", turned});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SvgContext ctx;
        EXPECT_EQ(write(ctx, {rect(1, 1, 1, 1), c.shape, rect(2, 2, 2, 2)}),
                  "<rect height=\"1\" opacity=\"1\" width=\"1\" x=\"1\" y=\"1\"/>\n"
                  "<rect height=\"2\" opacity=\"1\" width=\"2\" x=\"2\" y=\"2\"/>");
        // A skipped group must leave no clipPath definition behind.
        EXPECT_TRUE(ctx.clip_paths.empty());
    }
}

// An infinite coordinate or size is written 1e9 pixels out, beyond every canvas: a disc
// of infinite radius covers the plot as its raster does.
TEST(SvgWriter, InfiniteCoordinatesAreWrittenFarBeyondTheCanvas) {
    const double inf = std::numeric_limits<double>::infinity();
    TwoElement::Circle disc;
    disc.cx = 5;
    disc.cy = 5;
    disc.r = inf;
    TwoElement::Line line;
    line.x2 = -inf;
    TwoElement::Path path;
    // inf tokens inside path data are rewritten to ±1000000000, like numeric fields.
    path.d = "M 0 0 L inf 1 L -inf 2";
    TwoElement::Group moved;
    moved.translate = std::pair{inf, 0.0};
    struct Case {
        const char* label;
        TwoElement shape;
        std::string expected;
    } cases[] = {
        {"a rect's width", rect(1, 2, inf, 4), R"~(<rect height="4" opacity="1" width="1000000000" x="1" y="2"/>)~"},
        {"a disc's radius", disc, R"~(<circle cx="5" cy="5" opacity="1" r="1000000000"/>)~"},
        {"a line's end", line, R"~(<line opacity="1" x1="0" x2="-1000000000" y1="0" y2="0"/>)~"},
        {"path data", path, R"~(<path d="M 0 0 L 1000000000 1 L -1000000000 2" fill="none" opacity="1"/>)~"},
        {"a group's translation", moved, R"~(<g transform="translate(1000000000,0)"/>)~"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_one(c.shape), c.expected) << c.label;
}

// A clip rectangle is a plot area, refused by its margins before it gets here: one that
// is not finite fails the document rather than reach it as "inf".
TEST(SvgWriter, ClipRectanglesThatAreNotFiniteFail) {
    const double inf = std::numeric_limits<double>::infinity();
    // One rectangle has a negative infinite width and the other an infinite x, so both the size
    // and the position checks are reached.
    for (const std::array<double, 4> clip : {std::array<double, 4>{0, 0, -inf, 80}, std::array<double, 4>{inf, 0, 1, 1}}) {
        SvgContext ctx;
        // The test passes only if the error text names the clip rectangle, rather than the shape
        // being dropped quietly as a NaN one is.
        const std::string error = kelvo::test::error_text([&] { write(ctx, {clipped("layer", clip)}); });
        EXPECT_NE(error.find("an SVG clip rectangle at ("), std::string::npos) << error;
        // A failed clip leaves the context with no definitions.
        EXPECT_TRUE(ctx.clip_paths.empty());
    }
}

TEST(SvgWriter, PrintForms) {
    struct Case {
        const char* label;
        Element element;
        std::string plain;
        std::string alternate;
    };
    // In the plain form, text sits directly against the tags and element children go on their own
    // lines. The alternate form puts every child, text included, on its own line.
    Element text_only("t");
    text_only.append_text("x");
    Element mixed("p");
    mixed.append_text("hi").append(Element("b"));
    Element element_then_text("p");
    element_then_text.append(Element("b")).append_text("<\"'&>");
    Element empty_text("t");
    // Appending an empty string still counts as a text child: it prints <t></t>, and in the
    // alternate form it prints as an empty line.
    empty_text.append_text("");
    // XML forbids most control characters and U+FFFE/U+FFFF anywhere in a document;
    // tab, newline and carriage return are allowed.
    Element forbidden("t");
    // The strings are built with explicit byte counts so the embedded NUL is kept. The expected
    // output shows each forbidden character in an attribute or in text becoming one U+FFFD, while
    // the tab stays.
    forbidden.set("id", std::string("a\x01" "b", 3)).append_text(std::string("x\x00\x1fy\t\xef\xbf\xbe\xef\xbf\xbd", 11));
    const std::vector<Case> cases{
        {"no children", Element("e"), "<e/>", "<e/>"},
        {"text child", text_only, "<t>x</t>", "<t>\nx\n</t>"},
        {"text then element", mixed, "<p>hi\n<b/>\n</p>", "<p>\nhi\n<b/>\n</p>"},
        {"element then text", element_then_text, "<p>\n<b/>&lt;\"'&amp;&gt;</p>", "<p>\n<b/>\n&lt;\"'&amp;&gt;\n</p>"},
        {"empty text", empty_text, "<t></t>", "<t>\n\n</t>"},
        {"forbidden characters", forbidden, "<t id=\"a\ufffdb\">x\ufffd\ufffdy\t\ufffd\ufffd</t>",
         "<t id=\"a\ufffdb\">\nx\ufffd\ufffdy\t\ufffd\ufffd\n</t>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.element.to_string(), c.plain);
        EXPECT_EQ(c.element.to_string_alternate(), c.alternate);
    }
}

TEST(SvgWriter, SettingAnAttributeAgainReplacesIt) {
    Element e("e");
    // set returns the element, so calls chain. Setting b a second time replaces its value and
    // leaves only one b.
    e.set("b", "1").set("a", "2").set("b", "3");
    EXPECT_EQ(e.to_string(), R"~(<e a="2" b="3"/>)~");
}

// Prints each registered clipPath definition in the order it was registered.
std::vector<std::string> clip_defs(const SvgContext& ctx) {
    std::vector<std::string> out;
    for (const auto& def : ctx.clip_paths) out.push_back(def.to_string());
    return out;
}

TEST(SvgClipPaths, IdsCounterAndReuse) {
    SvgContext ctx;
    // Counter ids start at clipPath1 and go up by one for each new rectangle.
    EXPECT_EQ(write(ctx, {clipped(std::nullopt, {0, 0, 10, 20})}), R"~(<g clip-path="url(#clipPath1)"/>)~");
    EXPECT_EQ(write(ctx, {clipped(std::nullopt, {0, 0, 10, 21})}), R"~(<g clip-path="url(#clipPath2)"/>)~");
    EXPECT_EQ(write(ctx, {clipped(std::nullopt, {0, 0, 10, 22})}), R"~(<g clip-path="url(#clipPath3)"/>)~");
    // An equal rectangle reuses its definition and leaves the counter alone, even for a
    // group that has an id of its own.
    EXPECT_EQ(write(ctx, {clipped(std::nullopt, {0, 0, 10, 21})}), R"~(<g clip-path="url(#clipPath2)"/>)~");
    // The rectangle matches clipPath3, so the existing definition is used. The group's id "b" is
    // never used, because ids matter only when a new definition is made.
    EXPECT_EQ(write(ctx, {clipped("b", {0, 0, 10, 22})}), R"~(<g clip-path="url(#clipPath3)"/>)~");
    // A named group does not advance the counter.
    EXPECT_EQ(write(ctx, {clipped("layer", {1, 2, 3, 4})}), R"~(<g clip-path="url(#layer_clip_path)"/>)~");
    EXPECT_EQ(write(ctx, {clipped(std::nullopt, {0, 0, 10, 23})}), R"~(<g clip-path="url(#clipPath4)"/>)~");
    // -0.0 and 0.0 are different rectangles.
    EXPECT_EQ(write(ctx, {clipped(std::nullopt, {-0.0, 0, 10, 20})}), R"~(<g clip-path="url(#clipPath5)"/>)~");
    // Five counter ids have been handed out, so the counter holds 6, the next number to use.
    EXPECT_EQ(ctx.clip_counter, 6u);
    EXPECT_EQ(clip_defs(ctx), (std::vector<std::string>{
                                  "<clipPath id=\"clipPath1\">\n<rect height=\"20\" width=\"10\" x=\"0\" y=\"0\"/>\n</clipPath>",
                                  "<clipPath id=\"clipPath2\">\n<rect height=\"21\" width=\"10\" x=\"0\" y=\"0\"/>\n</clipPath>",
                                  "<clipPath id=\"clipPath3\">\n<rect height=\"22\" width=\"10\" x=\"0\" y=\"0\"/>\n</clipPath>",
                                  "<clipPath id=\"layer_clip_path\">\n<rect height=\"4\" width=\"3\" x=\"1\" y=\"2\"/>\n</clipPath>",
                                  "<clipPath id=\"clipPath4\">\n<rect height=\"23\" width=\"10\" x=\"0\" y=\"0\"/>\n</clipPath>",
                                  "<clipPath id=\"clipPath5\">\n<rect height=\"20\" width=\"10\" x=\"-0\" y=\"0\"/>\n</clipPath>",
                              }));
}

TEST(SvgClipPaths, EqualRectanglesOfTwoLayersShareTheFirstId) {
    SvgContext ctx;
    // The first group's id names the shared definition. The second group, named b, reuses it, and
    // only one definition is made.
    EXPECT_EQ(write(ctx, {clipped("a", {0, 0, 80, 90}), clipped("b", {0, 0, 80, 90})}),
              "<g clip-path=\"url(#a_clip_path)\"/>\n<g clip-path=\"url(#a_clip_path)\"/>");
    EXPECT_EQ(ctx.clip_paths.size(), 1u);
}

TEST(SvgClipPaths, NestedGroupsRegisterDepthFirstAndShareTheCounter) {
    auto outer = clipped(std::nullopt, {0, 0, 1, 1});
    auto inner = clipped(std::nullopt, {0, 0, 2, 2});
    // Numbers follow depth-first order: outer 1, inner 2, innermost 3. The outer group's second
    // child reuses 1, and the next top-level group gets 4.
    inner.children.push_back(clipped(std::nullopt, {0, 0, 3, 3}));
    outer.children.push_back(inner);
    outer.children.push_back(clipped(std::nullopt, {0, 0, 1, 1}));
    SvgContext ctx;
    EXPECT_EQ(write(ctx, {outer, clipped(std::nullopt, {0, 0, 4, 4})}),
              "<g clip-path=\"url(#clipPath1)\">\n"
              "<g clip-path=\"url(#clipPath2)\">\n<g clip-path=\"url(#clipPath3)\"/>\n</g>\n"
              "<g clip-path=\"url(#clipPath1)\"/>\n"
              "</g>\n"
              "<g clip-path=\"url(#clipPath4)\"/>");
    std::vector<std::string> ids;
    // attributes is keyed by name, so at("id") reads the registered id directly.
    for (const auto& def : ctx.clip_paths) ids.push_back(def.attributes.at("id"));
    EXPECT_EQ(ids, (std::vector<std::string>{"clipPath1", "clipPath2", "clipPath3", "clipPath4"}));
}

TEST(SvgClipPaths, SameIdWithDifferentRectanglesRegistersBoth) {
    SvgContext ctx;
    // Two groups share an id but have different rectangles. Each gets its own definition, both
    // under the name a_clip_path.
    write(ctx, {clipped("a", {0, 0, 1, 1}), clipped("a", {0, 0, 2, 2})});
    ASSERT_EQ(ctx.clip_paths.size(), 2u);
    EXPECT_EQ(ctx.clip_paths[0].attributes.at("id"), "a_clip_path");
    EXPECT_EQ(ctx.clip_paths[1].attributes.at("id"), "a_clip_path");
}

TEST(SvgClipPaths, ARegionOfRectanglesIsOneClipPathFoundAgain) {
    SvgContext ctx;
    const std::array<double, 4> l[] = {{0, 0, 4, 2}, {0, 2, 2, 2}};
    const std::array<double, 4> other[] = {{0, 2, 2, 2}, {0, 0, 4, 2}};
    EXPECT_EQ(write(ctx, {clipped(std::nullopt, {0, 0, 1, 1})}), R"~(<g clip-path="url(#clipPath1)"/>)~");
    // A span of several rectangles becomes one clipPath holding one rect each. The same span asked
    // for again returns the same url and leaves the counter alone.
    EXPECT_EQ(kelvo::two::svg::clip_path_url(ctx, l), "url(#clipPath2)");
    EXPECT_EQ(kelvo::two::svg::clip_path_url(ctx, l), "url(#clipPath2)");
    // The same rectangles in another order, and one rectangle alone, are other paths.
    EXPECT_EQ(kelvo::two::svg::clip_path_url(ctx, other), "url(#clipPath3)");
    // A prefix of the span and an empty span are new regions. The empty one still takes an id and
    // writes a self-closing clipPath.
    EXPECT_EQ(kelvo::two::svg::clip_path_url(ctx, std::span(l, 1)), "url(#clipPath4)");
    EXPECT_EQ(kelvo::two::svg::clip_path_url(ctx, std::span(l, 0)), "url(#clipPath5)");
    EXPECT_EQ(clip_defs(ctx)[1], "<clipPath id=\"clipPath2\">\n"
                                 "<rect height=\"2\" width=\"4\" x=\"0\" y=\"0\"/>\n"
                                 "<rect height=\"2\" width=\"2\" x=\"0\" y=\"2\"/>\n"
                                 "</clipPath>");
    EXPECT_EQ(clip_defs(ctx)[4], "<clipPath id=\"clipPath5\"/>");
    // Counter ids 1 to 5 were used, so the counter holds 6.
    EXPECT_EQ(ctx.clip_counter, 6u);
}

TEST(SvgClipPaths, MarkGroupsKeepToTheDocumentClip) {
    using Parts = std::vector<std::array<double, 4>>;
    // A plot rectangle at (10, 5), 80 x 90.
    kelvo::layers::mark_layer::PlotRect rect;
    rect.left = 10;
    rect.top = 5;
    rect.width = 80;
    rect.height = 90;
    struct Case {
        const char* label;
        std::optional<Parts> clip;
        std::string group;
        std::vector<std::string> defs;
    };
    // The expected output shows ctx.clip parts taken as {left, top, right, bottom}. Each part is
    // cut to the plot's 10..90 by 5..95 and shifted by (-10, -5). For example, {20, 50, 200, 60}
    // is cut to 20..90 by 50..60, giving a rect at (10, 45) that is 70 by 10.
    const Case cases[] = {
        {"no clip: the plot rectangle", std::nullopt,
         "<g clip-path=\"url(#m_clip_path)\" transform=\"translate(10,5)\"/>",
         {"<clipPath id=\"m_clip_path\">\n<rect height=\"90\" width=\"80\" x=\"0\" y=\"0\"/>\n</clipPath>"}},
        {"parts cut to the plot rectangle, in its coordinates", Parts{{0, 0, 20, 10}, {20, 50, 200, 60}},
         "<g clip-path=\"url(#clipPath1)\" transform=\"translate(10,5)\"/>",
         {"<clipPath id=\"clipPath1\">\n<rect height=\"5\" width=\"10\" x=\"0\" y=\"0\"/>\n"
          "<rect height=\"10\" width=\"70\" x=\"10\" y=\"45\"/>\n</clipPath>"}},
        {"no part in the plot rectangle: nothing", Parts{{0, 0, 10, 100}}, "", {}},
    };
    for (const auto& c : cases) {
        SvgContext ctx;
        // With no clip set, the group is clipped to the whole plot rectangle in its own
        // coordinates and named from the "m" id.
        ctx.clip = c.clip;
        kelvo::layers::mark_layer::append_group(ctx, rect, "m", {});
        std::string group;
        // Children are joined with no separator, so an empty string means nothing was appended.
        for (const auto& child : ctx.current.children) group += std::get<Element>(child.value).to_string();
        EXPECT_EQ(group, c.group) << c.label;
        EXPECT_EQ(clip_defs(ctx), c.defs) << c.label;
    }
}

// A layer that draws the way every layer does: one group named after it, translated to
// its area and clipped to it.
class ClippedRectLayer : public kelvo::render_traits::PreparedAndDraw {
public:
    // This layer needs no GPU preparation and reports Complete at once.
    kelvo::Task<kelvo::render_types::PrepareResult> prepare(const kelvo::gpu::Context*) override {
        co_return kelvo::render_types::PrepareResult::Complete;
    }
    // Draws a single group with an id, a translation and a clip, the shape that brings a defs
    // block into the document.
    kelvo::Task<void> draw_svg(SvgContext& svg) const override {
        TwoElement::Group g;
        g.id = "layer1";
        g.translate = std::pair{10.0, 5.0};
        g.clip_rect = std::array{0.0, 0.0, 80.0, 90.0};
        auto r = rect(1, 2, 3, 4);
        r.fill = TwoColor::Rgb{255, 0, 0};
        g.children.push_back(r);
        update_svg(svg, {g});
        co_return;
    }
    // Raster drawing is empty, since only vector output is tested.
    kelvo::Task<void> draw_raster_gpu(const kelvo::gpu::Context&, kelvo::gpu::RenderPassEncoder&) const override {
        co_return;
    }
};

// A 100 by 100 view. run_task drives the coroutine to completion and returns the drawn text.
std::string draw(const std::vector<kelvo::render_traits::LayerPtr>& layers, bool include_document) {
    kelvo::render_traits::ViewParams view;
    view.width = 100;
    view.height = 100;
    return kelvo::test::run_task(kelvo::render_traits::draw_layers_to_vector(view, layers, include_document));
}

TEST(SvgDocument, EmptyAndClippedDocuments) {
    std::vector<kelvo::render_traits::LayerPtr> none;
    std::vector<kelvo::render_traits::LayerPtr> clipped_layer;
    clipped_layer.push_back(std::make_unique<ClippedRectLayer>());
    // Clip definitions go in a defs block at the top of an outer group, ahead of the group that
    // carries the view's width and height. The content-only form keeps this block, so the
    // clip-path urls still resolve.
    const std::string clipped_content =
        "<g>\n"
        "<defs>\n"
        "<clipPath id=\"layer1_clip_path\">\n<rect height=\"90\" width=\"80\" x=\"0\" y=\"0\"/>\n</clipPath>\n"
        "</defs>\n"
        "<g height=\"100\" width=\"100\">\n"
        "<g clip-path=\"url(#layer1_clip_path)\" transform=\"translate(10,5)\">\n"
        "<rect fill=\"rgb(255, 0, 0)\" height=\"4\" opacity=\"1\" width=\"3\" x=\"1\" y=\"2\"/>\n"
        "</g>\n"
        "</g>\n"
        "</g>";
    // The full document only wraps the content in an svg root sized to the view, with the SVG
    // namespace.
    const std::string root = "<svg height=\"100\" width=\"100\" xmlns=\"http://www.w3.org/2000/svg\">\n";
    struct Case {
        const char* label;
        const std::vector<kelvo::render_traits::LayerPtr>& layers;
        bool include_document;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"no layers, document", none, true, root + "<g height=\"100\" width=\"100\"/>\n</svg>"},
        {"no layers, content only", none, false, "<g height=\"100\" width=\"100\"/>"},
        {"clip path, content only: defs still written", clipped_layer, false, clipped_content},
        {"clip path, document", clipped_layer, true, root + clipped_content + "\n</svg>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(draw(c.layers, c.include_document), c.expected);
    }
}

}  // namespace
