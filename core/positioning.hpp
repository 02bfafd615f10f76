// Where marks land on the CPU: the same placement that the WGSL vertex code computes
// (the shared `scale`, `translate` and `get_aspect_ratio_mat` pieces), in f32 and with the
// matrix products in the same order, so SVG output and picks agree with the raster.
//
// Matrices are 4x4 f32, column by column (translation in elements 12, 13, 14); A * B
// applies B first. Layer pixels have their origin at the bottom-left, y up.
#pragma once

#include <array>
#include <optional>

#include "core/render_traits.hpp"

namespace kelvo::positioning {

using Mat4 = std::array<float, 16>;

struct Vec2 {
    float x = 0.0f;
    float y = 0.0f;
    bool operator==(const Vec2&) const = default;
};
struct Vec4 {
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 0.0f;
};

Mat4 identity();
Mat4 translation(float x, float y, float z);  // the WGSL `translate`
Mat4 scaling(float x, float y, float z);      // the WGSL `scale`
Mat4 multiply(const Mat4& a, const Mat4& b);
Vec4 mul_vec(const Mat4& m, const Vec4& v);

// The aspect-ratio matrix: T(tx, ty, 0) * S(sx, sy, 1). `aspect` is the layer area's
// width over its height.
Mat4 get_aspect_ratio_mat(render_traits::AspectRatioMode mode, render_traits::AspectRatioAlignmentMode alignment,
                          float aspect);

// The placement of data coordinates in normalized layer coordinates (0..1, before the
// model matrix): NDC_TO_NORM * (A * C) * NORM_TO_NDC, grouped as the vertex code groups it.
// `aspect` is the layer area's width over its height.
Mat4 data_to_normalized(const Mat4& camera_view, render_traits::AspectRatioMode mode,
                        render_traits::AspectRatioAlignmentMode alignment, float aspect);

// Where (x, y) lands in layer pixels; each axis follows its own unit mode.
Vec2 get_point_position(const Mat4& camera_view, render_traits::UnitsMode x_units, render_traits::UnitsMode y_units,
                        render_traits::AspectRatioMode mode, render_traits::AspectRatioAlignmentMode alignment,
                        const std::optional<Mat4>& model_matrix, float x, float y, float width, float height);

// How long the size vector (x, y) is in layer pixels (signed); translations drop out.
Vec2 get_point_size(const Mat4& camera_view, render_traits::UnitsMode x_units, render_traits::UnitsMode y_units,
                    render_traits::AspectRatioMode mode, render_traits::AspectRatioAlignmentMode alignment,
                    const std::optional<Mat4>& model_matrix, float x, float y, float width, float height);

}  // namespace kelvo::positioning
