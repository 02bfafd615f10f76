// A long stroked polyline drawn through fewer of its vertices, chosen in plot pixels.
//
// A million minute samples framed in 1000 pixels put a thousand vertices in each column
// of pixels, and the software GPU runs every segment through its vertex stage: the time
// follows the data, not the picture, which is a band a few pixels high in each column.
// So where a layer hands the GPU a chain of segments that draw alike (each starting where
// the one before ends), it hands it only the vertices the stroke needs, in order, each
// where it was: no vertex is moved or made, so every kept one goes through the same
// hand-over to 32 bits as before.
//
// A run of consecutive vertices is drawn as its first vertex, its extremes and its last
// vertex, in their order, as long as one of these holds for every vertex of the run:
// - they lie in one column strip: between two neighbouring lines where a stroke of the
//   drawn width starts or stops reaching the centre of a column of pixels (x = a centre ±
//   half the width). A stroke passing at any height of the run within the strip reaches
//   the same columns there, so the run paints the same pixels over the heights it spans
//   once it keeps its lowest and its highest vertex. A dense series is a scribble up and
//   down each column: one run, four vertices. Segments with flat ends and no joins (a
//   line layer's) reach no farther up or down than their ends, so only steep ones count
//   for a column;
// - they lie in one row strip, the same across rows (its least and greatest x kept; only
//   shallow flat-ended segments);
// - they lie within kTolerance pixels of one line through the first vertex (its two
//   extremes along that line kept): a smooth curve becomes chords that stay that close.
// Only the rim of the stroke can differ: near the ends of a run (its extremes are kept,
// the vertices beside them are not), where a pixel centre lies within twice the tolerance
// of the stroke's edge along a chord, and, for flat ends, outside each turn a chord makes.
// The layers call this only for long chains (worth_simplifying); their SVG output keeps
// every vertex, and picks read the record.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/color_mode.hpp"
#include "core/emphasis_mode.hpp"
#include "core/numeric_data.hpp"
#include "core/placement/integer_coordinates.hpp"
#include "core/placement/pixel_placement.hpp"
#include "core/placement/point_pairs.hpp"
#include "core/scalar_mode.hpp"

namespace kelvo::placement {

// How far, in pixels, the vertices of a run may stray from the line it is drawn along.
inline constexpr double kTolerance = 1.0 / 64.0;

// Whether a layer drawing `segments` segments in `rect` draws them through fewer
// vertices: only where they outnumber four times the pixels along the plot area's width
// and height, so that what a short series or an axis draws stays as it was, to the pixel.
bool worth_simplifying(std::size_t segments, const PlotRect& rect);

// Where model points land in plot pixels (x from the left edge, y up from the bottom), in
// plain double arithmetic measured from the view's middle: for choosing vertices, not
// for drawing them (that is PixelPlacement::position's, exactly). Near the view it is off
// by a few units in the last place of a pixel coordinate, far inside the tolerance.
class PixelMap {
public:
    explicit PixelMap(const PixelPlacement& frame);
    Vec2d at(double x, double y) const {
        const double dx = x - middle_[0], dy = y - middle_[1];
        return {origin_.x + xx_ * dx + xy_ * dy, origin_.y + yx_ * dx + yy_ * dy};
    }
    Vec2d at(const Coordinate& x, const Coordinate& y) const {
        const double dx = difference(x, middle_[0]), dy = difference(y, middle_[1]);
        return {origin_.x + xx_ * dx + xy_ * dy, origin_.y + yx_ * dx + yy_ * dy};
    }

private:
    std::array<double, 2> middle_;
    Vec2d origin_;  // where the middle lands
    double xx_ = 0.0, xy_ = 0.0, yx_ = 0.0, yy_ = 0.0;  // pixels per model unit
};

// The strips of a plot area for a stroke `half` pixels to either side of its line: the
// column strips are bounded by the lines x = c ± half for every pixel centre's x c, and the
// row strips likewise. Numbered so that two points share a strip exactly where no such
// line lies between them.
class StrokeStrips {
public:
    // `flat_ends`: the stroke is drawn segment by segment with flat ends and no joins (a
    // LineLayer's), so that a segment across a column reaches no farther up or down than
    // its ends, where a round-joined stroke reaches half its width past them.
    StrokeStrips(const PlotRect& rect, double half, bool flat_ends = false);
    double column(double x) const { return strip(x, x_centre_); }
    double row(double y) const { return strip(y, y_centre_); }
    bool flat_ends() const { return flat_ends_; }

private:
    double strip(double v, double centre) const {
        return whole_below(v - centre - half_) + whole_below(v - centre + half_);
    }
    // floor(v), without the library call that std::floor is where the compiler may not
    // assume an instruction for it: this runs for every vertex of a long series.
    static double whole_below(double v) {
        if (!(std::fabs(v) < 0x1p52)) return std::floor(v);
        const auto whole = static_cast<double>(static_cast<std::int64_t>(v));
        return whole > v ? whole - 1.0 : whole;
    }
    double x_centre_ = 0.5, y_centre_ = 0.5;  // a pixel centre, modulo 1
    double half_ = 0.5;
    bool flat_ends_ = false;
};

// Chooses the vertices of chains of points in plot pixels, one chain after another, as
// the top of this file says: `keep(index)` is called with the index of every vertex
// kept, in order, the first and last of each chain among them. A point that is not finite
// is kept with its neighbours: the segments beside it draw as they drew.
class ChainFilter {
public:
    explicit ChainFilter(std::function<void(std::size_t)> keep) : keep_(std::move(keep)) {}

    // Starts a chain at vertex `index`, drawn with `strips`.
    void start(std::size_t index, Vec2d p, const StrokeStrips& strips);
    // Its next vertex; indices increase along the chain.
    void next(std::size_t index, Vec2d p);
    // Ends the chain; its last vertex is kept.
    void end();

private:
    struct Extreme {
        std::size_t index = 0;
        double value = 0.0;
    };
    // Starts an empty run at the vertex last kept.
    void open(std::size_t index, Vec2d p);
    // Whether p joins the run (and then adds it).
    bool join(std::size_t index, Vec2d p);
    // Keeps the run's extremes and its last vertex.
    void close();

    std::function<void(std::size_t)> keep_;
    std::optional<StrokeStrips> strips_;
    // The run: its first vertex, kept already, and the vertices joined since.
    std::size_t origin_index_ = 0;
    Vec2d origin_{};
    bool joined_ = false;
    std::size_t last_index_ = 0;
    Vec2d last_{};
    // The rules that still hold, and the strips of the first vertex.
    bool column_ = false, row_ = false, line_ = false;
    double column_strip_ = 0.0, row_strip_ = 0.0;
    // The line's direction, once a vertex lies farther than the tolerance from the first.
    bool directed_ = false;
    Vec2d direction_{};
    Extreme x_low_, x_high_, y_low_, y_high_, t_low_, t_high_;
};

// A per-element column of a style (a colour, a width, an opacity, a criterion's values)
// that holds `per_element` values per element.
struct StyleColumn {
    const NumericData* column = nullptr;
    std::size_t per_element = 1;
};

// What decides whether consecutive segments draw alike.
struct ChainStyle {
    // Columns whose values must agree between two segments for them to draw as one.
    std::vector<StyleColumn> same;
    // A per-element opacity: only segments whose value is 1 draw as one (translucent
    // segments composite where they overlap, which fewer segments would change).
    const NumericData* opacity = nullptr;
    // Half the drawn width of segment i in pixels; asked where a chain starts.
    std::function<double(std::size_t)> half;
};

// The per-element columns of a record's stroke style and criteria (the colour's, the
// width's, every criterion's, each_element_column of each), which must agree for segments
// to draw alike. A per-element opacity is not among them: segments draw as one only where
// it is 1 for each (ChainStyle::opacity), and then they agree.
template <class Params>
std::vector<StyleColumn> style_columns(const Params& p) {
    std::vector<StyleColumn> out;
    const auto add = [&](std::string_view, const NumericData& column, std::size_t per_element) {
        out.push_back({&column, per_element});
    };
    if (p.stroke_color) each_element_column(*p.stroke_color, add);
    if (p.stroke_width) each_element_column(*p.stroke_width, add);
    for (const auto* list : {&p.filtering_criteria, &p.selection_criteria})
        for (const auto& criterion : *list) each_element_column(criterion, add);
    return out;
}

// The segments of a layer drawn through fewer vertices: the drawn segment k runs from the
// source point of segment sources[k] to the target point of segment targets[k].
struct ChainedPairs {
    std::vector<std::uint32_t> sources;
    std::vector<std::uint32_t> targets;
};

// Of segments whose ends are `pairs` (placed by `frame`), those that chain (each starts
// exactly where the one before ends), draw alike (`style`) and lie well inside the view
// box, drawn as the top of this file says; every other segment as it is. Chosen on the
// computing threads in blocks, each block's chains on their own. Absent where more than
// half of the segments would still be drawn (told first from a sample of runs of them,
// for a long layer: chaining then spares less than it costs), where the placement cannot
// be undone (then no view box cuts what is drawn, and nothing here could tell what lies
// near the view), or where there are more segments than 32 bits count.
std::optional<ChainedPairs> chain_pairs(const PixelPlacement& frame, const PointPairs& pairs, const ChainStyle& style);

// The vertices of one polyline (model points with members x and y, placed by `map`) a
// stroke drawn with `strips` needs, by index, in order: the first and last among them.
// Chosen on the computing threads in blocks of the line, each block's first vertex the one
// before's last. The map and strips are made once for every polyline of a draw.
template <class Points>
std::vector<std::uint32_t> kept_vertices(const PixelMap& map, const StrokeStrips& strips, const Points& line);

// The vertices kept of a chain of n vertices chosen in blocks on the computing threads:
// `block(begin, end, filter)` runs vertices begin to end - 1 through the filter as one
// chain, each block beginning at the last vertex of the one before it. Fails where n
// passes what 32 bits count (a curve holds at most 2^24 points).
std::vector<std::uint32_t> kept_in_blocks(std::size_t n,
                                          const std::function<void(std::size_t, std::size_t, ChainFilter&)>& block);

template <class Points>
std::vector<std::uint32_t> kept_vertices(const PixelMap& map, const StrokeStrips& strips, const Points& line) {
    return kept_in_blocks(line.size(), [&](std::size_t begin, std::size_t end, ChainFilter& filter) {
        filter.start(begin, map.at(line[begin].x, line[begin].y), strips);
        for (std::size_t i = begin + 1; i < end; ++i) filter.next(i, map.at(line[i].x, line[i].y));
        filter.end();
    });
}

}  // namespace kelvo::placement
