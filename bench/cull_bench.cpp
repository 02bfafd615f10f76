// Times what leaving out the elements that cannot touch the view costs a layer of n
// samples of minute data (Float64 Unix seconds), the CPU part of a draw that the whole
// render hides: the cull box, the test of the columns and, where something is left out,
// the outcodes and the gather of the kept elements' columns. A LineLayer's four end
// columns ("line") and a PointLayer's two ("points"), each carrying the bounds of its
// blocks as a column read from a Python buffer does, with the whole series in view
// ("in_view") and zoomed to a day ("zoomed"); and a CurveLayer's path of the same samples
// ("curve"): what testing each segment adds to flattening the path in view, and the
// flattening of what a day's view keeps. Prints "kind_case_n median_ms";
// bench/zoom_bench.py runs it beside whole renders.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/layers/curve_and_polygon_utils.hpp"
#include "core/placement/cull.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kelvo::Elements;
using kelvo::numeric_data::NumericData;
using kelvo::placement::Kept;
namespace cp = kelvo::curve_and_polygon_utils;

constexpr double kT0 = 1.7e9, kMinute = 60.0, kDay = 86400.0;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A 1000 x 400 plot framing [x0, x1] x [-1000, 1000].
kelvo::placement::PixelPlacement frame(double x0, double x1) {
    kelvo::render_traits::ViewParams view;
    view.width = 1000;
    view.height = 400;
    view.aspect_ratio_mode = kelvo::render_traits::AspectRatioMode::Ignore;
    const double sx = 1 / (x1 - x0), sy = 1.0 / 2000;
    view.camera_view = std::array<double, 16>{sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, sx * (1 - x0 - x1), sy, 0, 1};
    return kelvo::placement::PixelPlacement(view, std::nullopt, kelvo::render_traits::UnitsMode::Data,
                                            kelvo::render_traits::UnitsMode::Data, std::nullopt);
}

NumericData column(std::size_t first, std::size_t n, bool times) {
    Elements<double> v(n);
    double walk = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        walk += static_cast<double>((i * 2654435761u) % 1000) / 1000.0 - 0.4995;
        v[i] = times ? kT0 + kMinute * static_cast<double>(first + i) : walk;
    }
    auto bounds = kelvo::BlockBounds::of_values(v.data(), v.size()).bounds;
    return NumericData(std::make_shared<const Elements<double>>(std::move(v)),
                       std::make_shared<const kelvo::BlockBounds>(std::move(*bounds)));
}

// The samples of two columns as one path: a move_to and then a line_to each.
cp::PathCommandList path_of(const NumericData& xs, const NumericData& ys) {
    std::vector<cp::PathCommand> commands;
    commands.reserve(xs.len());
    commands.push_back({cp::PathCommand::MoveTo{xs.get_f64(0), ys.get_f64(0)}});
    for (std::size_t i = 1; i < xs.len(); ++i) commands.push_back({cp::PathCommand::LineTo{xs.get_f64(i), ys.get_f64(i)}});
    return commands;
}

// The polylines of the path's segments whose control points may touch the view, as the
// stroked curve flattens them (1-pixel stroke, one sample per segment); with `test`
// false, every segment without testing.
std::size_t flatten(const cp::PathCommandList& path, const kelvo::placement::PixelPlacement& placed,
                    bool test) {
    const auto cull = kelvo::placement::CullBox::around(placed, 0.5);
    const cp::KeptPolylines kept = cp::flatten_kept(path, 1, std::nullopt, test ? &*cull : nullptr);
    std::size_t points = 0;
    for (const cp::Polyline& line : kept.lines) points += line.size();
    return points;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 9;
    for (const std::size_t n : {std::size_t{1051200}, std::size_t{10512000}}) {
        const kelvo::placement::PointPairs ends{column(0, n, true), column(0, n, false), column(1, n, true),
                                                column(1, n, false)};
        const double middle = kT0 + kMinute * static_cast<double>(n / 2);
        const std::pair<const char*, kelvo::placement::PixelPlacement> frames[] = {
            {"in_view", frame(kT0 - kMinute, kT0 + kMinute * static_cast<double>(n + 1))},
            {"zoomed", frame(middle, middle + kDay)}};
        for (const auto& [name, placed] : frames) {
            std::vector<double> line, points;
            std::size_t kept_lines = 0, kept_points = 0;
            for (int r = 0; r < repeats; ++r) {
                auto t0 = Clock::now();
                const Kept segments = kelvo::placement::cull_pairs(placed, 1.0, ends);
                const NumericData gathered[] = {segments.gather(ends.x0), segments.gather(ends.y0),
                                                segments.gather(ends.x1), segments.gather(ends.y1)};
                auto t1 = Clock::now();
                const Kept marks = kelvo::placement::cull_points(placed, 2.0, ends.x0, ends.y0, n);
                const NumericData kept_x = marks.gather(ends.x0), kept_y = marks.gather(ends.y0);
                auto t2 = Clock::now();
                kept_lines = gathered[0].len();
                kept_points = kept_x.len() + 0 * kept_y.len();
                line.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                points.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
            }
            std::printf("line_%s_%zu %.3f\n", name, n, median(line));
            std::printf("points_%s_%zu %.3f\n", name, n, median(points));
            std::fprintf(stderr, "%s of %zu: %zu segments and %zu points kept\n", name, n, kept_lines, kept_points);
        }
        const cp::PathCommandList path = path_of(ends.x0, ends.y0);
        for (const auto& [name, placed] : frames) {
            std::vector<double> tested, untested;
            std::size_t kept = 0;
            for (int r = 0; r < repeats; ++r) {
                for (const bool test : {true, false}) {
                    if (!test && std::string_view(name) != "in_view") continue;
                    auto t0 = Clock::now();
                    const std::size_t points = flatten(path, placed, test);
                    (test ? tested : untested).push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                    if (test) kept = points;
                }
            }
            const double ms = untested.empty() ? median(tested) : median(tested) - median(untested);
            std::printf("curve_%s_%zu %.3f\n", name, n, ms);
            std::fprintf(stderr, "%s of %zu: %zu curve points kept (flattened in %.1f ms, untested %.1f ms)\n", name, n, kept, median(tested), untested.empty() ? 0.0 : median(untested));
        }
    }
    return 0;
}
