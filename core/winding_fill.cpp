#include "core/winding_fill.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "core/numeric_cast.hpp"

namespace kelvo::winding_fill {
namespace {

// The bounds of ring_crossings' work, per edge and for any ring: grid entries (an edge
// enters every cell of its bounding box), pairs of edges compared within cells, and
// crossings found (each becomes a vertex of the tessellation).
constexpr std::uint64_t kEntriesPerEdge = 16, kBaseEntries = std::uint64_t{1} << 16;
// Cells holding at most this many edges compare them all; deeper than this many levels
// of grids none is made.
constexpr std::size_t kLeafEdges = 16, kMaxDepth = 8;
// About as many cells as edges in a grid, up to this many (counts that stay in cache).
constexpr double kMaxCells = 4096.0;
constexpr std::uint64_t kPairsPerEdge = 32, kBasePairs = std::uint64_t{1} << 20;
constexpr std::uint64_t kCrossingsPerEdge = 4, kBaseCrossings = std::uint64_t{1} << 16;
// Slabs spanned by edges in fill_nonzero, per edge and for any ring.
constexpr std::uint64_t kSpansPerEdge = 32, kBaseSpans = std::uint64_t{1} << 20;
// Keeps the grids' counts within 32 bits.
constexpr std::uint64_t kMaxEdges = std::uint64_t{1} << 27;

// Twice the signed area of a, b, c, positive counter-clockwise. The differences of 32-bit
// values and their products are exact in 64-bit, so the sign is exact.
double orient(Vec2 a, Vec2 b, Vec2 c) {
    return (static_cast<double>(b.x) - a.x) * (static_cast<double>(c.y) - a.y) -
           (static_cast<double>(b.y) - a.y) * (static_cast<double>(c.x) - a.x);
}

int sign(double v) { return (v > 0.0) - (v < 0.0); }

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

// Finds where the edges of a ring meet. The edges are sorted into a grid of about as many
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
          max_pairs_(kBasePairs + kPairsPerEdge * m_),
          max_crossings_(kBaseCrossings + kCrossingsPerEdge * m_) {}

    // False when the search went past its bounds.
    bool run(double x0, double y0, double x1, double y1) {
        std::vector<std::uint32_t> all(m_);
        for (std::uint32_t i = 0; i < m_; ++i) all[i] = i;
        return search(all, x0, y0, x1, y1);
    }

    bool self_crossing = false;
    std::vector<double> crossing_x;  // of the edges that cross inside both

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
    bool consecutive(std::uint32_t i, std::uint32_t j) const {
        return j == i + 1 || i == j + 1 || (i == 0 && j == m_ - 1) || (j == 0 && i == m_ - 1);
    }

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
                if (consecutive(i, j)) continue;  // they share a corner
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
                // Where they cross inside both; a touch is at a corner, whose x is a slab
                // boundary anyway.
                const double o3 = orient(p2, q2, p1), o4 = orient(p2, q2, q1);
                if (sign(o3) * sign(o4) < 0 && sign(orient(p1, q1, p2)) * sign(orient(p1, q1, q2)) < 0) {
                    if (crossing_x.size() >= max_crossings_) return false;
                    crossing_x.push_back(p1.x + (static_cast<double>(q1.x) - p1.x) * (o3 / (o3 - o4)));
                }
            }
        }
        return true;
    }

    const std::vector<Vec2>& v_;
    const std::size_t m_;
    const std::uint64_t max_entries_, max_pairs_, max_crossings_;
    std::uint64_t entries_ = 0, pairs_ = 0;
    std::vector<Cell> cells_;  // the cells searched, one per level
};

// The distinct corners of a ring, a repeated closing point dropped; empty when a
// coordinate is not finite.
std::vector<Vec2> corners_of(std::span<const Vec2> ring) {
    std::vector<Vec2> v;
    v.reserve(ring.size() + 1);  // ring_crossings closes it with its first corner
    for (const Vec2& p : ring) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return {};
        if (v.empty() || !(v.back() == p)) v.push_back(p);
    }
    while (v.size() > 1 && v.back() == v.front()) v.pop_back();
    return v;
}

// The edge's height at x, which lies within its span; at its ends exactly its corners, so
// that neighbouring slabs agree on every corner.
double height_at(Vec2 a, Vec2 b, double x) {
    if (x == a.x) return a.y;
    if (x == b.x) return b.y;
    return a.y + (static_cast<double>(b.y) - a.y) * ((x - a.x) / (static_cast<double>(b.x) - a.x));
}

}  // namespace

RingCrossings ring_crossings(std::span<const Vec2> ring) {
    std::vector<Vec2> v = corners_of(ring);
    const std::size_t m = v.size();
    if (m < 3) return {RingShape::Simple, {}};
    if (m >= kMaxEdges) return {RingShape::Tangled, {}};

    bool self_crossing = false;  // also when no two edges cross
    float min_x = v[0].x, max_x = v[0].x, min_y = v[0].y, max_y = v[0].y;
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t j = i + 1 == m ? 0 : i + 1, k = j + 1 == m ? 0 : j + 1;
        const Vec2 a = v[i], b = v[j], c = v[k];
        min_x = std::min(min_x, a.x);
        max_x = std::max(max_x, a.x);
        min_y = std::min(min_y, a.y);
        max_y = std::max(max_y, a.y);
        // Straight back along the edge it came from.
        const double back = (static_cast<double>(b.x) - a.x) * (static_cast<double>(c.x) - b.x) +
                            (static_cast<double>(b.y) - a.y) * (static_cast<double>(c.y) - b.y);
        if (orient(a, b, c) == 0.0 && back < 0.0) self_crossing = true;
    }
    const double width = static_cast<double>(max_x) - min_x, height = static_cast<double>(max_y) - min_y;
    if (width == 0.0 || height == 0.0) return {RingShape::Simple, {}};

    v.push_back(v.front());
    CrossingSearch search(v);
    if (!search.run(min_x, min_y, max_x, max_y)) return {RingShape::Tangled, {}};
    if (!self_crossing && !search.self_crossing) return {RingShape::Simple, {}};
    return {RingShape::SelfCrossing, std::move(search.crossing_x)};
}

std::optional<std::vector<Vec2>> fill_nonzero(std::span<const Vec2> ring, std::span<const double> crossing_x) {
    const std::vector<Vec2> v = corners_of(ring);
    const std::size_t m = v.size();
    std::vector<Vec2> out;
    if (m < 3) return out;

    // Slab boundaries: every corner's x and every crossing's.
    std::vector<double> xs(crossing_x.begin(), crossing_x.end());
    for (const Vec2& p : v) xs.push_back(p.x);
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    if (xs.size() < 2) return out;
    const std::size_t slabs = xs.size() - 1;
    auto slab_of = [&](double x) {
        return static_cast<std::size_t>(std::lower_bound(xs.begin(), xs.end(), x) - xs.begin());
    };

    // The slabs each edge spans; vertical edges span none.
    const std::uint64_t max_spans = kBaseSpans + kSpansPerEdge * m;
    std::vector<std::uint64_t> first(slabs + 1, 0);
    std::uint64_t spans = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const Vec2 a = v[i], b = v[(i + 1) % m];
        const std::size_t s0 = slab_of(std::min(a.x, b.x)), s1 = slab_of(std::max(a.x, b.x));
        spans += s1 - s0;
        if (spans > max_spans) return std::nullopt;
        for (std::size_t s = s0; s < s1; ++s) ++first[s + 1];
    }
    for (std::size_t s = 1; s <= slabs; ++s) first[s] += first[s - 1];
    std::vector<std::uint32_t> edges(spans);
    {
        std::vector<std::uint64_t> fill(first.begin(), first.end() - 1);
        for (std::uint32_t i = 0; i < m; ++i) {
            const Vec2 a = v[i], b = v[(i + 1) % m];
            const std::size_t s0 = slab_of(std::min(a.x, b.x)), s1 = slab_of(std::max(a.x, b.x));
            for (std::size_t s = s0; s < s1; ++s) edges[fill[s]++] = i;
        }
    }

    // Within a slab no two edges cross, so their order in its middle holds across it. From
    // the bottom up, every edge going right adds one to the winding and every edge going
    // left takes one off; between two edges where it is not zero lies a filled trapezoid.
    struct Crossing {
        double y;
        std::uint32_t edge;
    };
    std::vector<Crossing> column;
    for (std::size_t s = 0; s < slabs; ++s) {
        const double x0 = xs[s], x1 = xs[s + 1], mid = 0.5 * (x0 + x1);
        column.clear();
        for (std::uint64_t e = first[s]; e < first[s + 1]; ++e) {
            const std::uint32_t i = edges[e];
            column.push_back({height_at(v[i], v[(i + 1) % m], mid), i});
        }
        std::sort(column.begin(), column.end(), [](const Crossing& a, const Crossing& b) { return a.y < b.y; });
        int winding = 0;
        for (std::size_t k = 0; k + 1 < column.size(); ++k) {
            const std::uint32_t lo = column[k].edge, hi = column[k + 1].edge;
            winding += v[(lo + 1) % m].x > v[lo].x ? 1 : -1;
            if (winding == 0) continue;
            const Vec2 la = v[lo], lb = v[(lo + 1) % m], ha = v[hi], hb = v[(hi + 1) % m];
            const Vec2 bottom0{static_cast<float>(x0), static_cast<float>(height_at(la, lb, x0))};
            const Vec2 bottom1{static_cast<float>(x1), static_cast<float>(height_at(la, lb, x1))};
            const Vec2 top0{static_cast<float>(x0), static_cast<float>(height_at(ha, hb, x0))};
            const Vec2 top1{static_cast<float>(x1), static_cast<float>(height_at(ha, hb, x1))};
            if (bottom0 == top0 && bottom1 == top1) continue;  // edges running along each other
            out.insert(out.end(), {bottom0, bottom1, top1, bottom0, top1, top0});
        }
    }
    return out;
}

}  // namespace kelvo::winding_fill
