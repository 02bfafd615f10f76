// Times a stroked random walk without the document: reading its path commands from JSON
// values, building the StrokedCurveLayer from C++ commands (subpaths and flattening), and
// the raster render of it alone (its draw in the layered pass, the un-premultiply pass
// and the read-back) beside an empty render. With "ring" the walk's vertices are one
// closed ring of a StrokedPolygonLayer instead, its every vertex a join.
// Prints milliseconds as "name median_ms"; bench/stroke_bench.py runs it beside
// matplotlib.
//
//   stroke_bench <vertices> [repeats] [side] [curve|ring]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "core/gpu/context.hpp"
#include "core/layers/stroked_curve_layer.hpp"
#include "core/layers/stroked_polygon_layer.hpp"
#include "core/render_raster.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kelvo::curve_and_polygon_utils::PathCommand;
using kelvo::numeric_data::NumericData;
using kelvo::test::run_task;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

// The same walk as the Python script's in shape (not in values): normal steps, scaled
// into the unit square.
std::vector<PathCommand> random_walk(std::size_t n) {
    std::mt19937_64 rng(1);
    std::normal_distribution<double> step;
    std::vector<double> xs(n), ys(n);
    double x = 0, y = 0;
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = x += step(rng);
        ys[i] = y += step(rng);
    }
    const auto [x0, x1] = std::minmax_element(xs.begin(), xs.end());
    const auto [y0, y1] = std::minmax_element(ys.begin(), ys.end());
    const double lx = *x0, sx = *x1 - *x0, ly = *y0, sy = *y1 - *y0;
    std::vector<PathCommand> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float px = static_cast<float>((xs[i] - lx) / sx);
        const float py = static_cast<float>((ys[i] - ly) / sy);
        if (i == 0) out.push_back({PathCommand::MoveTo{px, py}});
        else out.push_back({PathCommand::LineTo{px, py}});
    }
    return out;
}

// The walk's points, x and y interleaved.
kelvo::Elements<float> walk_points(const std::vector<PathCommand>& commands) {
    kelvo::Elements<float> xy;
    xy.reserve(2 * commands.size());
    for (const PathCommand& c : commands) {
        std::visit([&](const auto& v) {
            if constexpr (requires { v.x; }) xy.insert(xy.end(), {static_cast<float>(v.x), static_cast<float>(v.y)});
        }, c.value);
    }
    return xy;
}

// A 1.5-pixel stroke in one colour, with the shape `set` gives it.
template <class Params, class Set>
Params stroke_style(Set&& set) {
    Params p;
    p.stroke_width = kelvo::render_traits::SizeMode{1.5f};
    p.stroke_color = kelvo::render_traits::ColorMode{kelvo::render_traits::Rgb8{31, 119, 180}};
    set(p);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::uint32_t side = argc > 3 ? static_cast<std::uint32_t>(std::atoi(argv[3])) : 1000;
    const std::string shape = argc > 4 ? argv[4] : "curve";
    if (shape != "curve" && shape != "ring") {
        std::fprintf(stderr, "shape must be curve or ring, not %s\n", shape.c_str());
        return 2;
    }

    std::unique_ptr<kelvo::gpu::Context> gpu = run_task(kelvo::gpu::get_or_init_gpu_context());
    if (!gpu) {
        std::fprintf(stderr, "no GPU adapter\n");
        return 1;
    }
    kelvo::render_traits::ViewParams view;
    view.width = view.height = side;
    view.aspect_ratio_mode = kelvo::render_traits::AspectRatioMode::Ignore;

    const std::vector<PathCommand> walk = random_walk(n);
    const auto commands = std::make_shared<const kelvo::curve_and_polygon_utils::PathCommandList>(walk);
    kelvo::json::Json document = kelvo::json::Json::array();
    for (const PathCommand& c : walk) {
        const auto* to = std::get_if<PathCommand::LineTo>(&c.value);
        const auto* from = std::get_if<PathCommand::MoveTo>(&c.value);
        document.push_back({{"type", to ? "line_to" : "move_to"}, {"x", to ? to->x : from->x}, {"y", to ? to->y : from->y}});
    }
    const NumericData ring = NumericData::from_vector(walk_points(walk));
    const NumericData offsets = NumericData::from_vector(kelvo::Elements<std::uint32_t>{0, static_cast<std::uint32_t>(n)});
    std::vector<double> read, build, draw, empty;
    for (int i = 0; i < repeats; ++i) {
        const auto r0 = Clock::now();
        if (kelvo::curve_and_polygon_utils::read_path_commands(document)->size() != n) return 1;
        read.push_back(ms(r0, Clock::now()));

        const auto t0 = Clock::now();
        std::vector<kelvo::render_traits::LayerPtr> layers;
        if (shape == "curve") {
            layers.push_back(std::make_unique<kelvo::layers::stroked_curve_layer::StrokedCurveLayer>(
                view.clone(), stroke_style<kelvo::layers::stroked_curve_layer::StrokedCurveLayerParams>(
                                  [&](auto& p) {
                                      p.commands = commands;
                                      p.subdivisions = 1;  // a polyline: every line is one segment
                                  })));
        } else {
            layers.push_back(std::make_unique<kelvo::layers::stroked_polygon_layer::StrokedPolygonLayer>(
                view.clone(), stroke_style<kelvo::layers::stroked_polygon_layer::StrokedPolygonLayerParams>(
                                  [&](auto& p) {
                                      p.polygons = ring;
                                      p.polygon_offsets = offsets;
                                  })));
        }
        const auto t1 = Clock::now();
        const auto pixels = run_task(kelvo::render::render_raster(view, layers, *gpu, 0));
        const auto t2 = Clock::now();
        const std::vector<kelvo::render_traits::LayerPtr> none;
        const auto blank = run_task(kelvo::render::render_raster(view, none, *gpu, 0));
        const auto t3 = Clock::now();
        if (pixels.size() != blank.size()) return 1;
        build.push_back(ms(t0, t1));
        draw.push_back(ms(t1, t2));
        empty.push_back(ms(t2, t3));
    }
    std::printf("read_commands %.3f\n", median(read));
    std::printf("build_layer %.3f\n", median(build));
    std::printf("render_with_layer %.3f\n", median(draw));
    std::printf("render_empty %.3f\n", median(empty));
    return 0;
}
