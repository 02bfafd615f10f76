#include "core/winding_fill.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "core/error.hpp"
#include "core/numeric_cast.hpp"

namespace kelvo::winding_fill {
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
// The most edges fill_nonzero may visit in all, slab by slab (a few seconds' work): an
// outline traced from noisy data, with a thousand edges over every x and hundreds of
// thousands of crossings, takes a tenth of it.
constexpr std::uint64_t kMaxSweepVisits = std::uint64_t{1} << 32;
// Keeps the grids' counts within 32 bits.
constexpr std::uint64_t kMaxEdges = std::uint64_t{1} << 27;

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
    explicit CrossingSearch(const std::vector<Vec2>& v)
        : v_(v),
          m_(v.size() - 1),
          max_entries_(kBaseEntries + kEntriesPerEdge * m_),
          max_pairs_(kBasePairs + kPairsPerEdge * m_) {}

    // False when the search stopped early: at the first two edges that meet
    // (self_crossing), or past its bounds.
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
        if (pairs_ > max_pairs_) return false;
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
    explicit MeetingSweep(const std::vector<Vec2>& v) : m_(v.size() - 1), left_(m_), right_(m_), place_(m_) {
        for (std::size_t i = 0; i < m_; ++i) {
            const bool forward = before(v[i], v[i + 1]);
            left_[i] = forward ? v[i] : v[i + 1];
            right_[i] = forward ? v[i + 1] : v[i];
        }
    }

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

// A ring's edge that is not vertical, from its left end to its right one; `dir` is 1 when
// the ring runs along it rightwards, else -1.
struct Edge {
    Vec2 left, right;
    int dir;
    // The height at x, which lies within the span; at the ends exactly the corners, so that
    // neighbouring trapezoids agree on every corner.
    double at(double x) const {
        if (x == left.x) return left.y;
        if (x == right.x) return right.y;
        return left.y + (static_cast<double>(right.y) - left.y) * ((x - left.x) / (static_cast<double>(right.x) - left.x));
    }
};

constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// Sweeps a ring's edges from left to right. The plane is cut into slabs at every corner's
// x and at every x where two edges cross; inside a slab no two edges cross, so their order
// at its middle holds across it, and between two edges lies a trapezoid filled when the
// winding number there is not zero. A crossing is found where two edges next to each other
// in a slab change their order by its ends: the slab then ends there. A trapezoid stays
// open while the same two edges bound it, slab after slab, so the triangles grow with the
// corners and crossings, not with the slabs.
class Sweep {
public:
    explicit Sweep(std::vector<Edge> edges)
        : edges_(std::move(edges)), open_(edges_.size()), breaks_(edges_.size()), crossing_(edges_.size()) {}

    // `xs` are the corners' x, sorted and distinct; crossings closer than `tiny` to a slab's
    // end are taken at that end (the order of edges meeting there is unsure in any case).
    std::vector<Vec2> run(const std::vector<double>& xs, double tiny, std::size_t corners) {
        std::vector<std::uint32_t> by_left(edges_.size());
        for (std::uint32_t e = 0; e < by_left.size(); ++e) by_left[e] = e;
        std::sort(by_left.begin(), by_left.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return edges_[a].left.x < edges_[b].left.x; });
        std::size_t entering = 0;
        double xa = xs.front();
        for (std::size_t next = 1; next < xs.size();) {
            std::erase_if(active_, [&](const Active& a) { return a.edge.right.x <= xa; });
            for (; entering < by_left.size() && edges_[by_left[entering]].left.x <= xa; ++entering)
                active_.push_back({0.0, edges_[by_left[entering]], by_left[entering]});
            double xb = xs[next];
            meeting_.clear();
            while (true) {
                visits_ += active_.size();
                if (visits_ > kMaxSweepVisits)
                    fail("a ring of {} vertices crosses itself too densely to be filled: its sweep would visit more "
                         "than {} edges",
                         corners, kMaxSweepVisits);
                const double xc = order_and_first_crossing(xa, xb, tiny);
                if (!(xc < xb)) break;
                xb = xc;
            }
            // Edges that cross at xb take one corner there, halfway between their heights.
            for (const Meeting& c : meeting_) {
                const float y = static_cast<float>(0.5 * (edges_[c.lo].at(xb) + edges_[c.hi].at(xb)));
                crossing_[c.lo] = crossing_[c.hi] = {xb, y};
            }
            fill_slab(xa);
            if (xb == xs[next]) ++next;
            xa = xb;
        }
        for (std::uint32_t lo : open_now_) close(lo, xa);
        return triangles();
    }

private:
    // An edge the sweep is over, kept beside its height for the pass over them all that
    // every slab makes.
    struct Active {
        double y;  // at the middle of the slab
        Edge edge;
        std::uint32_t id;
    };
    struct Open {
        std::uint32_t above = kNone;  // the edge over the open trapezoid whose floor is this one
        double x = 0.0;               // where it opened
        std::uint64_t slab = 0;       // the last slab it was seen in
    };

    // Sorts the active edges by their height in the middle of (xa, xb), and returns the
    // first x in it, farther than `tiny` from both ends, where two of them next to each
    // other cross; xb when none do.
    double order_and_first_crossing(double xa, double xb, double tiny) {
        const double mid = 0.5 * (xa + xb);
        for (Active& a : active_) a.y = a.edge.at(mid);
        // Nearly sorted already: the order changes from slab to slab only at crossings and
        // where edges enter.
        for (std::size_t i = 1; i < active_.size(); ++i) {
            const Active a = active_[i];
            std::size_t j = i;
            for (; j > 0 && (a.y < active_[j - 1].y || (a.y == active_[j - 1].y && a.id < active_[j - 1].id)); --j)
                active_[j] = active_[j - 1];
            active_[j] = a;
        }
        double first = xb;
        double lo_a = active_.empty() ? 0.0 : active_[0].edge.at(xa), lo_b = active_.empty() ? 0.0 : active_[0].edge.at(xb);
        for (std::size_t i = 0; i + 1 < active_.size(); ++i) {
            const Edge& hi = active_[i + 1].edge;
            const double hi_a = hi.at(xa), hi_b = hi.at(xb);
            const double dm = active_[i + 1].y - active_[i].y;  // not negative
            const double da = hi_a - lo_a, db = hi_b - lo_b;
            lo_a = hi_a;
            lo_b = hi_b;
            // The gap between them is linear in x: it closes where it passes zero.
            double xc = xb;
            if (db < 0.0) xc = mid + (xb - mid) * (dm / (dm - db));
            else if (da < 0.0) xc = mid - (mid - xa) * (dm / (dm - da));
            if (xc > xa + tiny && xc < xb - tiny && xc <= first) {
                if (xc < first) found_.clear();
                first = xc;
                found_.push_back({active_[i].id, active_[i + 1].id});
            }
        }
        if (first < xb) std::swap(meeting_, found_);
        found_.clear();
        return first;
    }

    // Opens, keeps or closes the trapezoids of the slab starting at xa, from the active
    // edges' order: the winding number grows by an edge's `dir` from the bottom up.
    void fill_slab(double xa) {
        ++slab_;
        open_next_.clear();
        int winding = 0;
        for (std::size_t i = 0; i + 1 < active_.size(); ++i) {
            const std::uint32_t lo = active_[i].id, hi = active_[i + 1].id;
            winding += active_[i].edge.dir;
            if (winding == 0) continue;
            Open& o = open_[lo];
            if (o.above != hi) {
                if (o.above != kNone) close(lo, xa);
                o.above = hi;
                o.x = xa;
                mark(lo, xa);
                mark(hi, xa);
            }
            o.slab = slab_;
            open_next_.push_back(lo);
        }
        for (std::uint32_t lo : open_now_)
            if (open_[lo].slab != slab_) close(lo, xa);
        std::swap(open_now_, open_next_);
    }

    void close(std::uint32_t lo, double x) {
        Open& o = open_[lo];
        if (o.above == kNone) return;
        trapezoids_.push_back({lo, o.above, o.x, x});
        mark(lo, x);
        mark(o.above, x);
        o.above = kNone;
    }

    // Where a trapezoid meets an edge at x: the trapezoids on both sides of the edge take
    // a corner there, so that they share their sides corner for corner. A corner of one
    // lying on the other's side would not do: the rasteriser snaps corners to its grid,
    // and then a sliver between the two is covered twice or not at all.
    void mark(std::uint32_t e, double x) {
        std::vector<Corner>& at = breaks_[e];
        if (!at.empty() && at.back().x == x) return;
        const Corner c = crossing_[e].x == x ? crossing_[e] : Corner{x, static_cast<float>(edges_[e].at(x))};
        at.push_back(c);
    }

    // The corners of edge e from x0 to x1: its ends and its marks between them.
    void corners(std::uint32_t e, double x0, double x1, std::vector<Vec2>& out) const {
        const std::vector<Corner>& at = breaks_[e];
        out.clear();
        auto it = std::lower_bound(at.begin(), at.end(), x0, [](const Corner& c, double x) { return c.x < x; });
        for (; it != at.end() && it->x <= x1; ++it) out.push_back({static_cast<float>(it->x), it->y});
    }

    // Each trapezoid as a strip of triangles between the corners of its floor and of its
    // ceiling, from left to right.
    std::vector<Vec2> triangles() const {
        std::vector<Vec2> out, bottom, top;
        for (const Trapezoid& t : trapezoids_) {
            corners(t.floor, t.x0, t.x1, bottom);
            corners(t.ceiling, t.x0, t.x1, top);
            std::size_t i = 0, j = 0;
            auto add = [&](Vec2 a, Vec2 b, Vec2 c) {
                if (!(a == b) && !(b == c) && !(c == a)) out.insert(out.end(), {a, b, c});
            };
            while (i + 1 < bottom.size() || j + 1 < top.size()) {
                if (i + 1 < bottom.size() && (j + 1 == top.size() || bottom[i + 1].x <= top[j + 1].x)) {
                    add(bottom[i], bottom[i + 1], top[j]);
                    ++i;
                } else {
                    add(bottom[i], top[j + 1], top[j]);
                    ++j;
                }
            }
        }
        return out;
    }

    struct Trapezoid {
        std::uint32_t floor, ceiling;
        double x0, x1;
    };
    struct Corner {
        double x = -INFINITY;
        float y = 0.0f;
    };
    struct Meeting {
        std::uint32_t lo, hi;
    };

    std::vector<Edge> edges_;
    std::vector<Active> active_;
    std::vector<Open> open_;
    std::vector<std::uint32_t> open_now_, open_next_;  // floors of open trapezoids
    std::uint64_t slab_ = 0, visits_ = 0;
    std::vector<Trapezoid> trapezoids_;
    std::vector<std::vector<Corner>> breaks_;  // per edge, its marks, rising
    std::vector<Corner> crossing_;              // per edge, where it last crossed another
    std::vector<Meeting> meeting_, found_;      // the edges crossing where the slab ends
};

}  // namespace

RingShape ring_shape(std::span<const Vec2> ring) {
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
    // The grid search first where its counts fit; the sweep settles what it leaves open.
    if (m < kMaxEdges) {
        CrossingSearch search(v);
        if (search.run(min_x, min_y, max_x, max_y)) return RingShape::Simple;
        if (search.self_crossing) return RingShape::SelfCrossing;
    }
    return MeetingSweep(v).any_meet() ? RingShape::SelfCrossing : RingShape::Simple;
}

std::vector<Vec2> fill_nonzero(std::span<const Vec2> ring) {
    const std::vector<Vec2> v = corners_of(ring);
    const std::size_t m = v.size();
    if (m < 3) return {};
    std::vector<double> xs;
    std::vector<Edge> edges;
    double scale = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
        const Vec2 a = v[i], b = v[i + 1 == m ? 0 : i + 1];
        xs.push_back(a.x);
        scale = std::max(scale, std::fabs(static_cast<double>(a.x)));
        // Vertical edges lie on slab boundaries and bound no trapezoid.
        if (a.x < b.x) edges.push_back({a, b, 1});
        else if (b.x < a.x) edges.push_back({b, a, -1});
    }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    if (xs.size() < 2) return {};
    // Far below the spacing of 32-bit coordinates, far above the error of a crossing's x.
    return Sweep(std::move(edges)).run(xs, scale * 0x1p-40, m);
}

}  // namespace kelvo::winding_fill
