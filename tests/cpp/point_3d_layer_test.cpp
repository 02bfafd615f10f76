/*
 * Tests for Point3dLayer: the order in which construction errors are raised, the defaults and the
 * positional array form, drawing to SVG, and picking the nearest point in three dimensions. Every
 * layer is built by type name through the shared test support, with positions given as Float32
 * columns. The pick tables cover ties, NaN points and queries, and coordinates of the wrong kind.
 * The last test checks that the pick answer prints each stored value in its own column type.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/layers/point_3d_layer.hpp"
#include "tests/cpp/mark_layer_support.hpp"

namespace {

using kelvo::layers::point_3d_layer::Point3dLayer;
using kelvo::layers::point_3d_layer::Point3dLayerParams;
using kelvo::render_traits::DataCoord;
using kelvo::render_traits::DataCoord2d;
using kelvo::render_traits::DataCoord3d;
using kelvo::test::column;
using kelvo::test::ErrorCase;
using kelvo::test::expect_construction_errors;
using kelvo::test::f32s;
using kelvo::test::Json;
using kelvo::test::picked_index;
using kelvo::test::with;

// Builds through make_layer by the registered type name rather than by constructor, so each test
// also exercises the lookup by name; no view is passed here.
kelvo::render_traits::LayerPtr make(const Json& params) { return kelvo::test::make_layer("Point3dLayer", params); }

// Wraps the three coordinate lists as Float32 columns with f32s and merges extra on top through
// with, so a case can add any key or override a position.
Json points(std::vector<double> x, std::vector<double> y, std::vector<double> z, Json extra = Json::object()) {
    return with({{"position_x", f32s(x)}, {"position_y", f32s(y)}, {"position_z", f32s(z)}}, extra);
}

// Each case breaks one or more checks and expects the message of the first one the constructor
// reaches. A colour values length of 3 is reported before position_y's length of 1, and position_y
// before position_z. The radius here must be a plain number, not a size map, and the positional
// array of 9 entries is too long. The uniform colour case is labelled as passing and expects
// "<built>".
TEST(Point3dLayerParams, ErrorsInTheOrderTheyAreChecked) {
    const std::vector<ErrorCase> cases = {
        {"colour before positions",
         points({1, 2}, {1}, {1},
                {{"fill_color", {{"color_mode", "Quantitative"}, {"color_params", {{"values", f32s({1, 2, 3})}, {"colormap", "Viridis"}}}}}}),
         "fill_color.color_params.values has length 3 but position_x has length 2"},
        {"position_y before position_z", points({1, 2}, {1}, {1}),
         "position_y has length 1 but position_x has length 2"},
        {"position_z after position_y passed", points({1, 2}, {1, 2}, {1}),
         "position_z has length 1 but position_x has length 2"},
        {"a uniform colour passes", points({1}, {1}, {1}, {{"fill_color", {{"color_mode", "UniformRgb"},
                                                                             {"color_params", {1, 2, 3}}}}}),
         "<built>"},
        {"not a record", nullptr, "invalid type: null, expected struct Point3dLayerParams"},
        {"radius is a plain number", {{"point_radius", {{"size_mode", "UniformSize"}, {"size_params", 2}}}},
         "point_radius: invalid type: map, expected a finite number"},
        {"shape", {{"point_shape_mode", "Cube"}}, "point_shape_mode: unknown variant `Cube`, expected `Square` or `Circle`"},
        {"positional form too long", Json::array({"", nullptr, 1, "Square", nullptr, f32s({}), f32s({}), f32s({}), 0}),
         "invalid length 9, expected fewer elements in array"},
    };
    expect_construction_errors("Point3dLayer", cases);
}

TEST(Point3dLayerParams, DefaultsAndPositionalForm) {
    // A default-constructed record: radius 1, Circle, no fill colour and no bounds, and an empty
    // position_z column that still reports the Float32 type.
    const Point3dLayerParams d;
    EXPECT_EQ(d.point_radius, 1.0f);
    EXPECT_EQ(d.point_shape_mode, kelvo::layers::point_layer::PointShapeMode::Circle);
    EXPECT_FALSE(d.fill_color || d.bounds);
    EXPECT_EQ(d.position_z.dtype_name(), "Float32");
    // Positional form: element 0 is layer_id, element 2 the radius and element 3 the shape, given
    // as a single-key map.
    const auto layer = make(Json::array({"cloud", nullptr, 2.5, {{"Square", nullptr}}}));
    // A dynamic_cast to a reference throws std::bad_cast if the factory returned another layer
    // type, so the test fails loudly rather than reading wrong params.
    const auto& p = dynamic_cast<const Point3dLayer&>(*layer).params();
    EXPECT_EQ(p.layer_id, "cloud");
    EXPECT_EQ(p.point_radius, 2.5f);
    EXPECT_EQ(p.point_shape_mode, kelvo::layers::point_layer::PointShapeMode::Square);
}

TEST(Point3dSvg, AppendsNothing) {
    kelvo::two::SvgContext ctx;
    // draw_svg returns a task that run_task drives to completion; the 3D layer leaves both the
    // children and the clip paths of the context empty.
    kelvo::test::run_task(make(points({1}, {2}, {3}, {{"layer_id", "cloud"}}))->draw_svg(ctx));
    EXPECT_TRUE(ctx.current.children.empty());
    EXPECT_TRUE(ctx.clip_paths.empty());
}

// Distance is measured in three dimensions. For a query at the origin against z values 5 and -1
// the distances are 5 and 1, giving index 1. At z 1.9, the distance to 2 is 0.1 against 0.9 to 1.
// At (1,1,0), points 1 and 2 are both at distance 1 and the lower index wins. A NaN point is
// skipped, but when no distance is finite, or the query is NaN, point 0 is the answer. A 2D
// coordinate, no coordinate, or no points answers "none".
TEST(Point3dPick, NearestPointTable) {
    auto at = [](float x, float y, float z) { return std::optional<DataCoord>(DataCoord3d{x, y, z}); };
    struct Case {
        const char* label;
        Json params;
        std::optional<DataCoord> coord;
        std::string expected;
    };
    const Json three = points({0, 1, 0}, {0, 0, 1}, {0, 0, 0});
    const std::vector<Case> cases = {
        {"nearest in three dimensions", points({0, 0}, {0, 0}, {5, -1}), at(0, 0, 0), "1"},
        {"z decides", points({0, 0}, {0, 0}, {1, 2}), at(0, 0, 1.9f), "1"},
        {"a tie answers the lower index", three, at(1, 1, 0), "1"},
        {"far away still answers", three, at(100, 0, 10), "1"},
        {"a NaN point never wins", points({NAN, 5}, {0, 0}, {0, 0}), at(0, 0, 0), "1"},
        {"no finite distance answers point 0", points({NAN, NAN}, {0, 0}, {0, 0}), at(0, 0, 0), "0"},
        {"a NaN query answers point 0", three, at(NAN, 0, 0), "0"},
        {"a two-dimensional coordinate answers nothing", three, DataCoord{DataCoord2d{0, 0}}, "none"},
        {"no coordinate answers nothing", three, std::nullopt, "none"},
        {"no points answer nothing", Json::object(), at(0, 0, 0), "none"},
    };
    // picked_index turns the pick result into the picked index as text, or "none" when there is no
    // answer.
    for (const auto& c : cases) EXPECT_EQ(picked_index(make(c.params), c.coord), c.expected) << c.label;
}

// Three columns of different types (Int16, Float64, Uint32). The answer lists index, x, y, z in
// that order, each formatted from the stored value, so the Float64 0.1 prints as "0.1".
TEST(Point3dPick, AnswerFormatsTheStoredValues) {
    const Json params{{"layer_id", "cloud"},
                      {"position_x", column("Int16", {-4})},
                      {"position_y", column("Float64", {0.1})},
                      {"position_z", column("Uint32", {7})}};
    // With a single point, any query picks it. The two trailing screen coordinates are zero
    // because a 3D pick goes by the data coordinate.
    const auto r = make(params)->pick(DataCoord{DataCoord3d{0, 0, 0}}, 0, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->layer_id, "cloud");
    const std::vector<std::pair<std::string, std::string>> expected{
        {"index", "0"}, {"x", "-4"}, {"y", "0.1"}, {"z", "7"}};
    EXPECT_EQ(r->info, expected);
}

}  // namespace
