#include "core/placement/view_box.hpp"

#include <algorithm>
#include <array>

#include "core/placement/coordinate_columns.hpp"

namespace kelvo::placement {

std::optional<view_clip::ViewBox> view_box(const PixelPlacement& placement, double reach) {
    const PlotRect& rect = placement.rect;
    // What is moved within the box is shifted relative to the view before it is narrowed,
    // so the box may lie at any finite magnitude.
    return view_clip::ViewBox::around(view_clip::ModelToClip{placement.clip()}, rect.width, rect.height, reach, true);
}

std::optional<view_clip::ViewBox> far_box(const PixelPlacement& placement, double reach) {
    const PlotRect& rect = placement.rect;
    return view_box(placement, reach + kFarPlotAreas * std::max(rect.width, rect.height));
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
    return holds_ranges(box, finite_range(points, 0, 2), finite_range(points, 1, 2));
}

bool holds_columns(const view_clip::ViewBox& box, std::initializer_list<const NumericData*> xs,
                   std::initializer_list<const NumericData*> ys) {
    const auto range_of = [](std::initializer_list<const NumericData*> columns) {
        std::optional<std::array<double, 2>> all;
        for (const auto* c : columns) {
            const auto r = finite_range(*c);
            if (!r) continue;
            all = all ? std::array<double, 2>{std::min((*all)[0], (*r)[0]), std::max((*all)[1], (*r)[1])} : *r;
        }
        return all;
    };
    return holds_ranges(box, range_of(xs), range_of(ys));
}

}  // namespace kelvo::placement
