#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/layers/fill_triangulation.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using namespace kelvo::curve_and_polygon_utils;
using kelvo::json::Json;
using kelvo::positioning::Vec2;

std::vector<float> floats(const kelvo::numeric_data::NumericData& d) {
    std::vector<float> out;
    for (std::size_t i = 0; i < d.len(); ++i) out.push_back(d.get_f32(i));
    return out;
}

std::vector<Subpath> subpaths(const char* commands) {
    return commands_to_subpaths(*read_path_commands(Json::parse(commands)));
}

// Twice the area the triangles cover, with their orientation.
double doubled_area(const std::vector<float>& v) {
    double sum = 0.0;
    for (std::size_t t = 0; t + 5 < v.size(); t += 6)
        sum += (v[t + 2] - v[t]) * static_cast<double>(v[t + 5] - v[t + 1]) -
               (v[t + 3] - v[t + 1]) * static_cast<double>(v[t + 4] - v[t]);
    return sum;
}

TEST(FillTriangulation, Subpaths) {
    struct Case {
        const char* label;
        const char* commands;
        std::uint32_t n;
        std::size_t triangles;
        double doubled_area;
    };
    const std::vector<Case> cases = {
        {"no commands", "[]", 32, 0, 0},
        {"a segment along the x axis has no area", R"([["move_to", 0, 0], ["line_to", 5, 0]])", 32, 0, 0},
        {"samples that all coincide", R"([["move_to", 1, 1], ["line_to", 1, 1], ["line_to", 1, 1]])", 32, 0, 0},
        {"closed square: the repeated start is dropped",
         R"([["move_to", 0, 0], ["line_to", 2, 0], ["line_to", 2, 2], ["line_to", 0, 2], ["close"]])", 1, 2, 8},
        {"open square: filled as if closed", R"([["move_to", 0, 0], ["line_to", 2, 0], ["line_to", 2, 2], ["line_to", 0, 2]])",
         1, 2, 8},
        {"n = 1: a cubic fills as the polygon of its end points",
         R"([["move_to", 0, 0], ["line_to", 4, 0], ["cubic_to", 4, 3, 0, 3, 0, 2]])", 1, 1, 8},
        {"a bow-tie fills both lobes, though its signed area is 0",
         R"([["move_to", 0, 0], ["line_to", 2, 2], ["line_to", 2, 0], ["line_to", 0, 2], ["close"]])", 1, 4, 4},
        {"two overlapping subpaths are both filled",
         R"([["move_to", 0, 0], ["line_to", 2, 0], ["line_to", 0, 2], ["move_to", 1, 0], ["line_to", 3, 0], ["line_to", 1, 2]])",
         1, 2, 8},
    };
    for (const auto& c : cases) {
        const auto subs = subpaths(c.commands);
        const Triangulation t = triangulate_subpaths(subs, c.n);
        const std::vector<float> v = floats(t.vertices);
        EXPECT_EQ(v.size(), 6 * c.triangles) << c.label;
        EXPECT_EQ(t.vertex_color_index.len(), 3 * c.triangles) << c.label;
        for (std::size_t i = 0; i < t.vertex_color_index.len(); ++i) EXPECT_EQ(t.vertex_color_index.get_f64(i), 0) << c.label;
        EXPECT_NEAR(std::fabs(doubled_area(v)), c.doubled_area, 1e-5) << c.label;
    }
    // A curved outline sampled finely covers nearly the area of its curve.
    const auto disc = subpaths(R"([["move_to", 1, 0], ["arc_to", 1, 1, 0, false, true, -1, 0], ["arc_to", 1, 1, 0, false, true, 1, 0]])");
    EXPECT_NEAR(doubled_area(floats(triangulate_subpaths(disc, 32).vertices)), 2 * M_PI, 1e-2);
    EXPECT_EQ(triangulate_subpaths(disc, 32).vertices.element_type(), kelvo::numeric_data::ElementType::Float32);
    EXPECT_EQ(triangulate_subpaths(disc, 32).vertex_color_index.element_type(), kelvo::numeric_data::ElementType::Uint32);
}

TEST(FillTriangulation, HugeSubdivisionsFailBeforeFlattening) {
    const auto subs = subpaths(R"([["move_to", 0, 0], ["line_to", 1, 0], ["line_to", 1, 1]])");
    const std::string message = kelvo::test::error_text([&] { triangulate_subpaths(subs, 4'000'000'000u); });
    EXPECT_NE(message.find("subdivisions"), std::string::npos) << message;
}

TEST(FillTriangulation, RingsKeepTheirPositionAsElement) {
    const std::vector<Ring> rings = {
        {{0, 0}, {1, 0}, {1, 1}, {0, 1}},  // 2 triangles, element 0
        {{5, 5}, {6, 6}},                  // skipped, but still counted
        {{2, 2}, {3, 2}, {2, 3}},          // 1 triangle, element 2
        {{0, 0}, {1, 1}, {2, 2}, {3, 3}},  // collinear: nothing
        {},
    };
    const Triangulation t = triangulate_polygon_rings(rings);
    EXPECT_EQ(t.vertices.len(), 18u);
    std::vector<double> elements;
    for (std::size_t i = 0; i < t.vertex_color_index.len(); ++i) elements.push_back(t.vertex_color_index.get_f64(i));
    EXPECT_EQ(elements, (std::vector<double>{0, 0, 0, 0, 0, 0, 2, 2, 2}));
    EXPECT_NEAR(doubled_area(floats(t.vertices)), 2 + 1, 1e-6);
    EXPECT_EQ(triangulate_polygon_rings({}).vertices.len(), 0u);
}

}  // namespace
