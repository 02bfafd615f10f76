// core/two/ holds vector output: the shapes a layer fills for its SVG draw (this header)
// and the SVG elements with the writer that turns shapes into them (svg.hpp). Raster
// drawing never comes here.
//
// The small shape model that layers build for vector output. A layer fills a list of
// shapes in SVG pixel space and hands it to two::svg::update_svg, which turns each shape
// into SVG elements of the document under construction. Shapes are plain values: the
// writer copies what it needs and the layer drops the list afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kelvo::two {

// An 8-bit colour, written "rgb(r, g, b)" or "rgba(r, g, b, a/255 with four decimals)".
struct TwoColor {
    struct Rgb {
        std::uint8_t r = 0, g = 0, b = 0;
        friend bool operator==(const Rgb&, const Rgb&) = default;
    };
    struct Rgba {
        std::uint8_t r = 0, g = 0, b = 0, a = 255;
        friend bool operator==(const Rgba&, const Rgba&) = default;
    };

    std::variant<Rgb, Rgba> value;

    TwoColor(Rgb c) : value(c) {}
    TwoColor(Rgba c) : value(c) {}

    std::string to_string() const;
    friend bool operator==(const TwoColor&, const TwoColor&) = default;
};

enum class TwoTextAnchor : std::uint8_t { Start, Middle, End };
enum class TwoTextBaseline : std::uint8_t { Alphabetic, TextBeforeEdge, Middle, TextAfterEdge };

struct TwoText {
    std::string text;
    double x = 0.0;
    double y = 0.0;
    double font_size = 14.0;
    std::string font_family = "Helvetica,sans-serif";
    std::string font_weight = "normal";
    std::string font_style = "normal";
    TwoColor fill = TwoColor::Rgb{0, 0, 0};
    double opacity = 1.0;
    TwoTextAnchor anchor = TwoTextAnchor::Middle;
    TwoTextBaseline baseline = TwoTextBaseline::Alphabetic;
    // Degrees about the anchor point.
    std::optional<double> rotation;
};

// One shape. Every number is a 64-bit float in the pixel space of the SVG document; the
// writer prints only finite ones (svg.hpp says what it makes of the others).
// An opacity of 1 (or above, or NaN) writes no "fill-opacity"/"stroke-opacity".
struct TwoElement {
    struct Rect {
        double x = 0.0, y = 0.0;  // top-left corner
        double width = 0.0, height = 0.0;
        std::optional<double> rotation;  // radians about the centre
        double stroke_width = 0.0;
        double opacity = 1.0;
        double fill_opacity = 1.0;
        double stroke_opacity = 1.0;
        std::optional<TwoColor> stroke;  // absent: no outline attributes
        std::optional<TwoColor> fill;    // absent: no fill attributes
    };

    struct Circle {
        double cx = 0.0, cy = 0.0, r = 0.0;
        double stroke_width = 0.0;
        double opacity = 1.0;
        double fill_opacity = 1.0;
        double stroke_opacity = 1.0;
        std::optional<TwoColor> stroke;
        std::optional<TwoColor> fill;
    };

    // A line has no fill and no outline opacity; fold the latter into `opacity`.
    struct Line {
        double x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0;
        double stroke_width = 0.0;
        double opacity = 1.0;
        std::optional<TwoColor> stroke;
    };

    struct Path {
        std::string d;  // SVG path data, written unchanged
        std::optional<std::string> stroke_linejoin;
        std::optional<std::string> stroke_linecap;
        double stroke_width = 0.0;
        double opacity = 1.0;
        double fill_opacity = 1.0;
        double stroke_opacity = 1.0;
        std::optional<TwoColor> stroke;
        std::optional<TwoColor> fill;  // absent: written unfilled ("none")
    };

    using Text = TwoText;

    struct Group {
        std::optional<std::pair<double, double>> translate;
        std::optional<std::pair<double, double>> scale;
        // (x, y, width, height) in the group's own coordinates.
        std::optional<std::array<double, 4>> clip_rect;
        std::vector<TwoElement> children;
        // Names the group's clip path ("{id}_clip_path"); never written as an attribute.
        std::optional<std::string> id;
    };

    struct Image {
        std::string href;
        double x = 0.0, y = 0.0, width = 0.0, height = 0.0;
        double opacity = 1.0;
        bool pixelated = false;  // nearest-neighbour magnification
    };

    using Variant = std::variant<Rect, Circle, Line, Path, Text, Group, Image>;
    Variant value;

    TwoElement(Rect v) : value(std::move(v)) {}
    TwoElement(Circle v) : value(std::move(v)) {}
    TwoElement(Line v) : value(std::move(v)) {}
    TwoElement(Path v) : value(std::move(v)) {}
    TwoElement(Text v) : value(std::move(v)) {}
    TwoElement(Group v) : value(std::move(v)) {}
    TwoElement(Image v) : value(std::move(v)) {}
};

}  // namespace kelvo::two
