#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/geometry/winding_fill.hpp"
#include "core/numeric_cast.hpp"

namespace {

namespace winding_fill = kelvo::geometry::winding_fill;
using winding_fill::winding_fan;
using winding_fill::ring_shape;
using winding_fill::RingShape;
using winding_fill::Vec2;
using Ring = std::vector<Vec2>;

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

// Points of an x by y grid over the ring's box, off its edges, each with the ring's
// winding number there, the count of the fan's triangles that hold it (+1 counter-clockwise,
// -1 clockwise) and whether the cover holds it.
struct Probe {
    int winding = 0, counted = 0;
    bool covered = false;
};

std::vector<Probe> probe(const Ring& ring, const winding_fill::WindingFan& fan, int side) {
    double x0 = ring[0].x, x1 = x0, y0 = ring[0].y, y1 = y0;
    for (Vec2 p : ring) {
        x0 = std::min<double>(x0, p.x), x1 = std::max<double>(x1, p.x);
        y0 = std::min<double>(y0, p.y), y1 = std::max<double>(y1, p.y);
    }
    // Off the lattice of round numbers, so that no probe lies on a corner or a slab line.
    const double dx = (x1 - x0) / side, dy = (y1 - y0) / side, near = 1e-6 * std::max(x1 - x0, y1 - y0);
    auto at = [&](int i, int j) { return std::pair{x0 + (i + 0.5123) * dx, y0 + (j + 0.4871) * dy}; };
    std::vector<Probe> grid(static_cast<std::size_t>(side) * side);
    std::vector<bool> off_edges(grid.size(), true);
    for (int j = 0; j < side; ++j) {
        for (int i = 0; i < side; ++i) {
            const auto [x, y] = at(i, j);
            Probe& p = grid[j * side + i];
            for (std::size_t e = 0; e < ring.size(); ++e) {
                const Vec2 a = ring[e], b = ring[(e + 1) % ring.size()];
                const double cross = (static_cast<double>(b.x) - a.x) * (y - a.y) - (static_cast<double>(b.y) - a.y) * (x - a.x);
                if (a.y <= y && y < b.y && cross > 0) ++p.winding;
                if (b.y <= y && y < a.y && cross < 0) --p.winding;
                const double ex = static_cast<double>(b.x) - a.x, ey = static_cast<double>(b.y) - a.y;
                const double len2 = ex * ex + ey * ey;
                const double t = len2 > 0 ? std::clamp(((x - a.x) * ex + (y - a.y) * ey) / len2, 0.0, 1.0) : 0.0;
                if (std::hypot(x - a.x - t * ex, y - a.y - t * ey) < near) off_edges[j * side + i] = false;
            }
        }
    }
    // The probe rows (or columns) from one before the triangle's box to one after it. A
    // ring with no height (or width) has a step of 0 and every probe row (column) on the
    // ring's line: all of them. A quotient past int's range saturates after a clamp.
    const auto span = [side](double lo, double hi, double origin, double step) {
        if (!(step > 0)) return std::pair{0, side};
        const auto cell = [&](double v) {
            return kelvo::saturating_cast<int>(std::clamp((v - origin) / step, -2.0, side + 2.0));
        };
        return std::pair{std::max(0, cell(lo) - 1), std::min(side, cell(hi) + 1)};
    };
    const auto count = [&](const Vec2* corners, std::size_t size, bool cover) {
    for (std::size_t t = 0; t + 2 < size; t += 3) {
        const Vec2 a = corners[t], b = corners[t + 1], c = corners[t + 2];
        const auto [j0, j1] = span(std::min({a.y, b.y, c.y}), std::max({a.y, b.y, c.y}), y0, dy);
        const auto [i0, i1] = span(std::min({a.x, b.x, c.x}), std::max({a.x, b.x, c.x}), x0, dx);
        for (int j = j0; j < j1; ++j) {
            for (int i = i0; i < i1; ++i) {
                const auto [x, y] = at(i, j);
                auto side_of = [&](Vec2 p, Vec2 q) {
                    return (static_cast<double>(q.x) - p.x) * (y - p.y) - (static_cast<double>(q.y) - p.y) * (x - p.x);
                };
                const double s0 = side_of(a, b), s1 = side_of(b, c), s2 = side_of(c, a);
                Probe& p = grid[j * side + i];
                const int turn = (s0 > 0 && s1 > 0 && s2 > 0) ? 1 : (s0 < 0 && s1 < 0 && s2 < 0) ? -1 : 0;
                if (cover) p.covered = p.covered || turn != 0;
                else p.counted += turn;
            }
        }
    }
    };
    count(fan.fan.data(), fan.fan.size(), false);
    count(fan.cover.data(), fan.cover.size(), true);
    std::vector<Probe> kept;
    for (std::size_t k = 0; k < grid.size(); ++k)
        if (off_edges[k]) kept.push_back(grid[k]);
    return kept;
}

// What the fan counts at a point (probe above) is checked against the winding number
// that the ring's edges give there.
int wrong_counts(const Ring& ring, int side, int* inside = nullptr, std::optional<Vec2> pivot = std::nullopt) {
    int wrong = 0;
    for (const Probe& p : probe(ring, winding_fan(ring, pivot), side)) {
        if (inside) *inside += p.winding != 0;
        wrong += p.counted != p.winding || (p.winding != 0 && !p.covered);
    }
    return wrong;
}

TEST(WindingFill, ShapesAndWindingCounts) {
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
        EXPECT_EQ(ring_shape(c.ring), c.shape) << c.label;
        const auto fan = winding_fan(c.ring);
        EXPECT_EQ(fan.fan.size() % 3, 0u) << c.label;
        EXPECT_LE(fan.fan.size(), 3 * c.ring.size()) << c.label;
        // The share of probes inside tells the area where the count is not zero.
        const int side = 100;
        int inside = 0;
        EXPECT_EQ(wrong_counts(c.ring, side, &inside), 0) << c.label;
        double x0 = c.ring[0].x, x1 = x0, y0 = c.ring[0].y, y1 = y0;
        for (Vec2 p : c.ring) {
            x0 = std::min<double>(x0, p.x), x1 = std::max<double>(x1, p.x);
            y0 = std::min<double>(y0, p.y), y1 = std::max<double>(y1, p.y);
        }
        const double box = (x1 - x0) * (y1 - y0);
        EXPECT_NEAR(box * inside / (side * side), c.area, 0.03 * box) << c.label;
    }
}

// Fewer than three distinct corners, or a coordinate that is not finite: nothing to count.
TEST(WindingFill, RingsThatEncloseNothingHaveNoFan) {
    const float inf = INFINITY;
    const std::vector<Ring> rings = {{}, {{1, 1}}, {{0, 0}, {1, 1}, {0, 0}}, {{0, 0}, {2, 2}, {2, 0}, {inf, 2}},
                                     {{0, 0}, {2, 2}, {NAN, 0}, {0, 2}}};
    for (const Ring& ring : rings) EXPECT_TRUE(winding_fan(ring).fan.empty()) << ring.size();
}

// The cover reaches past the fan even where the coordinates are far from the origin for
// their size, and stays finite where they are near the largest float.
TEST(WindingFill, CoverHoldsTheFanAtAnyOffset) {
    for (const double offset : {0.0, 1e6, 3e38}) {
        const float o = static_cast<float>(offset);
        const Ring ring = {{o, o}, {std::nextafter(o, INFINITY), std::nextafter(o, INFINITY)}, {std::nextafter(o, INFINITY), o},
                           {o, std::nextafter(o, INFINITY)}};
        const auto fan = winding_fan(ring);
        for (Vec2 c : fan.cover) EXPECT_TRUE(std::isfinite(c.x) && std::isfinite(c.y)) << offset;
        for (Vec2 p : fan.fan) {
            EXPECT_LT(fan.cover[0].x, p.x) << offset;
            EXPECT_LT(fan.cover[0].y, p.y) << offset;
            if (offset < 1e38) {
                EXPECT_GT(fan.cover[2].x, p.x) << offset;
                EXPECT_GT(fan.cover[2].y, p.y) << offset;
            }
        }
    }
}

// Rings that cross themselves thousands of times, or wind hundreds of times around one
// point: at every probe the fan counts the winding number, and the cover holds every
// probe where it is not zero.
TEST(WindingFill, TangledRingsCountTheirWindingNumbers) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::normal_distribution<double> noise(0.0, 1.0);
    Ring random(4'000);  // a scribble
    for (auto& p : random) p = {u(rng), u(rng)};
    const auto star = [](int n, int step) {  // {n/step}: every edge crosses nearly every other
        Ring r;
        for (int i = 0; i < n; ++i) {
            const double t = 2.0 * M_PI * (static_cast<long long>(i) * step % n) / n;
            r.push_back({static_cast<float>(std::cos(t)), static_cast<float>(std::sin(t))});
        }
        return r;
    };
    Ring noisy;  // an outline traced from noisy data, crossing itself all along
    for (int i = 0; i < 20'000; ++i) {
        const double t = 2.0 * M_PI * i / 20'000, r = 1.0 + 0.01 * noise(rng);
        noisy.push_back({static_cast<float>(r * std::cos(t) + 0.01 * noise(rng)),
                         static_cast<float>(r * std::sin(t) + 0.01 * noise(rng))});
    }
    Ring windmill;  // long edges through one centre, off it by a little
    for (int i = 0; i < 1'000; ++i) {
        const double t = M_PI * i / 1'000;
        windmill.push_back({static_cast<float>(std::cos(t)), static_cast<float>(std::sin(t))});
        windmill.push_back({static_cast<float>(-std::cos(t + 0.01)), static_cast<float>(-std::sin(t + 0.01))});
    }
    const struct {
        const char* label;
        Ring ring;
        int side;
    } cases[] = {{"random ring of 4 000 points", random, 40}, {"star {201/100}", star(201, 100), 120},
                 {"star {1001/500}", star(1001, 500), 60}, {"noisy outline of 20 000 points", noisy, 40},
                 {"windmill of 1 000 spokes", windmill, 60}};
    for (const auto& c : cases) {
        EXPECT_EQ(ring_shape(c.ring), RingShape::SelfCrossing) << c.label;
        int inside = 0;
        EXPECT_EQ(wrong_counts(c.ring, c.side, &inside), 0) << c.label;
        EXPECT_GT(inside, c.side * c.side / 10) << c.label;
    }
}

TEST(WindingFill, LargeSmoothRingsAreSimpleAndRandomOnesEnd) {
    EXPECT_EQ(ring_shape(wobbly_disc(200'000)), RingShape::Simple);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (std::size_t n : {10u, 100u, 5'000u, 100'000u}) {
        Ring ring(n);
        for (auto& p : ring) p = {u(rng), u(rng)};
        EXPECT_NE(ring_shape(ring), RingShape::Simple) << n;
    }
}

// A crowded outline around its middle is counted in runs of edges from the runs' own
// corners: few of its triangles reach the pivot (each of those is a long sliver for the
// GPU), and the counts stay right. Simple and crossing alike.
TEST(WindingFill, CrowdedOutlinesAreCountedInRuns) {
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 1.0);
    const auto outline = [&](int n, double radial, double sideways) {
        Ring r;
        for (int i = 0; i < n; ++i) {
            const double t = 2.0 * M_PI * i / n, radius = 1.0 + radial * noise(rng);
            r.push_back({static_cast<float>(radius * std::cos(t) + sideways * noise(rng)),
                         static_cast<float>(radius * std::sin(t) + sideways * noise(rng))});
        }
        return r;
    };
    const struct {
        const char* label;
        Ring ring;
        RingShape shape;
    } cases[] = {{"simple, 1 % radial jitter", outline(20'000, 0.01, 0.0), RingShape::Simple},
                 {"simple, 10 % radial jitter", outline(20'000, 0.1, 0.0), RingShape::Simple},
                 {"crossing itself, 1 % jitter each way", outline(20'000, 0.01, 0.01), RingShape::SelfCrossing}};
    for (const auto& c : cases) {
        ASSERT_EQ(ring_shape(c.ring), c.shape) << c.label;
        const auto fan = winding_fan(c.ring);
        double x0 = c.ring[0].x, x1 = x0, y0 = c.ring[0].y, y1 = y0;
        for (Vec2 p : c.ring) {
            x0 = std::min<double>(x0, p.x), x1 = std::max<double>(x1, p.x);
            y0 = std::min<double>(y0, p.y), y1 = std::max<double>(y1, p.y);
        }
        const Vec2 pivot{static_cast<float>(x0 + (x1 - x0) / 2), static_cast<float>(y0 + (y1 - y0) / 2)};
        std::size_t from_pivot = 0;
        for (std::size_t t = 0; t < fan.fan.size(); t += 3) from_pivot += fan.fan[t] == pivot;
        EXPECT_LE(from_pivot, c.ring.size() / 8) << c.label;
        EXPECT_EQ(wrong_counts(c.ring, 40), 0) << c.label;
        // A pivot given elsewhere (where a view box puts it) counts the same, runs and all.
        EXPECT_EQ(wrong_counts(c.ring, 40, nullptr, Vec2{0.3f, -0.2f}), 0) << c.label;
    }
}

// A search asked to stop gives up without an answer, whether it was sorting edges into
// grids or sweeping: the fill of the ring was settled otherwise (its ear clipping gave
// up). Simple rings, which only a whole search can tell: a smooth one for the grid, a star
// of long edges for the sweep, a crowded noisy outline for both. Unasked, it answers.
TEST(WindingFill, AStoppedSearchIsUndecided) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    Ring star, noisy;
    for (int i = 0; i < 10'000; ++i) {
        const double t = 2.0 * M_PI * i / 10'000, r = i % 2 == 0 ? 1000.0 : 700.0;
        star.push_back({static_cast<float>(r * std::cos(t)), static_cast<float>(r * std::sin(t))});
    }
    for (int i = 0; i < 50'000; ++i) {
        const double t = 2.0 * M_PI * i / 50'000, r = 0.4 * (1.0 + 0.1 * noise(rng));
        noisy.push_back({static_cast<float>(r * std::cos(t)), static_cast<float>(r * std::sin(t))});
    }
    const struct {
        const char* label;
        Ring ring;
    } cases[] = {{"wobbly disc of 200 000 points", wobbly_disc(200'000)},
                 {"star of 10 000 points", star},
                 {"noisy outline of 50 000 points", noisy}};
    for (const auto& c : cases) {
        const std::atomic<bool> go{false}, stop{true};
        EXPECT_EQ(ring_shape(c.ring, &go), RingShape::Simple) << c.label;
        EXPECT_EQ(ring_shape(c.ring, &stop), RingShape::Undecided) << c.label;
    }
}

}  // namespace
