/*
 * Works out the view boxes that far geometry is cut to around a pixel placement, and the widest
 * width a layer draws in pixels. It also readies point pairs for the GPU. `view_box` and `far_box`
 * build boxes around the plot rectangle at a given reach. `holds_interleaved` and `holds_columns`
 * test whether the finite coordinate ranges lie inside a box. `pairs_for_gpu` uses that test: it
 * passes pairs through unchanged, or runs each one through `place` and narrows it to 32-bit
 * floats.
 */
#include "core/layers/far_geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <variant>

#include "core/layers/coordinate_columns.hpp"

namespace kelvo::layers::far_geometry {

std::optional<view_clip::ViewBox> view_box(const PixelPlacement& placement, double reach) {
    const mark_layer::PlotRect& rect = placement.rect;
    return view_clip::ViewBox::around(view_clip::ModelToClip{placement.clip()}, rect.width, rect.height, reach);
}

std::optional<view_clip::ViewBox> far_box(const PixelPlacement& placement, double reach) {
    const mark_layer::PlotRect& rect = placement.rect;
    // The reach grows by kFarPlotAreas times the plot's larger side: for an 800 by 600 rect, by
    // kFarPlotAreas times 800.
    return view_box(placement, reach + kFarPlotAreas * std::max(rect.width, rect.height));
}

double widest_pixels(const PixelPlacement& placement, UnitsMode units, const std::optional<render_traits::SizeMode>& width,
                     float absent, const std::optional<float>& background_width) {
    double per_unit = 1.0;
    // Widths are scaled to pixels: Normalized by the plot height, Data by the larger absolute axis
    // of one data unit, and any other mode stays at 1 pixel per unit.
    if (units == UnitsMode::Normalized) per_unit = placement.rect.height;
    if (units == UnitsMode::Data) {
        const positioning::Vec2d d = placement.data_size(1.0);
        per_unit = std::max(std::fabs(d.x), std::fabs(d.y));
    }
    // Starting at zero, a layer with no width taken, or only NaN widths, yields 0.
    double widest = 0.0;
    const auto take = [&](double w) {
        const double px = std::fabs(w) * per_unit;
        if (px > widest) widest = px;  // NaN never is
    };
    if (!width) {
        take(absent);
    } else if (const auto* uniform = std::get_if<float>(&width->value)) {
        take(*uniform);
    } else {
        // Per-instance widths add only their finite minimum and maximum; a column with no finite
        // value adds nothing.
        const auto range = coordinate_columns::finite_range(std::get<render_traits::InstancedSizeParams>(width->value).values);
        if (range) {
            take((*range)[0]);
            take((*range)[1]);
        }
    }
    if (background_width) take(*background_width);
    return widest;
}

namespace {

// Whether the box holds every point of the ranges x and y: being convex, when it holds
// their corners. Without a point whose coordinates are both finite, it holds them all.
bool holds_ranges(const view_clip::ViewBox& box, const std::optional<std::array<double, 2>>& x,
                  const std::optional<std::array<double, 2>>& y) {
    if (!x || !y) return true;
    for (const double cx : *x)
        for (const double cy : *y)
            if (!box.holds({cx, cy})) return false;
    return true;
}

}  // namespace

bool holds_interleaved(const view_clip::ViewBox& box, const NumericData& points) {
    return holds_ranges(box, coordinate_columns::finite_range(points, 0, 2), coordinate_columns::finite_range(points, 1, 2));
}

bool holds_columns(const view_clip::ViewBox& box, std::initializer_list<const NumericData*> xs,
                   std::initializer_list<const NumericData*> ys) {
    const auto range_of = [](std::initializer_list<const NumericData*> columns) {
        std::optional<std::array<double, 2>> all;
        for (const auto* c : columns) {
            const auto r = coordinate_columns::finite_range(*c);
            if (!r) continue;
            // Ranges merge to their hull, so [0, 5] and [-2, 3] give [-2, 5]; a column with no
            // finite value leaves the hull as it was.
            all = all ? std::array<double, 2>{std::min((*all)[0], (*r)[0]), std::max((*all)[1], (*r)[1])} : *r;
        }
        return all;
    };
    return holds_ranges(box, range_of(xs), range_of(ys));
}

PointPairs pairs_for_gpu(const std::optional<view_clip::ViewBox>& box, const PointPairs& given, const PairKeys& keys,
                         const PlacePair& place) {
    // With no box, the columns go out unchanged, so each one is first checked to narrow to 32
    // bits, under its own key.
    if (!box) {
        coordinate_columns::check_narrows(given.x0, keys.x0);
        coordinate_columns::check_narrows(given.y0, keys.y0);
        coordinate_columns::check_narrows(given.x1, keys.x1);
        coordinate_columns::check_narrows(given.y1, keys.y1);
        return given;
    }
    // When the box holds every finite end, the given columns are returned as they are, with
    // nothing rebuilt.
    if (holds_columns(*box, {&given.x0, &given.x1}, {&given.y0, &given.y1})) return given;
    const std::size_t n = given.x0.len();
    Elements<float> x0(n), y0(n), x1(n), y1(n);
    for (std::size_t i = 0; i < n; ++i) {
        view_clip::Point a{given.x0.get_f64(i), given.y0.get_f64(i)};
        view_clip::Point b{given.x1.get_f64(i), given.y1.get_f64(i)};
        // `place` may move both ends with respect to the box before each coordinate is narrowed
        // under its column's key at index i.
        place(*box, a, b);
        x0[i] = coordinate_columns::narrow(a.x, keys.x0, i);
        y0[i] = coordinate_columns::narrow(a.y, keys.y0, i);
        x1[i] = coordinate_columns::narrow(b.x, keys.x1, i);
        y1[i] = coordinate_columns::narrow(b.y, keys.y1, i);
    }
    return {NumericData::from_vector(std::move(x0)), NumericData::from_vector(std::move(y0)),
            NumericData::from_vector(std::move(x1)), NumericData::from_vector(std::move(y1))};
}

}  // namespace kelvo::layers::far_geometry
