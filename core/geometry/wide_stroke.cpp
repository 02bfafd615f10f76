#include "core/geometry/wide_stroke.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace kelvo::geometry::wide_stroke {

namespace {

// How far the area reaches past the plot area, in pixels: the sides a narrowed piece makes
// lie beyond it, where rounding never shows.
constexpr double kMargin = 2.0;
// Half widths past this many pixels are narrowed (and past 16 diagonals of the area on a
// large plot, which the joins' pieces need): below it, what the GPU takes lies within
// 2^17 pixels, where 32-bit floats place it to a hundredth of a pixel.
constexpr double kNarrowFrom = 32768.0;
constexpr double kNarrowFromDiagonals = 16.0;
// How far a chord may lie from the rim of a disc it stands for, in pixels.
constexpr double kRimTolerance = 1.0 / 256.0;
// The most points a marker's rim in the area is drawn with.
constexpr std::size_t kMostRimPoints = 4096;
// What the stroked shaders and SVG take: the longest miter over the half width, and the
// shortest edge, in pixels, that has a direction to be joined by.
constexpr double kMiterLimit = 4.0;
constexpr double kShortestEdge = 1e-3;
// Half widths past this many of the pieces' own are taken as this many. The view box
// keeps what is handed here within 1e298 half plot areas of the plot area, so a stroke
// that wide has its sides beyond the area wherever its line lies; what remains of it
// there, its ends and joins, is the same. Taken whole, a half width near the largest
// double, or past it (a width of 1e308 data units at 64 pixels a unit), overflows the
// corners and tips made from it.
constexpr double kWidestOverHalf = 1e300;
constexpr double kInf = std::numeric_limits<double>::infinity();

Vec2d operator+(Vec2d a, Vec2d b) { return {a.x + b.x, a.y + b.y}; }
Vec2d operator-(Vec2d a, Vec2d b) { return {a.x - b.x, a.y - b.y}; }
Vec2d operator*(Vec2d a, double s) { return {a.x * s, a.y * s}; }
double dot(Vec2d a, Vec2d b) { return a.x * b.x + a.y * b.y; }
double cross(Vec2d a, Vec2d b) { return a.x * b.y - a.y * b.x; }
double length(Vec2d a) { return std::hypot(a.x, a.y); }
// A quarter turn to the left.
Vec2d perp(Vec2d a) { return {-a.y, a.x}; }

// The points of the line without a point that repeats the one before it (nor, for a
// closed line, a last point that repeats the first).
std::vector<Vec2d> distinct(std::span<const Vec2d> line, bool closed) {
    std::vector<Vec2d> out;
    out.reserve(line.size());
    for (const Vec2d p : line)
        if (out.empty() || !(out.back() == p)) out.push_back(p);
    while (closed && out.size() > 1 && out.back() == out.front()) out.pop_back();
    return out;
}

}  // namespace

// The body of a segment against the area: the piece that stands for it, and whether the
// body holds the whole area.
struct WideStroke::Band {
    PixelSegment piece;
    bool covers = false;
};

WideStroke::WideStroke(double width, double height)
    : x0_(-kMargin), y0_(-kMargin), x1_(width + kMargin), y1_(height + kMargin) {
    half_ = std::hypot(x1_ - x0_, y1_ - y0_);
    threshold_ = std::max(kNarrowFrom, kNarrowFromDiagonals * half_);
}

double WideStroke::reach(double half_width) const { return std::min(half_width, kWidestOverHalf * half_); }

std::optional<WideStroke::Band> WideStroke::band(Vec2d a, Vec2d b, double half_width) const {
    const double h = reach(half_width);
    const double l = length(b - a);
    if (!(l > 0.0 && std::isfinite(l) && h >= half_)) return std::nullopt;
    const Vec2d t = (b - a) * (1.0 / l), n = perp(t);
    // The area's reach along the segment (u, from a) and across it (s, to its left).
    double s_lo = kInf, s_hi = -kInf, u_lo = kInf, u_hi = -kInf;
    for (const Vec2d corner : corners()) {
        const double s = dot(n, corner - a), u = dot(t, corner - a);
        s_lo = std::min(s_lo, s), s_hi = std::max(s_hi, s);
        u_lo = std::min(u_lo, u), u_hi = std::max(u_hi, u);
    }
    if (s_hi < -h || s_lo > h || u_hi < 0.0 || u_lo > l) return std::nullopt;
    // The piece's middle across the body: as near the area's middle as keeps the piece
    // within the body, so that a side of the body that crosses the area is the piece's
    // side, and the piece's own sides lie beyond the area (its width spans the area's).
    const double across = std::min(std::max((s_lo + s_hi) / 2.0, half_ - h), h - half_);
    const double from = std::max(u_lo, 0.0), to = std::min(u_hi, l);
    return Band{{a + t * from + n * across, a + t * to + n * across},
                s_lo >= -h && s_hi <= h && u_lo >= 0.0 && u_hi <= l};
}

std::optional<PixelSegment> WideStroke::body(Vec2d a, Vec2d b, double half_width) const {
    const auto found = band(a, b, half_width);
    if (!found) return std::nullopt;
    return found->piece;
}

std::array<Vec2d, 4> WideStroke::corners() const { return {{{x0_, y0_}, {x1_, y0_}, {x1_, y1_}, {x0_, y1_}}}; }

double WideStroke::nearest_to(Vec2d p) const {
    return std::hypot(std::max({x0_ - p.x, 0.0, p.x - x1_}), std::max({y0_ - p.y, 0.0, p.y - y1_}));
}

double WideStroke::farthest_from(Vec2d p) const {
    double farthest = 0.0;
    for (const Vec2d c : corners()) farthest = std::max(farthest, length(c - p));
    return farthest;
}

PixelSegment WideStroke::cover() const {
    // Across the middle: half() is the area's diagonal, more than half its height.
    const double y = (y0_ + y1_) / 2.0;
    return {{x0_, y}, {x1_, y}};
}

bool WideStroke::overlaps(std::span<const Vec2d> convex) const {
    // Two convex shapes share a point unless an axis of the box's or an edge normal of the
    // polygon's separates them.
    const auto apart = [&](Vec2d axis) {
        double lo = kInf, hi = -kInf, box_lo = kInf, box_hi = -kInf;
        for (const Vec2d p : convex) lo = std::min(lo, dot(axis, p)), hi = std::max(hi, dot(axis, p));
        for (const Vec2d c : corners()) box_lo = std::min(box_lo, dot(axis, c)), box_hi = std::max(box_hi, dot(axis, c));
        return hi < box_lo || lo > box_hi;
    };
    if (apart({1.0, 0.0}) || apart({0.0, 1.0})) return false;
    for (std::size_t i = 0; i < convex.size(); ++i)
        if (apart(perp(convex[(i + 1) % convex.size()] - convex[i]))) return false;
    return true;
}

bool WideStroke::touches(Vec2d a, Vec2d b) const {
    // The part of the segment within each slab of the box, by its parameter.
    double lo = 0.0, hi = 1.0;
    const Vec2d d = b - a;
    const auto slab = [&](double p, double dp, double min, double max) {
        if (dp == 0.0) return p >= min && p <= max;
        double t0 = (min - p) / dp, t1 = (max - p) / dp;
        if (t0 > t1) std::swap(t0, t1);
        lo = std::max(lo, t0), hi = std::min(hi, t1);
        return lo <= hi;
    };
    return slab(a.x, d.x, x0_, x1_) && slab(a.y, d.y, y0_, y1_);
}

std::optional<PixelSegment> WideStroke::border(Vec2d a, Vec2d b, double half_width) const {
    const double h = half_width, H = half_;
    // One axis at a time: the box's sides lo < hi along it, and the area's reach a0 .. a1
    // across which every edge of the border and of the box within it must stay put. The
    // border reaches h past each side and h in from it: the edges lo - h, lo + h, hi - h
    // and hi + h, of which a half width far wider than the area lets at most one near
    // each side cross the area. The new sides lo', hi' put the edges of a border of H
    // where those that cross lie, and the others beyond the area on the same side.
    struct Sides {
        double lo, hi;
    };
    const auto axis = [&](double p, double q, double a0, double a1) -> std::optional<Sides> {
        const double lo = std::min(p, q), hi = std::max(p, q);
        if (!(lo < hi) || lo - h > a1 || hi + h < a0) return std::nullopt;
        const double middle = (a0 + a1) / 2.0;
        if (hi - lo <= 2.0 * h) {
            // No inside along this axis: the border is all there is, from lo - h to
            // hi + h; a box H wide has none either under a border of H.
            if (lo - h > a0) return Sides{lo - h + H, lo - h + 2.0 * H};
            if (hi + h < a1) return Sides{hi + h - 2.0 * H, hi + h - H};
            return Sides{middle - H / 2.0, middle + H / 2.0};
        }
        // The low side's edges, outer then inner, and the high side's, inner then outer.
        const auto low = [&](double outer, double inner) {
            if (inner <= a0) return a0 - H;
            if (outer >= a1) return a1 + H;
            if (outer > a0) return outer + H;
            if (inner < a1) return inner - H;
            return middle;
        };
        const auto high = [&](double inner, double outer) {
            if (inner >= a1) return a1 + H;
            if (outer <= a0) return a0 - H;
            if (outer < a1) return outer - H;
            if (inner > a0) return inner + H;
            return middle;
        };
        return Sides{low(lo - h, lo + h), high(hi - h, hi + h)};
    };
    const auto x = axis(a.x, b.x, x0_, x1_);
    const auto y = axis(a.y, b.y, y0_, y1_);
    if (!x || !y) return std::nullopt;
    return PixelSegment{{x->lo, y->lo}, {x->hi, y->hi}};
}

std::vector<Vec2d> WideStroke::marker(Vec2d c, Vec2d r, bool square) const {
    if (!(r.x > 0.0 && r.y > 0.0)) return {};
    if (square) {
        const double x0 = std::max(c.x - r.x, x0_), x1 = std::min(c.x + r.x, x1_);
        const double y0 = std::max(c.y - r.y, y0_), y1 = std::min(c.y + r.y, y1_);
        if (!(x0 < x1 && y0 < y1)) return {};
        return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    }
    // In the frame where the ellipse is the unit circle, the area is the box u0..u1 by
    // v0..v1. The rim crosses its sides at these angles; between two of them it lies
    // wholly inside the area or wholly outside.
    const double u0 = (x0_ - c.x) / r.x, u1 = (x1_ - c.x) / r.x, v0 = (y0_ - c.y) / r.y, v1 = (y1_ - c.y) / r.y;
    const auto rim = [&](double angle) { return Vec2d{c.x + r.x * std::cos(angle), c.y + r.y * std::sin(angle)}; };
    const auto inside_area = [&](Vec2d p) { return p.x >= x0_ && p.x <= x1_ && p.y >= y0_ && p.y <= y1_; };
    std::vector<double> crossings;
    for (const double u : {u0, u1}) {
        if (std::fabs(u) > 1.0) continue;
        const double a = std::acos(u);
        crossings.insert(crossings.end(), {a, -a});
    }
    for (const double v : {v0, v1}) {
        if (std::fabs(v) > 1.0) continue;
        const double a = std::asin(v);
        crossings.insert(crossings.end(), {a, std::numbers::pi - a});
    }
    for (double& a : crossings) a = std::remainder(a, 2.0 * std::numbers::pi);
    std::sort(crossings.begin(), crossings.end());
    std::vector<Vec2d> points;
    // The arc from angle a to b as chords, each halved until its middle lies within the
    // tolerance of the rim's.
    const auto arc = [&](double a, double b) {
        std::vector<std::pair<double, double>> stack{{a, b}};
        points.push_back(rim(a));
        while (!stack.empty()) {
            const auto [from, to] = stack.back();
            stack.pop_back();
            const double half = (to - from) / 2.0;
            // How far the rim's middle lies from the chord's, in pixels: r (1 - cos half)
            // along the middle's direction, with no cancellation.
            const double s = 2.0 * std::sin(half / 2.0) * std::sin(half / 2.0);
            const double mid = from + half;
            const double bulge = std::hypot(r.x * std::cos(mid) * s, r.y * std::sin(mid) * s);
            if (bulge > kRimTolerance && points.size() < kMostRimPoints) {
                stack.push_back({mid, to});
                stack.push_back({from, mid});
                continue;
            }
            points.push_back(rim(to));
        }
    };
    if (crossings.empty()) {
        // The rim lies wholly inside the area or wholly outside it.
        if (inside_area(rim(0.0))) arc(-std::numbers::pi, std::numbers::pi);
    } else {
        for (std::size_t i = 0; i < crossings.size(); ++i) {
            const double a = crossings[i];
            const double b = i + 1 < crossings.size() ? crossings[i + 1] : crossings[0] + 2.0 * std::numbers::pi;
            if (b > a && inside_area(rim((a + b) / 2.0))) arc(a, b);
        }
    }
    // The area's corners inside the ellipse.
    for (const Vec2d corner : corners()) {
        const double u = (corner.x - c.x) / r.x, v = (corner.y - c.y) / r.y;
        if (u * u + v * v <= 1.0) points.push_back(corner);
    }
    if (points.size() < 3) return {};
    // Convex: counterclockwise about its middle, points within the rounding of the rim's
    // crossings moved onto the area.
    Vec2d middle{0.0, 0.0};
    for (Vec2d& p : points) {
        p = {std::clamp(p.x, x0_, x1_), std::clamp(p.y, y0_, y1_)};
        middle = middle + p * (1.0 / static_cast<double>(points.size()));
    }
    std::sort(points.begin(), points.end(), [&](Vec2d a, Vec2d b) {
        return std::atan2(a.y - middle.y, a.x - middle.x) < std::atan2(b.y - middle.y, b.x - middle.x);
    });
    points.erase(std::unique(points.begin(), points.end(), [](Vec2d a, Vec2d b) { return a == b; }), points.end());
    return points;
}

std::vector<PixelSegment> WideStroke::round(std::span<const Vec2d> given, double half_width) const {
    const double h = reach(half_width);
    const std::vector<Vec2d> line = distinct(given, false);
    std::vector<PixelSegment> pieces;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const auto found = band(line[i], line[i + 1], h);
        if (!found) continue;
        if (found->covers) return {cover()};
        pieces.push_back(found->piece);
    }
    // The disc of every point, where its rim crosses the area.
    const Vec2d middle{(x0_ + x1_) / 2.0, (y0_ + y1_) / 2.0};
    const double radius = length(Vec2d{x1_, y1_} - middle);
    for (const Vec2d c : line) {
        if (!(nearest_to(c) <= h)) continue;
        if (farthest_from(c) <= h) return {cover()};
        // The rim within the area lies within `radius` of its middle: within an angle of
        // about radius / h of the rim's point nearest it, h being far larger. Chords over
        // twice that, each so short that the rim bulges past it by kRimTolerance at most.
        const Vec2d u = (middle - c) * (1.0 / length(middle - c)), w = perp(u);
        const double reach = std::min(std::numbers::pi, 2.0 * radius / h);
        const double longest = std::sqrt(8.0 * h * kRimTolerance);
        const auto count = static_cast<std::size_t>(std::clamp(std::ceil(2.0 * reach * h / longest), 1.0, 4096.0));
        const auto rim = [&](std::size_t k) {
            const double angle = -reach + 2.0 * reach * static_cast<double>(k) / static_cast<double>(count);
            return c + u * (h * std::cos(angle)) + w * (h * std::sin(angle));
        };
        Vec2d from = rim(0);
        for (std::size_t k = 1; k <= count; ++k) {
            const Vec2d to = rim(k);
            // The piece lies inside the chord, its outer side on it.
            Vec2d inward = perp(to - from) * (1.0 / length(to - from));
            if (dot(inward, c - from) < 0.0) inward = inward * -1.0;
            pieces.push_back({from + inward * half_, to + inward * half_});
            from = to;
        }
    }
    return pieces;
}

std::optional<std::vector<Vec2d>> WideStroke::between_ends(Vec2d v, Vec2d t_in, Vec2d t_out, double l_in,
                                                           double l_out, double bevel) const {
    // Past the end of the body coming in (t_in · (x - v) >= 0) and before the start of the
    // one going out (t_out · (x - v) <= 0).
    bool past_in = true, before_out = true;
    for (const Vec2d c : corners()) {
        past_in = past_in && dot(t_in, c - v) >= 0.0;
        before_out = before_out && dot(t_out, c - v) <= 0.0;
    }
    if (past_in && before_out) return std::nullopt;
    const Vec2d middle{(x0_ + x1_) / 2.0, (y0_ + y1_) / 2.0};
    const double radius = farthest_from(middle);
    // Where the area crosses one end only, the part past it: a body of half() whose flat
    // end lies on that end's line, reaching past the area.
    const auto past = [&](Vec2d along) {
        const Vec2d from = middle - along * dot(along, middle - v);
        const Vec2d to = from + along * (std::max(dot(along, middle - from), 0.0) + 2.0 * radius + 1.0);
        const auto found = band(from, to, half_);
        return found ? std::vector<Vec2d>{found->piece.a, found->piece.b} : std::vector<Vec2d>{};
    };
    if (before_out) return past(t_in);
    if (past_in) return past(t_out * -1.0);
    // Across both ends near v: the join of half() at v itself, a copy of this one within
    // it that holds all of it within half() of v (a bevel's flat side only `bevel` of
    // that), its edges within the bodies.
    if (farthest_from(v) <= half_ * bevel)
        return std::vector<Vec2d>{v - t_in * std::min(l_in, half_), v, v + t_out * std::min(l_out, half_)};
    // Else the area is the join's and the bodies' (exactly so where the bodies reach past
    // it).
    return std::nullopt;
}

std::vector<std::vector<Vec2d>> WideStroke::mitred(std::span<const Vec2d> given, bool closed,
                                                   double half_width) const {
    const double h = reach(half_width);
    const std::vector<Vec2d> line = distinct(given, closed);
    const std::size_t n = line.size();
    const auto cover_run = [&] {
        const PixelSegment c = cover();
        return std::vector<std::vector<Vec2d>>{{c.a, c.b}};
    };
    std::vector<std::vector<Vec2d>> runs;
    const std::size_t edges = closed ? n : (n == 0 ? 0 : n - 1);
    for (std::size_t i = 0; i < edges && n >= 2; ++i) {
        const auto found = band(line[i], line[(i + 1) % n], h);
        if (!found) continue;
        if (found->covers) return cover_run();
        runs.push_back({found->piece.a, found->piece.b});
    }
    // The join at every point between two edges, on the outer side of its turn.
    for (std::size_t i = closed ? 0 : 1; n >= 3 && i < (closed ? n : n - 1); ++i) {
        const Vec2d p = line[(i + n - 1) % n], v = line[i], q = line[(i + 1) % n];
        const double l_in = length(v - p), l_out = length(q - v);
        if (!(l_in >= kShortestEdge && l_out >= kShortestEdge)) continue;
        const Vec2d t_in = (v - p) * (1.0 / l_in), t_out = (q - v) * (1.0 / l_out);
        const double turn = cross(t_in, t_out);
        if (turn == 0.0) continue;
        // The outer normals: a left turn has its outer side on the right.
        const double side = turn > 0.0 ? -1.0 : 1.0;
        const Vec2d o_in = perp(t_in) * side, o_out = perp(t_out) * side;
        const double cos_turn = dot(t_in, t_out);
        const Vec2d c_in = v + o_in * h, c_out = v + o_out * h;
        // The outer sides of the two bodies, back to where each edge starts or ends.
        const Vec2d far_in = c_in - t_in * l_in, far_out = c_out + t_out * l_out;
        const bool miter = (1.0 + cos_turn) * 0.5 * kMiterLimit * kMiterLimit >= 1.0;
        const Vec2d tip_dir = miter ? (o_in + o_out) * (1.0 / (1.0 + cos_turn)) : (o_in + o_out) * 0.5;
        const Vec2d tip = v + tip_dir * h;
        const std::vector<Vec2d> join = miter ? std::vector<Vec2d>{v, c_in, tip, c_out} : std::vector<Vec2d>{v, c_in, c_out};
        if (!overlaps(join)) continue;
        const bool outer = miter ? touches(far_in, tip) || touches(tip, far_out)
                                 : touches(far_in, c_in) || touches(c_in, c_out) || touches(c_out, far_out);
        if (!outer) {
            // The area meets the join away from its outer side: there the join is what lies
            // between the two bodies' ends, the lines through the corner across each edge.
            const auto inner = between_ends(v, t_in, t_out, l_in, l_out, miter ? 1.0 : length(tip_dir));
            if (!inner) return cover_run();
            if (!inner->empty()) runs.push_back(std::move(*inner));
            continue;
        }
        if (miter) {
            // The join of half() whose outer sides and tip are this one's: its corner moved
            // towards the tip by all but half() of the way. Its two edges reach back to
            // where this join's edges end, no further than past the area (and a pixel at
            // least, so that each has a direction): they lie within this join with them.
            const Vec2d corner = v + tip_dir * (h - half_);
            const double past = std::max(farthest_from(corner), 1.0);
            const double back = std::clamp(dot(t_in, corner - v), 1.0, past);
            const double ahead = std::clamp(-dot(t_out, corner - v), 1.0, past);
            const Vec2d from = corner - t_in * back, to = corner + t_out * ahead;
            // Where its own join lies beyond the area (it reaches at most a miter and a
            // half width from its corner), its edges alone, cut to the area.
            if (nearest_to(corner) <= (length(tip_dir) + 1.0) * half_) {
                runs.push_back({from, corner, to});
                continue;
            }
            for (const auto& [a, b] : {std::pair{from, corner}, std::pair{corner, to}})
                if (const auto edge = band(a, b, half_)) runs.push_back({edge->piece.a, edge->piece.b});
            continue;
        }
        // The flat side as the outer side of a body reaching to the corner: half the
        // corner's distance from it on either side of its middle.
        const Vec2d mid = v + tip_dir * h;
        const double depth = length(mid - v);
        const double reach = std::max(depth / 2.0, half_);
        const Vec2d inward = (v - mid) * (1.0 / depth);
        const auto found = band(c_in + inward * reach, c_out + inward * reach, reach);
        if (!found) continue;
        if (found->covers) return cover_run();
        runs.push_back({found->piece.a, found->piece.b});
    }
    return runs;
}

}  // namespace kelvo::geometry::wide_stroke
