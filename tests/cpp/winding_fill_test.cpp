#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/winding_fill.hpp"

namespace {

using kelvo::winding_fill::fill_nonzero;
using kelvo::winding_fill::ring_crossings;
using kelvo::winding_fill::RingShape;
using kelvo::winding_fill::Vec2;
using Ring = std::vector<Vec2>;

// The area the triangles cover, counting overlaps as often as they overlap.
double covered(const std::vector<Vec2>& corners) {
    double sum = 0.0;
    for (std::size_t t = 0; t + 2 < corners.size(); t += 3) {
        const Vec2 a = corners[t], b = corners[t + 1], c = corners[t + 2];
        sum += std::fabs((static_cast<double>(b.x) - a.x) * (static_cast<double>(c.y) - a.y) -
                         (static_cast<double>(b.y) - a.y) * (static_cast<double>(c.x) - a.x)) /
               2.0;
    }
    return sum;
}

// Teeth 2 high across the baseline y = 0 that closes the ring.
Ring zigzag(int teeth) {
    Ring r;
    for (int i = 0; i <= teeth; ++i) r.push_back({static_cast<float>(i), i % 2 == 0 ? -1.0f : 1.0f});
    r.push_back({static_cast<float>(teeth), 0.0f});
    r.push_back({0.0f, 0.0f});
    return r;
}

Ring wobbly_disc(int m) {
    Ring r;
    for (int i = 0; i < m; ++i) {
        const double t = 2.0 * M_PI * i / m;
        const double radius = 1000.0 * (1.0 + 0.2 * std::sin(7.0 * t) + 0.1 * std::cos(13.0 * t));
        r.push_back({static_cast<float>(radius * std::cos(t)), static_cast<float>(radius * std::sin(t))});
    }
    return r;
}

TEST(WindingFill, ShapesAndNonzeroAreas) {
    struct Case {
        std::string label;
        Ring ring;
        RingShape shape;
        double area;  // where the winding number is not zero
    };
    Ring twice = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    twice.insert(twice.end(), twice.begin(), twice.end());
    const std::vector<Case> cases = {
        {"L", {{0, 0}, {3, 0}, {3, 1}, {1, 1}, {1, 3}, {0, 3}}, RingShape::Simple, 5},
        {"closing point repeated", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}, RingShape::Simple, 1},
        {"all on one line, there and back", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, RingShape::SelfCrossing, 0},
        {"all on one horizontal line", {{0, 1}, {1, 1}, {3, 1}}, RingShape::Simple, 0},
        {"bow-tie: both lobes", {{0, 0}, {2, 2}, {2, 0}, {0, 2}}, RingShape::SelfCrossing, 2},
        {"figure eight touching at a corner", {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}, {0, 1}},
         RingShape::SelfCrossing, 2},
        {"square wound twice: once", twice, RingShape::SelfCrossing, 1},
        {"zig-zag closed along its baseline", {{0, -1}, {1, 1}, {2, -1}, {2, 0}, {0, 0}}, RingShape::SelfCrossing, 1},
        {"spike back along an edge", {{0, 0}, {2, 0}, {3, 0}, {2, 0}, {2, 2}, {0, 2}}, RingShape::SelfCrossing, 4},
        {"square with a hole through a slit",
         {{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 2}, {1, 2}, {1, 3}, {3, 3}, {3, 1}, {1, 1}, {1, 2}, {0, 2}},
         RingShape::SelfCrossing, 12},
        {"zig-zag of 10 000 teeth", zigzag(10'000), RingShape::SelfCrossing, 5'000},
    };
    for (const auto& c : cases) {
        const auto crossings = ring_crossings(c.ring);
        EXPECT_EQ(crossings.shape, c.shape) << c.label;
        const auto fill = fill_nonzero(c.ring, crossings.crossing_x);
        ASSERT_TRUE(fill) << c.label;
        EXPECT_EQ(fill->size() % 3, 0u) << c.label;
        // No overlap: what the triangles cover adds up to the area, not more.
        EXPECT_NEAR(covered(*fill), c.area, 1e-6 * (1 + c.area)) << c.label;
    }
}

TEST(WindingFill, LargeSmoothRingsAreSimpleAndRandomOnesEnd) {
    EXPECT_EQ(ring_crossings(wobbly_disc(200'000)).shape, RingShape::Simple);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (std::size_t n : {10u, 100u, 5'000u, 100'000u}) {
        Ring ring(n);
        for (auto& p : ring) p = {u(rng), u(rng)};
        const auto crossings = ring_crossings(ring);
        EXPECT_NE(crossings.shape, RingShape::Simple) << n;
        if (crossings.shape == RingShape::SelfCrossing) {
            EXPECT_TRUE(fill_nonzero(ring, crossings.crossing_x)) << n;
        }
    }
}

}  // namespace
