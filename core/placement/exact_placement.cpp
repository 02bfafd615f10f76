#include "core/placement/exact_placement.hpp"

#include <algorithm>
#include <cmath>

#include "core/placement/gpu_placement.hpp"

namespace kelvo::placement {

using positioning::Mat4d;
using positioning::Vec2d;
using render_traits::UnitsMode;

namespace {

DoubleDouble exact(double v) { return {v, 0.0}; }

// Row k of a placement at (px, py), before rounding.
DoubleDouble row_at(const std::array<DoubleDouble, 3>& r, double px, double py) {
    return r[0] * px + r[1] * py + r[2];
}


// What the placement `rows` of the point p leaves over to (cx, cy), taken back through
// the inverse m of their linear part; (0, 0) where that is not a number.
Vec2d correction(const std::array<std::array<DoubleDouble, 3>, 2>& rows, const Mat4d& m, Vec2d p, double cx,
                 double cy) {
    const double left_x = (exact(cx) - row_at(rows[0], p.x, p.y)).hi;
    const double left_y = (exact(cy) - row_at(rows[1], p.x, p.y)).hi;
    const Vec2d d{m[0] * left_x + m[4] * left_y, m[1] * left_x + m[5] * left_y};
    if (!(std::isfinite(d.x) && std::isfinite(d.y))) return {0.0, 0.0};
    return d;
}

}  // namespace

ExactPlacement ExactPlacement::of(const positioning::ClipPlacement& rounded) {
    ExactPlacement out;
    for (std::size_t c = 0; c < 3; ++c) {
        out.rows[0][c] = exact(rounded.x[c]);
        out.rows[1][c] = exact(rounded.y[c]);
    }
    return out;
}

double ExactPlacement::at(std::size_t k, double px, double py) const {
    const auto& r = rows.at(k);
    const double v = row_at(r, px, py).hi;
    if (std::isfinite(v) || !std::isfinite(px) || !std::isfinite(py)) return v;
    return r[0].hi * px + r[1].hi * py + r[2].hi;
}

double ExactPlacement::at(std::size_t k, DoubleDouble px, DoubleDouble py) const {
    const auto& r = rows.at(k);
    const double v = (r[0] * px + r[1] * py + r[2]).hi;
    if (std::isfinite(v) || !std::isfinite(px.hi) || !std::isfinite(py.hi)) return v;
    return at(k, px.hi, py.hi);
}

double ExactPlacement::normalized_at(std::size_t k, double px, double py) const {
    const DoubleDouble v = row_at(rows.at(k), px, py);
    if (!std::isfinite(v.hi)) return (at(k, px, py) + 1.0) / 2.0;
    // Adding 1 and halving lose nothing the sum does not: the fraction rounds once.
    return ((v + 1.0) * 0.5).hi;
}

double ExactPlacement::normalized_at(std::size_t k, DoubleDouble px, DoubleDouble py) const {
    const auto& r = rows.at(k);
    const DoubleDouble v = r[0] * px + r[1] * py + r[2];
    if (!std::isfinite(v.hi)) return (at(k, px, py) + 1.0) / 2.0;
    return ((v + 1.0) * 0.5).hi;
}

positioning::ClipPlacement ExactPlacement::rounded() const {
    positioning::ClipPlacement out;
    for (std::size_t c = 0; c < 3; ++c) {
        out.x[c] = rows[0][c].hi;
        out.y[c] = rows[1][c].hi;
    }
    return out;
}

std::optional<Vec2d> ExactPlacement::unplace(double cx, double cy) const {
    const auto inverse = scaled_inverse(affine_matrix(rounded()));
    if (!inverse) return std::nullopt;
    const Mat4d& m = *inverse;
    const auto solve = [&](double u, double v) { return Vec2d{m[0] * u + m[4] * v, m[1] * u + m[5] * v}; };
    Vec2d p = solve(cx - rows[0][2].hi, cy - rows[1][2].hi);
    // A point that is not a number stays one; one past the doubles has nothing to refine.
    if (!(std::isfinite(p.x) && std::isfinite(p.y))) return p;
    // Each step takes away what the exact placement of the point found leaves over; the
    // first brings the point within a few units in the last place, the second to the
    // nearest double or its neighbour.
    for (int step = 0; step < 2; ++step) {
        const Vec2d d = correction(rows, m, p, cx, cy);
        p = {p.x + d.x, p.y + d.y};
    }
    return p;
}

Vec2d ExactPlacement::remainder(Vec2d p, double cx, double cy) const {
    const auto inverse = scaled_inverse(affine_matrix(rounded()));
    if (!inverse || !(std::isfinite(p.x) && std::isfinite(p.y))) return {0.0, 0.0};
    return correction(rows, *inverse, p, cx, cy);
}

ExactPlacement ExactPlacement::measured_from(std::array<double, 2> base) const {
    ExactPlacement out = *this;
    for (std::size_t k = 0; k < 2; ++k) out.rows[k][2] = row_at(rows[k], base[0], base[1]);
    return out;
}

ExactPlacement exact_placement(const Mat4d& camera_view, render_traits::AspectRatioMode mode,
                               render_traits::AspectRatioAlignmentMode alignment, double width, double height,
                               UnitsMode x_units, UnitsMode y_units, const std::optional<positioning::Mat4>& model_matrix) {
    const Mat4d& c = camera_view;
    const Mat4d aspect = positioning::get_aspect_ratio_mat(mode, alignment, width / height);
    const Mat4d model = positioning::widened(model_matrix);
    // Row r of C · NORM_TO_NDC, where NORM_TO_NDC takes (m0, m1, m2, m3) to
    // (2 m0 - m3, 2 m1 - m3, m2, m3).
    const auto camera_row = [&](std::size_t r) {
        return std::array<DoubleDouble, 4>{exact(2.0 * c[r]), exact(2.0 * c[4 + r]), exact(c[8 + r]),
                                           exact(c[12 + r]) - exact(c[r]) - exact(c[4 + r])};
    };
    const std::array<DoubleDouble, 4> w_row = camera_row(3);
    // The factor of model input u (column 0 for x, 1 for y, 3 for the constant) in a row of
    // 4 factors applied to the model matrix's output.
    const auto through_model = [&](const std::array<DoubleDouble, 4>& k) {
        std::array<DoubleDouble, 3> out{};
        constexpr std::size_t kColumn[3] = {0, 4, 12};
        for (std::size_t u = 0; u < 3; ++u) {
            DoubleDouble sum;
            for (std::size_t j = 0; j < 4; ++j) sum = sum + k[j] * model[kColumn[u] + j];
            out[u] = sum;
        }
        return out;
    };
    const auto axis = [&](std::size_t r, UnitsMode units, double size) {
        if (units == UnitsMode::Data) {
            // The aspect-ratio matrix's rows 0 and 1 hold a scale and a translation only:
            // A[r][r] times row r of the rest plus A[r][3] times its row 3.
            const double scale = aspect[5 * r], shift = aspect[12 + r];
            const std::array<DoubleDouble, 4> own = camera_row(r);
            std::array<DoubleDouble, 4> k{};
            for (std::size_t j = 0; j < 4; ++j) k[j] = own[j] * scale + w_row[j] * shift;
            return through_model(k);
        }
        // From the 0-1 space of the plot area (Pixels over its size) to clip space.
        std::array<DoubleDouble, 3> n{};
        constexpr std::size_t kColumn[3] = {0, 4, 12};
        for (std::size_t u = 0; u < 3; ++u) {
            n[u] = exact(model[kColumn[u] + r]);
            if (units == UnitsMode::Pixels) n[u] = n[u] / size;
            n[u] = n[u] * 2.0;
        }
        n[2] = n[2] - exact(1.0);
        return n;
    };
    ExactPlacement out;
    out.rows[0] = axis(0, x_units, width);
    out.rows[1] = axis(1, y_units, height);
    return out;
}

std::optional<Mat4d> scaled_inverse(const Mat4d& m) {
    Mat4d scaled = m;
    std::array<int, 4> row_exponent{};
    for (std::size_t r = 0; r < 4; ++r) {
        double largest = 0.0;
        for (std::size_t c = 0; c < 3; ++c) largest = std::max(largest, std::fabs(m[c * 4 + r]));  // column-major
        row_exponent[r] = scale_exponent(largest, false);
        for (std::size_t c = 0; c < 4; ++c) scaled[c * 4 + r] = std::ldexp(m[c * 4 + r], -row_exponent[r]);
    }
    auto inverse = positioning::invert(scaled);
    if (!inverse) return std::nullopt;
    // (S m)^-1 = m^-1 S^-1, so column j of m^-1 is column j of (S m)^-1 scaled by S's j-th factor.
    for (std::size_t c = 0; c < 4; ++c)
        for (std::size_t r = 0; r < 4; ++r) (*inverse)[c * 4 + r] = std::ldexp((*inverse)[c * 4 + r], -row_exponent[c]);
    return inverse;
}

Mat4d affine_matrix(const positioning::ClipPlacement& place) {
    Mat4d m = positioning::identity<double>();
    m[0] = place.x[0], m[4] = place.x[1], m[12] = place.x[2];
    m[1] = place.y[0], m[5] = place.y[1], m[13] = place.y[2];
    return m;
}

}  // namespace kelvo::placement
