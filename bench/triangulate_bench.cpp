// Fill time of single rings of 100 k and 1 M vertices (or the sizes given):
//
//     build/py/bench/triangulate_bench [vertices ...]
//
// Three simple shapes per size: a wobbly disc (radius varying smoothly around the turn), a
// star whose points alternate between two radii, and a spiral strip 0.5 wide; and one that
// crosses itself: a zig-zag closed along its baseline. Each ring is filled as the curve and
// polygon layers fill it (the test for self-crossings, then ear clipping or the fan that
// counts windings on the GPU) and, in turn with it, by ear clipping alone, which is all a simple ring needs,
// and by the self-crossing test alone; best of 5 each, with the triangle counts and the
// ratio in words. Then tangled rings, which cross themselves thousands of times: a random
// ring of 300 points, the star {201/100}, an outline of 20 000 points traced from noisy
// data and 1 000 random cubic segments sampled 8 times each; ear clipping alone (which
// fills such rings wrongly) is timed beside them for scale. Last, 1 000 blobs of 200
// vertices as one polygon layer's rings.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/geometry/ear_clipping.hpp"
#include "core/geometry/fill_triangulation.hpp"
#include "core/geometry/winding_fill.hpp"

namespace {

namespace ear_clipping = kelvo::geometry::ear_clipping;
namespace fill_triangulation = kelvo::geometry::fill_triangulation;
namespace winding_fill = kelvo::geometry::winding_fill;
using kelvo::positioning::Vec2;
using Ring = std::vector<Vec2>;

Ring wobbly_disc(std::size_t m) {
    Ring r(m);
    for (std::size_t i = 0; i < m; ++i) {
        const double t = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(m);
        const double radius = 1000.0 * (1.0 + 0.2 * std::sin(7.0 * t) + 0.1 * std::cos(13.0 * t));
        r[i] = {static_cast<float>(radius * std::cos(t)), static_cast<float>(radius * std::sin(t))};
    }
    return r;
}

Ring star(std::size_t m) {
    Ring r(m);
    for (std::size_t i = 0; i < m; ++i) {
        const double t = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(m);
        const double radius = i % 2 == 0 ? 1000.0 : 700.0;
        r[i] = {static_cast<float>(radius * std::cos(t)), static_cast<float>(radius * std::sin(t))};
    }
    return r;
}

Ring spiral(std::size_t m) {
    const std::size_t side = m / 2;
    Ring outer, inner;
    for (std::size_t i = 0; i < side; ++i) {
        const double t = 2.0 * M_PI * 20.0 * static_cast<double>(i) / static_cast<double>(side - 1);
        const double r = 1.0 + t;
        outer.push_back({static_cast<float>((r + 0.25) * std::cos(t)), static_cast<float>((r + 0.25) * std::sin(t))});
        inner.push_back({static_cast<float>((r - 0.25) * std::cos(t)), static_cast<float>((r - 0.25) * std::sin(t))});
    }
    Ring ring(outer);
    ring.insert(ring.end(), inner.rbegin(), inner.rend());
    return ring;
}

Ring random_ring(std::size_t m, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Ring r(m);
    for (auto& p : r) p = {u(rng), u(rng)};
    return r;
}

Ring star_201_100() {
    Ring r;
    for (int i = 0; i < 201; ++i) {
        const double t = 2.0 * M_PI * (i * 100 % 201) / 201.0;
        r.push_back({static_cast<float>(std::cos(t)), static_cast<float>(std::sin(t))});
    }
    return r;
}

Ring noisy_outline(std::size_t m, std::mt19937& rng) {
    std::normal_distribution<double> noise(0.0, 1.0);
    Ring r(m);
    for (std::size_t i = 0; i < m; ++i) {
        const double t = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(m), radius = 1.0 + 0.01 * noise(rng);
        r[i] = {static_cast<float>(radius * std::cos(t) + 0.01 * noise(rng)),
                static_cast<float>(radius * std::sin(t) + 0.01 * noise(rng))};
    }
    return r;
}

// Samples j / 8 of cubic segments between random points, their controls random too.
Ring random_cubics(std::size_t segments, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Ring r;
    double x0 = 0.5, y0 = 0.5;
    for (std::size_t s = 0; s < segments; ++s) {
        const double x1 = u(rng), y1 = u(rng), x2 = u(rng), y2 = u(rng), x3 = u(rng), y3 = u(rng);
        for (int j = 1; j <= 8; ++j) {
            const double t = j / 8.0, v = 1.0 - t;
            r.push_back({static_cast<float>(v * v * v * x0 + 3 * v * v * t * x1 + 3 * v * t * t * x2 + t * t * t * x3),
                         static_cast<float>(v * v * v * y0 + 3 * v * v * t * y1 + 3 * v * t * t * y2 + t * t * t * y3)});
        }
        x0 = x3, y0 = y3;
    }
    return r;
}

// Teeth 2 high across the baseline, which closes the ring: every tooth crosses it.
Ring zigzag(std::size_t m) {
    Ring r;
    for (std::size_t i = 0; i + 2 < m; ++i)
        r.push_back({static_cast<float>(i), i % 2 == 0 ? -1.0f : 1.0f});
    r.push_back({static_cast<float>(m - 3), 0.0f});
    r.push_back({0.0f, 0.0f});
    return r;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best time of each side over `rounds` rounds, the sides taking turns so that a change in
// the machine's load falls on both alike; each side returns its triangle count. Ear
// clipping alone is timed for simple rings only: it does not fill a self-crossing one.
void run(const char* name, const Ring& ring, bool simple, bool tangled = false) {
    constexpr int rounds = 5;
    const std::function<std::size_t()> sides[3] = {
        [&] {
            fill_triangulation::FillBuilder out;
            fill_triangulation::append_fill(ring, 0, out);
            return out.indices.size() / 3;
        },
        [&] {
            // Ear clipping alone, its corners and triangles appended as the fill appends them.
            std::vector<float> corners;
            std::vector<std::uint32_t> elements, indices;
            for (const auto p : ring) {
                corners.push_back(p.x);
                corners.push_back(p.y);
                elements.push_back(0);
            }
            for (std::uint32_t i : ear_clipping::triangulate_ring(ring)) indices.push_back(i);
            return indices.size() / 3;
        },
        [&] { return static_cast<std::size_t>(winding_fill::ring_shape(ring)); },
    };
    double best[3] = {1e300, 1e300, 1e300};
    std::size_t triangles[3] = {0, 0, 0};
    for (int round = 0; round < rounds; ++round) {
        for (int side = 0; side < 3; ++side) {
            if (side == 1 && !simple && !tangled) continue;
            const auto start = std::chrono::steady_clock::now();
            triangles[side] = sides[side]();
            best[side] = std::min(best[side], seconds_since(start));
        }
    }
    std::printf("  %-12s %9zu vertices: fill %7.3f s (%9zu triangles; self-crossing test alone %.3f s)", name,
                ring.size(), best[0], triangles[0], best[2]);
    if (!simple && !tangled) {
        std::printf("\n");
        return;
    }
    const double ratio = best[0] <= best[1] ? best[1] / best[0] : best[0] / best[1];
    std::printf(", ear clipping alone %7.3f s (%9zu triangles%s):\n      the fill is %.2f\u00d7 %s than ear "
                "clipping alone\n",
                best[1], triangles[1], simple ? "" : ", a wrong fill", ratio, best[0] <= best[1] ? "faster" : "slower");
}

// A grid of `count` blobs of `m` vertices, each a wobbly disc around its cell's middle (the
// regions of a choropleth), filled as a polygon layer fills its rings, in turn with the
// self-crossing test and ear clipping of every ring one after the other, the path such
// rings would take without the fan. Best of 5 each.
void run_many(std::size_t count, std::size_t m) {
    std::vector<kelvo::geometry::fill_triangulation::Ring> rings;
    const std::size_t side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(count))));
    for (std::size_t k = 0; k < count; ++k) {
        const double cx = (static_cast<double>(k % side) + 0.5) / side, cy = (static_cast<double>(k / side) + 0.5) / side;
        Ring r;
        for (std::size_t i = 0; i < m; ++i) {
            const double t = 2.0 * M_PI * static_cast<double>(i) / static_cast<double>(m);
            const double radius = 0.4 / side * (1.0 + 0.25 * std::sin((3 + k % 5) * t + k) + 0.08 * std::cos(17.0 * t));
            r.push_back({static_cast<float>(cx + radius * std::cos(t)), static_cast<float>(cy + radius * std::sin(t))});
        }
        rings.push_back(std::move(r));
    }
    const std::function<std::size_t()> sides[2] = {
        [&] { return fill_triangulation::triangulate_polygon_rings(rings).indices.len() / 3; },
        [&] {
            std::vector<float> corners;
            std::vector<std::uint32_t> elements, indices;
            for (std::size_t k = 0; k < rings.size(); ++k) {
                if (winding_fill::ring_shape(rings[k]) != kelvo::geometry::winding_fill::RingShape::Simple) continue;
                const auto first = static_cast<std::uint32_t>(elements.size());
                for (const auto p : rings[k]) {
                    corners.push_back(p.x);
                    corners.push_back(p.y);
                    elements.push_back(static_cast<std::uint32_t>(k));
                }
                for (std::uint32_t i : ear_clipping::triangulate_ring(rings[k])) indices.push_back(first + i);
            }
            return indices.size() / 3;
        },
    };
    double best[2] = {1e300, 1e300};
    std::size_t triangles[2] = {0, 0};
    for (int round = 0; round < 5; ++round) {
        for (int s = 0; s < 2; ++s) {
            const auto start = std::chrono::steady_clock::now();
            triangles[s] = sides[s]();
            best[s] = std::min(best[s], seconds_since(start));
        }
    }
    const double ratio = best[0] <= best[1] ? best[1] / best[0] : best[0] / best[1];
    std::printf("  %zu blobs of %zu vertices: polygon fill %7.4f s (%zu triangles), test and ear clipping of each "
                "%7.4f s (%zu triangles):\n      the polygon fill is %.1f\u00d7 %s\n",
                count, m, best[0], triangles[0], best[1], triangles[1], ratio, best[0] <= best[1] ? "faster" : "slower");
}

// The machine's load: others' work skews the numbers.
void print_load_average() {
    double load[3] = {0.0, 0.0, 0.0};
    if (getloadavg(load, 3) == 3)
        std::printf("load average %.2f, %.2f, %.2f on %u cores\n", load[0], load[1], load[2],
                    std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {100'000, 1'000'000};
    std::printf("filling one ring (best of 5)\n");
    print_load_average();
    for (std::size_t m : sizes) {
        run("wobbly disc", wobbly_disc(m), true);
        run("star", star(m), true);
        run("spiral strip", spiral(m), true);
        run("zig-zag", zigzag(m), false);
    }
    std::mt19937 rng(5);
    run("random ring", random_ring(300, rng), false, true);
    run("star 201/100", star_201_100(), false, true);
    run("noisy outline", noisy_outline(20'000, rng), false, true);
    run("cubics", random_cubics(1'000, rng), false, true);
    std::printf("many small rings (best of 5)\n");
    run_many(1'000, 200);
    print_load_average();
    return 0;
}
