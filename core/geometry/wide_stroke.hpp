// Strokes far wider than the plot area, drawn as narrow pieces that paint what they paint.
//
// A road 10 data units wide seen through a view 1e-7 wide is 6e9 pixels wide. Drawn as it
// is, its quads reach corners billions of pixels away, which 32-bit floats place tens of
// pixels off and the rasteriser clips unevenly (half the plot painted where all of it is
// covered), and an SVG reader paints a stroke that wide as nothing. Yet such a stroke
// meets the plot area only along a few straight lines of its outline, or along a rim that
// is as straight there as the tolerance asks. So a stroke whose half width passes
// `threshold` pixels is drawn as pieces, all of one half width, `half`, a plot diagonal,
// that together paint exactly what the stroke paints in and around the plot area and
// nothing that it does not:
// - the body of a segment, a rectangle with flat ends, as the same segment moved sideways
//   next to the area, its ends cut where the area ends along it: each side of the body
//   that crosses the area stays where it is;
// - a round end or join, a disc, as chords of its rim near the area, each the outer side
//   of a round-capped piece, or as one piece over the area where the disc holds it;
// - a miter join as the same join of two short edges moved towards its tip, which keeps
//   its outer sides and its tip; a bevel as its flat side moved in; where only the ends of
//   the bodies it joins cross the area, as the part past one end, as a small copy of the
//   join at its corner, or as one piece over the area where the bodies reach past it
//   (the one place where the area may be painted whole though the stroke covers only
//   part of it: beside the corner of a thin bevel between edges shorter than the area).
// A shape whose pieces cover the whole area becomes that one covering piece. All of it is
// in plot pixels (x from the left, y up from the bottom), in double, and knows nothing of
// the placement that put the stroke there: the layers place the pieces back in model
// coordinates for the GPU (placement/narrowed_strokes.hpp) and write them as they are to
// SVG, so that both draw by this one rule.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "core/positioning.hpp"

namespace kelvo::geometry::wide_stroke {

using positioning::Vec2d;

// A straight piece of a narrowed stroke, from a to b, in plot pixels.
struct PixelSegment {
    Vec2d a, b;
};

class WideStroke {
public:
    // The stroke of a plot area `width` × `height` pixels.
    WideStroke(double width, double height);

    // Whether a stroke of this half width, in pixels, is drawn narrowed (never one whose
    // width is not a number).
    bool narrows(double half_width) const { return half_width > threshold_; }
    // The half width every piece of a narrowed stroke is drawn with, in pixels.
    double half() const { return half_; }
    double threshold() const { return threshold_; }

    // The flat-ended body of the segment a-b, of half width `half_width` (absent where it
    // misses the area or has no direction), as a piece of half() that paints the same
    // pixels of the area.
    std::optional<PixelSegment> body(Vec2d a, Vec2d b, double half_width) const;

    // The pieces of a polyline stroked with round joins and caps (a point alone is a
    // dot), each a round-capped piece of half(); none where it misses the area.
    std::vector<PixelSegment> round(std::span<const Vec2d> line, double half_width) const;

    // The border of the axis-aligned box with opposite corners a and b, centred on its
    // edge with `half_width` to either side and square at its corners (four sides mitred):
    // the corners, lower left first, of the box whose border of half() paints the same
    // pixels of the area, both inside the border and inside the box. Each side of the
    // border and of the box within it that crosses the area stays where it is. Absent
    // where the border misses the area, or the box has no width or height (it draws
    // nothing then).
    std::optional<PixelSegment> border(Vec2d a, Vec2d b, double half_width) const;

    // A marker far wider than the area: the part in the area of the ellipse about c with
    // half extents r along the axes (a disc where they are equal), or of the box c +- r
    // (`square`), as a convex polygon, counterclockwise, whose sides along the rim are
    // chords within 1/256 pixel inside it. Empty where it misses the area or has no
    // extent.
    std::vector<Vec2d> marker(Vec2d c, Vec2d r, bool square) const;

    // The pieces of a polyline stroked with flat ends, miter joins up to 4 half widths
    // from their corner and bevels beyond (`closed`: also joined from its last point back
    // to its first), each an open run of 2 or 3 points stroked so with half(); none where
    // it misses the area.
    std::vector<std::vector<Vec2d>> mitred(std::span<const Vec2d> line, bool closed, double half_width) const;

private:
    struct Band;
    // The half width a narrowed stroke is measured with (NaN stays NaN).
    double reach(double half_width) const;
    // The body of a-b measured against the area: absent where it misses it.
    std::optional<Band> band(Vec2d a, Vec2d b, double half_width) const;
    // A piece over the whole area.
    PixelSegment cover() const;
    // Whether the area and the convex polygon share a point, and the area and a segment.
    bool overlaps(std::span<const Vec2d> convex) const;
    bool touches(Vec2d a, Vec2d b) const;
    // The area's corners, and how near and how far from p it lies.
    std::array<Vec2d, 4> corners() const;
    double nearest_to(Vec2d p) const;
    double farthest_from(Vec2d p) const;
    // The part of the area between the ends of two bodies joined at v (coming in along
    // t_in, l_in long, going out along t_out, l_out long), the join that holds it being
    // a miter, or a bevel whose flat side lies `bevel` half widths from v (1 for a miter):
    // absent where it is the whole area, else the run that paints it (empty for none).
    std::optional<std::vector<Vec2d>> between_ends(Vec2d v, Vec2d t_in, Vec2d t_out, double l_in, double l_out,
                                                   double bevel) const;

    // The area: the plot area and a margin around it.
    double x0_ = 0.0, y0_ = 0.0, x1_ = 0.0, y1_ = 0.0;
    double half_ = 0.0, threshold_ = 0.0;
};

}  // namespace kelvo::geometry::wide_stroke
