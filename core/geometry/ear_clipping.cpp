#include "core/geometry/ear_clipping.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/numeric_cast.hpp"

namespace kelvo::geometry::ear_clipping {
namespace {

using Index = std::uint32_t;
constexpr Index kNone = std::numeric_limits<Index>::max();

// Rings up to this size are searched vertex by vertex; larger ones through Z-order keys.
constexpr std::size_t kHashThreshold = 80;

// Node visits between looks at the stop flag.
constexpr std::uint64_t kStopCheckVisits = 4096;

// One vertex of the shrinking ring. Splitting a ring copies two vertices, so several
// nodes may name the same input vertex.
struct Node {
    Index vertex = 0;  // position in the input ring
    double x = 0.0, y = 0.0;
    Index prev = kNone, next = kNone;  // ring order, counter-clockwise
    bool removed = false;
    std::uint32_t version = 0;  // bumped when its neighbours change: older queue entries are stale
};

int sign(double v) { return (v > 0.0) - (v < 0.0); }

class Triangulator {
public:
    Triangulator(std::span<const positioning::Vec2> ring, std::vector<Index>& out, const std::atomic<bool>* stop)
        : out_(out), stop_(stop) {
        const std::size_t m = ring.size();
        // Ordinary rings visit a few to a few dozen nodes per ear, and the first ears are
        // no dearer than the rest. A ring of a million hair-thin spikes side by side (a
        // noisy outline traced around a centre) costs hundreds per ear from its first
        // ear on, growing with the crowding: it runs out of visits early, and its caller
        // draws it by its winding numbers instead.
        budget_ = kVisitsToStart + kVisitsPerVertexToStart * m;
        nodes_.reserve(m + m / 2 + 8);

        double area = 0.0;  // twice the signed area, positive counter-clockwise
        for (std::size_t i = 0, j = m - 1; i < m; j = i++)
            area += static_cast<double>(ring[j].x) * ring[i].y - static_cast<double>(ring[i].x) * ring[j].y;
        Index last = kNone;
        if (area > 0.0) {
            for (std::size_t i = 0; i < m; ++i) last = insert(static_cast<Index>(i), ring[i], last);
        } else {
            for (std::size_t i = m; i-- > 0;) last = insert(static_cast<Index>(i), ring[i], last);
        }

        hashed_ = m > kHashThreshold;
        if (hashed_) {
            double min_x = ring[0].x, min_y = ring[0].y, max_x = min_x, max_y = min_y;
            for (const auto& p : ring) {
                min_x = std::min<double>(min_x, p.x);
                min_y = std::min<double>(min_y, p.y);
                max_x = std::max<double>(max_x, p.x);
                max_y = std::max<double>(max_y, p.y);
            }
            min_x_ = min_x;
            min_y_ = min_y;
            const double size = std::max(max_x - min_x, max_y - min_y);
            inv_size_ = size > 0.0 ? 32767.0 / size : 0.0;
        }
        work_.push_back({filter_points(last, kNone), 0});
    }

    // The whole clipping; whether it got through the ring, not giving up part way.
    Outcome run() {
        while (!work_.empty() && !gave_up_) {
            const auto [start, pass] = work_.back();
            work_.pop_back();
            clip(start, pass);
        }
        if (stopped_) return Outcome::Stopped;
        return gave_up_ ? Outcome::OverBound : Outcome::Ended;
    }

    std::uint64_t visits() const { return visits_; }

private:
    // ---- The ring as a linked list ----

    Index insert(Index vertex, positioning::Vec2 p, Index last) {
        const Index i = static_cast<Index>(nodes_.size());
        Node n;
        n.vertex = vertex;
        n.x = p.x;
        n.y = p.y;
        if (last == kNone) {
            n.prev = n.next = i;
        } else {
            n.next = nodes_[last].next;
            n.prev = last;
            nodes_[nodes_[last].next].prev = i;
            nodes_[last].next = i;
        }
        nodes_.push_back(n);
        return i;
    }

    void remove(Index p) {
        Node& n = nodes_[p];
        n.removed = true;
        nodes_[n.next].prev = n.prev;
        nodes_[n.prev].next = n.next;
        ++stale_;
    }

    Index next(Index p) const { return nodes_[p].next; }
    Index prev(Index p) const { return nodes_[p].prev; }

    // At least four nodes left in p's ring.
    bool has_four(Index p) const { return next(p) != prev(p) && next(next(p)) != prev(p); }

    // ---- Geometry ----

    // Positive when a, b, c turn counter-clockwise.
    double cross(Index a, Index b, Index c) const {
        const Node &p = nodes_[a], &q = nodes_[b], &r = nodes_[c];
        return (q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x);
    }
    bool equals(Index a, Index b) const { return nodes_[a].x == nodes_[b].x && nodes_[a].y == nodes_[b].y; }
    bool convex(Index p) const { return cross(prev(p), p, next(p)) > 0.0; }

    // p inside the counter-clockwise triangle a, b, c or on its edges, unless p lies on a.
    bool in_triangle(Index a, Index b, Index c, Index p) const {
        if (equals(a, p)) return false;
        return cross(a, b, p) >= 0.0 && cross(b, c, p) >= 0.0 && cross(c, a, p) >= 0.0;
    }

    // in_triangle for a position (x, y), read without its node.
    bool holds(Index a, Index b, Index c, double x, double y) const {
        const Node &na = nodes_[a], &nb = nodes_[b], &nc = nodes_[c];
        if (na.x == x && na.y == y) return false;
        const auto left = [x, y](const Node& p, const Node& q) { return (q.x - p.x) * (y - p.y) - (q.y - p.y) * (x - p.x); };
        return left(na, nb) >= 0.0 && left(nb, nc) >= 0.0 && left(nc, na) >= 0.0;
    }

    // q on the segment p-r, given that the three are collinear.
    bool on_segment(Index p, Index q, Index r) const {
        const Node &a = nodes_[p], &b = nodes_[q], &c = nodes_[r];
        return b.x <= std::max(a.x, c.x) && b.x >= std::min(a.x, c.x) && b.y <= std::max(a.y, c.y) &&
               b.y >= std::min(a.y, c.y);
    }

    bool intersects(Index p1, Index q1, Index p2, Index q2) const {
        const int o1 = sign(cross(p1, q1, p2));
        const int o2 = sign(cross(p1, q1, q2));
        const int o3 = sign(cross(p2, q2, p1));
        const int o4 = sign(cross(p2, q2, q1));
        if (o1 != o2 && o3 != o4) return true;
        return (o1 == 0 && on_segment(p1, p2, q1)) || (o2 == 0 && on_segment(p1, q2, q1)) ||
               (o3 == 0 && on_segment(p2, p1, q2)) || (o4 == 0 && on_segment(p2, q1, q2));
    }

    // Whether the diagonal a-b leaves a into the ring's inside.
    bool locally_inside(Index a, Index b) const {
        if (convex(a)) return cross(a, b, next(a)) <= 0.0 && cross(a, prev(a), b) <= 0.0;
        return cross(a, b, prev(a)) > 0.0 || cross(a, next(a), b) > 0.0;
    }

    // Whether the middle of a-b lies inside the ring (even-odd).
    bool middle_inside(Index a, Index b) {
        const double px = (nodes_[a].x + nodes_[b].x) / 2.0;
        const double py = (nodes_[a].y + nodes_[b].y) / 2.0;
        bool inside = false;
        Index p = a;
        do {
            const Node &u = nodes_[p], &v = nodes_[u.next];
            if ((u.y > py) != (v.y > py) && v.y != u.y && px < (v.x - u.x) * (py - u.y) / (v.y - u.y) + u.x)
                inside = !inside;
            p = u.next;
            if (!spend()) return false;
        } while (p != a);
        return inside;
    }

    // Whether a-b crosses an edge of the ring that does not end at a or b.
    bool crosses_ring(Index a, Index b) {
        const Index va = nodes_[a].vertex, vb = nodes_[b].vertex;
        Index p = a;
        do {
            const Index q = next(p);
            const Index vp = nodes_[p].vertex, vq = nodes_[q].vertex;
            if (vp != va && vq != va && vp != vb && vq != vb && intersects(p, q, a, b)) return true;
            p = q;
            if (!spend()) return true;
        } while (p != a);
        return false;
    }

    bool valid_diagonal(Index a, Index b) {
        if (nodes_[next(a)].vertex == nodes_[b].vertex || nodes_[prev(a)].vertex == nodes_[b].vertex) return false;
        if (crosses_ring(a, b)) return false;
        if (locally_inside(a, b) && locally_inside(b, a) && middle_inside(a, b) &&
            (cross(prev(a), a, prev(b)) != 0.0 || cross(a, prev(b), b) != 0.0))
            return true;
        // Two copies of one point, both reflex: the ring touches itself there.
        return equals(a, b) && cross(prev(a), a, next(a)) < 0.0 && cross(prev(b), b, next(b)) < 0.0;
    }

    // ---- Z-order keys ----
    //
    // Every vertex of the ring being cut has a key that interleaves the bits of its
    // position on a 32768 x 32768 grid, and the ring's vertices are kept sorted by key.
    // The vertices in a box have keys between those of its two corners, but so do many
    // outside it; a run of keys outside the box is skipped at once by jumping to the next
    // key that lies inside (the "BIGMIN" of the range), found by bisection.

    static std::uint32_t spread(std::uint32_t v) {
        v = (v | (v << 8)) & 0x00FF00FFu;
        v = (v | (v << 4)) & 0x0F0F0F0Fu;
        v = (v | (v << 2)) & 0x33333333u;
        v = (v | (v << 1)) & 0x55555555u;
        return v;
    }
    static std::uint32_t compact(std::uint32_t v) {
        v &= 0x55555555u;
        v = (v | (v >> 1)) & 0x33333333u;
        v = (v | (v >> 2)) & 0x0F0F0F0Fu;
        v = (v | (v >> 4)) & 0x00FF00FFu;
        v = (v | (v >> 8)) & 0x0000FFFFu;
        return v;
    }

    struct Cell {
        std::uint32_t x = 0, y = 0;
    };
    Cell cell(double x, double y) const {
        return {std::min(saturating_cast<std::uint32_t>((x - min_x_) * inv_size_), 32767u),
                std::min(saturating_cast<std::uint32_t>((y - min_y_) * inv_size_), 32767u)};
    }
    static std::uint32_t key(Cell c) { return spread(c.x) | (spread(c.y) << 1); }

    // The smallest key above `z` whose cell lies in the box of keys [low, high]; a value
    // not above `z` when there is none.
    static std::uint32_t next_key_in_box(std::uint32_t z, std::uint32_t low, std::uint32_t high) {
        // The bits of the same axis as bit p, from p down.
        auto axis_bits = [](int p) {
            const std::uint32_t below = static_cast<std::uint32_t>((std::uint64_t{2} << p) - 1);
            return (p % 2 == 1 ? 0xAAAAAAAAu : 0x55555555u) & below;
        };
        auto with_one = [&](std::uint32_t v, int p) { return (v & ~axis_bits(p)) | (1u << p); };
        auto with_zero = [&](std::uint32_t v, int p) { return (v & ~axis_bits(p)) | (axis_bits(p) & ~(1u << p)); };
        std::uint32_t best = 0;
        for (int p = 31; p >= 0; --p) {
            const bool v = (z >> p) & 1u, lo = (low >> p) & 1u, hi = (high >> p) & 1u;
            if (!v && !lo && hi) {
                best = with_one(low, p);
                high = with_zero(high, p);
            } else if (!v && lo && hi) {
                return low;
            } else if (v && !lo && !hi) {
                return best;
            } else if (v && !lo && hi) {
                low = with_one(low, p);
            }
        }
        return best;
    }

    // The position of the first key not below `key`, at `from` or after. The jumps of an
    // ear test are mostly short: galloping from `from` reads a few nearby keys where a
    // bisection of all the keys would miss the cache at every step.
    std::size_t first_key_from(std::size_t from, std::uint32_t key) const {
        std::size_t step = 1, low = from;
        while (low + step < keys_.size() && keys_[low + step] < key) {
            low += step;
            step *= 2;
        }
        const auto end = keys_.begin() + static_cast<std::ptrdiff_t>(std::min(low + step, keys_.size()));
        return static_cast<std::size_t>(
            std::lower_bound(keys_.begin() + static_cast<std::ptrdiff_t>(low), end, key) - keys_.begin());
    }

    // Sorts the vertices of start's ring by key.
    void index_ring(Index start) {
        std::vector<std::pair<std::uint32_t, Index>> keyed;
        Index p = start;
        do {
            keyed.push_back({key(cell(nodes_[p].x, nodes_[p].y)), p});
            p = next(p);
        } while (p != start);
        std::sort(keyed.begin(), keyed.end());
        keys_.resize(keyed.size());
        order_.resize(keyed.size());
        for (std::size_t i = 0; i < keyed.size(); ++i) {
            const Node& n = nodes_[keyed[i].second];
            keys_[i] = keyed[i].first;
            order_[i] = {keyed[i].second, static_cast<float>(n.x), static_cast<float>(n.y)};
        }
        stale_ = 0;
    }

    // Drops cut vertices from the sorted keys once they are half of them.
    void compact_index() {
        if (2 * stale_ <= order_.size()) return;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < order_.size(); ++i) {
            if (nodes_[order_[i].node].removed) continue;
            keys_[kept] = keys_[i];
            order_[kept++] = order_[i];
        }
        keys_.resize(kept);
        order_.resize(kept);
        stale_ = 0;
    }

    // ---- Ears ----

    // A reflex (or flat) vertex inside the candidate ear a, b, c keeps it from being cut.
    bool blocks(Index a, Index b, Index c, Index p, const double (&box)[4]) const {
        const Node& n = nodes_[p];
        return p != a && p != c && n.x >= box[0] && n.x <= box[2] && n.y >= box[1] && n.y <= box[3] &&
               in_triangle(a, b, c, p) && cross(n.prev, p, n.next) <= 0.0;
    }

    bool is_ear(Index ear) {
        const Index a = prev(ear), b = ear, c = next(ear);
        if (cross(a, b, c) <= 0.0) return false;
        const Node &na = nodes_[a], &nb = nodes_[b], &nc = nodes_[c];
        const double box[4] = {std::min({na.x, nb.x, nc.x}), std::min({na.y, nb.y, nc.y}),
                               std::max({na.x, nb.x, nc.x}), std::max({na.y, nb.y, nc.y})};
        if (!hashed_) {
            for (Index p = next(c); p != a; p = next(p)) {
                if (blocks(a, b, c, p, box)) return false;
                if (!spend()) return false;
            }
            return true;
        }
        compact_index();
        const Cell lo = cell(box[0], box[1]), hi = cell(box[2], box[3]);
        const std::uint32_t low = key(lo), high = key(hi);
        auto i = static_cast<std::size_t>(std::lower_bound(keys_.begin(), keys_.end(), low) - keys_.begin());
        while (i < keys_.size() && keys_[i] <= high) {
            if (!spend()) return false;
            const std::uint32_t k = keys_[i];
            const std::uint32_t x = compact(k), y = compact(k >> 1);
            if (x < lo.x || x > hi.x || y < lo.y || y > hi.y) {
                const std::uint32_t jump = next_key_in_box(k, low, high);
                if (jump <= k) break;
                i = first_key_from(i + 1, jump);
                continue;
            }
            // Most vertices of the box's cells lie outside the triangle: told by the copy
            // of their position, without a read of their node (a miss of the cache).
            const Keyed& e = order_[i++];
            if (e.x < box[0] || e.x > box[2] || e.y < box[1] || e.y > box[3] || !holds(a, b, c, e.x, e.y)) continue;
            const Index p = e.node;
            if (p != a && p != c && p != ear && !nodes_[p].removed && cross(prev(p), p, next(p)) <= 0.0) return false;
        }
        return true;
    }

    void emit(Index a, Index b, Index c) {
        out_.push_back(nodes_[a].vertex);
        out_.push_back(nodes_[b].vertex);
        out_.push_back(nodes_[c].vertex);
        budget_ += kVisitsPerTriangle;
    }

    // Drops repeated and collinear vertices from the ring through start (up to end);
    // returns a node of what is left.
    Index filter_points(Index start, Index end) {
        if (start == kNone) return start;
        if (end == kNone) end = start;
        Index p = start;
        bool again = false;
        do {
            again = false;
            if (equals(p, next(p)) || cross(prev(p), p, next(p)) == 0.0) {
                remove(p);
                p = end = prev(p);
                if (p == next(p)) break;
                again = true;
            } else {
                p = next(p);
            }
        } while (again || p != end);
        return end;
    }

    // Cuts the triangle a, p, b wherever the edges before and after p cross.
    Index cure_local_intersections(Index start) {
        Index p = start;
        do {
            if (!has_four(p)) break;
            const Index a = prev(p), b = next(next(p));
            if (!equals(a, b) && intersects(a, p, next(p), b) && locally_inside(a, b) && locally_inside(b, a)) {
                emit(a, p, b);
                const Index after = next(p);
                remove(p);
                remove(after);
                p = start = b;
            }
            p = next(p);
        } while (p != start);
        return filter_points(p, kNone);
    }

    // Splits the ring along the diagonal a-b into two rings; returns a node of the second.
    Index split_ring(Index a, Index b) {
        const Index a2 = static_cast<Index>(nodes_.size());
        const Index b2 = a2 + 1;
        const Node copy_a = nodes_[a], copy_b = nodes_[b];
        nodes_.push_back(copy_a);
        nodes_.push_back(copy_b);
        const Index an = next(a), bp = prev(b);
        nodes_[a].next = b;
        nodes_[b].prev = a;
        nodes_[a2].next = an;
        nodes_[an].prev = a2;
        nodes_[b2].next = a2;
        nodes_[a2].prev = b2;
        nodes_[bp].next = b2;
        nodes_[b2].prev = bp;
        return b2;
    }

    void split(Index start) {
        Index a = start;
        do {
            for (Index b = next(next(a)); b != prev(a); b = next(b)) {
                if (nodes_[a].vertex != nodes_[b].vertex && valid_diagonal(a, b)) {
                    Index c = split_ring(a, b);
                    a = filter_points(a, next(a));
                    c = filter_points(c, next(c));
                    work_.push_back({a, 0});
                    work_.push_back({c, 0});
                    return;
                }
                if (exhausted()) return;
            }
            a = next(a);
        } while (a != start);
    }

    // Cuts ears from the ring through `start` until two vertices are left. Candidates are
    // the convex vertices, shortest new edge first: that cuts small, well-shaped ears
    // (across a long thin strip it zigzags instead of fanning out), keeps the Z-order
    // searches short, and never walks long runs of reflex vertices. Cutting an ear puts
    // its two neighbours back with their new keys. When no candidate is left the ring is
    // swept for convex vertices again, since a cut may also have freed an ear elsewhere.
    // When a whole sweep cuts nothing: pass 0 drops repeated and collinear vertices,
    // pass 1 also cuts small self-crossings, pass 2 splits the ring in two; after that the
    // rest stays unfilled.
    void clip(Index start, int pass) {
        if (start == kNone) return;
        if (pass == 0 && hashed_) index_ring(start);
        Index any = start;  // a vertex still in the ring
        for (bool cut = true; cut;) {
            cut = false;
            if (prev(any) == next(any)) return;
            fill_candidate_heap(any);
            while (!candidates_.empty()) {
                std::pop_heap(candidates_.begin(), candidates_.end(), Candidate::Later{});
                const Candidate top = candidates_.back();
                candidates_.pop_back();
                const Index b = top.node;
                if (nodes_[b].removed || nodes_[b].version != top.version) continue;
                if (prev(b) == next(b) || !spend()) {
                    candidates_.clear();
                    return;
                }
                if (!is_ear(b)) continue;
                const Index a = prev(b), c = next(b);
                emit(a, b, c);
                remove(b);
                any = c;
                cut = true;
                push(a);
                push(c);
            }
        }
        if (pass == 0) work_.push_back({filter_points(any, kNone), 1});
        else if (pass == 1) work_.push_back({cure_local_intersections(filter_points(any, kNone)), 2});
        else if (pass == 2) split(any);
    }

    // A vertex whose ear may be cut, keyed by the squared length of the edge the cut adds.
    struct Candidate {
        double key;
        Index node;
        std::uint32_t version;  // the node's version when pushed; a later push supersedes it
        // A function object rather than a function, so that the heap's calls are inlined.
        struct Later {
            bool operator()(const Candidate& x, const Candidate& y) const { return x.key > y.key; }
        };
    };

    // (Re)queues p after its neighbours changed; reflex vertices are left out until a
    // neighbour of theirs is cut.
    void push(Index p) {
        Node& n = nodes_[p];
        ++n.version;
        if (!convex(p)) return;
        const Node &a = nodes_[n.prev], &c = nodes_[n.next];
        const double dx = c.x - a.x, dy = c.y - a.y;
        candidates_.push_back({dx * dx + dy * dy, p, n.version});
        std::push_heap(candidates_.begin(), candidates_.end(), Candidate::Later{});
    }

    // Queues every convex vertex of the ring through start, as a sweep of the ring begins.
    void fill_candidate_heap(Index start) {
        Index p = start;
        do {
            push(p);
            p = next(p);
        } while (p != start);
    }

    // ---- Work bound ----

    // Pays for one node visit; false, and from then on always, once the visits are spent
    // or *stop_ is set.
    bool spend() {
        if (gave_up_) return false;
        if (budget_ == 0) {
            gave_up_ = true;
            return false;
        }
        --budget_;
        ++visits_;
        if (stop_ != nullptr && visits_ % kStopCheckVisits == 0 && stop_->load(std::memory_order_relaxed)) {
            stopped_ = gave_up_ = true;
            return false;
        }
        return true;
    }
    bool exhausted() const { return gave_up_; }

    std::vector<Node> nodes_;
    std::vector<Index>& out_;
    const std::atomic<bool>* const stop_;
    bool stopped_ = false;
    std::vector<std::pair<Index, int>> work_;
    std::vector<Candidate> candidates_;  // a min-heap by key
    // The ring being cut, sorted by key (large rings only); cut vertices stay until
    // compact_index drops them.
    std::vector<std::uint32_t> keys_;
    struct Keyed {
        Index node;
        float x, y;  // the node's position, exact: the input is 32-bit
    };
    std::vector<Keyed> order_;
    std::size_t stale_ = 0;
    bool hashed_ = false;
    double min_x_ = 0.0, min_y_ = 0.0, inv_size_ = 0.0;
    std::uint64_t budget_ = 0;  // visits left
    std::uint64_t visits_ = 0;
    bool gave_up_ = false;
};

}  // namespace

Clipping clip_ring(std::span<const positioning::Vec2> ring, const std::atomic<bool>* stop) {
    Clipping out;
    if (ring.size() < 3 || ring.size() >= (std::size_t{1} << 30)) return out;
    for (const auto& p : ring)
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return out;
    out.indices.reserve(3 * (ring.size() - 2));
    Triangulator clipper(ring, out.indices, stop);
    out.outcome = clipper.run();
    out.visits = clipper.visits();
    return out;
}

std::vector<std::uint32_t> triangulate_ring(std::span<const positioning::Vec2> ring, const std::atomic<bool>* stop) {
    Clipping c = clip_ring(ring, stop);
    if (c.outcome == Outcome::OverBound)
        log::info(fmt::format("the fill of a ring of {} vertices stopped after {} node visits with {} triangles",
                              ring.size(), c.visits, c.indices.size() / 3));
    return std::move(c.indices);
}

}  // namespace kelvo::geometry::ear_clipping
