// The GPU half of placement: how a layer's positions reach the GPU so that 32 bits place
// them where double places them, at any zoom double can express.
//
// The CPU knows where model coordinates land (exact_placement.hpp: the model matrix, the
// camera, the aspect ratio and the units, per axis an affine map to clip space, its
// factors kept to about 106 bits). A vertex stage that multiplied the camera and data in 32 bits would lose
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
//   factors are near 1 and its translation, where the origin lands, near 0, evaluated
//   from the exact factors (terms of 1e14 that cancel to 1 leave no rounding behind).
// The axes of 64-bit columns (Float64, Int64, Uint64) are shifted on the CPU, in double,
// before their values are narrowed: their precision is kept whatever their magnitude, a
// 64-bit integer's whole (integer_coordinates.hpp). So are those of Float32 columns that
// hold a subnormal value, which the GPU takes as 0. Other columns go to the GPU as they
// are, and the vertex stage subtracts an origin that 32 bits hold: two 32-bit numbers
// within a factor of two of each other subtract exactly, so a Float32 column keeps the
// precision it was given in, and the GPU's work on it grows by one subtraction and one
// product.
//
// Lengths in data units (a radius, a stroke width) take the linear part of the all-Data
// placement, scaled the same way by a power of two of their own. Where that power lies
// past what a 32-bit float holds as a normal number (a view wider than about 1e38), or
// would leave the lengths of the view as subnormal 32-bit floats (a view narrower than
// about 1e-31), the CPU applies it to the lengths themselves, in double: a stroke 5 % as
// wide as a view 1e300 wide is 5e298 data units, which no 32-bit float holds, and a
// factor near 1e-300, which every 32-bit float flushes to 0.
//
// The block a shader reads (gpu_placement.wgsl) is 64 bytes, at byte 16 of a mark layer's
// uniform block.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "core/gpu/resources.hpp"
#include "core/numeric_data.hpp"
#include "core/placement/coordinate_columns.hpp"
#include "core/placement/exact_placement.hpp"
#include "core/placement/integer_coordinates.hpp"
#include "core/positioning.hpp"

namespace kelvo::placement {

using positioning::ClipPlacement;

// What the GPU takes of one axis of model coordinates: (v - origin) · 2^exponent.
struct AxisShift {
    double origin = 0.0;
    int exponent = 0;
    bool on_cpu = false;  // the CPU shifts the axis's values (64-bit columns); else the vertex stage does

    // An axis about the model coordinate `middle` whose placement's factors reach `largest`:
    // the origin and power of two that bring the factors near 1, both as 32 bits hold
    // them where the vertex stage shifts.
    static AxisShift about(double middle, double largest, bool on_cpu);
    // (v - origin) · 2^exponent in double ...
    double shifted(double v) const { return std::ldexp(v - origin, exponent); }
    // ... also of a coordinate as its column holds it: a 64-bit integer whole.
    double shifted(const Coordinate& v) const { return std::ldexp(difference(v, origin), exponent); }
    // v as the GPU takes it: shifted and narrowed where the CPU shifts, narrowed otherwise.
    float taken(double v) const;
    float taken(const Coordinate& v) const;
    // A column as the GPU takes it: shifted and narrowed where the CPU shifts (saturated
    // at the largest 32-bit float: such a value lies more than 2^127 clip units away, and
    // saturated it stays out of sight without an infinity that a product turns into NaN),
    // else the column as given.
    numeric_data::NumericData column(const numeric_data::NumericData& values) const;
    // What the vertex stage subtracts and multiplies by: 0 and 1 where the CPU shifted.
    float gpu_origin() const;
    float gpu_scale() const;
};

// How a layer hands its 2-D coordinates to the GPU: one call for a point, a column or an
// interleaved list, and the one check (check_coordinate) of what it cannot take.
class GpuPlacement {
public:
    // `place` puts the layer's positions in clip space (their units' placement);
    // `lengths` is the all-Data placement, whose linear part takes data-unit lengths.
    // `on_cpu` says, for x and y, whether the CPU shifts that axis's coordinates: true
    // where a 64-bit column lies (wide_columns), or where the layer makes the coordinates
    // itself (a cut, a text layout) and hands every one through point() or coordinate().
    // The coordinates handed over are measured from the model point `base`: a layer
    // whose marks lie about a far point (an image at its pixel offset) keeps that point
    // in double and hands the GPU what is near it.
    GpuPlacement(const ExactPlacement& place, const ClipPlacement& lengths, std::array<bool, 2> on_cpu,
                 std::array<double, 2> base = {0.0, 0.0});

    // Coordinates handed over as they are, narrowed: for geometry a caller already holds
    // in the coordinates the GPU takes.
    static const GpuPlacement& as_given();

    const AxisShift& axis(std::size_t a) const { return axes_.at(a); }

    // The number the GPU takes for coordinate v of axis `a`, on an axis the CPU shifts:
    // (v - origin) · 2^exponent, in double.
    double shifted(std::size_t a, double v) const { return axes_.at(a).shifted(v); }
    double shifted(std::size_t a, const Coordinate& v) const { return axes_.at(a).shifted(v); }

    // ---- The hand-over --------------------------------------------------------------
    // Coordinate v of axis `a` as the GPU takes it (AxisShift::taken).
    float coordinate(std::size_t a, double v) const { return axes_.at(a).taken(v); }
    float coordinate(std::size_t a, const Coordinate& v) const { return axes_.at(a).taken(v); }
    // A point as the GPU takes it, both axes.
    positioning::Vec2 point(double x, double y) const { return {coordinate(0, x), coordinate(1, y)}; }
    // The model point base + (x, y), a point a layer measured from `base`, as the GPU
    // takes it: the sum made exactly (integer_coordinates.hpp) where base is not the origin.
    positioning::Vec2 point_from(std::array<double, 2> base, double x, double y) const;
    // A coordinate column of axis `a` as the GPU takes it (AxisShift::column).
    numeric_data::NumericData column(std::size_t a, const numeric_data::NumericData& values) const {
        return axes_.at(a).column(values);
    }
    // Interleaved x, y coordinates as the GPU takes them: shifted on the CPU where an axis
    // is, the column as given where neither is.
    numeric_data::NumericData interleaved(const numeric_data::NumericData& points) const;

    // ---- The check --------------------------------------------------------------------
    // check_coordinate of v on axis `a`, with what the GPU would take.
    void check(std::size_t a, double v, const Where& where) const;
    // The same for a coordinate as its column holds it (two doubles).
    void check(std::size_t a, const Coordinate& v, const Where& where) const;
    // The check and, once it passes, the coordinate as the GPU takes it: placed once for
    // both.
    float checked(std::size_t a, const Coordinate& v, const Where& where) const;
    // The same for every element of a column of axis `a` (element i named key[i]) ...
    void check_column(std::size_t a, const numeric_data::NumericData& values, std::string_view key) const;
    // ... and of interleaved x, y coordinates (element i on axis i % 2).
    void check_interleaved(const numeric_data::NumericData& points, std::string_view key) const;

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
    GpuPlacement() = default;

    std::array<AxisShift, 2> axes_;
    std::array<double, 3> x_{}, y_{};  // the placement of shifted coordinates
    std::array<double, 4> length_{};   // the linear part of the all-Data placement, over 2^exponent
    int length_on_gpu_ = 0;            // the part of that exponent the vertex stage applies (x.w) ...
    int length_on_cpu_ = 0;            // ... and the part length() applies
};

// How a 3-D camera takes a layer's x, y and z: the camera multiplies every axis at once,
// so a point 1e9 from the model origin and 1 from the eye is placed by products that
// cancel to 1 in a 32-bit float stepping by 128. The eye, where the camera puts its own
// origin, is subtracted from every coordinate (AxisShift, as GpuPlacement subtracts the
// plot area's middle) and a power of two per axis brings the camera's factors near 1; the
// camera's translation then holds what it places the eye at, summed exactly.
struct EyePlacement {
    positioning::Mat4 camera{};  // C · T(origin) · S(2^-exponent), narrowed
    std::array<AxisShift, 3> axes;
};
// `on_cpu` as GpuPlacement takes it, per axis.
EyePlacement eye_placement(const positioning::Mat4d& camera, std::array<bool, 3> on_cpu);

// The model point at the middle of the plot area, where the placement gives clip (0, 0);
// (0, 0) where the placement cannot be undone (a singular model matrix), which keeps the
// placement as it was.
std::array<double, 2> middle(const ClipPlacement& place);

// Whether any of the columns is shifted on the CPU: one of 64-bit elements, or a Float32
// one holding a subnormal value (below 1.18e-38 in magnitude, not 0), which the GPU
// flushes to zero where a CPU keeps it to 1.4e-45.
bool wide_columns(std::initializer_list<const numeric_data::NumericData*> columns);

// Whether a Float32 column holds a subnormal value; false for every other column.
bool holds_subnormals(const numeric_data::NumericData& column);

// The exponent of the power of two nearest below m, which brings m to [1, 2); 0 when m is
// 0 or not finite (then there is nothing to bring near 1). Clamped to the powers of two a
// 32-bit float holds as normal numbers when `for_gpu` (the GPU flushes smaller ones).
int scale_exponent(double m, bool for_gpu);

}  // namespace kelvo::placement
