#include "core/geometry/star_fan.hpp"

#include <cmath>

#include "core/numeric_cast.hpp"

namespace kelvo::geometry::star_fan {
namespace {

// The sign of twice the signed area of a, b, c: positive counter-clockwise.
int turn(Vec2 a, Vec2 b, Vec2 c) {
    const double v = (static_cast<double>(b.x) - a.x) * (static_cast<double>(c.y) - a.y) -
                     (static_cast<double>(b.y) - a.y) * (static_cast<double>(c.x) - a.x);
    return (v > 0.0) - (v < 0.0);
}

}  // namespace

std::optional<Fan> star_fan(std::span<const Vec2> ring) {
    const std::size_t m = ring.size();
    if (m < 3) return std::nullopt;
    double sx = 0.0, sy = 0.0;
    for (const Vec2 p : ring) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
        sx += p.x;
        sy += p.y;
    }
    const Vec2 c{narrowed(sx / static_cast<double>(m)), narrowed(sy / static_cast<double>(m))};
    // With every edge turning the same way around c, each crossing of the horizontal line
    // through c is one half turn: a ring that goes around c once crosses it twice (the
    // half-open test counts a corner on the line once). An edge of no length (a corner
    // repeated, as when a ring is closed with its first corner) turns nowhere and is
    // passed over; its triangle has no area.
    int side = 0;
    std::size_t crossings = 0, turns_against = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const Vec2 a = ring[i], b = ring[i + 1 == m ? 0 : i + 1];
        if (a.x == b.x && a.y == b.y) {
            ++turns_against;  // no corner to fan from where a corner repeats
            continue;
        }
        const int t = turn(c, a, b);
        if (t == 0 || (side != 0 && t != side)) return std::nullopt;
        side = t;
        if ((a.y <= c.y) != (b.y <= c.y) && ++crossings > 2) return std::nullopt;
        if (turn(a, b, ring[i + 2 >= m ? i + 2 - m : i + 2]) != t) ++turns_against;
    }
    if (crossings != 2) return std::nullopt;
    return Fan{turns_against == 0, c};
}

}  // namespace kelvo::geometry::star_fan
