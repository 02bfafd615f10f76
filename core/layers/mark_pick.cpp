/*
 * Turns a pick into the query point the mark layers measure against, and gates elements by the
 * filtering criteria. exact_data_query calls data_query_f64 first and reads the coordinate only
 * after it succeeds. That success also shows the model matrix has an inverse, which
 * exact_data_query then forms a second time for the remainders.
 */
#include "core/layers/mark_pick.hpp"

#include <tuple>
#include <utility>

#include "core/placement/picking_geometry.hpp"

namespace kelvo::layers::mark_layer {

// ---- Picks ----------------------------------------------------------------------------

std::optional<std::array<double, 2>> data_query_f64(const std::optional<render_traits::DataCoord>& coord,
                                                    UnitsMode x_units, UnitsMode y_units,
                                                    const std::optional<Mat4>& model_matrix) {
    if (x_units != UnitsMode::Data || y_units != UnitsMode::Data) return std::nullopt;
    if (!coord) return std::nullopt;
    // Only the two-dimensional alternative of the coordinate is measured; any other alternative
    // gives no data query.
    const auto* flat = std::get_if<render_traits::DataCoord2d>(&*coord);
    if (!flat) return std::nullopt;
    return picking_geometry::unapply_model_matrix_f64(model_matrix, flat->x, flat->y);
}

std::optional<placement::PickQuery> exact_data_query(const std::optional<render_traits::DataCoord>& coord,
                                                     UnitsMode x_units, UnitsMode y_units,
                                                     const std::optional<Mat4>& model_matrix) {
    const auto at = data_query_f64(coord, x_units, y_units, model_matrix);
    if (!at) return std::nullopt;
    // std::get cannot throw here: data_query_f64 returned a value, which it does only when the
    // coordinate holds a DataCoord2d.
    const auto& flat = std::get<render_traits::DataCoord2d>(*coord);
    // The rests are what the doubles x and y leave out; without a model matrix they join the query
    // unchanged.
    double rx = flat.x_rest, ry = flat.y_rest;
    if (model_matrix) {
        // A displacement: only the linear part of the inverse takes it (data_query_f64 found
        // that the inverse exists).
        const auto inverse = positioning::invert(positioning::widened(model_matrix));
        const auto& m = *inverse;
        // Only entries 0, 1, 4 and 5 of the inverse enter, the part that mixes x and y; e.g. an
        // inverse that halves x turns an x_rest of 2e-9 into 1e-9.
        std::tie(rx, ry) = std::pair{m[0] * flat.x_rest + m[4] * flat.y_rest, m[1] * flat.x_rest + m[5] * flat.y_rest};
    }
    // placement::sum joins each double with its remainder, so the query keeps the precision the
    // doubles alone would lose.
    return placement::PickQuery{placement::sum((*at)[0], rx), placement::sum((*at)[1], ry)};
}

std::optional<Vec2> screen_query(const PlotRect& rect, float screen_x, float screen_y) {
    const float sx = screen_x - rect.left;
    const float sy = screen_y - rect.bottom;
    // Written so that NaN fails every test and lands outside.
    if (!(sy <= rect.height && sy >= 0.0f && sx >= 0.0f && sx <= rect.width)) return std::nullopt;
    return Vec2{sx, sy};
}

bool pickable(const render_traits::EmphasisCriteriaList& filtering, std::size_t index) {
    return emphasis_mode::cpu_is_included(filtering, index);
}

}  // namespace kelvo::layers::mark_layer
