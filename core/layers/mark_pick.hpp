// What the mark layers' picks share: the data-space and screen-space query points, the
// filtering gate, and the search for the nearest element.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/emphasis_mode.hpp"
#include "core/layers/mark_names.hpp"
#include "core/placement/pixel_placement.hpp"
#include "core/positioning.hpp"
#include "core/render_traits.hpp"

namespace kelvo::layers::mark_layer {

// ---- Pick gates -----------------------------------------------------------------------

// The data-space query point, in f64 for placing against 64-bit columns and image pixels:
// present only when both data units are Data, the pick has a two-dimensional data
// coordinate and the model matrix can be undone.
std::optional<std::array<double, 2>> data_query_f64(const std::optional<render_traits::DataCoord>& coord,
                                                    UnitsMode x_units, UnitsMode y_units,
                                                    const std::optional<Mat4>& model_matrix);

// The same point exactly (placement::PickQuery): with what the doubles of the data
// coordinate leave out, taken through the inverse of the model matrix.
std::optional<placement::PickQuery> exact_data_query(const std::optional<render_traits::DataCoord>& coord,
                                                     UnitsMode x_units, UnitsMode y_units,
                                                     const std::optional<Mat4>& model_matrix);

// The screen query in plot-rectangle pixels (x from its left edge, y up from its bottom
// edge); absent outside the rectangle, whose edges count as inside.
std::optional<Vec2> screen_query(const PlotRect& rect, float screen_x, float screen_y);

// Whether the element can be picked at all: the filtering criteria admit it.
bool pickable(const render_traits::EmphasisCriteriaList& filtering, std::size_t index);

// The nearest of the squared distances offered, with the key it was offered with: only
// a distance below the running minimum (which starts at the largest finite value of the
// distances' type) replaces it, so ties keep the first offered and an infinite or NaN
// distance never wins. There is no distance limit.
template <class Key, class Distance = float>
struct Nearest {
    Distance best = std::numeric_limits<Distance>::max();
    std::optional<Key> key;  // absent while nothing has won
    void offer(Distance d2, Key k) {
        if (d2 < best) {
            best = d2;
            key = std::move(k);
        }
    }
};

// Of the n elements, the one the filtering criteria admit with the smallest squared
// distance `d2(i)` (in the precision it is given in), by Nearest: ties keep the lower
// index; absent when no element qualifies.
template <class Distance>
std::optional<std::size_t> nearest(std::size_t n, const render_traits::EmphasisCriteriaList& filtering,
                                   Distance&& d2) {
    Nearest<std::size_t, std::decay_t<decltype(d2(std::size_t{0}))>> found;
    const emphasis_mode::CpuInclusionTest filtered_in(filtering);
    for (std::size_t i = 0; i < n; ++i) {
        if (filtered_in(i)) found.offer(d2(i), i);
    }
    return found.key;
}

// The same for the elements' positions `at(i)` (a Vec2d) around `query`, in double: in
// data units a point a second from another at 1.7e9 seconds is nearer. Differences are
// scaled by 2^`exponent` before they are squared.
template <class At>
std::optional<std::size_t> nearest_pickable(std::size_t n, const render_traits::EmphasisCriteriaList& filtering,
                                            Vec2d query, At&& at, int exponent = 0) {
    return nearest(n, filtering, [&](std::size_t i) {
        const Vec2d p = at(i);
        const double dx = std::ldexp(p.x - query.x, exponent);
        const double dy = std::ldexp(p.y - query.y, exponent);
        return dx * dx + dy * dy;
    });
}

}  // namespace kelvo::layers::mark_layer
