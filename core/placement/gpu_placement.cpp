#include "core/placement/gpu_placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/elements.hpp"

namespace kelvo::placement {
namespace {

using numeric_data::ElementType;
using numeric_data::NumericData;

// The powers of two a 32-bit float holds as a normal number: the GPU flushes smaller ones.
constexpr int kLeastExponent = std::numeric_limits<float>::min_exponent - 1;  // 2^-126
constexpr int kGreatestExponent = std::numeric_limits<float>::max_exponent - 1;  // 2^127

// r0 px + r1 py + r2 with the products' rounding kept and the terms summed with their
// errors: the origin is the point where this cancels to about 0, and a plain sum of terms
// near 1e12 would leave a remainder of their rounding, 1e-4 of the plot area.
double affine(const std::array<double, 3>& r, double px, double py) {
    const double p0 = r[0] * px, p1 = r[1] * py;
    const double terms[5] = {p0, p1, r[2], std::fma(r[0], px, -p0), std::fma(r[1], py, -p1)};
    double sum = 0.0, lost = 0.0;
    for (const double t : terms) {
        const double s = sum + t;
        lost += std::fabs(sum) >= std::fabs(t) ? (sum - s) + t : (t - s) + sum;
        sum = s;
    }
    return sum + lost;
}

}  // namespace

int scale_exponent(double m, bool for_gpu) {
    if (!(m > 0.0) || !std::isfinite(m)) return 0;
    const int e = std::ilogb(m);
    return for_gpu ? std::clamp(e, kLeastExponent, kGreatestExponent) : e;
}

float narrowed(double v) {
    constexpr double kLargest = std::numeric_limits<float>::max();
    return static_cast<float>(std::clamp(v, -kLargest, kLargest));
}

bool wide_columns(std::initializer_list<const NumericData*> columns) {
    return std::any_of(columns.begin(), columns.end(), [](const NumericData* c) {
        const ElementType t = c->element_type();
        return t == ElementType::Float64 || t == ElementType::Int64 || t == ElementType::Uint64;
    });
}

std::array<double, 2> middle(const ClipPlacement& place) {
    // Each row scaled by a power of two that brings its factors near 1, which leaves the
    // point where both are 0 as it is: a view 1e300 wide has factors near 1e-300, whose
    // products underflow to 0 unscaled. Where nothing underflows, the same to the bit.
    const auto scaled_row = [](const std::array<double, 3>& r) {
        const int k = scale_exponent(std::max(std::fabs(r[0]), std::fabs(r[1])), false);
        return std::array<double, 3>{std::ldexp(r[0], -k), std::ldexp(r[1], -k), std::ldexp(r[2], -k)};
    };
    const auto [a, b, c] = scaled_row(place.x);
    const auto [d, e, f] = scaled_row(place.y);
    const double det = a * e - b * d;
    const double ox = (b * f - e * c) / det, oy = (d * c - a * f) / det;
    if (!(std::isfinite(ox) && std::isfinite(oy))) return {0.0, 0.0};
    return {ox, oy};
}

GpuPlacement::GpuPlacement(const ClipPlacement& place, const ClipPlacement& lengths, std::array<bool, 2> on_cpu) {
    const std::array<double, 2> middle = placement::middle(place);
    for (std::size_t k = 0; k < 2; ++k) {
        AxisShift& axis = axes_[k];
        axis.on_cpu = on_cpu[k];
        // The vertex stage subtracts and scales in 32 bits: an origin and a power of two
        // that 32 bits hold.
        axis.exponent = scale_exponent(std::max(std::fabs(place.x[k]), std::fabs(place.y[k])), !axis.on_cpu);
        axis.origin = axis.on_cpu ? middle[k] : narrowed(middle[k]);
        x_[k] = std::ldexp(place.x[k], -axis.exponent);
        y_[k] = std::ldexp(place.y[k], -axis.exponent);
    }
    x_[2] = affine(place.x, axes_[0].origin, axes_[1].origin);
    y_[2] = affine(place.y, axes_[0].origin, axes_[1].origin);

    const std::array<double, 4> linear{lengths.x[0], lengths.x[1], lengths.y[0], lengths.y[1]};
    double largest = 0.0;
    for (const double v : linear) largest = std::max(largest, std::fabs(v));  // NaN never is
    // Applied on the GPU where a 32-bit float holds the power of two, on the CPU otherwise:
    // never split, so that a length near the view's size stays near 1 on the GPU too.
    const int exponent = scale_exponent(largest, false);
    length_on_gpu_ = exponent == scale_exponent(largest, true) ? exponent : 0;
    length_on_cpu_ = exponent - length_on_gpu_;
    for (std::size_t i = 0; i < 4; ++i) length_[i] = std::ldexp(linear[i], -exponent);
}

double GpuPlacement::shifted(std::size_t a, double v) const {
    const AxisShift& axis = axes_.at(a);
    return std::ldexp(v - axis.origin, axis.exponent);
}

NumericData GpuPlacement::column(std::size_t a, const NumericData& values) const {
    const AxisShift& axis = axes_.at(a);
    return axis.on_cpu ? shifted_column(values, axis.origin, axis.exponent) : values;
}

NumericData GpuPlacement::lengths(const NumericData& values) const {
    return length_on_cpu_ == 0 ? values : shifted_column(values, 0.0, length_on_cpu_);
}

NumericData shifted_column(const NumericData& values, double origin, int exponent) {
    // ldexp of every element would cost a call each; a power of two as a factor is as exact
    // (the exponent of a factor near a finite placement's stays well inside double's range).
    const double scale = std::ldexp(1.0, exponent);
    return values.visit([&](const auto& shared) {
        Elements<float> out(shared->size());
        std::transform(shared->begin(), shared->end(), out.begin(),
                       [&](auto v) { return narrowed((static_cast<double>(v) - origin) * scale); });
        return NumericData::from_vector(std::move(out));
    });
}

void GpuPlacement::write(gpu::UniformWriter& u, std::size_t offset) const {
    const auto f = [](double v) { return narrowed(v); };
    // A shifted axis reaches the vertex stage as it will be placed: origin 0, scale 1.
    const auto origin = [&](std::size_t k) { return axes_[k].on_cpu ? 0.0f : f(axes_[k].origin); };
    const auto scale = [&](std::size_t k) { return axes_[k].on_cpu ? 1.0f : f(std::ldexp(1.0, axes_[k].exponent)); };
    u.vec4(offset, {f(x_[0]), f(x_[1]), f(x_[2]), f(std::ldexp(1.0, length_on_gpu_))})
        .vec4(offset + 16, {f(y_[0]), f(y_[1]), f(y_[2]), 0.0f})
        .vec4(offset + 32, {origin(0), origin(1), scale(0), scale(1)})
        .vec4(offset + 48, {f(length_[0]), f(length_[1]), f(length_[2]), f(length_[3])});
}

}  // namespace kelvo::placement
