#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/geometry/ear_clipping.hpp"

namespace {

namespace ear_clipping = kelvo::geometry::ear_clipping;
using ear_clipping::triangulate_ring;
using kelvo::positioning::Vec2;
using Ring = std::vector<Vec2>;

double shoelace(const Ring& r) {
    double s = 0.0;
    for (std::size_t i = 0, j = r.size() - 1; i < r.size(); j = i++)
        s += static_cast<double>(r[j].x) * r[i].y - static_cast<double>(r[i].x) * r[j].y;
    return s / 2.0;
}

double triangle_area(const Ring& r, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    const double ax = r[a].x, ay = r[a].y;
    return ((r[b].x - ax) * (r[c].y - ay) - (r[b].y - ay) * (r[c].x - ax)) / 2.0;
}

Ring regular(int n, double radius) {
    Ring r;
    for (int i = 0; i < n; ++i) {
        const double t = 2.0 * M_PI * i / n;
        r.push_back({static_cast<float>(radius * std::cos(t)), static_cast<float>(radius * std::sin(t))});
    }
    return r;
}

// Points alternate between the outer and the inner radius.
Ring star(int points, double outer, double inner) {
    Ring r;
    for (int i = 0; i < 2 * points; ++i) {
        const double t = M_PI * i / points;
        const double radius = i % 2 == 0 ? outer : inner;
        r.push_back({static_cast<float>(radius * std::cos(t)), static_cast<float>(radius * std::sin(t))});
    }
    return r;
}

// A base 1 high with `teeth` teeth 2 higher, one unit wide and one unit apart.
Ring comb(int teeth) {
    const float w = static_cast<float>(2 * teeth - 1);
    Ring r{{0, 0}, {w, 0}};
    for (int j = teeth - 1; j >= 0; --j) {
        r.push_back({static_cast<float>(2 * j + 1), 3});
        r.push_back({static_cast<float>(2 * j), 3});
        if (j > 0) {
            r.push_back({static_cast<float>(2 * j), 1});
            r.push_back({static_cast<float>(2 * j - 1), 1});
        }
    }
    return r;
}

// A strip 0.5 wide around the spiral r = 1 + t, `samples` points along each side.
Ring spiral(int samples, double turns) {
    Ring outer, inner;
    for (int i = 0; i < samples; ++i) {
        const double t = 2.0 * M_PI * turns * i / (samples - 1);
        const double r = 1.0 + t;
        outer.push_back({static_cast<float>((r + 0.25) * std::cos(t)), static_cast<float>((r + 0.25) * std::sin(t))});
        inner.push_back({static_cast<float>((r - 0.25) * std::cos(t)), static_cast<float>((r - 0.25) * std::sin(t))});
    }
    Ring ring(outer);
    ring.insert(ring.end(), inner.rbegin(), inner.rend());
    return ring;
}

Ring reversed(Ring r) { return Ring(r.rbegin(), r.rend()); }

TEST(EarClipping, SimpleRingsGiveMMinusTwoTrianglesCoveringTheirArea) {
    struct Case {
        std::string label;
        Ring ring;
    };
    std::vector<Case> cases = {
        {"triangle", {{0, 0}, {1, 0}, {0, 1}}},
        {"convex 12-gon", regular(12, 10)},
        {"L", {{0, 0}, {3, 0}, {3, 1}, {1, 1}, {1, 3}, {0, 3}}},
        {"comb of 5 teeth", comb(5)},
        {"comb of 300 teeth (hashed)", comb(300)},
        {"five-point star", star(5, 10, 4)},
        {"spiral of 400 vertices", spiral(200, 3)},
        {"star of 100 k vertices", star(50'000, 1000, 900)},
        {"spiral of 100 k vertices", spiral(50'000, 20)},
    };
    const std::size_t simple = cases.size();
    for (std::size_t i = 0; i < simple; ++i) cases.push_back({cases[i].label + ", clockwise", reversed(cases[i].ring)});

    for (const auto& c : cases) {
        const auto tri = triangulate_ring(c.ring);
        ASSERT_EQ(tri.size(), 3 * (c.ring.size() - 2)) << c.label;
        double sum = 0.0;
        bool all_ccw = true;
        for (std::size_t t = 0; t < tri.size(); t += 3) {
            ASSERT_LT(tri[t], c.ring.size());
            ASSERT_LT(tri[t + 1], c.ring.size());
            ASSERT_LT(tri[t + 2], c.ring.size());
            const double a = triangle_area(c.ring, tri[t], tri[t + 1], tri[t + 2]);
            all_ccw = all_ccw && a > 0.0;
            sum += a;
        }
        EXPECT_TRUE(all_ccw) << c.label;
        const double area = std::fabs(shoelace(c.ring));
        EXPECT_NEAR(sum, area, 1e-9 * area) << c.label;
    }
}

TEST(EarClipping, DegenerateRingsEnd) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* label;
        Ring ring;
        std::size_t max_triangles;
        double area;  // of what the triangles must cover, when the ring is still simple
    };
    const std::vector<Case> cases = {
        {"empty", {}, 0, 0},
        {"two points", {{0, 0}, {1, 1}}, 0, 0},
        {"NaN vertex", {{0, 0}, {1, 0}, {nan, 1}, {0, 1}}, 0, 0},
        {"infinite vertex", {{0, 0}, {inf, 0}, {0, 1}}, 0, 0},
        {"all collinear", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, 0, 0},
        {"all one point", {{2, 2}, {2, 2}, {2, 2}, {2, 2}}, 0, 0},
        {"closing point repeated", {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}}, 2, 1},
        {"repeated vertices", {{0, 0}, {0, 0}, {1, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 1}}, 2, 1},
        {"collinear vertices on an edge", {{0, 0}, {0.5, 0}, {1, 0}, {1, 1}, {0, 1}}, 3, 1},
        {"spike back along an edge", {{0, 0}, {2, 0}, {3, 0}, {2, 0}, {2, 2}, {0, 2}}, 4, 4},
        {"bow tie", {{0, 0}, {2, 2}, {2, 0}, {0, 2}}, 2, -1},
        {"figure eight of squares", {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}, {1, 2}, {1, 1}, {0, 1}}, 6, -1},
    };
    for (const auto& c : cases) {
        const auto tri = triangulate_ring(c.ring);
        EXPECT_EQ(tri.size() % 3, 0u) << c.label;
        EXPECT_LE(tri.size() / 3, c.max_triangles) << c.label;
        for (auto i : tri) EXPECT_LT(i, c.ring.size()) << c.label;
        if (c.area >= 0) {
            double sum = 0.0;
            for (std::size_t t = 0; t < tri.size(); t += 3) sum += triangle_area(c.ring, tri[t], tri[t + 1], tri[t + 2]);
            EXPECT_NEAR(sum, c.area, 1e-12) << c.label;
        }
    }
}

TEST(EarClipping, RandomSelfCrossingRingsEnd) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (std::size_t n : {10u, 100u, 1000u, 5'000u}) {
        Ring ring(n);
        for (auto& p : ring) p = {u(rng), u(rng)};
        const auto tri = triangulate_ring(ring);
        EXPECT_EQ(tri.size() % 3, 0u) << n;
        EXPECT_LE(tri.size(), 3 * n) << n;
        for (auto i : tri) ASSERT_LT(i, n);
    }
}

// A ring found crossing elsewhere while it is clipped is given up: the work stops soon,
// with the triangles cut so far.
TEST(EarClipping, StopEndsEarlyWithTheTrianglesSoFar) {
    const Ring ring = star(25'000, 1000.0, 700.0);
    const auto whole = triangulate_ring(ring);
    ASSERT_EQ(whole.size(), 3 * (ring.size() - 2));
    const std::atomic<bool> stop{true};
    const auto part = triangulate_ring(ring, &stop);
    EXPECT_LT(part.size(), whole.size() / 10);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()));
}

// A simple outline of n points traced once around a centre, its radius jittered by
// `jitter` of itself at every point: hair-thin spikes side by side, the more crowded the
// more points and jitter.
Ring noisy_outline(int n, double jitter) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    Ring r;
    for (int i = 0; i < n; ++i) {
        const double t = 2.0 * M_PI * i / n, radius = 0.4 * (1.0 + jitter * noise(rng));
        r.push_back({static_cast<float>(0.5 + radius * std::cos(t)), static_cast<float>(0.5 + radius * std::sin(t))});
    }
    return r;
}

// The work on a ring stays within its bound, near linear in the ring's size: what it may
// spend to start, and a fixed number of visits more for each triangle cut. Ordinary rings
// are clipped whole within it; a crowded noisy outline, simple but costing hundreds of
// visits for each of its ears (more, the more crowded), is given up early rather than
// clipped in time that grows with the square of its size.
TEST(EarClipping, WorkStaysWithinItsBound) {
    using ear_clipping::Outcome;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Ring random(20'000);
    for (auto& p : random) p = {u(rng), u(rng)};
    struct Case {
        const char* label;
        Ring ring;
        std::optional<Outcome> outcome;  // none: it crosses itself, and either may come
    };
    const std::vector<Case> cases = {
        {"star of 100 k vertices", star(50'000, 1000, 900), Outcome::Ended},
        {"spiral of 100 k vertices", spiral(50'000, 20), Outcome::Ended},
        {"comb of 300 teeth", comb(300), Outcome::Ended},
        {"noisy outline of 100 k points, 1 % jitter", noisy_outline(100'000, 0.01), Outcome::Ended},
        {"noisy outline of 50 k points, 10 % jitter", noisy_outline(50'000, 0.1), Outcome::OverBound},
        {"noisy outline of 300 k points, 10 % jitter", noisy_outline(300'000, 0.1), Outcome::OverBound},
        {"random ring of 20 k points", random, std::nullopt},
    };
    for (const auto& c : cases) {
        const ear_clipping::Clipping clipping = kelvo::geometry::ear_clipping::clip_ring(c.ring);
        const std::uint64_t triangles = clipping.indices.size() / 3;
        if (c.outcome) {
            EXPECT_EQ(clipping.outcome, *c.outcome) << c.label;
        }
        if (clipping.outcome == Outcome::Ended && c.outcome) {
            EXPECT_EQ(triangles, c.ring.size() - 2) << c.label;
        }
        EXPECT_LE(clipping.visits, ear_clipping::kVisitsToStart +
                                       ear_clipping::kVisitsPerVertexToStart * c.ring.size() +
                                       ear_clipping::kVisitsPerTriangle * triangles)
            << c.label;
    }
}

}  // namespace
