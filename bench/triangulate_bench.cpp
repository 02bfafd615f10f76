// Fill time of single rings of 100 k and 1 M vertices (or the sizes given):
//
//     build/py/bench/triangulate_bench [vertices ...]
//
// Three simple shapes per size: a wobbly disc (radius varying smoothly around the turn), a
// star whose points alternate between two radii, and a spiral strip 0.5 wide; and one that
// crosses itself: a zig-zag closed along its baseline. Each ring is filled three times as
// the curve and polygon layers fill it (the test for self-crossings, then ear clipping or
// the fill by winding); the best time is printed with the time of the test alone and
// the triangle count.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/ear_clipping.hpp"
#include "core/winding_fill.hpp"

namespace {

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

void run(const char* name, const Ring& ring) {
    using kelvo::winding_fill::RingShape;
    double best = 1e300, best_test = 1e300;
    std::size_t triangles = 0;
    for (int repeat = 0; repeat < 3; ++repeat) {
        const auto start = std::chrono::steady_clock::now();
        const auto crossings = kelvo::winding_fill::ring_crossings(ring);
        best_test = std::min(best_test, seconds_since(start));
        triangles = crossings.shape == RingShape::SelfCrossing
                        ? kelvo::winding_fill::fill_nonzero(ring, crossings.crossing_x).value().size() / 3
                        : kelvo::ear_clipping::triangulate_ring(ring).size() / 3;
        best = std::min(best, seconds_since(start));
    }
    std::printf("  %-12s %9zu vertices: %8.3f s (self-crossing test %.3f s), %9zu triangles\n", name, ring.size(),
                best, best_test, triangles);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {100'000, 1'000'000};
    std::printf("filling one ring (best of 3)\n");
    for (std::size_t m : sizes) {
        run("wobbly disc", wobbly_disc(m));
        run("star", star(m));
        run("spiral strip", spiral(m));
        run("zig-zag", zigzag(m));
    }
    return 0;
}
