#include "core/placement/view_clip.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/geometry/exact_sum.hpp"
#include "core/placement/exact_placement.hpp"

namespace kelvo::placement::view_clip {

using exact_sum::approximate;
using exact_sum::Expansion;
using exact_sum::grow;
using exact_sum::grow_product;
using exact_sum::product;

namespace {

// Beyond the plot area's own edge the box reaches one more plot area and this many
// pixels besides the marks' reach, so that rounding never shows at its sides.
constexpr double kSlackPixels = 2.0;
// Far points are weighed at this scale, where the sums of their products stay finite.
constexpr int kFarScale = 512;
// The box's corners must lie this far within the 32-bit range in model coordinates.
constexpr double kLargestCorner = std::numeric_limits<float>::max() / 4.0;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The farthest a box's side lies from the plot area's middle, in halves of the plot area:
// a finite side however far the marks reach and however narrow the plot area.
constexpr double kLargestSide = 1e298;
// Clip coordinates from here on are held scaled down: their differences would overflow.
constexpr double kHalfLargest = std::numeric_limits<double>::max() / 2.0;
// A difference of clip points beyond this is shortened before it is multiplied.
constexpr double kLongDirection = 0x1p500;

double at_row(const std::array<double, 3>& row, Point p, int e) {
    return row[0] * std::ldexp(p.x, -e) + row[1] * std::ldexp(p.y, -e) + std::ldexp(row[2], -e);
}

bool finite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// The inverse of the placement's linear part (scaled_inverse, which a view 1e300 wide
// does not underflow); not finite when the part is singular.
std::array<double, 4> linear_inverse(const ModelToClip& place) {
    const auto inverse = scaled_inverse(affine_matrix(place));
    if (!inverse) return {kNaN, kNaN, kNaN, kNaN};
    const auto& m = *inverse;  // column-major: row r, column c at m[4 c + r]
    return {m[0], m[4], m[1], m[5]};
}

}  // namespace

Point ModelToClip::at(Point p) const { return {at_row(x, p, 0), at_row(y, p, 0)}; }

ViewBox::ViewBox(const ModelToClip& place, double kx, double ky)
    : place_(place), kx_(kx), ky_(ky), inverse_(linear_inverse(place)) {}

std::optional<ViewBox> ViewBox::around(const ModelToClip& to_clip, float width, float height, double reach,
                                       bool shifted, double beyond) {
    if (!(width > 0.0f && height > 0.0f && std::isfinite(width) && std::isfinite(height))) return std::nullopt;
    if (!(reach >= 0.0)) reach = 0.0;  // a width that is not a number draws nothing
    for (const double v : to_clip.x)
        if (!std::isfinite(v)) return std::nullopt;
    for (const double v : to_clip.y)
        if (!std::isfinite(v)) return std::nullopt;
    // A reach past the largest double (a stroke 1e308 data units wide, which is more
    // pixels than doubles count) is taken as the largest double.
    double pad = std::min(reach, std::numeric_limits<double>::max()) + kSlackPixels;
    // Half the box's side in clip units, the pad over the plot area's size first: twice
    // a pad near the largest double overflows.
    const auto side = [&](double size) { return 1.0 + 2.0 * beyond + 2.0 * std::min(pad / size, kLargestSide); };
    ViewBox box(to_clip, 0.0, 0.0);
    for (const double v : box.inverse_)
        if (!std::isfinite(v)) return std::nullopt;
    for (;;) {
        box.kx_ = side(width);
        box.ky_ = side(height);
        bool placed = true, near = true;
        for (const double sx : {-box.kx_, box.kx_}) {
            for (const double sy : {-box.ky_, box.ky_}) {
                const Point corner = box.unplace({sx, sy});
                placed = placed && finite(corner);
                near = near && std::fabs(corner.x) <= kLargestCorner && std::fabs(corner.y) <= kLargestCorner;
            }
        }
        if (placed) {
            if (!shifted && !near) return std::nullopt;
            return box;
        }
        // Marks reaching so far that the box's corners lie past the largest double in
        // model coordinates: the box is narrowed to the widest whose corners have a place,
        // which holds every model point to within a few factors of two of the largest
        // double. Only geometry beyond that is cut nearer than such marks reach.
        if (pad <= kSlackPixels) return std::nullopt;
        pad = std::max(pad / 2.0, kSlackPixels);
    }
}

std::array<Point, 2> ViewBox::model_bounds() const {
    Point lo{kInf, kInf}, hi{-kInf, -kInf};
    for (const double sx : {-kx_, kx_}) {
        for (const double sy : {-ky_, ky_}) {
            const Point corner = unplace({sx, sy});
            lo = {std::min(lo.x, corner.x), std::min(lo.y, corner.y)};
            hi = {std::max(hi.x, corner.x), std::max(hi.y, corner.y)};
        }
    }
    return {lo, hi};
}

Point ViewBox::model_extent() const {
    const auto [lo, hi] = model_bounds();
    return {hi.x - lo.x, hi.y - lo.y};
}

Point ViewBox::unplace(Point clip, int scale) const {
    const double u = clip.x - std::ldexp(place_.x[2], -scale), v = clip.y - std::ldexp(place_.y[2], -scale);
    return {std::ldexp(inverse_[0] * u + inverse_[1] * v, scale), std::ldexp(inverse_[2] * u + inverse_[3] * v, scale)};
}

namespace {

// r0 x + r1 y + r2 at p, as near as doubles hold it. The plain sum rounds by a small part
// of its terms, which for a far point can be all of what remains once they cancel: the
// clip coordinate of a point at 1e37 whose terms cancel to 0.75 comes out as 1e21 or
// -1e21, and tells the wrong side. Such sums are made exactly.
double exact_affine(const std::array<double, 3>& r, Point p);

double affine_at(const std::array<double, 3>& r, Point p) {
    const double v = r[0] * p.x + r[1] * p.y + r[2];
    const double error = 4.0 * std::numeric_limits<double>::epsilon() *
                         (std::fabs(r[0] * p.x) + std::fabs(r[1] * p.y) + std::fabs(r[2]));
    if (!(error > 1e-9 * std::max(1.0, std::fabs(v)))) return v;
    return exact_affine(r, p);
}

}  // namespace

ViewBox::Vertex ViewBox::vertex(Point p) const {
    const Point q{affine_at(place_.x, p), affine_at(place_.y, p)};
    if (!finite(p) || (std::fabs(q.x) < kHalfLargest && std::fabs(q.y) < kHalfLargest)) return {q, p};
    // Each axis on its own: one that has a place (x of a point at x, 1e306 through a
    // camera zoomed 1e4) is scaled exactly, one that overflows is summed at the scale,
    // where it keeps its sign and, where its terms cancel, its value.
    const auto scaled = [&](const std::array<double, 3>& row, double v) {
        return std::isfinite(v) ? std::ldexp(v, -kFarScale) : at_row(row, p, kFarScale);
    };
    return {{scaled(place_.x, q.x), scaled(place_.y, q.y)}, p, false, kFarScale};
}

Point ViewBox::at_scale(const Vertex& v, int scale) {
    return {std::ldexp(v.clip.x, v.scale - scale), std::ldexp(v.clip.y, v.scale - scale)};
}

double ViewBox::beyond(int side, Point clip, int scale) const {
    const double v = side < 2 ? clip.x : clip.y, k = side < 2 ? kx_ : ky_;
    return (side % 2 == 0 ? v : -v) - (scale == 0 ? k : std::ldexp(k, -scale));
}

bool ViewBox::holds(Point p) const {
    if (!finite(p)) return false;
    const Vertex v = vertex(p);
    for (int side = 0; side < 4; ++side)
        if (!(beyond(side, v) <= 0.0)) return false;
    return true;
}

namespace {

// s * (r0 x + r1 y + r2) - k at p, exactly.
Expansion affine(const std::array<double, 3>& r, double s, double k, Point p) {
    Expansion e;
    e.reserve(8);
    grow_product(e, s * r[0], p.x);
    grow_product(e, s * r[1], p.y);
    grow(e, s * r[2]);
    grow(e, -k);
    return e;
}

double exact_affine(const std::array<double, 3>& r, Point p) {
    // Products past this overflow; such far points (64-bit input only) keep the plain sum.
    if (!(std::fabs(p.x) <= 1e290 && std::fabs(p.y) <= 1e290)) return r[0] * p.x + r[1] * p.y + r[2];
    return approximate(affine(r, 1.0, 0.0, p));
}

}  // namespace

Expansion ViewBox::exact_clip(const Vertex& v, int axis) const {
    if (v.made) return {axis == 0 ? v.clip.x : v.clip.y};
    return affine(axis == 0 ? place_.x : place_.y, 1.0, 0.0, v.model);
}

ViewBox::Vertex ViewBox::cross(int side, const Vertex& a, const Vertex& b) const {
    const double k = side % 2 == 0 ? (side < 2 ? kx_ : ky_) : -(side < 2 ? kx_ : ky_);
    // The crossing whose other coordinate is `along`, both at 2^-scale of their size;
    // held as they are where that is near enough.
    const auto made = [&](double along, int scale) {
        if (scale != 0 && std::fabs(std::ldexp(along, scale)) < kHalfLargest) {
            along = std::ldexp(along, scale);
            scale = 0;
        }
        const double on = std::ldexp(k, -scale);
        const Point clip = side < 2 ? Point{on, along} : Point{along, on};
        return Vertex{clip, unplace(clip, scale), true, scale};
    };
    // With c the crossed clip coordinate and o the other, the crossing has o = (o_a c_b -
    // o_b c_a + k (o_b - o_a)) / (c_b - c_a). Summed exactly from each end's exact clip
    // coordinates (a kept point's from its model coordinates, a made one's as made), it
    // places a line between two far points that passes the view as exactly as the
    // points themselves, where their rounded clip coordinates are off by more than the
    // view is wide.
    const double bound = 1e100;
    const auto moderate = [&](const Vertex& v) {
        const Point p = v.made ? v.clip : v.model;
        return v.scale == 0 && std::fabs(p.x) <= bound && std::fabs(p.y) <= bound;
    };
    if (moderate(a) && moderate(b)) {
        const int c = side < 2 ? 0 : 1;
        const Expansion ca = exact_clip(a, c), cb = exact_clip(b, c);
        const Expansion oa = exact_clip(a, 1 - c), ob = exact_clip(b, 1 - c);
        Expansion numerator = product(oa, cb), denominator = cb;
        for (const double part : product(ob, ca)) grow(numerator, -part);
        for (const double part : ob) grow_product(numerator, k, part);
        for (const double part : oa) grow_product(numerator, -k, part);
        for (const double part : ca) grow(denominator, -part);
        const double along = approximate(numerator) / approximate(denominator);
        if (std::isfinite(along)) return made(along, 0);
    }
    // Points past that (64-bit input only): from the rounded clip coordinates, measured
    // from the end nearer the side, as 1 - t would round the parameter from the other
    // end away. Both ends at one scale, which keeps the line between them: a segment
    // from 0.3, 1e310 to 0.3, -1e310 crosses the view at 0.3.
    const int scale = std::max(a.scale, b.scale);
    const Point pa = at_scale(a, scale), pb = at_scale(b, scale);
    const double fa = beyond(side, pa, scale), fb = beyond(side, pb, scale);
    const bool from_b = std::fabs(fb) < std::fabs(fa);
    const Point near = from_b ? pb : pa, far = from_b ? pa : pb;
    const double fn = from_b ? fb : fa, ff = from_b ? fa : fb;
    const double u = std::isfinite(fn / (fn - ff)) ? std::clamp(fn / (fn - ff), 0.0, 1.0) : 0.0;
    return made(side < 2 ? near.y + u * (far.y - near.y) : near.x + u * (far.x - near.x), scale);
}

std::vector<Point> ViewBox::clip_ring(std::span<const Point> ring) const {
    std::vector<Vertex> in, out;
    in.reserve(ring.size());
    for (const Point& p : ring) in.push_back(vertex(p));
    for (int side = 0; side < 4 && !in.empty(); ++side) {
        out.clear();
        out.reserve(in.size() + 4);
        const Vertex* prev = &in.back();
        bool prev_in = beyond(side, *prev) <= 0.0;
        for (const Vertex& cur : in) {
            const bool cur_in = beyond(side, cur) <= 0.0;
            if (cur_in != prev_in) out.push_back(cross(side, *prev, cur));
            if (cur_in) out.push_back(cur);
            prev = &cur;
            prev_in = cur_in;
        }
        in.swap(out);
    }
    std::vector<Point> cut;
    cut.reserve(in.size());
    for (const Vertex& v : in) cut.push_back(v.model);
    return cut;
}

Point ViewBox::direction(const Vertex& a, const Vertex& b) {
    const int scale = std::max(a.scale, b.scale);
    const Point pa = at_scale(a, scale), pb = at_scale(b, scale);
    const Point d{pb.x - pa.x, pb.y - pa.y};
    // A product of two directions this long could overflow: such a one is shortened, by a
    // power of two, which leaves the product's sign as it is.
    const double n = std::max(std::fabs(d.x), std::fabs(d.y));
    if (!(n >= kLongDirection) || !std::isfinite(n)) return d;
    const int shift = std::ilogb(n) - std::ilogb(kLongDirection);
    return {std::ldexp(d.x, -shift), std::ldexp(d.y, -shift)};
}

std::optional<ViewBox::Part> ViewBox::inside_part(const Vertex& a, const Vertex& b) const {
    // Where the segment enters the box is the last of the sides it comes in by, where it
    // leaves the first of those it goes out by. Told apart by the points themselves along
    // the segment: between two far ends their parameters round alike.
    const Point d = direction(a, b);
    const auto ahead = [&](const Vertex& p, const Vertex& q) {
        const Point e = direction(p, q);
        return e.x * d.x + e.y * d.y > 0.0;
    };
    Part part;
    for (int side = 0; side < 4; ++side) {
        const bool a_in = beyond(side, a) <= 0.0, b_in = beyond(side, b) <= 0.0;
        if (!a_in && !b_in) return std::nullopt;
        if (a_in && b_in) continue;
        const Vertex at = cross(side, a, b);
        if (!a_in && (!part.enter || ahead(*part.enter, at))) part.enter = at;
        if (a_in && (!part.leave || ahead(at, *part.leave))) part.leave = at;
    }
    if (part.enter && part.leave && ahead(*part.leave, *part.enter)) return std::nullopt;
    return part;
}

std::array<ViewBox::Vertex, 2> ViewBox::ends(const Vertex& a, const Vertex& b, const Part& part) const {
    return {part.enter ? *part.enter : a, part.leave ? *part.leave : b};
}

std::optional<std::array<Point, 2>> ViewBox::clip_segment(Point a, Point b) const {
    const Vertex va = vertex(a), vb = vertex(b);
    const auto part = inside_part(va, vb);
    if (!part) return std::nullopt;
    const auto [from, to] = ends(va, vb, *part);
    return std::array<Point, 2>{from.model, to.model};
}

std::vector<std::vector<Point>> ViewBox::clip_polyline(std::span<const Point> line) const {
    std::vector<std::vector<Point>> runs;
    std::vector<Point> run;
    const auto finish = [&] {
        if (run.size() >= 2) runs.push_back(std::move(run));
        run.clear();
    };
    if (line.empty()) return runs;
    Vertex a = vertex(line[0]);
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const Vertex b = vertex(line[i + 1]);
        const auto part = inside_part(a, b);
        if (!part) {
            finish();
        } else {
            const auto [from, to] = ends(a, b, *part);
            // It comes into the box here: a new run.
            if (part->enter) finish();
            const Point p = from.model, q = to.model;
            if (run.empty() || !(run.back() == p)) run.push_back(p);
            if (!(run.back() == q)) run.push_back(q);
            if (part->leave) finish();
        }
        a = b;
    }
    finish();
    return runs;
}

Point ViewBox::clamp(Point p) const {
    if (holds(p) || !finite(p)) return p;
    // Axis by axis, at the point's own scale: a corner at 1e308 lands on the box's side on
    // its far axis and keeps its place on the other.
    const Vertex v = vertex(p);
    const double kx = std::ldexp(kx_, -v.scale), ky = std::ldexp(ky_, -v.scale);
    return unplace({std::clamp(v.clip.x, -kx, kx), std::clamp(v.clip.y, -ky, ky)}, v.scale);
}

Vec2 ViewBox::fan_pivot(std::span<const Vec2> ring) const {
    Point lo{kInf, kInf}, hi{-kInf, -kInf};
    for (const Vec2 v : ring) {
        const Point q = place_.at({v.x, v.y});
        lo = {std::min(lo.x, q.x), std::min(lo.y, q.y)};
        hi = {std::max(hi.x, q.x), std::max(hi.y, q.y)};
    }
    // The middle of the ring's box as placed, not as given: under a rotating or shearing
    // model matrix the middle of the given box may lie far from the view.
    const Point mid = ring.empty() ? Point{0.0, 0.0} : unplace({(lo.x + hi.x) / 2.0, (lo.y + hi.y) / 2.0});
    return {static_cast<float>(mid.x), static_cast<float>(mid.y)};
}

void ViewBox::fit_cover(std::span<const Vec2> fan, std::array<Vec2, 6>& cover) const {
    if (fan.empty()) return;
    const auto narrowed = [](Point p) { return Vec2{static_cast<float>(p.x), static_cast<float>(p.y)}; };
    Point lo{kInf, kInf}, hi{-kInf, -kInf};
    // How large the terms of a placement are: the 32-bit corners and the stages' own
    // single-precision placement round by a small part of that.
    Point magnitude{0.0, 0.0};
    for (const Vec2 v : fan) {
        const Point p{v.x, v.y}, q = place_.at(p);
        lo = {std::min(lo.x, q.x), std::min(lo.y, q.y)};
        hi = {std::max(hi.x, q.x), std::max(hi.y, q.y)};
        const auto size = [&](const std::array<double, 3>& row) {
            return std::fabs(row[0] * p.x) + std::fabs(row[1] * p.y) + std::fabs(row[2]);
        };
        magnitude = {std::max(magnitude.x, size(place_.x)), std::max(magnitude.y, size(place_.y))};
    }
    const double pad_x = (hi.x - lo.x) + std::ldexp(magnitude.x, -16);
    const double pad_y = (hi.y - lo.y) + std::ldexp(magnitude.y, -16);
    const Point c0{std::max(lo.x - pad_x, -kx_), std::max(lo.y - pad_y, -ky_)};
    const Point c1{std::min(hi.x + pad_x, kx_), std::min(hi.y + pad_y, ky_)};
    const Vec2 a = narrowed(unplace(c0)), b = narrowed(unplace({c1.x, c0.y})), c = narrowed(unplace(c1)),
               d = narrowed(unplace({c0.x, c1.y}));
    cover = {a, b, c, a, c, d};
}

void placed_cut_ring(const ViewBox& box, std::span<const Point> ring, const GpuPlacement& at,
                     std::array<double, 2> base, std::vector<Vec2>& out) {
    out.clear();
    for (const Point p : box.clip_ring(ring)) {
        const Vec2 v = at.point_from(base, p.x, p.y);
        if (out.empty() || !(out.back() == v)) out.push_back(v);
    }
    while (out.size() > 1 && out.back() == out.front()) out.pop_back();
}

}  // namespace kelvo::placement::view_clip
