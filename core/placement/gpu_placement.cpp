#include "core/placement/gpu_placement.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/elements.hpp"
#include "core/error.hpp"
#include "core/numeric_cast.hpp"

namespace kelvo::placement {
namespace {

using numeric_data::ElementType;
using numeric_data::NumericData;

// The powers of two a 32-bit float holds as a normal number: the GPU flushes smaller ones.
constexpr int kLeastExponent = std::numeric_limits<float>::min_exponent - 1;  // 2^-126
constexpr int kGreatestExponent = std::numeric_limits<float>::max_exponent - 1;  // 2^127

// The column's values as (v - origin) · 2^exponent in double (64-bit integers whole),
// narrowed.
NumericData shifted_column(const NumericData& values, double origin, int exponent) {
    // ldexp of every element would cost a call each; a power of two as a factor is as exact
    // (the exponent of a factor near a finite placement's stays well inside double's range).
    const double scale = std::ldexp(1.0, exponent);
    return values.visit([&](const auto& shared) {
        Elements<float> out(shared->size());
        std::transform(shared->begin(), shared->end(), out.begin(),
                       [&](auto v) { return narrowed(difference(coordinate_of(v), origin) * scale); });
        return NumericData::from_vector(std::move(out));
    });
}

}  // namespace

int scale_exponent(double m, bool for_gpu) {
    if (!(m > 0.0) || !std::isfinite(m)) return 0;
    const int e = std::ilogb(m);
    return for_gpu ? std::clamp(e, kLeastExponent, kGreatestExponent) : e;
}

bool holds_subnormals(const NumericData& column) {
    const auto* shared = column.values_if<float>();
    if (!shared || !*shared) return false;
    const Elements<float>& values = **shared;
    // The bits of each value, in blocks whose test the compiler can run several lanes at a
    // time: a subnormal has no exponent bits and some mantissa bits.
    constexpr std::size_t kBlock = 1024;
    constexpr std::uint32_t kExponent = 0x7f800000u, kMantissa = 0x007fffffu;
    for (std::size_t start = 0; start < values.size(); start += kBlock) {
        const std::size_t end = std::min(values.size(), start + kBlock);
        std::uint32_t found = 0;
        for (std::size_t i = start; i < end; ++i) {
            const auto bits = std::bit_cast<std::uint32_t>(values[i]);
            found |= static_cast<std::uint32_t>((bits & kExponent) == 0) & static_cast<std::uint32_t>((bits & kMantissa) != 0);
        }
        if (found) return true;
    }
    return false;
}

bool wide_columns(std::initializer_list<const NumericData*> columns) {
    return std::any_of(columns.begin(), columns.end(), [](const NumericData* c) {
        const ElementType t = c->element_type();
        return t == ElementType::Float64 || t == ElementType::Int64 || t == ElementType::Uint64 || holds_subnormals(*c);
    });
}

std::array<double, 2> middle(const ClipPlacement& place) {
    const auto inverse = scaled_inverse(affine_matrix(place));
    if (!inverse) return {0.0, 0.0};
    // The point the placement takes to clip (0, 0): the inverse's translation.
    const double ox = (*inverse)[12], oy = (*inverse)[13];
    if (!(std::isfinite(ox) && std::isfinite(oy))) return {0.0, 0.0};
    return {ox, oy};
}

AxisShift AxisShift::about(double middle, double largest, bool on_cpu) {
    AxisShift axis;
    axis.on_cpu = on_cpu;
    // The vertex stage subtracts and scales in 32 bits: an origin and a power of two that
    // 32 bits hold.
    axis.exponent = scale_exponent(largest, !on_cpu);
    axis.origin = on_cpu ? middle : narrowed(middle);
    return axis;
}

float AxisShift::taken(double v) const { return narrowed(on_cpu ? shifted(v) : v); }
float AxisShift::taken(const Coordinate& v) const {
    return narrowed(on_cpu ? shifted(v) : v.value + v.rest);
}

NumericData AxisShift::column(const NumericData& values) const {
    return on_cpu ? shifted_column(values, origin, exponent) : values;
}

float AxisShift::gpu_origin() const { return on_cpu ? 0.0f : narrowed(origin); }
float AxisShift::gpu_scale() const { return on_cpu ? 1.0f : narrowed(std::ldexp(1.0, exponent)); }

GpuPlacement::GpuPlacement(const ExactPlacement& place, const ClipPlacement& lengths, std::array<bool, 2> on_cpu,
                           std::array<double, 2> base) {
    const ClipPlacement rounded = place.rounded();
    const std::array<double, 2> middle = placement::middle(rounded);
    for (std::size_t k = 0; k < 2; ++k) {
        axes_[k] = AxisShift::about(middle[k] - base[k], std::max(std::fabs(rounded.x[k]), std::fabs(rounded.y[k])),
                                    on_cpu[k]);
        x_[k] = std::ldexp(rounded.x[k], -axes_[k].exponent);
        y_[k] = std::ldexp(rounded.y[k], -axes_[k].exponent);
    }
    // Where the origin lands, from the placement's exact factors: near 0, what remains of
    // terms that may be 1e14 and cancel. The origin is base + origin, summed exactly.
    const auto model = [&](std::size_t k) { return DoubleDouble{base[k], 0.0} + axes_[k].origin; };
    x_[2] = place.at(0, model(0), model(1));
    y_[2] = place.at(1, model(0), model(1));

    const std::array<double, 4> linear{lengths.x[0], lengths.x[1], lengths.y[0], lengths.y[1]};
    double largest = 0.0;
    for (const double v : linear) largest = std::max(largest, std::fabs(v));  // NaN never is
    // Applied on the GPU where a 32-bit float holds the power of two, and holds as normal
    // numbers the lengths so narrow a view shows (down to 2^-24 of its width: a length of
    // 1e-38 in a view 1e-37 wide would reach the GPU as a subnormal, which it takes as 0);
    // on the CPU otherwise. Never split, so that a length near the view's size stays near 1
    // on the GPU too.
    constexpr int kLengthsBelowTheView = 24;
    const int exponent = scale_exponent(largest, false);
    length_on_gpu_ = exponent == scale_exponent(largest, true) && exponent <= kGreatestExponent - kLengthsBelowTheView
                         ? exponent
                         : 0;
    length_on_cpu_ = exponent - length_on_gpu_;
    for (std::size_t i = 0; i < 4; ++i) length_[i] = std::ldexp(linear[i], -exponent);
}

const GpuPlacement& GpuPlacement::as_given() {
    static const GpuPlacement identity = [] {
        GpuPlacement p;
        for (AxisShift& axis : p.axes_) axis.on_cpu = true;
        p.x_ = {1.0, 0.0, 0.0};
        p.y_ = {0.0, 1.0, 0.0};
        p.length_ = {1.0, 0.0, 0.0, 1.0};
        return p;
    }();
    return identity;
}

NumericData GpuPlacement::interleaved(const NumericData& points) const {
    if (!axes_[0].on_cpu && !axes_[1].on_cpu) return points;
    return points.visit([&](const auto& values) {
        Elements<float> out(values->size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = coordinate(i % 2, coordinate_of((*values)[i]));
        return NumericData::from_vector(std::move(out));
    });
}

void GpuPlacement::check(std::size_t a, double v, const Where& where) const {
    check_coordinate(v, shifted(a, v), where);
}

void GpuPlacement::check(std::size_t a, const Coordinate& v, const Where& where) const {
    check_coordinate(v.value, shifted(a, v), where);
}

float GpuPlacement::checked(std::size_t a, const Coordinate& v, const Where& where) const {
    const AxisShift& axis = axes_.at(a);
    const double shifted = axis.shifted(v);
    check_coordinate(v.value, shifted, where);
    return narrowed(axis.on_cpu ? shifted : v.value + v.rest);
}

positioning::Vec2 GpuPlacement::point_from(std::array<double, 2> base, double x, double y) const {
    if (base[0] == 0.0 && base[1] == 0.0) return point(x, y);
    return {coordinate(0, sum(base[0], x)), coordinate(1, sum(base[1], y))};
}

void GpuPlacement::check_column(std::size_t a, const NumericData& values, std::string_view key) const {
    each_float(values, [&](std::size_t i, double v) { check(a, v, {key, i}); });
    // Integers past 2^128 do not exist; a 64-bit one shifted lies within 32 bits' range.
}

void GpuPlacement::check_interleaved(const NumericData& points, std::string_view key) const {
    each_float(points, [&](std::size_t i, double v) { check(i % 2, v, {key, i}); });
}

NumericData GpuPlacement::lengths(const NumericData& values) const {
    return length_on_cpu_ == 0 ? values : shifted_column(values, 0.0, length_on_cpu_);
}

void GpuPlacement::write(gpu::UniformWriter& u, std::size_t offset) const {
    const auto f = [](double v) { return narrowed(v); };
    u.vec4(offset, {f(x_[0]), f(x_[1]), f(x_[2]), f(std::ldexp(1.0, length_on_gpu_))})
        .vec4(offset + 16, {f(y_[0]), f(y_[1]), f(y_[2]), 0.0f})
        .vec4(offset + 32, {axes_[0].gpu_origin(), axes_[1].gpu_origin(), axes_[0].gpu_scale(), axes_[1].gpu_scale()})
        .vec4(offset + 48, {f(length_[0]), f(length_[1]), f(length_[2]), f(length_[3])});
}

EyePlacement eye_placement(const positioning::Mat4d& c, std::array<bool, 3> on_cpu) {
    std::array<double, 3> eye{};
    if (const auto inverse = scaled_inverse(c)) {
        const double w = (*inverse)[15];
        for (std::size_t k = 0; k < 3; ++k) eye[k] = (*inverse)[12 + k] / w;
        if (!std::all_of(eye.begin(), eye.end(), [](double v) { return std::isfinite(v); })) eye = {};
    }
    EyePlacement out;
    std::array<DoubleDouble, 4> translation{};
    for (std::size_t r = 0; r < 4; ++r) translation[r] = {c[12 + r], 0.0};
    positioning::Mat4d relative = c;
    for (std::size_t k = 0; k < 3; ++k) {
        double largest = 0.0;
        for (std::size_t r = 0; r < 4; ++r) largest = std::max(largest, std::fabs(c[4 * k + r]));
        out.axes[k] = AxisShift::about(eye[k], largest, on_cpu[k]);
        for (std::size_t r = 0; r < 4; ++r) {
            translation[r] = translation[r] + DoubleDouble{c[4 * k + r], 0.0} * out.axes[k].origin;
            relative[4 * k + r] = std::ldexp(c[4 * k + r], -out.axes[k].exponent);
        }
    }
    for (std::size_t r = 0; r < 4; ++r) relative[12 + r] = translation[r].hi;
    for (std::size_t i = 0; i < 16; ++i) out.camera[i] = narrowed(relative[i]);
    return out;
}

}  // namespace kelvo::placement
