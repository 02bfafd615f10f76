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
      flat_ends_(flat_ends) {}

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
    x_low_ = x_high_ = {index, p.x};
    y_low_ = y_high_ = {index, p.y};
    t_low_ = t_high_ = {index, 0.0};
}

bool ChainFilter::join(std::size_t index, Vec2d p) {
    if (!finite(origin_) || !finite(p)) return false;
    // Flat-ended segments stand for a column strip only where they run up or down it, and
    // for a row strip only along it: a segment across a column has its own ends' reach.
    const double dx = std::fabs(p.x - last_.x), dy = std::fabs(p.y - last_.y);
    const bool flat = strips_->flat_ends();
    const bool column = column_ && (!flat || dx <= dy) && strips_->column(p.x) == column_strip_;
    const bool row = row_ && (!flat || dy <= dx) && strips_->row(p.y) == row_strip_;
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
    column_ = column;
    row_ = row;
    line_ = line;
    if (p.x < x_low_.value) x_low_ = {index, p.x};
    if (p.x > x_high_.value) x_high_ = {index, p.x};
    if (p.y < y_low_.value) y_low_ = {index, p.y};
    if (p.y > y_high_.value) y_high_ = {index, p.y};
    if (line_ && directed_) {
        const double t = d.x * direction_.x + d.y * direction_.y;
        if (t < t_low_.value) t_low_ = {index, t};
        if (t > t_high_.value) t_high_ = {index, t};
    }
    joined_ = true;
    last_index_ = index;
    last_ = p;
    return true;
}

void ChainFilter::close() {
    if (!joined_) return;
    // The extremes of every rule that held, in their order along the chain.
    std::array<std::size_t, 6> extremes{};
    std::size_t count = 0;
    // Inserted in order, each once: at most six.
    const auto add = [&](const Extreme& e) {
        if (e.index == origin_index_ || e.index == last_index_) return;
        std::size_t at = count;
        while (at > 0 && extremes[at - 1] > e.index) --at;
        if (at > 0 && extremes[at - 1] == e.index) return;
        for (std::size_t k = count; k > at; --k) extremes[k] = extremes[k - 1];
        extremes[at] = e.index;
        ++count;
    };
    if (column_) add(y_low_), add(y_high_);
    if (row_) add(x_low_), add(x_high_);
    if (line_) add(t_low_), add(t_high_);
    for (std::size_t k = 0; k < count; ++k) keep_(extremes[k]);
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
