#include "core/placement/picking_geometry.hpp"

#include "core/placement/exact_placement.hpp"

namespace kelvo::picking_geometry {

std::optional<std::array<double, 2>> unapply_model_matrix_f64(const std::optional<Mat4>& model_matrix, double x,
                                                              double y) {
    if (!model_matrix) return std::array<double, 2>{x, y};
    const positioning::Mat4d m = positioning::widened(model_matrix);
    const auto inv = positioning::invert(m);
    if (!inv) return std::nullopt;
    // A matrix that keeps x and y apart from z and w (every 2-D model matrix) is undone by
    // the one exact placement: x = tx + s·u cancels, for u far from 0, terms of which the
    // plain inverse keeps the rounding, a whole image pixel where the view is a few steps
    // of the doubles wide.
    if (m[3] == 0.0 && m[7] == 0.0 && m[8] == 0.0 && m[9] == 0.0 && m[11] == 0.0 && m[15] == 1.0) {
        const positioning::ClipPlacement rows{{m[0], m[4], m[12]}, {m[1], m[5], m[13]}};
        if (const auto p = placement::ExactPlacement::of(rows).unplace(x, y)) return std::array<double, 2>{p->x, p->y};
    }
    // Column-major: row r of the product is inv[r] * x + inv[4 + r] * y + inv[12 + r].
    return std::array<double, 2>{(*inv)[0] * x + (*inv)[4] * y + (*inv)[12], (*inv)[1] * x + (*inv)[5] * y + (*inv)[13]};
}

}  // namespace kelvo::picking_geometry
