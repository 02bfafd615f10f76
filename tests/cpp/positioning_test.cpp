/*
 * Tests the positioning math that places marks and undoes their placement when picking. Aspect
 * ratio matrices are checked for each mode and alignment. Point positions and sizes are mapped to
 * pixels of a 200 by 100 area through camera, model matrix and unit modes, and viewport bounds
 * give the visible data range. The picking geometry tests cover undoing the model matrix, segment
 * distance, nonzero point-in-polygon and matrix inversion. A round trip checks that unproject
 * recovers what get_point_position placed.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "core/placement/picking_geometry.hpp"
#include "core/placement/unproject.hpp"
#include "core/positioning.hpp"
#include "core/viewport.hpp"
#include "tests/cpp/test_support.hpp"

using namespace kelvo::positioning;
using kelvo::render_traits::AspectRatioAlignmentMode;
using kelvo::render_traits::AspectRatioMode;
using kelvo::render_traits::UnitsMode;

namespace {

// Short names so the case tables stay on one line each.
constexpr auto Ignore = AspectRatioMode::Ignore;
constexpr auto Contain = AspectRatioMode::Contain;
constexpr auto Cover = AspectRatioMode::Cover;
constexpr auto Center = AspectRatioAlignmentMode::Center;
constexpr auto Start = AspectRatioAlignmentMode::Start;
constexpr auto End = AspectRatioAlignmentMode::End;

// Compares all 16 elements, naming the case and the element index that differs.
void expect_mat_eq(const Mat4d& actual, const Mat4d& expected, const char* label) {
    for (int i = 0; i < 16; ++i) EXPECT_DOUBLE_EQ(actual[i], expected[i]) << label << " element " << i;
}

using M = Mat4d;
// T and S bind the double instantiations of the helpers; calls without them build float matrices,
// as in translation(1, 2, 3).
const auto T = translation<double>;
const auto S = scaling<double>;

// The camera that shows [x0, x1] x [y0, y1] across the plot area (Ignore).
M framing(double x0, double y0, double x1, double y1) {
    // The camera acts on 2x − 1, since identity puts data 0 and 1 at the area's edges. This matrix
    // therefore sends x0 to sx·(x0 − x1) = −1 and x1 to +1, and does the same for y.
    const double sx = 1 / (x1 - x0), sy = 1 / (y1 - y0);
    return {sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, sx * (1 - x0 - x1), sy * (1 - y0 - y1), 0, 1};
}

TEST(PositioningAspectRatio, Matrices) {
    // At aspect 2, Contain halves the x scale; Start then shifts the content by −0.5 to the left
    // edge and End by +0.5. Cover at 0.5 doubles x, and End shifts it by −1. Ignore, an aspect of
    // 1 and a NaN aspect each give identity.
    struct Case {
        const char* label;
        AspectRatioMode mode;
        AspectRatioAlignmentMode alignment;
        double aspect;
        M expected;
    } cases[] = {
        {"contain center 2", Contain, Center, 2.0, S(0.5, 1, 1)},
        {"contain start 2", Contain, Start, 2.0, multiply(T(-0.5, 0, 0), S(0.5, 1, 1))},
        {"contain end 2", Contain, End, 2.0, multiply(T(0.5, 0, 0), S(0.5, 1, 1))},
        {"contain start 0.5", Contain, Start, 0.5, multiply(T(0, -0.5, 0), S(1, 0.5, 1))},
        {"cover end 0.5", Cover, End, 0.5, multiply(T(-1, 0, 0), S(2, 1, 1))},
        {"cover center 2", Cover, Center, 2.0, S(1, 2, 1)},
        {"ignore start 2", Ignore, Start, 2.0, identity<double>()},
        {"contain end 1", Contain, End, 1.0, identity<double>()},
        {"cover start NaN", Cover, Start, NAN, identity<double>()},
    };
    for (const auto& c : cases) expect_mat_eq(get_aspect_ratio_mat(c.mode, c.alignment, c.aspect), c.expected, c.label);
    // The translation sits in the fourth column, as the WGSL `translate` puts it.
    EXPECT_EQ(translation(1, 2, 3)[12], 1.0f);
    EXPECT_EQ(translation(1, 2, 3)[14], 3.0f);
}

TEST(PositioningPoint, PositionsByModeAndUnits) {
    const M id = identity<double>();
    const M pan = T(0.5, 0, 0);  // half the NDC width: 50 px of a 200 px area
    struct Case {
        const char* label;
        M camera;
        UnitsMode ux, uy;
        AspectRatioMode mode;
        AspectRatioAlignmentMode alignment;
        std::optional<Mat4> model;
        double x, y;
        Vec2d expected;
    } cases[] = {
        {"ignore origin", id, UnitsMode::Data, UnitsMode::Data, Ignore, Center, {}, 0, 0, {0, 0}},
        {"ignore corner", id, UnitsMode::Data, UnitsMode::Data, Ignore, Center, {}, 1, 1, {200, 100}},
        {"contain center origin", id, UnitsMode::Data, UnitsMode::Data, Contain, Center, {}, 0, 0, {50, 0}},
        {"contain center corner", id, UnitsMode::Data, UnitsMode::Data, Contain, Center, {}, 1, 1, {150, 100}},
        {"contain start origin", id, UnitsMode::Data, UnitsMode::Data, Contain, Start, {}, 0, 0, {0, 0}},
        {"contain end corner", id, UnitsMode::Data, UnitsMode::Data, Contain, End, {}, 1, 1, {200, 100}},
        {"camera pan", pan, UnitsMode::Data, UnitsMode::Data, Ignore, Center, {}, 0, 0, {50, 0}},
        {"model before camera", pan, UnitsMode::Data, UnitsMode::Data, Ignore, Center, translation(0.25f, 0, 0), 0, 0,
         {100, 0}},
        {"pixels and normalized", pan, UnitsMode::Pixels, UnitsMode::Normalized, Contain, Center, {}, 10, 0.25f,
         {10, 25}},
        {"normalized x ignores camera", pan, UnitsMode::Normalized, UnitsMode::Pixels, Ignore, Center, {}, 0.5f, 7,
         {100, 7}},
        {"mixed: x data, y pixels", pan, UnitsMode::Data, UnitsMode::Pixels, Ignore, Center, {}, 0, 30, {50, 30}},
        {"pixels through model", id, UnitsMode::Pixels, UnitsMode::Pixels, Ignore, Center, scaling(2, 3, 1), 10, 10,
         {20, 30}},
    };
    for (const auto& c : cases) {
        Vec2d p = get_point_position(c.camera, c.ux, c.uy, c.mode, c.alignment, c.model, c.x, c.y, 200, 100);
        EXPECT_DOUBLE_EQ(p.x, c.expected.x) << c.label;
        EXPECT_DOUBLE_EQ(p.y, c.expected.y) << c.label;
    }
}

// A data size of 0.1 in the 100-pixel square left by Contain is 10 px on both axes, with or
// without the pan and model translations. With zoom 2 under Ignore, −0.1 gives −0.1·200·2 = −40,
// so the sign is kept, and 0.1 in y gives 20.
TEST(PositioningPoint, SizeDropsTranslations) {
    const M pan = T(0.7, -0.3, 0);
    for (const M& camera : {identity<double>(), pan}) {
        Vec2d s = get_point_size(camera, UnitsMode::Data, UnitsMode::Data, Contain, Start, translation(3, 3, 0), 0.1,
                                 0.1, 200, 100);
        EXPECT_DOUBLE_EQ(s.x, 10);
        EXPECT_DOUBLE_EQ(s.y, 10);
    }
    Vec2d zoomed = get_point_size(S(2, 2, 1), UnitsMode::Data, UnitsMode::Data, Ignore, Center, std::nullopt, -0.1,
                                  0.1, 200, 100);
    EXPECT_DOUBLE_EQ(zoomed.x, -40);
    EXPECT_DOUBLE_EQ(zoomed.y, 20);
}

TEST(PositioningViewport, Bounds) {
    using kelvo::render_traits::MarginParams;
    using kelvo::viewport::Bounds;
    M zoom = S(2, 2, 1);
    M pan = T(0.5, 0, 0);
    struct Case {
        const char* label;
        AspectRatioMode mode;
        AspectRatioAlignmentMode alignment;
        std::optional<M> camera;
        std::optional<MarginParams> margins;
        Bounds expected;
    } cases[] = {
        {"ignore", Ignore, Center, {}, {}, {0, 1, 0, 1}},
        {"contain center", Contain, Center, {}, {}, {-0.5f, 1.5f, 0, 1}},
        {"contain start", Contain, Start, {}, {}, {0, 2, 0, 1}},
        {"contain end", Contain, End, {}, {}, {-1, 1, 0, 1}},
        {"cover center", Cover, Center, {}, {}, {0, 1, 0.25f, 0.75f}},
        {"zoom", Ignore, Center, zoom, {}, {0.25f, 0.75f, 0.25f, 0.75f}},
        {"pan", Ignore, Center, pan, {}, {-0.25f, 0.75f, 0, 1}},
        // 100 px of horizontal margin leave a square area.
        {"margins square the area", Contain, Center, {}, MarginParams{60, 40, std::nullopt, std::nullopt},
         {0, 1, 0, 1}},
    };
    for (const auto& c : cases) {
        kelvo::render_traits::ViewParams view;
        view.width = 200;
        view.height = 100;
        view.aspect_ratio_mode = c.mode;
        view.aspect_ratio_alignment_mode = c.alignment;
        view.camera_view = c.camera;
        view.margins = c.margins;
        Bounds b = kelvo::viewport::get_bounds(view);
        EXPECT_DOUBLE_EQ(b.x_min, c.expected.x_min) << c.label;
        EXPECT_DOUBLE_EQ(b.x_max, c.expected.x_max) << c.label;
        EXPECT_DOUBLE_EQ(b.y_min, c.expected.y_min) << c.label;
        EXPECT_DOUBLE_EQ(b.y_max, c.expected.y_max) << c.label;
    }
}

TEST(PositioningPicking, UnapplyModelMatrix) {
    using kelvo::picking_geometry::unapply_model_matrix_f64;
    using Point = std::array<double, 2>;
    // No model returns the point unchanged, and a translation is subtracted. For translate(1, 2)
    // after scale(2, 4), (5 − 1)/2 = 2 and (10 − 2)/4 = 2. A zero y scale cannot be undone and
    // gives nullopt.
    EXPECT_EQ(unapply_model_matrix_f64(std::nullopt, 7, 1), (Point{7, 1}));
    EXPECT_EQ(unapply_model_matrix_f64(translation(5, 0, 0), 7, 1), (Point{2, 1}));
    auto r = unapply_model_matrix_f64(multiply(translation(1, 2, 0), scaling(2, 4, 1)), 5, 10);
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ((*r)[0], 2);
    EXPECT_DOUBLE_EQ((*r)[1], 2);
    EXPECT_FALSE(unapply_model_matrix_f64(scaling(1, 0, 1), 7, 1).has_value());
}

TEST(PositioningPicking, SegmentsAndPolygons) {
    using namespace kelvo::picking_geometry;
    struct Seg {
        const char* label;
        float px, py, ax, ay, bx, by, expected;
    } segs[] = {
        {"past the end", 2, 0, 0, 0, 1, 0, 1},
        {"above the middle", 0.5f, 1, 0, 0, 1, 0, 1},
        {"before the start", -3, 4, 0, 0, 1, 0, 25},
        {"zero length", 0, 0, 1, 1, 1, 1, 2},
    };
    // Squared distances: (2, 0) lies 1 past the end, (−3, 4) before the start gives 9 + 16 = 25,
    // and a zero-length segment at (1, 1) is 1 + 1 = 2 from the origin.
    for (const auto& s : segs)
        EXPECT_FLOAT_EQ(dist_sq_to_segment(s.px, s.py, s.ax, s.ay, s.bx, s.by), s.expected) << s.label;

    // A ring that repeats its first vertex gives the same answer as one that does not, and two
    // vertices enclose nothing.
    const std::vector<Vec2> square{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    const std::vector<Vec2> closed{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}};
    const std::vector<Vec2> two{{0, 0}, {1, 1}};
    // A concave "U": the notch between the arms is outside.
    const std::vector<Vec2> u{{0, 0}, {3, 0}, {3, 3}, {2, 3}, {2, 1}, {1, 1}, {1, 3}, {0, 3}};
    // Rings that wind about a point more than once, or the other way, contain it by the
    // nonzero rule the fills paint by: a pentagram's centre, a square traced twice.
    const std::vector<Vec2> pentagram{{0, 1}, {0.588f, -0.809f}, {-0.951f, 0.309f}, {0.951f, 0.309f}, {-0.588f, -0.809f}};
    const std::vector<Vec2> twice{{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0, 0}, {1, 0}, {1, 1}, {0, 1}};
    // A square with a square hole, joined by a slit the ring runs along both ways: wound
    // against the outside the hole is empty, wound with it the hole is covered twice.
    const std::vector<Vec2> hole{{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 2}, {1, 2}, {1, 3}, {3, 3}, {3, 1}, {1, 1}, {1, 2}, {0, 2}};
    const std::vector<Vec2> loop{{0, 0}, {4, 0}, {4, 4}, {0, 4}, {0, 2}, {1, 2}, {1, 1}, {3, 1}, {3, 3}, {1, 3}, {1, 2}, {0, 2}};
    struct Poly {
        const char* label;
        const std::vector<Vec2>& ring;
        float x, y;
        bool inside;
    } polys[] = {
        {"square inside", square, 0.5f, 0.5f, true},  {"square outside", square, 1.5f, 0.5f, false},
        {"closed ring", closed, 0.5f, 0.5f, true},    {"two vertices", two, 0.5f, 0.5f, false},
        {"u arm", u, 0.5f, 2, true},                  {"u notch", u, 1.5f, 2, false},
        {"pentagram point", pentagram, 0, 0.8f, true}, {"pentagram centre", pentagram, 0, 0, true},
        {"pentagram outside", pentagram, 0.9f, 0.9f, false},
        {"square traced twice", twice, 0.5f, 0.5f, true}, {"beside it", twice, 1.5f, 0.5f, false},
        {"hole wound against", hole, 2, 2, false},    {"its band", hole, 0.5f, 3, true},
        {"hole wound with", loop, 2, 2, true},        {"its band", loop, 3.5f, 2, true},
    };
    for (const auto& p : polys) EXPECT_EQ(point_in_polygon(p.ring, p.x, p.y), p.inside) << p.label;
}

TEST(PositioningPicking, MatrixInverse) {
    // With scales of 2, 4 and 0.5, the product with the inverse is expected to equal identity
    // exactly. A zero scale and the all-zero matrix both have no inverse.
    const M m = multiply(T(1, 2, 3), S(2, 4, 0.5));
    const auto inverse = invert(m);
    ASSERT_TRUE(inverse);
    const M product = multiply(m, *inverse);
    for (int i = 0; i < 16; ++i) EXPECT_DOUBLE_EQ(product[i], identity<double>()[i]) << "element " << i;
    EXPECT_FALSE(invert(S(1, 0, 1)).has_value());
    std::array<double, 16> singular{};
    EXPECT_FALSE(invert(singular).has_value());
}

TEST(PositioningPicking, UnprojectUndoesThePlacement) {
    kelvo::render_traits::ViewParams view;
    view.width = 200;
    view.height = 100;
    struct Case {
        const char* label;
        AspectRatioMode mode;
        AspectRatioAlignmentMode alignment;
        M camera;
        double x, y;
    } cases[] = {
        {"ignore", Ignore, Center, identity<double>(), 0.25, 0.75},
        {"contain center", Contain, Center, identity<double>(), 0.3, 0.7},
        {"cover end, zoomed and panned", Cover, End, multiply(T(0.2, -0.1, 0), S(1.5, 1.5, 1)), 0.4, 0.6},
        // An hour from 1.7e9 seconds across: 32 bits would answer on a grid of 128 s.
        {"an hour of Unix time", Ignore, Center, framing(1.7e9, 0, 1.7e9 + 3600, 1), 1.7e9 + 900, 0.75},
    };
    // Each case projects a data point to pixels with get_point_position, then unprojects the
    // pixels with the same aspect settings and camera and expects the data back within 1e-5.
    for (const auto& c : cases) {
        view.aspect_ratio_mode = c.mode;
        view.aspect_ratio_alignment_mode = c.alignment;
        view.camera_view = c.camera;
        const Vec2d p = get_point_position(c.camera, UnitsMode::Data, UnitsMode::Data, c.mode, c.alignment,
                                           std::nullopt, c.x, c.y, 200, 100);
        // unproject takes float pixel coordinates and returns an optional variant, which here
        // holds a DataCoord2d.
        const auto coord =
            kelvo::viewport::unproject(view, std::nullopt, static_cast<float>(p.x), static_cast<float>(p.y));
        ASSERT_TRUE(coord) << c.label;
        const auto& d = std::get<kelvo::render_traits::DataCoord2d>(*coord);
        EXPECT_NEAR(d.x, c.x, 1e-5) << c.label;
        EXPECT_NEAR(d.y, c.y, 1e-5) << c.label;
    }
    // A zero x scale makes the camera singular. Pixel x 201 lies outside the 200-wide area and
    // answers nothing without an error. The point inside the area reaches the inversion and raises
    // the error text.
    view.camera_view = S(0, 1, 1);
    EXPECT_FALSE(kelvo::viewport::unproject(view, std::nullopt, 201, 50)) << "outside the area";
    EXPECT_EQ(kelvo::test::error_text([&] { kelvo::viewport::unproject(view, std::nullopt, 100, 50); }),
              "Forward projection matrix is not invertible");
}

}  // namespace
