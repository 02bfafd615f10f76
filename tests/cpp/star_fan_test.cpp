#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/geometry/star_fan.hpp"
#include "core/geometry/winding_fill.hpp"

namespace {

namespace winding_fill = kelvo::geometry::winding_fill;
using kelvo::geometry::star_fan::append_triangles;
using kelvo::geometry::star_fan::Fan;
using kelvo::geometry::star_fan::star_fan;
using kelvo::geometry::star_fan::Vec2;
using Ring = std::vector<Vec2>;

Ring polar(int m, double cx, double cy, double (*radius)(double), bool clockwise = false, int turns = 1) {
    Ring r;
    for (int i = 0; i < m; ++i) {
        const double t = (clockwise ? -1.0 : 1.0) * 2.0 * M_PI * turns * i / m;
        r.push_back({static_cast<float>(cx + radius(t) * std::cos(t)), static_cast<float>(cy + radius(t) * std::sin(t))});
    }
    return r;
}

double blob(double t) { return 10.0 * (1.0 + 0.25 * std::sin(5.0 * t) + 0.08 * std::cos(17.0 * t)); }
double circle(double) { return 10.0; }

double cross(Vec2 a, Vec2 b, double x, double y) { return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x); }

// The ring's winding number around (x, y).
int winding(const Ring& ring, double x, double y) {
    int w = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const Vec2 a = ring[i], b = ring[(i + 1) % ring.size()];
        if (a.y <= y && b.y > y && cross(a, b, x, y) > 0) ++w;
        if (a.y > y && b.y <= y && cross(a, b, x, y) < 0) --w;
    }
    return w;
}

// The fan's triangles, three corners each, as the fill draws them: the corners that
// append_triangles names, numbered after others already in the fill (placeholders that
// are no point at all), then the ring's corners and the pivot.
std::vector<Vec2> triangles(const Ring& ring, const Fan& fan) {
    constexpr std::uint32_t kFirst = 5;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<Vec2> corners(kFirst, Vec2{nan, nan});
    corners.insert(corners.end(), ring.begin(), ring.end());
    corners.push_back(fan.pivot);
    std::vector<std::uint32_t> indices;
    append_triangles(fan, static_cast<std::uint32_t>(ring.size()), kFirst, indices);
    std::vector<Vec2> out;
    for (const std::uint32_t i : indices) out.push_back(corners.at(i));
    return out;
}

// Twice the signed area of a closed ring of points.
double doubled_area(const std::vector<Vec2>& ring, std::size_t first, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const Vec2 a = ring[first + i], b = ring[first + (i + 1) % count];
        sum += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
    }
    return sum;
}

// The fan's triangles must cover the ring once and nothing else: over a grid of points
// across the ring's box, the number of them holding each must be 1 inside the ring and 0
// outside, and their areas, whatever their orientation, must add up to the ring's, so
// that no thin triangle between the grid's points is left out or drawn twice. Returns
// the first way in which they do not, as text.
std::string fan_mismatch(const Ring& ring, const Fan& fan) {
    double x0 = ring[0].x, x1 = x0, y0 = ring[0].y, y1 = y0;
    for (Vec2 p : ring) {
        x0 = std::min<double>(x0, p.x), x1 = std::max<double>(x1, p.x);
        y0 = std::min<double>(y0, p.y), y1 = std::max<double>(y1, p.y);
    }
    const std::vector<Vec2> t = triangles(ring, fan);
    double covered = 0.0;
    for (std::size_t k = 0; k < t.size(); k += 3) covered += std::fabs(doubled_area(t, k, 3));
    const double area = std::fabs(doubled_area(ring, 0, ring.size()));
    if (!(std::fabs(covered - area) <= 1e-6 * area))
        return fmt::format("the triangles cover a doubled area of {}, the ring {}", covered, area);
    constexpr int kSide = 64;
    for (int j = 0; j < kSide; ++j) {
        for (int i = 0; i < kSide; ++i) {
            const double x = x0 + (i + 0.5123) * (x1 - x0) / kSide, y = y0 + (j + 0.4871) * (y1 - y0) / kSide;
            int held = 0;
            for (std::size_t k = 0; k < t.size(); k += 3) {
                const double a = cross(t[k], t[k + 1], x, y), b = cross(t[k + 1], t[k + 2], x, y),
                             c = cross(t[k + 2], t[k], x, y);
                if ((a > 0 && b > 0 && c > 0) || (a < 0 && b < 0 && c < 0)) ++held;
            }
            const int expected = winding(ring, x, y) != 0 ? 1 : 0;
            if (held != expected) return fmt::format("({}, {}) held by {} triangles, not {}", x, y, held, expected);
        }
    }
    return "";
}

enum class Expect { Rejected, FirstCorner, Pivot };

TEST(StarFan, TellsRingsThatAPointSeesWhole) {
    const float inf = std::numeric_limits<float>::infinity();
    Ring c_shape;  // an annulus sector of 300 degrees: its corners' mean lies in the gap
    for (int i = 0; i <= 30; ++i) {
        const double t = 0.5 + 5.3 * i / 30.0;
        c_shape.push_back({static_cast<float>(10 * std::cos(t)), static_cast<float>(10 * std::sin(t))});
    }
    for (int i = 30; i >= 0; --i) {
        const double t = 0.5 + 5.3 * i / 30.0;
        c_shape.push_back({static_cast<float>(8 * std::cos(t)), static_cast<float>(8 * std::sin(t))});
    }
    Ring pentagram;  // every corner turns the same way, and it goes around its middle twice
    for (int i = 0; i < 5; ++i) {
        const double t = 2.0 * M_PI * (2 * i % 5) / 5.0;
        pentagram.push_back({static_cast<float>(std::cos(t)), static_cast<float>(std::sin(t))});
    }
    Ring closed_blob = polar(200, 3, 4, blob);
    closed_blob.push_back(closed_blob.front());
    Ring spiked = polar(40, 0, 0, blob);  // one corner pulled across the middle
    spiked[10] = {-12.0f, -3.0f};

    struct Case {
        const char* label;
        Ring ring;
        Expect expect;
    };
    const std::vector<Case> cases = {
        {"triangle", {{0, 0}, {4, 0}, {0, 3}}, Expect::FirstCorner},
        {"square, clockwise", {{0, 0}, {0, 2}, {2, 2}, {2, 0}}, Expect::FirstCorner},
        {"circle of 200 corners", polar(200, 5, -3, circle), Expect::FirstCorner},
        {"blob of 200 corners", polar(200, 0.5, 0.5, blob), Expect::Pivot},
        {"blob of 200 corners, clockwise", polar(200, 100, 100, blob, true), Expect::Pivot},
        {"collinear corners along a side keep the fan off the first corner",
         {{0, 0}, {1, 0}, {2, 0}, {2, 2}, {0, 2}}, Expect::Pivot},
        {"circle traced twice", polar(100, 0, 0, circle, false, 2), Expect::Rejected},
        {"pentagram", pentagram, Expect::Rejected},
        {"C shape", c_shape, Expect::Rejected},
        {"blob with a corner pulled across", spiked, Expect::Rejected},
        {"bow-tie", {{0, 0}, {2, 2}, {2, 0}, {0, 2}}, Expect::Rejected},
        {"repeated corner", {{0, 0}, {2, 0}, {2, 0}, {2, 2}, {0, 2}}, Expect::Pivot},
        {"closed with its first corner", {{0, 0}, {2, 0}, {2, 2}, {0, 2}, {0, 0}}, Expect::Pivot},
        {"blob closed with its first corner", closed_blob, Expect::Pivot},
        {"square with one corner repeated five times", {{0, 0}, {2, 0}, {2, 2}, {2, 2}, {2, 2}, {2, 2}, {2, 2}, {0, 2}},
         Expect::Pivot},
        {"corners on one line", {{0, 0}, {1, 1}, {3, 3}}, Expect::Rejected},
        {"two corners", {{0, 0}, {1, 1}}, Expect::Rejected},
        {"infinite corner", {{0, 0}, {inf, 0}, {0, 1}}, Expect::Rejected},
        {"NaN corner", {{0, 0}, {1, 0}, {std::nanf(""), 1}}, Expect::Rejected},
    };
    for (const Case& c : cases) {
        const std::optional<Fan> fan = star_fan(c.ring);
        ASSERT_EQ(fan.has_value(), c.expect != Expect::Rejected) << c.label;
        if (!fan) continue;
        EXPECT_EQ(fan->from_first_corner, c.expect == Expect::FirstCorner) << c.label;
        EXPECT_EQ(fan_mismatch(c.ring, *fan), "") << c.label;
    }
}

// Rings of random corners around a centre, some of them in angular order (star-shaped,
// simple) and some with a few swapped (crossing themselves, or not star-shaped): every
// ring accepted is simple, and its fan covers it once.
TEST(StarFan, AcceptedRingsAreSimpleAndCoveredOnce) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int accepted = 0, rejected = 0;
    for (int n = 0; n < 400; ++n) {
        const int m = 3 + static_cast<int>(unit(rng) * 60);
        std::vector<double> angles(m);
        for (double& a : angles) a = 2.0 * M_PI * unit(rng);
        std::sort(angles.begin(), angles.end());
        const int swaps = n % 4 == 0 ? 1 + n % 3 : 0;
        for (int s = 0; s < swaps; ++s) std::swap(angles[rng() % m], angles[rng() % m]);
        const double cx = 50 * unit(rng), cy = 50 * unit(rng), spread = n % 3 == 0 ? 0.9 : 0.3;
        Ring ring;
        for (double a : angles) {
            const double r = 5.0 * (1.0 - spread * unit(rng));
            ring.push_back({static_cast<float>(cx + r * std::cos(a)), static_cast<float>(cy + r * std::sin(a))});
        }
        const std::string label = fmt::format("ring {} of {} corners", n, m);
        const std::optional<Fan> fan = star_fan(ring);
        if (!fan) {
            ++rejected;
            continue;
        }
        ++accepted;
        ASSERT_EQ(winding_fill::ring_shape(ring), winding_fill::RingShape::Simple) << label;
        ASSERT_EQ(fan_mismatch(ring, *fan), "") << label;
    }
    // Both kinds were met.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(rejected, 50);
}

}  // namespace
