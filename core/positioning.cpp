#include "core/positioning.hpp"

#include <cmath>

namespace kelvo::positioning {

using render_traits::AspectRatioAlignmentMode;
using render_traits::AspectRatioMode;
using render_traits::UnitsMode;

Mat4 identity() { return scaling(1.0f, 1.0f, 1.0f); }

Mat4 translation(float x, float y, float z) {
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
}

Mat4 scaling(float x, float y, float z) {
    return {x, 0, 0, 0, 0, y, 0, 0, 0, 0, z, 0, 0, 0, 0, 1};
}

Mat4 multiply(const Mat4& a, const Mat4& b) {
    Mat4 out{};
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[col * 4 + k];
            out[col * 4 + row] = sum;
        }
    return out;
}

Vec4 mul_vec(const Mat4& m, const Vec4& v) {
    const float in[4] = {v.x, v.y, v.z, v.w};
    float out[4];
    for (int row = 0; row < 4; ++row) {
        float sum = 0.0f;
        for (int k = 0; k < 4; ++k) sum += m[k * 4 + row] * in[k];
        out[row] = sum;
    }
    return {out[0], out[1], out[2], out[3]};
}

Mat4 get_aspect_ratio_mat(AspectRatioMode mode, AspectRatioAlignmentMode alignment, float aspect) {
    float sx = 1.0f, sy = 1.0f;
    // Comparisons with NaN are false, so a NaN aspect leaves both scales at 1.
    if (mode == AspectRatioMode::Contain) {
        if (aspect > 1.0f) sx = 1.0f / aspect;
        else if (aspect < 1.0f) sy = aspect;
    } else if (mode == AspectRatioMode::Cover) {
        if (aspect > 1.0f) sy = aspect;
        else if (aspect < 1.0f) sx = 1.0f / aspect;
    }
    float tx = 0.0f, ty = 0.0f;
    if (alignment == AspectRatioAlignmentMode::Start) {
        tx = sx - 1.0f;
        ty = sy - 1.0f;
    } else if (alignment == AspectRatioAlignmentMode::End) {
        tx = 1.0f - sx;
        ty = 1.0f - sy;
    }
    return multiply(translation(tx, ty, 0.0f), scaling(sx, sy, 1.0f));
}

Mat4 data_to_normalized(const Mat4& camera_view, AspectRatioMode mode, AspectRatioAlignmentMode alignment,
                        float aspect) {
    static const Mat4 norm_to_ndc = multiply(translation(-1.0f, -1.0f, 0.0f), scaling(2.0f, 2.0f, 1.0f));
    static const Mat4 ndc_to_norm = multiply(translation(0.5f, 0.5f, 0.0f), scaling(0.5f, 0.5f, 1.0f));
    const Mat4 aspect_mat = get_aspect_ratio_mat(mode, alignment, aspect);
    return multiply(multiply(ndc_to_norm, multiply(aspect_mat, camera_view)), norm_to_ndc);
}

namespace {

// Position (w = 1) and size (w = 0) share every step; w = 0 lets translations drop out.
Vec2 place(const Mat4& camera_view, UnitsMode x_units, UnitsMode y_units, AspectRatioMode mode,
           AspectRatioAlignmentMode alignment, const std::optional<Mat4>& model_matrix, float x, float y, float width,
           float height, float w) {
    const Mat4 model = model_matrix.value_or(identity());
    const Vec4 v{x, y, 0.0f, w};
    Vec2 pixels{x, y};
    const bool x_data = x_units == UnitsMode::Data;
    const bool y_data = y_units == UnitsMode::Data;
    if (!(x_data && y_data)) {
        const Vec4 orig = mul_vec(model, v);
        pixels.x = x_units == UnitsMode::Normalized ? orig.x * width : orig.x;
        pixels.y = y_units == UnitsMode::Normalized ? orig.y * height : orig.y;
        if (!x_data && !y_data) return pixels;
    }
    const Mat4 transform = multiply(data_to_normalized(camera_view, mode, alignment, width / height), model);
    const Vec4 p = mul_vec(transform, v);
    const Vec4 q = mul_vec(scaling(width, height, 1.0f), Vec4{p.x, p.y, 0.0f, w});
    return {x_data ? q.x : pixels.x, y_data ? q.y : pixels.y};
}

}  // namespace

Vec2 get_point_position(const Mat4& camera_view, UnitsMode x_units, UnitsMode y_units, AspectRatioMode mode,
                        AspectRatioAlignmentMode alignment, const std::optional<Mat4>& model_matrix, float x, float y,
                        float width, float height) {
    return place(camera_view, x_units, y_units, mode, alignment, model_matrix, x, y, width, height, 1.0f);
}

Vec2 get_point_size(const Mat4& camera_view, UnitsMode x_units, UnitsMode y_units, AspectRatioMode mode,
                    AspectRatioAlignmentMode alignment, const std::optional<Mat4>& model_matrix, float x, float y,
                    float width, float height) {
    return place(camera_view, x_units, y_units, mode, alignment, model_matrix, x, y, width, height, 0.0f);
}

}  // namespace kelvo::positioning
