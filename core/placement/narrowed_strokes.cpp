/*
 * Maps a narrowed piece's two pixel points back to model coordinates. If there is no piece or
 * either point cannot be unplaced, it collapses the segment to a point.
 */
#include "core/placement/narrowed_strokes.hpp"

namespace kelvo::placement {

void place_back(const PixelPlacement& frame, const std::optional<geometry::wide_stroke::PixelSegment>& piece,
                view_clip::Point& a, view_clip::Point& b) {
    const auto from = piece ? frame.model_at(piece->a) : std::nullopt;
    const auto to = piece ? frame.model_at(piece->b) : std::nullopt;
    if (from && to) {
        a = {from->x, from->y};
        b = {to->x, to->y};
    } else {
        b = a;
    }
}

}  // namespace kelvo::placement
