// The GPU half of placement: how a layer's positions reach the GPU so that 32 bits place
// them where double places them, at any zoom double can express.
//
// The CPU knows where model coordinates land, in double (positioning::ClipPlacement: the
// model matrix, the camera, the aspect ratio and the units, per axis an affine map to
// clip space). A vertex stage that multiplied the camera and data in 32 bits would lose
// what the view shows: at 1.7e9 seconds a 32-bit float steps by 128 seconds, and a
// camera framing [0, 1e-8] has a translation, 1e8 - 1, that no 32-bit float holds. So
// what the GPU takes is made relative to the view, per axis:
// - an origin, the model point at the middle of the plot area, is subtracted from every
//   coordinate: data near the view become small numbers, where 32 bits are fine;
// - the difference is scaled by a power of two that brings the placement's factors near 1,
//   so that neither a view 1e38 wide (factors below the smallest normal 32-bit float,
//   which the GPU flushes to zero) nor one 1e-30 wide leaves the 32-bit range; a power
//   of two scales exactly;
// - the placement, with the origin and the scale taken out, is narrowed to 32 bits: its
//   factors are near 1 and its translation near 0.
// The axes of 64-bit columns (Float64, Int64, Uint64) are shifted on the CPU, in double,
// before their values are narrowed: their precision is kept whatever their magnitude.
// Other columns go to the GPU as they are, and the vertex stage subtracts an origin that
// 32 bits hold: two 32-bit numbers within a factor of two of each other subtract exactly,
// so a Float32 column keeps the precision it was given in, and the GPU's work on it grows
// by one subtraction and one product.
//
// Lengths in data units (a radius, a stroke width) take the linear part of the all-Data
// placement, scaled the same way by a power of two of their own. Where that power lies
// past what a 32-bit float holds as a normal number (a view wider than about 1e38, or
// narrower than about 1e-38), the CPU applies it to the lengths themselves, in double:
// a stroke 5 % as wide as a view 1e300 wide is 5e298 data units, which no 32-bit float
// holds, and a factor near 1e-300, which every 32-bit float flushes to 0.
//
// The block a shader reads (gpu_placement.wgsl) is 64 bytes, at byte 16 of a mark layer's
// uniform block.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <initializer_list>

#include "core/gpu/resources.hpp"
#include "core/numeric_data.hpp"
#include "core/positioning.hpp"

namespace kelvo::placement {

using positioning::ClipPlacement;

// What the GPU takes of one axis of model coordinates: (v - origin) · 2^exponent.
struct AxisShift {
    double origin = 0.0;
    int exponent = 0;
    bool on_cpu = false;  // the CPU shifts the axis's values (64-bit columns); else the vertex stage does
};

class GpuPlacement {
public:
    // `place` puts the layer's positions in clip space (their units' placement);
    // `lengths` is the all-Data placement, whose linear part takes data-unit lengths.
    // `on_cpu` says, for x and y, whether the CPU shifts that axis's coordinates: true
    // where a 64-bit column lies (wide_columns), or where the layer makes the coordinates
    // itself (a cut, a text layout) and hands every one through shifted().
    GpuPlacement(const ClipPlacement& place, const ClipPlacement& lengths, std::array<bool, 2> on_cpu);

    const AxisShift& axis(std::size_t a) const { return axes_.at(a); }

    // The number the GPU takes for coordinate v of axis `a`, on an axis the CPU shifts:
    // (v - origin) · 2^exponent, in double; narrowed by the caller, who knows what a value
    // past 32 bits means for its geometry (narrowed() below, view_clip::narrow).
    double shifted(std::size_t a, double v) const;

    // A coordinate column of axis `a` as the GPU takes it: on an axis the CPU shifts, its
    // values shifted and narrowed (saturated at the largest 32-bit float: such a value
    // lies more than 2^127 clip units away, and saturated it stays out of sight without
    // an infinity that a product turns into NaN); else the column as given.
    numeric_data::NumericData column(std::size_t a, const numeric_data::NumericData& values) const;

    // Where shifted coordinates land in clip space, in double: the placement the GPU takes,
    // before it is narrowed. Geometry a layer makes in shifted coordinates (a fill's fan)
    // is placed by it.
    ClipPlacement shifted_placement() const { return ClipPlacement{x_, y_}; }

    // A data-unit length (a radius, a stroke width) as data_vector_clip takes it: scaled
    // in double where the power of two of lengths lies past the GPU's, else as given.
    double length(double a) const { return std::ldexp(a, length_on_cpu_); }
    // The same for a column of lengths: the column as given when nothing is scaled.
    numeric_data::NumericData lengths(const numeric_data::NumericData& values) const;

    // The 64-byte block of gpu_placement.wgsl, at `offset` of a uniform block.
    void write(gpu::UniformWriter& u, std::size_t offset) const;
    static constexpr std::size_t kBlockSize = 64;

private:
    std::array<AxisShift, 2> axes_;
    std::array<double, 3> x_{}, y_{};  // the placement of shifted coordinates
    std::array<double, 4> length_{};   // the linear part of the all-Data placement, over 2^exponent
    int length_on_gpu_ = 0;            // the part of that exponent the vertex stage applies (x.w) ...
    int length_on_cpu_ = 0;            // ... and the part length() applies
};

// The model point at the middle of the plot area, where the placement gives clip (0, 0);
// (0, 0) where the placement cannot be undone (a singular model matrix), which keeps the
// placement as it was.
std::array<double, 2> middle(const ClipPlacement& place);

// Whether any of the columns holds 64-bit elements: its axis is then shifted on the CPU.
bool wide_columns(std::initializer_list<const numeric_data::NumericData*> columns);

// The column's values shifted as an axis the CPU shifts, (v - origin) · 2^exponent in
// double, and narrowed (saturating, as GpuPlacement::column says).
numeric_data::NumericData shifted_column(const numeric_data::NumericData& values, double origin, int exponent);

// The exponent of the power of two nearest below m, which brings m to [1, 2); 0 when m is
// 0 or not finite (then there is nothing to bring near 1). Clamped to the powers of two a
// 32-bit float holds as normal numbers when `for_gpu` (the GPU flushes smaller ones).
int scale_exponent(double m, bool for_gpu);

// A double as the GPU takes it: the nearest 32-bit float, saturated at the largest one
// (NaN stays NaN).
float narrowed(double v);

}  // namespace kelvo::placement
