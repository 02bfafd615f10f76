// Where marks land on the CPU, in double precision: the placement the vertex stages make
// from what the CPU hands them (the clip-space placement below, narrowed by
// gpu_placement.hpp), so that SVG output and picks agree with the raster at any zoom.
//
// Matrices are 4x4, column by column (translation in elements 12, 13, 14); A * B applies
// B first. The camera is read in double; model matrices are held in single precision as
// the layer records give them and widened where they meet it. Layer pixels have their
// origin at the bottom-left, y up.
#pragma once

#include <array>
#include <optional>
#include <type_traits>

#include "core/render_traits.hpp"

namespace kelvo::positioning {

template <class T>
using Matrix = std::array<T, 16>;
using Mat4 = Matrix<float>;    // a model matrix, as a layer record holds it
using Mat4d = Matrix<double>;  // the camera, and every product the CPU places with

struct Vec2 {
    float x = 0.0f;
    float y = 0.0f;
    bool operator==(const Vec2&) const = default;
};
struct Vec2d {
    double x = 0.0;
    double y = 0.0;
    bool operator==(const Vec2d&) const = default;
};
template <class T>
struct Vec4 {
    T x{}, y{}, z{}, w{};
};

template <class T = float>
Matrix<T> identity() {
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}
// The WGSL `translate`.
template <class T = float>
Matrix<T> translation(std::type_identity_t<T> x, std::type_identity_t<T> y, std::type_identity_t<T> z) {
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
}
// The WGSL `scale`.
template <class T = float>
Matrix<T> scaling(std::type_identity_t<T> x, std::type_identity_t<T> y, std::type_identity_t<T> z) {
    return {x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 0, 0, 0, 1};
}
template <class T>
Matrix<T> multiply(const Matrix<T>& a, const Matrix<T>& b) {
    Matrix<T> out{};
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) {
            T sum = 0;
            for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[col * 4 + k];
            out[col * 4 + row] = sum;
        }
    return out;
}
template <class T>
Vec4<T> mul_vec(const Matrix<T>& m, const Vec4<T>& v) {
    const T in[4] = {v.x, v.y, v.z, v.w};
    T out[4];
    for (int row = 0; row < 4; ++row) {
        T sum = 0;
        for (int k = 0; k < 4; ++k) sum += m[k * 4 + row] * in[k];
        out[row] = sum;
    }
    return {out[0], out[1], out[2], out[3]};
}

// A model matrix in double; the identity when absent.
Mat4d widened(const std::optional<Mat4>& m);

// The inverse of a 4x4 matrix by adjugate over determinant, in double: for undoing model
// matrices and the pick's projection. Absent when the determinant is exactly 0.
std::optional<Mat4d> invert(const Mat4d& m);

// The aspect-ratio matrix: T(tx, ty, 0) * S(sx, sy, 1). `aspect` is the layer area's
// width over its height.
Mat4d get_aspect_ratio_mat(render_traits::AspectRatioMode mode, render_traits::AspectRatioAlignmentMode alignment,
                           double aspect);

// The placement of data coordinates in clip space (before the model matrix):
// (A * C) * NORM_TO_NDC. Grouped so that a camera's translation meets the clip-space
// offset of the data before anything else: framing [0, 1e-30] takes a zoom and a
// translation both near 1e30, which cancel to -1 there, where half a unit added first
// would be lost. `aspect` is the layer area's width over its height.
Mat4d data_to_clip(const Mat4d& camera_view, render_traits::AspectRatioMode mode,
                   render_traits::AspectRatioAlignmentMode alignment, double aspect);

// The same in normalized layer coordinates (0..1): NDC_TO_NORM * data_to_clip.
Mat4d data_to_normalized(const Mat4d& camera_view, render_traits::AspectRatioMode mode,
                         render_traits::AspectRatioAlignmentMode alignment, double aspect);

// Where model coordinates land in clip space (-1..1 across the plot area), axis by axis:
// clip x = x[0]·px + x[1]·py + x[2], and y likewise. A Data axis goes through the model
// matrix, the camera and the aspect-ratio matrix, a Pixels axis through the model matrix
// over the area's size, a Normalized one through the model matrix alone. This is the one
// placement the GPU draws by (gpu_placement.hpp) and the view box cuts by.
struct ClipPlacement {
    std::array<double, 3> x{}, y{};
    Vec2d at(double px, double py) const;
};
ClipPlacement clip_placement(const Mat4d& camera_view, render_traits::AspectRatioMode mode,
                             render_traits::AspectRatioAlignmentMode alignment, double width, double height,
                             render_traits::UnitsMode x_units, render_traits::UnitsMode y_units,
                             const std::optional<Mat4>& model_matrix);

// Where (x, y) lands in layer pixels; each axis follows its own unit mode.
Vec2d get_point_position(const Mat4d& camera_view, render_traits::UnitsMode x_units, render_traits::UnitsMode y_units,
                         render_traits::AspectRatioMode mode, render_traits::AspectRatioAlignmentMode alignment,
                         const std::optional<Mat4>& model_matrix, double x, double y, double width, double height);

// How long the size vector (x, y) is in layer pixels (signed); translations drop out.
Vec2d get_point_size(const Mat4d& camera_view, render_traits::UnitsMode x_units, render_traits::UnitsMode y_units,
                     render_traits::AspectRatioMode mode, render_traits::AspectRatioAlignmentMode alignment,
                     const std::optional<Mat4>& model_matrix, double x, double y, double width, double height);

}  // namespace kelvo::positioning
