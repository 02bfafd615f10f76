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
// Round caps and joins reach alike from every vertex, so the chords of a run, within a
// pixel of the vertices they stand for, paint what those paint but at the rim. A flat end
// at an angle to the strip (or line) reaches along it past its vertex: by its tilt (how far
// it runs along for each pixel across) times the distance across, up to the half width.
// And where two segments heading the same way meet, their ends tilted apart leave a gap
// that widens across the stroke, which a chord does not leave: a dense curve drawn with
// wide flat ends paints the outside of its turns sparsely, in slivers. So where the stroke
// is more than kFan wide, a rule holds for its flat ends only while one of these does:
// - the ends of the run's segments and of the chords it would be drawn with lie within
//   kFan of each other at the stroke's edge, so that the band the chords paint ends where
//   the segments' does, give or take kFan; and, where it reaches more than kLooseGaps from
//   its line, the gap each join of two of the run's segments heading the same way leaves a
//   pixel inside the stroke's edge (where a pixel of the edge finds its neighbours towards
//   the line) is at most kGapsPerAdvance of how far the second segment advances: the
//   segments paint the stroke there without holes of a pixel, as the chords do;
// - for a strip of a stroke reaching more than kLooseGaps from its line, the chords and
//   the segments paint within a pixel of each other, told row by row (for a row strip,
//   column by column): a segment paints a row all the way across (every pixel centre its
//   stroke reaches there from any point of the run's breadth) where the row's centre lies
//   between its flat ends at both edges of the stroke, and paints no row beyond its ends'
//   reach. Every row the chords may paint lies within one
//   of a row the segments paint all the way across (and they paint one), every row the
//   segments may paint within one of a row the chords paint so, and every column either
//   may paint within one of a column both paint in those rows (StrokeStrips::
//   keeps_breadth): every pixel either paints has a pixel of the other beside it. And the
//   corners of the chords' quads lie within kFan of the segments' every way. The rows of
//   the segments count every pass of the run: the slivers of one pass of a scribble leave
//   gaps that the others paint over.
// Near a run's ends (its first vertex, an extreme just reached) its chords and segments
// may paint within a pixel of each other only once more vertices have joined. So where
// the rows count, a vertex whose run no longer holds still joins it (elsewhere the run
// ends at the vertex before), and the run ends at the last vertex where it held where no
// later one mends it (within as many vertices again as the run had then, or
// kMendingVertices, and no more than kRunsAgainPerVertex for each vertex of the chain run
// through again): the vertices after that one start a run of their own. A run of one
// segment is that segment, and always holds.
// Tilts and rows are taken as the GPU takes them: a segment's direction in 32-bit
// coordinates is off by up to the size of their step over its length
// (StrokeStrips::placement_error), and the pass keeps a centre on a segment's rim by
// BAND_NUDGE (StrokeStrips::rim_margin).
// Only the rim of the stroke can differ: near the ends of a run (its extremes are kept,
// the vertices beside them are not), where a pixel centre lies within twice the tolerance
// of the stroke's edge along a chord, and, for flat ends, outside each turn a chord makes.
// The layers call this only for long chains (worth_simplifying); their SVG output keeps
// every vertex, and picks read the record.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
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
// How far apart, in pixels at the stroke's edge, the flat ends of one run may lie along its
// line: a pixel. The flat ends of a stroke at most a pixel wide reach no farther than half
// a pixel past their vertices whatever their angles, and its runs are chosen as they
// always were.
inline constexpr double kFan = 1.0;
// How wide a gap the join of two flat-ended segments heading the same way may leave a pixel
// inside the stroke's edge, for each pixel the second advances along the run's line.
inline constexpr double kGapsPerAdvance = 0.5;
// How far from its line, in pixels, a flat-ended stroke may reach and leave the gaps of its
// joins unbounded: a pixel of its edge then lies beside one within half a pixel of the
// line, where kFan keeps each gap narrower than a third of a pixel.
inline constexpr double kLooseGaps = 1.5;
// How many vertices a run of a wide flat-ended stroke waits, at the least, for later ones
// to mend what it paints (top of this file): a random walk of ten thousand steps a column
// takes a few hundred to move a pixel or two from where it was.
inline constexpr std::size_t kMendingVertices = 1024;
// How many vertices a chain may run through again, for each of its own, where its runs
// wait in vain: beyond that, a run that no longer holds ends at once.
inline constexpr std::size_t kRunsAgainPerVertex = 4;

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

// Pixel centres in a line along one axis, by index k, at the axis's centre + k: the rows
// of pixels for centres along y, the columns along x. None where last < first.
struct Rows {
    std::int64_t first = 1, last = 0;
    bool empty() const { return last < first; }
    // Grows to hold `other` too (and what lies between).
    void hull(const Rows& other) {
        if (other.empty()) return;
        if (empty()) {
            *this = other;
            return;
        }
        first = std::min(first, other.first);
        last = std::max(last, other.last);
    }
};

// Where the corners of flat-ended segments' quads lie, along the rows' axis and across
// it: the box around them.
struct Quad {
    double low = std::numeric_limits<double>::infinity(), high = -low;
    double near = low, far = -low;
    void hull(const Quad& other) {
        low = std::min(low, other.low);
        high = std::max(high, other.high);
        near = std::min(near, other.near);
        far = std::max(far, other.far);
    }
    // Whether each side of this box lies within `by` of the same side of `other`'s.
    bool near_to(const Quad& other, double by) const {
        return std::fabs(low - other.low) <= by && std::fabs(high - other.high) <= by &&
               std::fabs(near - other.near) <= by && std::fabs(far - other.far) <= by;
    }
};

// The rows (or columns) of pixel centres a flat-ended segment may paint, those it paints
// all the way across, and its quad (StrokeStrips::rows_of).
struct SegmentRows {
    Rows painted, across;
    Quad quad;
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
    double half() const { return half_; }
    // Whether the flat ends of this stroke may lie farther apart than kFan at its edge.
    bool fans() const { return flat_ends_ && half_ > kFan / 2.0; }
    // Whether a strip rule of this stroke holds by the rows its segments and chords paint
    // too, runs waiting to be mended: where its ends fan out and it reaches more than
    // kLooseGaps from its line. Narrower, no gap rule bounds the fans, which hold the runs
    // of a scribble for less work than counting rows.
    bool counts_rows() const { return fans() && half_ > kLooseGaps; }
    // How far, in pixels, a vertex well inside the view (PairChainer) may lie from where the
    // GPU takes it: the step of a 32-bit coordinate up to twice the plot area's half size.
    double placement_error() const { return placement_error_; }
    // How far inside a flat-ended segment's band, in pixels, a pixel centre is surely kept
    // by the pass, and how far outside it surely not: the pass moves the band's rim by
    // 1/1024 pixel and measures in 32-bit coordinates.
    double rim_margin() const { return rim_margin_; }
    // The rows (`rows`; else the columns) of pixel centres that a flat-ended segment of
    // this stroke from a to b may paint, and those where it paints every centre within half
    // its width, less rim_margin, of its line. Its ends at an angle reach its half width
    // times their lean past its vertices, and as far the other way before it paints all
    // the way across.
    SegmentRows rows_of(Vec2d a, Vec2d b, bool rows) const;
    // Whether, for segments of this stroke whose vertices lie between lo and hi across the
    // rows (x for `rows`; else y), every centre of a row that one may paint lies within
    // one of a centre that each paints in the rows it paints all the way across.
    bool keeps_breadth(double lo, double hi, bool rows) const;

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
    // The index of the last centre at or below v (`centre` + index <= v), and of the first
    // at or above it, kept far enough inside 64 bits that adding a few stays there.
    static std::int64_t index_at_or_below(double v, double centre);
    static std::int64_t index_at_or_above(double v, double centre) { return -index_at_or_below(centre, v); }
    double x_centre_ = 0.5, y_centre_ = 0.5;  // a pixel centre, modulo 1
    double half_ = 0.5;
    bool flat_ends_ = false;
    double placement_error_ = 0.0;
    double rim_margin_ = 0.0;
};

// Rows of pixel centres, by index, and those within one of them: what a run's segments
// paint all the way across (for the rule of a strip whose ends fan out). Kept as a set of
// the rows within one of a row added, and how many those are.
class NearRows {
public:
    // Forgets every row.
    void clear();
    // Whether `rows`, added, would leave the rows added within kMostRows of each other.
    bool fits(const Rows& rows) const;
    // Adds `rows`, which fit.
    void add(const Rows& rows);
    // Whether a row was added.
    bool any() const { return count_ > 0; }
    // Whether every row of `rows` lies within one of a row added.
    bool near_all(const Rows& rows) const {
        if (rows.empty()) return true;
        return count_ > 0 && rows.first >= low_ - 1 && rows.last <= high_ + 1 && count_ == high_ - low_ + 3;
    }

    // The most rows apart two added may lie: more than the view box (one plot area beyond
    // each side) of the tallest plot area spans, and few enough to hold in 8 kB.
    static constexpr std::int64_t kMostRows = std::int64_t{1} << 16;

private:
    // Sets the bits of rows first to last, returning how many were clear.
    std::int64_t set(std::int64_t first, std::int64_t last);
    // Words of 64 rows each, the first row of words_[0] at base_; grown to take rows
    // first to last.
    void reach(std::int64_t first, std::int64_t last);
    std::vector<std::uint64_t> words_;
    std::int64_t base_ = 0;
    // The lowest and highest row added, and how many rows lie within one of one.
    std::int64_t low_ = 0, high_ = 0, count_ = 0;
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
    // How many vertices the filter has put through its runs so far, counting each time a
    // vertex runs through again (at most kRunsAgainPerVertex times for each vertex, and
    // once more for each run that ends where it last held).
    std::size_t steps() const { return steps_; }

private:
    struct Extreme {
        std::size_t index = 0;
        double value = 0.0;
    };
    // A vertex and where it lies.
    struct Kept {
        std::size_t index = 0;
        Vec2d at{};
    };
    // The vertices a run draws through between its first and its last: the extremes of
    // the rules that hold (`column`, `row`, `line`), each once, in their order along the
    // chain; at most six.
    struct Between {
        std::array<Kept, 6> vertices{};
        std::size_t count = 0;
    };
    // The extremes of a run, as the top of this file names them, and where each lies (in
    // that order; kept for a stroke whose ends fan out, and there only).
    struct Extremes {
        Extreme x_low, x_high, y_low, y_high, t_low, t_high;
        std::array<Vec2d, 6> at{};
        // Takes in vertex `index` at p, at t along the line where `along`.
        void add(std::size_t index, Vec2d p, bool along, double t) {
            if (p.x < x_low.value) x_low = {index, p.x};
            if (p.x > x_high.value) x_high = {index, p.x};
            if (p.y < y_low.value) y_low = {index, p.y};
            if (p.y > y_high.value) y_high = {index, p.y};
            if (along) {
                if (t < t_low.value) t_low = {index, t};
                if (t > t_high.value) t_high = {index, t};
            }
        }
        // Notes p as where the extremes at vertex `index` lie.
        void place(std::size_t index, Vec2d p);
        Between between(bool column, bool row, bool line, std::size_t first, std::size_t last) const;
    };
    // Starts an empty run at the vertex last kept.
    void open(std::size_t index, Vec2d p);
    // Whether p joins the run (and then adds it).
    bool join(std::size_t index, Vec2d p);
    // A range of tilts (how far a flat end runs along a strip or line for each pixel
    // across it), each give or take how far the GPU may put it off.
    struct Tilts {
        double low = std::numeric_limits<double>::infinity();
        double high = -std::numeric_limits<double>::infinity();
        void add(double tilt, double error) {
            low = std::min(low, tilt - error);
            high = std::max(high, tilt + error);
        }
        void add(const Tilts& other) {
            low = std::min(low, other.low);
            high = std::max(high, other.high);
        }
    };
    // Where the flat ends of a rule's segments lie, for a stroke whose ends fan out
    // (StrokeStrips::fans), measured along the rule's strip or line: the range of their
    // tilts, and the tilt, its error and the heading (+1 or -1 along) of the segment last
    // joined.
    struct Fan {
        Tilts ends;
        double tilt = 0.0, error = 0.0, heading = 0.0;
        // With the segment s joined, measured along the unit direction `along`; none where
        // the rule no longer holds for it (top of this file).
        std::optional<Fan> with(Vec2d s, Vec2d along, const StrokeStrips& strips) const;
        // Whether chords of the tilts `chords` and the chord s, drawn for the segments, end
        // within kFan of their ends.
        bool holds(const Tilts& chords, Vec2d s, Vec2d along, const StrokeStrips& strips) const;
    };
    // What a strip rule's chords paint, all but the chord to the run's last vertex: the
    // rows they may paint, their quads' box, and the rows each paints all the way across,
    // in increasing order of their first.
    struct ChordRows {
        Rows painted;
        Quad quad;
        std::array<Rows, 6> across{};
        std::size_t count = 0;
        // Takes in a chord's rows.
        void add(const SegmentRows& chord);
    };
    // What a strip rule's segments paint, for a stroke whose ends fan out: the rows they
    // may paint, their quads' box, and the rows they paint all the way across (rows of
    // pixels for the column rule, columns for the row rule).
    struct StripRows {
        Rows painted;
        Quad quad;
        NearRows across;
        void add(const SegmentRows& segment);
        void clear();
    };
    // Whether p lies in the run's column strip (row strip) and the segment from the last
    // vertex to p stands for it: flat-ended segments only where they run up or down it
    // (along it), since a segment across a column has its own ends' reach.
    bool in_column(Vec2d p) const {
        return column_ && (!strips_->flat_ends() || std::fabs(p.x - last_.x) <= std::fabs(p.y - last_.y)) &&
               strips_->column(p.x) == column_strip_;
    }
    bool in_row(Vec2d p) const {
        return row_ && (!strips_->flat_ends() || std::fabs(p.y - last_.y) <= std::fabs(p.x - last_.x)) &&
               strips_->row(p.y) == row_strip_;
    }
    // Adds p to the run, under the rules that hold with it.
    void take(std::size_t index, Vec2d p, bool column, bool row, bool line) {
        column_ = column;
        row_ = row;
        line_ = line;
        const double t = (p.x - origin_.x) * direction_.x + (p.y - origin_.y) * direction_.y;
        extremes_.add(index, p, line_ && directed_, t);
        joined_ = true;
        last_index_ = index;
        last_ = p;
    }
    // The rules in their order here: column, row, line.
    static constexpr std::size_t kColumn = 0, kRow = 1, kLine = 2;
    // join for a stroke whose ends fan out: of the rules that would hold with p otherwise,
    // those whose segments, with the one from the last vertex to p, keep within bounds hold
    // on (the line's fan; a strip's rows, within kMostRows; a strip also holds by its fan
    // while that keeps within bounds), and p joins where one of them does. The run then
    // holds (`holds_`) where one of them also holds for every chord it would be drawn with.
    // The rules take p in, and the run the vertices kept between its first and p, the
    // tilts of the chords through them and what they paint. Kept out of join, whose every
    // call for a thin stroke it would slow down.
    [[gnu::noinline]] bool join_fanned(std::size_t index, Vec2d p);
    // Whether the strip rule `rule` (kColumn, kRow) holds for the run's segments `rows`
    // and its chords: `chords` and the one whose rows are `last`, every vertex lying
    // between lo and hi across the strip.
    bool strip_holds(const StripRows& rows, const ChordRows& chords, const SegmentRows& last, double lo, double hi,
                     std::size_t rule) const;
    // Puts vertex `index` at p through the run: joined, or the run ended (where it holds,
    // at its last vertex; else where it last held) and p tried again.
    void step(std::size_t index, Vec2d p);
    // Ends the run at the vertex where it last held, and puts the vertices after that one
    // through the chain again.
    void run_again();
    // Puts the vertices waiting to run again through the chain, the next last.
    void run_waiting();
    // Ends the run where p joins it no longer: a run from its last vertex through p, else
    // p kept and a run of its own from there.
    void restart(std::size_t index, Vec2d p);
    // Keeps the run's extremes and its last vertex.
    void close();
    // Keeps the vertices `between` a run's first and last, then `last`.
    void keep_run(const Between& between, std::size_t last);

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
    Extremes extremes_;
    // Of a stroke whose ends fan out: each rule's fan and whether it still keeps within
    // bounds, the vertices the run keeps between its first and its last, the tilts along
    // each rule of the chords through them and what they paint across each strip (all but
    // the chord to the last vertex), and the latter as a vertex joining would leave them;
    // what the run's segments paint across each strip.
    std::array<Fan, 3> fans_;
    std::array<bool, 3> fanning_{};
    Between between_, next_between_;
    std::array<Tilts, 3> chords_, next_chords_;
    std::array<ChordRows, 2> chord_rows_, next_chord_rows_;
    std::array<StripRows, 2> strip_rows_;
    // Whether the run holds for its chords (always, for a thin stroke), how many vertices
    // had joined it when it last did, and how many have in all.
    bool holds_ = true;
    std::size_t joined_holding_ = 0, joins_ = 0;
    // Where it last held: its last vertex then, and the vertices kept between.
    Kept held_;
    Between held_between_;
    // The vertices joined since, to run through again where it ends there; vertices to
    // run through again, the next last; and how many more may be, for the chain's length.
    std::vector<Kept> waiting_, again_;
    std::size_t again_allowed_ = 0;
    std::size_t steps_ = 0;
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
