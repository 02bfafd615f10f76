#include "core/placement/simplify.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/error.hpp"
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
      placement_error_(std::ldexp(std::max(double{rect.width}, double{rect.height}), -22)) {}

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
    between_ = {};
    chords_ = {};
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
    std::array<Fan, 3> fans = fans_;
    const StrokeStrips& strips = *strips_;
    const std::array<Vec2d, 3> along{Vec2d{0.0, 1.0}, Vec2d{1.0, 0.0}, direction};
    // The segment's own end. A line without a direction has all its vertices where the
    // first is, and draws nothing.
    const Vec2d segment{p.x - last_.x, p.y - last_.y};
    for (std::size_t r = 0; r < 3; ++r) {
        if (!holds[r] || (r == kLine && !directed)) continue;
        const std::optional<Fan> next = fans[r].with(segment, along[r], strips);
        holds[r] = next.has_value();
        if (holds[r]) fans[r] = *next;
    }
    if (!(holds[kColumn] || holds[kRow] || holds[kLine])) return false;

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
        for (std::size_t r = 0; r < 3; ++r) {
            Tilts& chords = next_chords_[r];
            chords = {};
            if (!holds[r] || (r == kLine && !directed)) continue;
            Vec2d from = origin_;
            for (std::size_t k = 0; k < next_between_.count; ++k) {
                const Vec2d to = next_between_.vertices[k].at;
                const Vec2d chord{to.x - from.x, to.y - from.y};
                if (chord.x != 0.0 || chord.y != 0.0) {
                    // A chord straight across the strip or line has no tilt: its ends lie
                    // along it, half a width from its vertices.
                    const std::optional<Tilt> c = tilt_of(chord, along[r], strips.placement_error());
                    constexpr double kAny = std::numeric_limits<double>::infinity();
                    chords.add(c ? c->tilt : 0.0, c ? c->error : kAny);
                }
                from = to;
            }
        }
    }
    const Between& between = rebuilt ? next_between_ : between_;
    const std::array<Tilts, 3>& chords = rebuilt ? next_chords_ : chords_;
    const Vec2d from = between.count > 0 ? between.vertices[between.count - 1].at : origin_;
    const Vec2d chord{p.x - from.x, p.y - from.y};
    bool drawn = false;
    for (std::size_t r = 0; r < 3 && !drawn; ++r) {
        // A line without a direction draws nothing.
        drawn = holds[r] && ((r == kLine && !directed) || fans[r].holds(chords[r], chord, along[r], strips));
    }
    if (!drawn) return false;
    fans_ = fans;
    if (rebuilt) {
        between_ = next_between_;
        chords_ = next_chords_;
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
    const Between between = extremes_.between(column_, row_, line_, origin_index_, last_index_);
    for (std::size_t k = 0; k < between.count; ++k) keep_(between.vertices[k].index);
    keep_(last_index_);
}

void ChainFilter::next(std::size_t index, Vec2d p) {
    if (join(index, p)) return;
    if (joined_) {
        close();
        open(last_index_, last_);
        if (join(index, p)) return;
    }
    // A vertex that joins no run, even one of its own (it, or the vertex before it, is not
    // finite), is kept, and a run starts there.
    keep_(index);
    open(index, p);
}

void ChainFilter::end() {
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
