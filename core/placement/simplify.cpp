#include "core/placement/simplify.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/numeric_cast.hpp"
#include "core/parallel.hpp"
#include "core/placement/view_box.hpp"

namespace kelvo::placement {

namespace {

// Blocks long enough that their chains, cut where blocks meet, lose nothing that shows,
// and few enough per thread that the threads share the work evenly.
constexpr std::size_t kLeastBlock = std::size_t{1} << 16;
constexpr std::size_t kMostIndexed = std::numeric_limits<std::uint32_t>::max();

bool finite(Vec2d p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// x - floor(x): where a pixel centre lies within its pixel, in plot pixels.
double fraction(double x) { return x - std::floor(x); }

}  // namespace

bool worth_simplifying(std::size_t segments, const PlotRect& rect) {
    const double along = 4.0 * (double{rect.width} + double{rect.height});
    return along > 0.0 && static_cast<double>(segments) > along;
}

PixelMap::PixelMap(const PixelPlacement& frame) : middle_(middle(frame.clip())) {
    const positioning::ClipPlacement clip = frame.clip();
    origin_ = frame.position(middle_[0], middle_[1]);
    const double w = frame.rect.width / 2.0, h = frame.rect.height / 2.0;
    xx_ = clip.x[0] * w;
    xy_ = clip.x[1] * w;
    yx_ = clip.y[0] * h;
    yy_ = clip.y[1] * h;
}

StrokeStrips::StrokeStrips(const PlotRect& rect, double half, bool flat_ends)
    // The pass centres the pixels of the output at half-integers; the plot area's left
    // edge lies at its left margin and its bottom edge `top + height` below the top.
    : x_centre_(fraction(0.5 - double{rect.left})),
      y_centre_(fraction(double{rect.top} + double{rect.height} - 0.5)),
      half_(half),
      flat_ends_(flat_ends),
      placement_error_(std::ldexp(std::max(double{rect.width}, double{rect.height}), -22)),
      // The pass's nudge of the rim, the placement of both ends, its own measures in 32
      // bits from them, and the half width in 32 bits.
      rim_margin_(1.0 / 1024.0 + 4.0 * placement_error_ + std::ldexp(std::fabs(half), -22)) {}

std::int64_t StrokeStrips::index_at_or_below(double v, double centre) {
    constexpr std::int64_t kFar = std::int64_t{1} << 62;
    return std::clamp(saturating_cast<std::int64_t>(whole_below(v - centre)), -kFar, kFar);
}

SegmentRows StrokeStrips::rows_of(Vec2d a, Vec2d b, bool rows) const {
    const double a0 = rows ? a.y : a.x, a1 = rows ? b.y : b.x;
    const double along = a1 - a0, across = rows ? b.x - a.x : b.y - a.y;
    const double length = std::sqrt(along * along + across * across);
    // A segment of no length draws nothing.
    if (length == 0.0) return {};
    const double centre = rows ? y_centre_ : x_centre_;
    // How far its flat ends lean along the rows for each pixel across, as the GPU may
    // take its ends.
    const double off = 2.0 * placement_error_;
    const double lean = length > off ? std::min(1.0, (std::fabs(across) + off) / (length - off)) : 1.0;
    const double reach = half_ * lean + rim_margin_;
    const double low = std::min(a0, a1), high = std::max(a0, a1);
    SegmentRows out;
    // Its quad's corners, half its width from its ends across its direction.
    const double c0 = rows ? a.x : a.y, c1 = rows ? b.x : b.y;
    const double ends = half_ * std::fabs(across) / length, sides = half_ * std::fabs(along) / length;
    out.quad = {low - ends, high + ends, std::min(c0, c1) - sides, std::max(c0, c1) + sides};
    out.painted = {index_at_or_above(low - reach, centre), index_at_or_below(high + reach, centre)};
    // Strictly between the ends' reach: a centre on it may not be kept.
    out.across = {index_at_or_below(low + reach, centre) + 1, index_at_or_above(high - reach, centre) - 1};
    return out;
}

bool StrokeStrips::keeps_breadth(double lo, double hi, bool rows) const {
    const double centre = rows ? x_centre_ : y_centre_, h = half_, m = rim_margin_;
    // Every centre within h (and the margin) of a vertex may be painted: a segment's quad
    // reaches no farther across from its ends. Those within h, less the margin, of every
    // point between lo and hi are painted in each row a segment paints all the way across.
    const Rows may{index_at_or_above(lo - h - m, centre), index_at_or_below(hi + h + m, centre)};
    const Rows sure{index_at_or_below(hi - h + m, centre) + 1, index_at_or_above(lo + h - m, centre) - 1};
    return !sure.empty() && may.first >= sure.first - 1 && may.last <= sure.last + 1;
}

// ---- Rows painted all the way across ----------------------------------------------------

void NearRows::clear() {
    if (count_ == 0) return;
    const auto size = static_cast<std::int64_t>(words_.size());
    const std::int64_t first = std::max<std::int64_t>(0, (low_ - 1 - base_) >> 6);
    const std::int64_t last = std::min<std::int64_t>(size - 1, (high_ + 1 - base_) >> 6);
    for (std::int64_t w = first; w <= last; ++w) words_[static_cast<std::size_t>(w)] = 0;
    count_ = 0;
}

bool NearRows::fits(const Rows& rows) const {
    if (rows.empty()) return true;
    if (count_ == 0) return rows.last - rows.first <= kMostRows;
    return std::max(high_, rows.last) - std::min(low_, rows.first) <= kMostRows;
}

void NearRows::add(const Rows& rows) {
    if (count_ == 0) {
        low_ = rows.first;
        high_ = rows.last;
    } else {
        low_ = std::min(low_, rows.first);
        high_ = std::max(high_, rows.last);
    }
    reach(rows.first - 1, rows.last + 1);
    count_ += set(rows.first - 1, rows.last + 1);
}

void NearRows::reach(std::int64_t first, std::int64_t last) {
    auto bits = static_cast<std::int64_t>(words_.size()) * 64;
    if (count_ == 0) {
        // Every bit is clear: the rows may go anywhere, in the middle of room to grow.
        const std::int64_t wanted = 2 * (last - first + 1) + 256;
        if (bits < wanted) {
            words_.assign(static_cast<std::size_t>(wanted / 64 + 1), 0);
            bits = static_cast<std::int64_t>(words_.size()) * 64;
        }
        base_ = first - (bits - (last - first + 1)) / 2;
        return;
    }
    if (first < base_) {
        const std::int64_t words = (base_ - first + 63) / 64 + static_cast<std::int64_t>(words_.size());
        words_.insert(words_.begin(), static_cast<std::size_t>(words), 0);
        base_ -= words * 64;
    }
    if (last >= base_ + static_cast<std::int64_t>(words_.size()) * 64) {
        const std::int64_t words = (last - base_) / 64 + 1;
        words_.resize(static_cast<std::size_t>(std::max(words, 2 * static_cast<std::int64_t>(words_.size()))), 0);
    }
}

std::int64_t NearRows::set(std::int64_t first, std::int64_t last) {
    std::int64_t added = 0;
    for (std::int64_t row = first; row <= last;) {
        const std::int64_t offset = row - base_;
        const std::int64_t bit = offset & 63;
        const std::int64_t count = std::min<std::int64_t>(64 - bit, last - row + 1);
        const std::uint64_t mask = (count == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << count) - 1)) << bit;
        std::uint64_t& word = words_[static_cast<std::size_t>(offset >> 6)];
        added += std::popcount(mask & ~word);
        word |= mask;
        row += count;
    }
    return added;
}

// ---- The filter -----------------------------------------------------------------------

void ChainFilter::start(std::size_t index, Vec2d p, const StrokeStrips& strips) {
    strips_ = strips;
    keep_(index);
    open(index, p);
}

void ChainFilter::open(std::size_t index, Vec2d p) {
    origin_index_ = last_index_ = index;
    origin_ = last_ = p;
    joined_ = false;
    column_ = row_ = line_ = true;
    column_strip_ = strips_->column(p.x);
    row_strip_ = strips_->row(p.y);
    directed_ = false;
    extremes_.x_low = extremes_.x_high = {index, p.x};
    extremes_.y_low = extremes_.y_high = {index, p.y};
    extremes_.t_low = extremes_.t_high = {index, 0.0};
    extremes_.at.fill(p);
    fans_ = {};
    fanning_ = {true, true, true};
    between_ = {};
    chords_ = {};
    chord_rows_ = {};
    for (StripRows& rows : strip_rows_) rows.clear();
    holds_ = true;
    joined_holding_ = joins_ = 0;
    waiting_.clear();
}

void ChainFilter::Extremes::place(std::size_t index, Vec2d p) {
    const std::array<const Extreme*, 6> all{&x_low, &x_high, &y_low, &y_high, &t_low, &t_high};
    for (std::size_t k = 0; k < all.size(); ++k)
        if (all[k]->index == index) at[k] = p;
}

ChainFilter::Between ChainFilter::Extremes::between(bool column, bool row, bool line, std::size_t first,
                                                    std::size_t last) const {
    Between out;
    // Inserted in order, each once: at most six.
    const auto add = [&](const Extreme& e, Vec2d where) {
        if (e.index == first || e.index == last) return;
        std::size_t k = out.count;
        while (k > 0 && out.vertices[k - 1].index > e.index) --k;
        if (k > 0 && out.vertices[k - 1].index == e.index) return;
        for (std::size_t j = out.count; j > k; --j) out.vertices[j] = out.vertices[j - 1];
        out.vertices[k] = {e.index, where};
        ++out.count;
    };
    if (column) add(y_low, at[2]), add(y_high, at[3]);
    if (row) add(x_low, at[0]), add(x_high, at[1]);
    if (line) add(t_low, at[4]), add(t_high, at[5]);
    return out;
}

bool ChainFilter::join(std::size_t index, Vec2d p) {
    if (strips_->fans()) return join_fanned(index, p);
    if (!finite(origin_) || !finite(p)) return false;
    const bool column = in_column(p), row = in_row(p);
    const Vec2d d{p.x - origin_.x, p.y - origin_.y};
    bool line = line_;
    if (line && directed_) {
        line = std::fabs(d.x * direction_.y - d.y * direction_.x) <= kTolerance;
    } else if (line) {
        // Vertices within the tolerance of the first lie within it of any line through it:
        // the first beyond gives the line its direction. Their own places along it are
        // within the tolerance of the first vertex's, which the run keeps.
        const double length = std::hypot(d.x, d.y);
        if (length > kTolerance) {
            directed_ = true;
            direction_ = {d.x / length, d.y / length};
        }
    }
    if (!(column || row || line)) return false;
    take(index, p, column, row, line);
    return true;
}

namespace {

// A segment s measured along the unit direction k: its tilt (how far its flat end runs
// along k for each pixel across it) and how far that may be off where the GPU takes it
// (its direction is off by up to `placement_error` over its length), how far it advances
// along k and which way (+1, -1); none where it runs straight across k, its ends along it.
struct Tilt {
    double tilt = 0.0, error = 0.0, advance = 0.0, heading = 0.0;
};
std::optional<Tilt> tilt_of(Vec2d s, Vec2d k, double placement_error) {
    const double along = s.x * k.x + s.y * k.y, across = s.x * k.y - s.y * k.x;
    if (along == 0.0) return std::nullopt;
    const double tilt = across / along;
    return Tilt{tilt, (1.0 + tilt * tilt) * placement_error / std::sqrt(s.x * s.x + s.y * s.y), std::fabs(along),
                along > 0.0 ? 1.0 : -1.0};
}

}  // namespace

std::optional<ChainFilter::Fan> ChainFilter::Fan::with(Vec2d s, Vec2d along, const StrokeStrips& strips) const {
    // A segment of no length draws nothing.
    if (s.x == 0.0 && s.y == 0.0) return *this;
    const std::optional<Tilt> t = tilt_of(s, along, strips.placement_error());
    if (!t) return std::nullopt;
    Fan next = *this;
    next.ends.add(t->tilt, t->error);
    if (strips.half() * (next.ends.high - next.ends.low) > kFan) return std::nullopt;
    // The join of two segments heading the same way leaves a gap (on one side; on the
    // other they overlap) as wide as their ends lie apart there; heading back, the run
    // paints over its own. Measured a pixel inside the edge, where a pixel of the edge
    // finds its neighbours towards the line.
    if (t->heading == heading && strips.half() > kLooseGaps &&
        (strips.half() - 1.0) * (std::fabs(t->tilt - tilt) + t->error + error) > kGapsPerAdvance * t->advance)
        return std::nullopt;
    next.tilt = t->tilt;
    next.error = t->error;
    next.heading = t->heading;
    return next;
}

bool ChainFilter::Fan::holds(const Tilts& chords, Vec2d s, Vec2d along, const StrokeStrips& strips) const {
    Tilts all = ends;
    all.add(chords);
    if (s.x != 0.0 || s.y != 0.0) {
        const std::optional<Tilt> t = tilt_of(s, along, strips.placement_error());
        if (!t) return false;
        all.add(t->tilt, t->error);
    }
    return strips.half() * (all.high - all.low) <= kFan;
}

void ChainFilter::StripRows::add(const SegmentRows& segment) {
    painted.hull(segment.painted);
    quad.hull(segment.quad);
    if (!segment.across.empty()) across.add(segment.across);
}

void ChainFilter::StripRows::clear() {
    painted = {};
    quad = {};
    across.clear();
}

void ChainFilter::ChordRows::add(const SegmentRows& chord) {
    painted.hull(chord.painted);
    quad.hull(chord.quad);
    if (chord.across.empty()) return;
    std::size_t k = count;
    for (; k > 0 && across[k - 1].first > chord.across.first; --k) across[k] = across[k - 1];
    across[k] = chord.across;
    ++count;
}

bool ChainFilter::strip_holds(const StripRows& rows, const ChordRows& chords, const SegmentRows& last, double lo,
                              double hi, std::size_t rule) const {
    // The chords' quads end within kFan of where the segments' do, every way.
    Quad quad = chords.quad;
    quad.hull(last.quad);
    if (!quad.near_to(rows.quad, kFan)) return false;
    if (!strips_->keeps_breadth(lo, hi, rule == kColumn)) return false;
    // Every row the chords may paint lies within one of a row the segments paint all the
    // way across, and there is one: segments that paint none are slivers (or nothing), which
    // chords do not stand for.
    Rows painted = chords.painted;
    painted.hull(last.painted);
    if (!rows.across.any() || !rows.across.near_all(painted)) return false;
    // And every row the segments may paint within one of a row a chord paints so: the
    // chords' rows in order of their first, the last chord's among them.
    std::array<Rows, 7> across{};
    std::size_t n = 0;
    for (std::size_t k = 0; k < chords.count; ++k) {
        if (!last.across.empty() && n == k && last.across.first < chords.across[k].first) across[n++] = last.across;
        across[n++] = chords.across[k];
    }
    if (!last.across.empty() && n == chords.count) across[n++] = last.across;
    if (rows.painted.empty()) return true;
    // The first row of the segments' not yet within one of a chord's.
    std::int64_t open = rows.painted.first;
    for (std::size_t k = 0; k < n && open <= rows.painted.last; ++k) {
        if (across[k].first - 1 > open) return false;
        open = std::max(open, across[k].last + 2);
    }
    return open > rows.painted.last;
}

bool ChainFilter::join_fanned(std::size_t index, Vec2d p) {
    if (!finite(origin_) || !finite(p)) return false;
    std::array<bool, 3> holds{in_column(p), in_row(p), line_};
    // The line as join has it, but for its direction, which the first step gives: its flat
    // ends are measured along the line, and a step within the tolerance of the first vertex
    // may reach far along it.
    const Vec2d d{p.x - origin_.x, p.y - origin_.y};
    bool directed = directed_;
    Vec2d direction = direction_;
    if (line_ && directed_) {
        holds[kLine] = std::fabs(d.x * direction.y - d.y * direction.x) <= kTolerance;
    } else if (line_ && (d.x != 0.0 || d.y != 0.0)) {
        const double length = std::hypot(d.x, d.y);
        directed = true;
        direction = {d.x / length, d.y / length};
    }
    if (!(holds[kColumn] || holds[kRow] || holds[kLine])) return false;
    const StrokeStrips& strips = *strips_;
    const std::array<Vec2d, 3> along{Vec2d{0.0, 1.0}, Vec2d{1.0, 0.0}, direction};
    // The segment's own ends: each rule's fan, where it still keeps within bounds (a line
    // without a direction has all its vertices where the first is, and draws nothing; the
    // line holds only so), and each strip's rows.
    const Vec2d segment{p.x - last_.x, p.y - last_.y};
    std::array<Fan, 3> fans = fans_;
    std::array<bool, 3> fanning = fanning_;
    for (std::size_t r = 0; r < 3; ++r) {
        fanning[r] = fanning[r] && holds[r];
        if (!fanning[r] || (r == kLine && !directed)) continue;
        const std::optional<Fan> next = fans[r].with(segment, along[r], strips);
        fanning[r] = next.has_value();
        if (fanning[r]) fans[r] = *next;
    }
    holds[kLine] = fanning[kLine];
    const bool counts_rows = strips.counts_rows();
    std::array<SegmentRows, 2> rows{};
    for (const std::size_t r : {kColumn, kRow}) {
        if (!holds[r]) continue;
        if (!counts_rows) {
            holds[r] = fanning[r];
            continue;
        }
        rows[r] = strips.rows_of(last_, p, r == kColumn);
        holds[r] = strip_rows_[r].across.fits(rows[r].across);
    }
    if (!(holds[kColumn] || holds[kRow] || holds[kLine])) return false;
    // Counting rows, p joins: the strips that hold take its segment in.
    for (const std::size_t r : {kColumn, kRow}) {
        if (holds[r] && counts_rows) strip_rows_[r].add(rows[r]);
    }

    // The vertices kept between the first and p, were p the last: as before unless the
    // rules that hold change, p is a new extreme of one, or the vertex before it was.
    const Extremes& e = extremes_;
    const double t = (p.x - origin_.x) * direction.x + (p.y - origin_.y) * direction.y;
    const bool line_along = holds[kLine] && directed;
    const auto at_last = [&](const Extreme& a, const Extreme& b) {
        return a.index == last_index_ || b.index == last_index_;
    };
    const bool rebuilt =
        holds[kColumn] != column_ || holds[kRow] != row_ || holds[kLine] != line_ || directed != directed_ ||
        (holds[kColumn] && (p.y < e.y_low.value || p.y > e.y_high.value || at_last(e.y_low, e.y_high))) ||
        (holds[kRow] && (p.x < e.x_low.value || p.x > e.x_high.value || at_last(e.x_low, e.x_high))) ||
        (line_along && (t < e.t_low.value || t > e.t_high.value || at_last(e.t_low, e.t_high)));
    if (rebuilt) {
        Extremes next = extremes_;
        next.add(index, p, line_along, t);
        next.place(index, p);
        next_between_ = next.between(holds[kColumn], holds[kRow], holds[kLine], origin_index_, index);
        next_chords_ = {};
        next_chord_rows_ = {};
        Vec2d from = origin_;
        for (std::size_t k = 0; k < next_between_.count; ++k) {
            const Vec2d to = next_between_.vertices[k].at;
            const Vec2d chord{to.x - from.x, to.y - from.y};
            for (std::size_t r = 0; r < 3; ++r) {
                if (!fanning[r] || (r == kLine && !directed) || (chord.x == 0.0 && chord.y == 0.0)) continue;
                // A chord straight across the strip or line has no tilt: its ends lie along
                // it, half a width from its vertices.
                const std::optional<Tilt> c = tilt_of(chord, along[r], strips.placement_error());
                constexpr double kAny = std::numeric_limits<double>::infinity();
                next_chords_[r].add(c ? c->tilt : 0.0, c ? c->error : kAny);
            }
            for (const std::size_t r : {kColumn, kRow})
                if (holds[r] && counts_rows) next_chord_rows_[r].add(strips.rows_of(from, to, r == kColumn));
            from = to;
        }
    }
    const Between& between = rebuilt ? next_between_ : between_;
    const std::array<Tilts, 3>& chords = rebuilt ? next_chords_ : chords_;
    const Vec2d from = between.count > 0 ? between.vertices[between.count - 1].at : origin_;
    const Vec2d chord{p.x - from.x, p.y - from.y};
    // The run holds where it keeps every vertex, or where a rule holds for its chords: by
    // its fan, or by the rows of a strip.
    bool holding = between.count == joins_;
    for (std::size_t r = 0; r < 3 && !holding; ++r) {
        // A line without a direction draws nothing.
        holding = fanning[r] && ((r == kLine && !directed) || fans[r].holds(chords[r], chord, along[r], strips));
    }
    const std::array<double, 2> lo{std::min(e.x_low.value, p.x), std::min(e.y_low.value, p.y)};
    const std::array<double, 2> hi{std::max(e.x_high.value, p.x), std::max(e.y_high.value, p.y)};
    for (const std::size_t r : {kColumn, kRow}) {
        if (holding || !holds[r] || !counts_rows) continue;
        const ChordRows& chord_rows = rebuilt ? next_chord_rows_[r] : chord_rows_[r];
        holding = strip_holds(strip_rows_[r], chord_rows, strips.rows_of(from, p, r == kColumn), lo[r], hi[r], r);
    }
    // Where the strips' rows do not count, a run ends where it no longer holds.
    if (!holding && !counts_rows) return false;

    fans_ = fans;
    fanning_ = fanning;
    if (holds_ && !holding) {
        held_ = {last_index_, last_};
        held_between_ = between_;
    }
    holds_ = holding;
    ++joins_;
    if (holding) joined_holding_ = joins_;
    if (rebuilt) {
        between_ = next_between_;
        chords_ = next_chords_;
        chord_rows_ = next_chord_rows_;
    }
    directed_ = directed;
    direction_ = direction;
    take(index, p, holds[kColumn], holds[kRow], holds[kLine]);
    extremes_.place(index, p);
    return true;
}

void ChainFilter::close() {
    if (!joined_) return;
    // The extremes of every rule that held, in their order along the chain.
    keep_run(extremes_.between(column_, row_, line_, origin_index_, last_index_), last_index_);
}

void ChainFilter::keep_run(const Between& between, std::size_t last) {
    for (std::size_t k = 0; k < between.count; ++k) keep_(between.vertices[k].index);
    keep_(last);
}

void ChainFilter::next(std::size_t index, Vec2d p) {
    if (strips_->counts_rows()) {
        again_allowed_ += kRunsAgainPerVertex;
        step(index, p);
        run_waiting();
        return;
    }
    if (!join(index, p)) restart(index, p);
}

void ChainFilter::restart(std::size_t index, Vec2d p) {
    if (joined_) {
        close();
        open(last_index_, last_);
        // One segment holds.
        if (join(index, p)) return;
    }
    // A vertex that joins no run, even one of its own (it, or the vertex before it, is not
    // finite), is kept, and a run starts there.
    keep_(index);
    open(index, p);
}

void ChainFilter::step(std::size_t index, Vec2d p) {
    ++steps_;
    if (join(index, p)) {
        if (holds_) {
            waiting_.clear();
            return;
        }
        waiting_.push_back({index, p});
        if (waiting_.size() > std::min(std::max(joined_holding_, kMendingVertices), again_allowed_)) run_again();
        return;
    }
    if (joined_ && !holds_) {
        // p runs again after the vertices waiting.
        again_.push_back({index, p});
        run_again();
        return;
    }
    restart(index, p);
}

void ChainFilter::run_again() {
    keep_run(held_between_, held_.index);
    again_allowed_ -= std::min(again_allowed_, waiting_.size());
    for (auto v = waiting_.rbegin(); v != waiting_.rend(); ++v) again_.push_back(*v);
    open(held_.index, held_.at);
}

void ChainFilter::run_waiting() {
    while (!again_.empty()) {
        const Kept v = again_.back();
        again_.pop_back();
        step(v.index, v.at);
    }
}

void ChainFilter::end() {
    // A run that holds no longer ends where it last did, until one holds.
    while (joined_ && !holds_) {
        run_again();
        run_waiting();
    }
    close();
    strips_.reset();
}

// ---- Blocks ---------------------------------------------------------------------------

std::vector<std::uint32_t> kept_in_blocks(std::size_t n,
                                          const std::function<void(std::size_t, std::size_t, ChainFilter&)>& block) {
    if (n > kMostIndexed) fail("a chain of {} vertices holds more than a draw indexes", n);
    std::vector<std::uint32_t> kept;
    if (n < 2) {
        kept.resize(n);
        for (std::size_t i = 0; i < n; ++i) kept[i] = static_cast<std::uint32_t>(i);
        return kept;
    }
    // Blocks of segments; block k's vertices are its segments' ends.
    const parallel::Chunks chunks = parallel::chunks_of(n - 1, kLeastBlock);
    std::vector<std::vector<std::uint32_t>> parts(chunks.count);
    parallel::run_jobs(chunks.count, [&](std::size_t k) {
        std::vector<std::uint32_t>& part = parts[k];
        ChainFilter filter([&](std::size_t i) { part.push_back(static_cast<std::uint32_t>(i)); });
        block(chunks.begin(k), chunks.end(k) + 1, filter);
    });
    std::size_t total = 0;
    for (const auto& part : parts) total += part.size();
    kept.reserve(total);
    for (std::size_t k = 0; k < parts.size(); ++k) {
        // Each block starts at the vertex the one before ended at, which both kept.
        const auto from = parts[k].begin() + (k > 0 && !parts[k].empty() ? 1 : 0);
        kept.insert(kept.end(), from, parts[k].end());
    }
    return kept;
}

// ---- Segments that chain --------------------------------------------------------------

namespace {

// Whether element i of a column equals element i - 1, for i in [begin, end), into
// `differs` (from begin): element by element, `per_element` values each; a value that is
// not a number equals nothing.
void mark_changes(const StyleColumn& style, std::size_t begin, std::size_t end, std::vector<std::uint8_t>& differs) {
    style.column->visit([&](const auto& shared) {
        const auto& v = *shared;
        const std::size_t k = style.per_element;
        for (std::size_t i = std::max<std::size_t>(begin, 1); i < end; ++i) {
            bool same = (i + 1) * k <= v.size();
            for (std::size_t j = 0; same && j < k; ++j) same = v[i * k + j] == v[(i - 1) * k + j];
            if (!same) differs[i - begin] = 1;
        }
    });
}

// Whether element i's value is exactly 1, for i in [begin, end), into `opaque`.
void mark_opaque(const NumericData& opacity, std::size_t begin, std::size_t end, std::vector<std::uint8_t>& opaque) {
    opacity.visit([&](const auto& shared) {
        const auto& v = *shared;
        for (std::size_t i = begin; i < end; ++i)
            if (!(i < v.size() && static_cast<double>(v[i]) == 1.0)) opaque[i - begin] = 0;
    });
}

// Elements begin to end - 1 of a coordinate column, into `out`.
void read_coordinates(const NumericData& column, std::size_t begin, std::size_t end, std::vector<Coordinate>& out) {
    column.visit([&](const auto& shared) {
        const auto& v = *shared;
        out.resize(end - begin);
        for (std::size_t i = begin; i < end; ++i) out[i - begin] = coordinate_of(v.at(i));
    });
}

bool same_point(const Coordinate& ax, const Coordinate& ay, const Coordinate& bx, const Coordinate& by) {
    return ax.value == bx.value && ax.rest == bx.rest && ay.value == by.value && ay.rest == by.rest;
}

// Chains the segments begin to end - 1 into `out`, as chain_pairs says.
class PairChainer {
public:
    PairChainer(const PixelPlacement& frame, const PointPairs& pairs, const ChainStyle& style, ChainedPairs& out)
        : frame_(frame), map_(frame), pairs_(pairs), style_(style), out_(out), filter_([this](std::size_t vertex) {
              if (from_) {
                  out_.sources.push_back(static_cast<std::uint32_t>(*from_));
                  out_.targets.push_back(static_cast<std::uint32_t>(vertex - 1));
              }
              from_ = vertex;
          }) {}

    void run(std::size_t begin, std::size_t end) {
        std::vector<std::uint8_t> differs(end - begin, 0), opaque(end - begin, 1);
        for (const StyleColumn& column : style_.same) mark_changes(column, begin, end, differs);
        if (style_.opacity) mark_opaque(*style_.opacity, begin, end, opaque);
        // The columns are read a block at a time, each in one pass of its own type.
        constexpr std::size_t kRead = 4096;
        for (std::size_t first = begin; first < end; first += kRead) {
            const std::size_t last = std::min(end, first + kRead);
            read_coordinates(pairs_.x0, first, last, sx_);
            read_coordinates(pairs_.y0, first, last, sy_);
            read_coordinates(pairs_.x1, first, last, tx_);
            read_coordinates(pairs_.y1, first, last, ty_);
            for (std::size_t i = first; i < last; ++i) {
                const std::size_t k = i - first;
                segment(i, differs[i - begin] == 0, opaque[i - begin] != 0, k);
            }
        }
        if (open_) filter_.end();
    }

private:
    // Segment i, whose style equals the one before's (`same`) and which is `opaque`, at
    // k of the columns read.
    void segment(std::size_t i, bool same, bool opaque, std::size_t k) {
        const bool follows = open_ && same && opaque && same_point(last_x_, last_y_, sx_[k], sy_[k]);
        // A segment that starts where the one before ends starts at the same pixel.
        const Vec2d a = follows ? last_b_ : map_.at(sx_[k], sy_[k]);
        const Vec2d b = map_.at(tx_[k], ty_[k]);
        const bool alone = !opaque || !(well_inside(a) && well_inside(b));
        if (alone || !follows) {
            if (open_) filter_.end();
            open_ = false;
            from_.reset();
            if (alone) {
                out_.sources.push_back(static_cast<std::uint32_t>(i));
                out_.targets.push_back(static_cast<std::uint32_t>(i));
            } else {
                filter_.start(i, a, StrokeStrips(frame_.rect, style_.half(i), true));
                open_ = true;
            }
        }
        if (open_) filter_.next(i + 1, b);
        last_x_ = tx_[k];
        last_y_ = ty_[k];
        last_b_ = b;
    }

    // Points within the plot area widened by half of it on each side: segments between
    // them never reach the view box (one plot area beyond each side), so a layer never
    // cuts what is drawn through fewer of them. Others are drawn as they are.
    bool well_inside(Vec2d p) const {
        const double w = frame_.rect.width, h = frame_.rect.height;
        return p.x >= -w / 2 && p.x <= 1.5 * w && p.y >= -h / 2 && p.y <= 1.5 * h;
    }

    const PixelPlacement& frame_;
    const PixelMap map_;
    const PointPairs& pairs_;
    const ChainStyle& style_;
    ChainedPairs& out_;
    // The vertex of the open chain last kept: the source of segment `from_`, or, one past
    // the chain's last segment, that segment's target.
    std::optional<std::size_t> from_;
    ChainFilter filter_;
    bool open_ = false;
    std::vector<Coordinate> sx_, sy_, tx_, ty_;
    Coordinate last_x_, last_y_;  // the target of the segment before
    Vec2d last_b_{};              // and where it lands
};

// Chaining pays where it leaves out most segments. A series whose segments each cross a
// few pixels (a random walk of 100,000 steps framed in 1000 pixels) keeps nearly every
// vertex, and gathering its columns anew then costs more than drawing them as they are.
// Runs of consecutive segments spread evenly over the layer, chained on their own, tell
// which it is before the whole is chained; what the whole then draws decides.
constexpr std::size_t kSampleRuns = 16, kSampleRun = 1024;

// Whether a sample of the segments draws at most half of them chained.
bool sample_spares_half(const PixelPlacement& frame, const PointPairs& pairs, const ChainStyle& style) {
    const std::size_t n = pairs.x0.len();
    ChainedPairs sample;
    for (std::size_t k = 0; k < kSampleRuns; ++k) {
        const std::size_t begin = k * (n - kSampleRun) / (kSampleRuns - 1);
        PairChainer(frame, pairs, style, sample).run(begin, begin + kSampleRun);
    }
    return 2 * sample.sources.size() <= kSampleRuns * kSampleRun;
}

}  // namespace

std::optional<ChainedPairs> chain_pairs(const PixelPlacement& frame, const PointPairs& pairs,
                                        const ChainStyle& style) {
    const std::size_t n = pairs.x0.len();
    if (n > kMostIndexed || !view_box(frame, 0.0)) return std::nullopt;
    if (n > kSampleRuns * kSampleRun && !sample_spares_half(frame, pairs, style)) return std::nullopt;
    const parallel::Chunks chunks = parallel::chunks_of(n, kLeastBlock);
    std::vector<ChainedPairs> parts(chunks.count);
    parallel::run_jobs(chunks.count, [&](std::size_t k) {
        PairChainer(frame, pairs, style, parts[k]).run(chunks.begin(k), chunks.end(k));
    });
    std::size_t total = 0;
    for (const ChainedPairs& part : parts) total += part.sources.size();
    if (2 * total > n) return std::nullopt;
    ChainedPairs out;
    out.sources.reserve(total);
    out.targets.reserve(total);
    for (const ChainedPairs& part : parts) {
        out.sources.insert(out.sources.end(), part.sources.begin(), part.sources.end());
        out.targets.insert(out.targets.end(), part.targets.begin(), part.targets.end());
    }
    return out;
}

}  // namespace kelvo::placement
