#include "core/geometry/winding_fill.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <set>

#include "core/numeric_cast.hpp"

namespace kelvo::geometry::winding_fill {
namespace {

// The bounds of ring_shape's work, per edge and for any ring: grid entries (an edge
// enters every cell of its bounding box) and pairs of edges compared within cells.
constexpr std::uint64_t kEntriesPerEdge = 16, kBaseEntries = std::uint64_t{1} << 16;
// Cells holding at most this many edges compare them all; deeper than this many levels
// of grids none is made.
constexpr std::size_t kLeafEdges = 16, kMaxDepth = 8;
// About as many cells as edges in a grid, up to this many (counts that stay in cache).
constexpr double kMaxCells = 4096.0;
constexpr std::uint64_t kPairsPerEdge = 32, kBasePairs = std::uint64_t{1} << 20;
// Keeps the grids' counts within 32 bits.
constexpr std::uint64_t kMaxEdges = std::uint64_t{1} << 27;
// winding_fan counts a run of this many edges from the run's first corner when the
// diagonal of the run's box, times kRunNearness, is shorter than the box's distance from
// the pivot: the run's own triangles are then shorter than the pivot's would be.
constexpr std::size_t kRunEdges = 16;
constexpr double kRunNearness = 1.0;
// Steps (pairs compared, cells entered, sweep events) between looks at the stop flag.
constexpr std::uint64_t kStopCheckSteps = 4096;

// Counts steps and tells, now and then, whether another thread asked to stop; once it
// has, it keeps saying so.
class StopWatch {
public:
    explicit StopWatch(const std::atomic<bool>* stop) : stop_(stop) {}
    bool stopped(std::uint64_t steps = 1) {
        if (stop_ == nullptr || stopped_) return stopped_;
        steps_ += steps;
        if (steps_ < kStopCheckSteps) return false;
        steps_ = 0;
        stopped_ = stop_->load(std::memory_order_relaxed);
        return stopped_;
    }
    bool was_stopped() const { return stopped_; }

private:
    const std::atomic<bool>* stop_;
    std::uint64_t steps_ = 0;
    bool stopped_ = false;
};

// Twice the signed area of a, b, c, positive counter-clockwise. The differences of 32-bit
// values and their products are exact in 64-bit, so the sign is exact.
double orient(Vec2 a, Vec2 b, Vec2 c) {
    return (static_cast<double>(b.x) - a.x) * (static_cast<double>(c.y) - a.y) -
           (static_cast<double>(b.y) - a.y) * (static_cast<double>(c.x) - a.x);
}

int sign(double v) { return (v > 0.0) - (v < 0.0); }

// Edges i and j of a closed ring of m edges share a corner.
bool consecutive(std::uint32_t i, std::uint32_t j, std::size_t m) {
    return j == i + 1 || i == j + 1 || (i == 0 && j == m - 1) || (j == 0 && i == m - 1);
}

// q inside the bounding box of p and r.
bool within(Vec2 p, Vec2 q, Vec2 r) {
    return std::min(p.x, r.x) <= q.x && q.x <= std::max(p.x, r.x) && std::min(p.y, r.y) <= q.y &&
           q.y <= std::max(p.y, r.y);
}

// Whether the closed segments p1-q1 and p2-q2 have a point in common.
bool segments_meet(Vec2 p1, Vec2 q1, Vec2 p2, Vec2 q2) {
    const int o1 = sign(orient(p1, q1, p2)), o2 = sign(orient(p1, q1, q2));
    const int o3 = sign(orient(p2, q2, p1)), o4 = sign(orient(p2, q2, q1));
    if (o1 != o2 && o3 != o4) return true;
    return (o1 == 0 && within(p1, p2, q1)) || (o2 == 0 && within(p1, q2, q1)) || (o3 == 0 && within(p2, p1, q2)) ||
           (o4 == 0 && within(p2, q1, q2));
}

// Finds whether the edges of a ring meet. The edges are sorted into a grid of about as many
// cells as edges, each cell shaped after the edges' mean extent; a crowded cell (a smooth
// ring is a curve, which passes few cells) gets a grid of its own in turn, and edges are
// compared pairwise only in small cells. Each pair is compared in one cell of every level:
// the one holding the lower-left corner of the overlap of the two edges' boxes.
class CrossingSearch {
public:
    // `v` holds the corners and the first one again at its end.
    CrossingSearch(const std::vector<Vec2>& v, StopWatch& watch)
        : v_(v),
          watch_(watch),
          m_(v.size() - 1),
          max_entries_(kBaseEntries + kEntriesPerEdge * m_),
          max_pairs_(kBasePairs + kPairsPerEdge * m_) {}

    // False when the search stopped early: at the first two edges that meet
    // (self_crossing), past its bounds, or when asked to.
    bool run(double x0, double y0, double x1, double y1) {
        std::vector<std::uint32_t> all(m_);
        for (std::uint32_t i = 0; i < m_; ++i) all[i] = i;
        return search(all, x0, y0, x1, y1);
    }

    bool self_crossing = false;

private:
    struct Grid {
        double min_x, min_y, fx, fy;
        std::uint64_t gx, gy;
        std::uint64_t column(float x) const { return std::min(gx - 1, saturating_cast<std::uint64_t>((x - min_x) * fx)); }
        std::uint64_t row(float y) const { return std::min(gy - 1, saturating_cast<std::uint64_t>((y - min_y) * fy)); }
    };
    struct Cell {
        Grid grid;
        std::uint64_t x, y;
    };

    Vec2 start(std::uint32_t i) const { return v_[i]; }
    Vec2 end(std::uint32_t i) const { return v_[i + 1]; }

    bool search(std::span<const std::uint32_t> edges, double x0, double y0, double x1, double y1) {
        const std::size_t k = edges.size();
        if (k <= kLeafEdges || cells_.size() >= kMaxDepth || !(x1 > x0) || !(y1 > y0)) return compare_all(edges);
        double extent_x = 0.0, extent_y = 0.0;
        for (std::uint32_t i : edges) {
            extent_x += std::fabs(static_cast<double>(end(i).x) - start(i).x);
            extent_y += std::fabs(static_cast<double>(end(i).y) - start(i).y);
        }
        if (!(extent_x > 0.0) || !(extent_y > 0.0)) extent_x = extent_y = 1.0;
        const double width = x1 - x0, height = y1 - y0, n = std::min(static_cast<double>(k), kMaxCells);
        const double cell_w = std::sqrt(width * height * extent_x / (n * extent_y));
        const double cell_h = std::sqrt(width * height * extent_y / (n * extent_x));
        const std::uint64_t gx = std::clamp<std::uint64_t>(saturating_cast<std::uint64_t>(std::ceil(width / cell_w)), 1, k);
        const std::uint64_t gy = std::clamp<std::uint64_t>(saturating_cast<std::uint64_t>(std::ceil(height / cell_h)), 1, k);
        const Grid grid{x0, y0, static_cast<double>(gx) / width, static_cast<double>(gy) / height, gx, gy};

        // Edges enter every cell of their box; when that costs more than comparing them all,
        // they are compared here instead.
        struct Box {
            std::uint32_t x0, y0, x1, y1;
        };
        if (watch_.stopped(k)) return false;
        std::vector<Box> boxes(k);
        std::uint64_t entries = 0;
        for (std::size_t e = 0; e < k; ++e) {
            const Vec2 a = start(edges[e]), b = end(edges[e]);
            const Box box{static_cast<std::uint32_t>(grid.column(std::min(a.x, b.x))),
                          static_cast<std::uint32_t>(grid.row(std::min(a.y, b.y))),
                          static_cast<std::uint32_t>(grid.column(std::max(a.x, b.x))),
                          static_cast<std::uint32_t>(grid.row(std::max(a.y, b.y)))};
            boxes[e] = box;
            entries += std::uint64_t{box.x1 - box.x0 + 1} * (box.y1 - box.y0 + 1);
            if (entries > k * (k - 1) / 2) return compare_all(edges);
        }
        entries_ += entries;
        if (entries_ > max_entries_) return false;
        // A ring is a curve, which passes few of the cells: only those are visited.
        std::vector<std::uint32_t> first(gx * gy + 1, 0);
        std::vector<std::uint32_t> passed;
        for (const Box& box : boxes)
            for (std::uint32_t y = box.y0; y <= box.y1; ++y)
                for (std::uint32_t x = box.x0; x <= box.x1; ++x)
                    if (first[y * gx + x + 1]++ == 0) passed.push_back(static_cast<std::uint32_t>(y * gx + x));
        for (std::size_t c = 1; c < first.size(); ++c) first[c] += first[c - 1];
        std::vector<std::uint32_t> sorted(entries);
        std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
        for (std::size_t e = 0; e < k; ++e)
            for (std::uint32_t y = boxes[e].y0; y <= boxes[e].y1; ++y)
                for (std::uint32_t x = boxes[e].x0; x <= boxes[e].x1; ++x) sorted[fill[y * gx + x]++] = edges[e];

        for (std::uint32_t c : passed) {
            const std::uint32_t begin = first[c], count = first[c + 1] - begin;
            if (count < 2) continue;
            const std::uint64_t x = c % gx, y = c / gx;
            cells_.push_back({grid, x, y});
            const bool within_bounds =
                search(std::span(sorted).subspan(begin, count), x0 + static_cast<double>(x) / grid.fx,
                       y0 + static_cast<double>(y) / grid.fy, x0 + static_cast<double>(x + 1) / grid.fx,
                       y0 + static_cast<double>(y + 1) / grid.fy);
            cells_.pop_back();
            if (!within_bounds) return false;
        }
        return true;
    }

    bool compare_all(std::span<const std::uint32_t> edges) {
        const std::uint64_t k = edges.size();
        pairs_ += k * (k - 1) / 2;
        if (pairs_ > max_pairs_ || watch_.stopped(k * (k - 1) / 2)) return false;
        for (std::size_t s = 0; s < k; ++s) {
            for (std::size_t t = s + 1; t < k; ++t) {
                const std::uint32_t i = edges[s], j = edges[t];
                if (consecutive(i, j, m_)) continue;  // they share a corner
                const Vec2 p1 = start(i), q1 = end(i), p2 = start(j), q2 = end(j);
                const float corner_x = std::max(std::min(p1.x, q1.x), std::min(p2.x, q2.x));
                const float corner_y = std::max(std::min(p1.y, q1.y), std::min(p2.y, q2.y));
                if (corner_x > std::min(std::max(p1.x, q1.x), std::max(p2.x, q2.x)) ||
                    corner_y > std::min(std::max(p1.y, q1.y), std::max(p2.y, q2.y)) || !segments_meet(p1, q1, p2, q2))
                    continue;
                const bool here = std::all_of(cells_.begin(), cells_.end(), [&](const Cell& c) {
                    return c.grid.column(corner_x) == c.x && c.grid.row(corner_y) == c.y;
                });
                if (!here) continue;
                self_crossing = true;
                return false;
            }
        }
        return true;
    }

    const std::vector<Vec2>& v_;
    StopWatch& watch_;
    const std::size_t m_;
    const std::uint64_t max_entries_, max_pairs_;
    std::uint64_t entries_ = 0, pairs_ = 0;
    std::vector<Cell> cells_;  // the cells searched, one per level
};

// Whether two edges of a ring meet, other than consecutive ones at their shared corner,
// for rings too tangled for the grid: a sweep from left to right keeps the edges it is
// over in order from the bottom up, and compares each edge with its neighbours there when
// it enters and the two it leaves next to each other when it leaves. Two edges that meet
// are neighbours there before the sweep passes their first common point, so the first is
// found; until then the order, told by exact orientations, is consistent. O(m log m).
class MeetingSweep {
public:
    // `v` holds the corners and the first one again at its end.
    MeetingSweep(const std::vector<Vec2>& v, StopWatch& watch)
        : watch_(watch), m_(v.size() - 1), left_(m_), right_(m_), place_(m_) {
        for (std::size_t i = 0; i < m_; ++i) {
            const bool forward = before(v[i], v[i + 1]);
            left_[i] = forward ? v[i] : v[i + 1];
            right_[i] = forward ? v[i + 1] : v[i];
        }
    }

    // Also false when asked to stop.
    bool any_meet() {
        // Each edge enters at its left end and leaves at its right one (the lower end of a
        // vertical one first); at one point every edge enters before any leaves, so that
        // edges touching there are neighbours at some time.
        struct Event {
            Vec2 at;
            bool leaves;
            std::uint32_t edge;
        };
        std::vector<Event> events;
        events.reserve(2 * m_);
        for (std::uint32_t i = 0; i < m_; ++i) {
            events.push_back({left_[i], false, i});
            events.push_back({right_[i], true, i});
        }
        std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
            if (!(a.at == b.at)) return before(a.at, b.at);
            return a.leaves < b.leaves;
        });
        for (std::size_t e = 0; e + 1 < events.size(); ++e) {
            // Two corners at one point (apart from an edge's own ends) touch.
            const Event &a = events[e], &b = events[e + 1];
            if (a.at == b.at && a.leaves == b.leaves && !consecutive(a.edge, b.edge, m_)) return true;
        }
        for (const Event& ev : events) {
            if (watch_.stopped()) return false;
            if (!ev.leaves) {
                const auto at = status_.insert(ev.edge).first;
                place_[ev.edge] = at;
                if (at != status_.begin() && meet(*std::prev(at), ev.edge)) return true;
                if (std::next(at) != status_.end() && meet(ev.edge, *std::next(at))) return true;
            } else {
                const auto at = place_[ev.edge];
                const auto after = status_.erase(at);
                if (after != status_.begin() && after != status_.end() && meet(*std::prev(after), *after)) return true;
            }
        }
        return false;
    }

private:
    // Lexicographic order of points: the sweep meets a lower point of one x first.
    static bool before(Vec2 a, Vec2 b) { return a.x < b.x || (a.x == b.x && a.y < b.y); }

    bool meet(std::uint32_t i, std::uint32_t j) const {
        return !consecutive(i, j, m_) && segments_meet(left_[i], right_[i], left_[j], right_[j]);
    }

    // Edge i below edge j where the sweep is over both: the later of their left ends lies
    // above the other edge, or, on its line, the later edge's right end does.
    struct Below {
        const MeetingSweep* sweep;
        bool operator()(std::uint32_t i, std::uint32_t j) const {
            if (i == j) return false;
            const bool swap = before(sweep->left_[j], sweep->left_[i]);
            const std::uint32_t a = swap ? j : i, b = swap ? i : j;
            const Vec2 al = sweep->left_[a], ar = sweep->right_[a];
            double o = orient(al, ar, sweep->left_[b]);
            if (o == 0.0) o = orient(al, ar, sweep->right_[b]);
            // On one line they overlap or touch, which the neighbours' test finds; any fixed
            // order does until then.
            const bool a_below_b = o == 0.0 ? a < b : o > 0.0;
            return swap ? !a_below_b : a_below_b;
        }
    };

    StopWatch& watch_;
    std::size_t m_;
    std::vector<Vec2> left_, right_;
    std::set<std::uint32_t, Below> status_{Below{this}};
    std::vector<std::set<std::uint32_t, Below>::iterator> place_;
};

// The distinct corners of a ring, a repeated closing point dropped; empty when a
// coordinate is not finite.
std::vector<Vec2> corners_of(std::span<const Vec2> ring) {
    std::vector<Vec2> v;
    v.reserve(ring.size() + 1);  // ring_shape closes it with its first corner
    for (const Vec2& p : ring) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return {};
        if (v.empty() || !(v.back() == p)) v.push_back(p);
    }
    while (v.size() > 1 && v.back() == v.front()) v.pop_back();
    return v;
}


}  // namespace

RingShape ring_shape(std::span<const Vec2> ring, const std::atomic<bool>* stop) {
    std::vector<Vec2> v = corners_of(ring);
    const std::size_t m = v.size();
    if (m < 3) return RingShape::Simple;

    bool back = false;  // also when no two edges cross
    float min_x = v[0].x, max_x = v[0].x, min_y = v[0].y, max_y = v[0].y;
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t j = i + 1 == m ? 0 : i + 1, k = j + 1 == m ? 0 : j + 1;
        const Vec2 a = v[i], b = v[j], c = v[k];
        min_x = std::min(min_x, a.x);
        max_x = std::max(max_x, a.x);
        min_y = std::min(min_y, a.y);
        max_y = std::max(max_y, a.y);
        // Straight back along the edge it came from.
        const double dot = (static_cast<double>(b.x) - a.x) * (static_cast<double>(c.x) - b.x) +
                           (static_cast<double>(b.y) - a.y) * (static_cast<double>(c.y) - b.y);
        if (orient(a, b, c) == 0.0 && dot < 0.0) back = true;
    }
    const double width = static_cast<double>(max_x) - min_x, height = static_cast<double>(max_y) - min_y;
    if (width == 0.0 || height == 0.0) return RingShape::Simple;
    if (back) return RingShape::SelfCrossing;

    v.push_back(v.front());
    StopWatch watch(stop);
    // The grid search first where its counts fit; the sweep settles what it leaves open.
    if (m < kMaxEdges) {
        CrossingSearch search(v, watch);
        if (search.run(min_x, min_y, max_x, max_y)) return RingShape::Simple;
        if (search.self_crossing) return RingShape::SelfCrossing;
        if (watch.was_stopped()) return RingShape::Undecided;
    }
    const bool meet = MeetingSweep(v, watch).any_meet();
    if (watch.was_stopped()) return RingShape::Undecided;
    return meet ? RingShape::SelfCrossing : RingShape::Simple;
}

WindingFan winding_fan(std::span<const Vec2> ring, std::optional<Vec2> given_pivot) {
    const std::vector<Vec2> v = corners_of(ring);
    const std::size_t m = v.size();
    WindingFan out;
    if (m < 3) return out;
    double min_x = v[0].x, max_x = min_x, min_y = v[0].y, max_y = min_y;
    for (Vec2 p : v) {
        min_x = std::min<double>(min_x, p.x), max_x = std::max<double>(max_x, p.x);
        min_y = std::min<double>(min_y, p.y), max_y = std::max<double>(max_y, p.y);
    }
    // The pivot in the middle of the box keeps the triangles of a ring that winds around
    // its middle (a star, a windmill) small: fewer pixels to count.
    const Vec2 pivot =
        given_pivot.value_or(Vec2{narrowed(min_x + (max_x - min_x) / 2), narrowed(min_y + (max_y - min_y) / 2)});
    out.fan.reserve(3 * m);
    const auto add = [&](Vec2 a, Vec2 b, Vec2 c) {
        if (orient(a, b, c) != 0.0) out.fan.insert(out.fan.end(), {a, b, c});  // else it counts nowhere
    };
    // A run of consecutive edges whose corners lie close together, against their distance
    // from the pivot (a crowded outline around its middle), is counted from its first
    // corner, with one long triangle from the pivot over its chord: the same counts at
    // every point, since the pivot's triangles over a chain of edges add up to those of
    // the chain closed through the pivot, which any corner counts as well. The GPU then
    // rasterises one long sliver for the run instead of one for each edge, and small
    // triangles near the outline.
    for (std::size_t first = 0; first < m; first += kRunEdges) {
        const std::size_t end = std::min(first + kRunEdges, m);
        double x0 = v[first].x, x1 = x0, y0 = v[first].y, y1 = y0;
        for (std::size_t i = first + 1; i <= end; ++i) {
            const Vec2 p = v[i == m ? 0 : i];
            x0 = std::min<double>(x0, p.x), x1 = std::max<double>(x1, p.x);
            y0 = std::min<double>(y0, p.y), y1 = std::max<double>(y1, p.y);
        }
        const double gap_x = std::max({x0 - pivot.x, static_cast<double>(pivot.x) - x1, 0.0});
        const double gap_y = std::max({y0 - pivot.y, static_cast<double>(pivot.y) - y1, 0.0});
        const bool local = std::hypot(x1 - x0, y1 - y0) * kRunNearness < std::hypot(gap_x, gap_y);
        if (!local) {
            for (std::size_t i = first; i < end; ++i) add(pivot, v[i], v[i + 1 == m ? 0 : i + 1]);
            continue;
        }
        add(pivot, v[first], v[end == m ? 0 : end]);
        for (std::size_t i = first + 1; i < end; ++i) add(v[first], v[i], v[i + 1 == m ? 0 : i + 1]);
    }
    // The cover is drawn through the same placement as the fan, rounded differently: it
    // reaches as far again beyond the box on every side, and beyond the rounding of the
    // coordinates' size, so that it holds every pixel the fan counted in. Each axis keeps
    // its own scale: a shape 1,000 wide and 1e-9 tall, stretched by its model matrix, would
    // otherwise get a cover millions of screen heights tall, past what the rasteriser holds.
    const auto pad = [](double lo, double hi) { return (hi - lo) + std::max(std::fabs(lo), std::fabs(hi)) * 0x1p-10; };
    const double pad_x = pad(min_x, max_x), pad_y = pad(min_y, max_y);
    const Vec2 lo{narrowed(min_x - pad_x), narrowed(min_y - pad_y)};
    const Vec2 hi{narrowed(max_x + pad_x), narrowed(max_y + pad_y)};
    out.cover = {lo, Vec2{hi.x, lo.y}, hi, lo, hi, Vec2{lo.x, hi.y}};
    return out;
}

}  // namespace kelvo::geometry::winding_fill
