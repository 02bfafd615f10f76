#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

#include "core/geometry/exact_sum.hpp"
#include "core/numeric_data.hpp"
#include "core/placement/integer_coordinates.hpp"
#include "core/placement/coordinate_columns.hpp"
#include "core/placement/pixel_placement.hpp"
#include "core/placement/unproject.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using kelvo::placement::check_coordinate;

TEST(Placement, TheOneCheckRefusesWhatHasNoPlaceByItsKeyAndIndex) {
    constexpr double kLargest = std::numeric_limits<float>::max();
    struct Case {
        const char* label;
        double value;
        std::optional<double> shifted;
        kelvo::placement::Where where;
        const char* message;
    } cases[] = {
        {"a coordinate near the view", 0.5, 0.25, {"polygons", 3}, ""},
        {"NaN is a missing value", NAN, NAN, {"polygons", 3}, ""},
        {"the largest 32-bit float, shifted", 1e300, kLargest, {"polygons", 3}, ""},
        {"an infinity has no place, shifted or not", INFINITY, std::nullopt, {"position_x1", 7},
         "position_x1[7] is inf: a coordinate that is not finite has no place (a Float32 column turns numbers "
         "beyond ±3.4028235e38 into infinities; give such values as Float64)"},
        {"a negative one", -INFINITY, -INFINITY, {"polygons", 8},
         "polygons[8] is -inf: a coordinate that is not finite has no place (a Float32 column turns numbers "
         "beyond ±3.4028235e38 into infinities; give such values as Float64)"},
        {"a finite value past 32 bits once shifted", -1e39, -1e39, {"position_x1", 7},
         "position_x1[7] is -1e+39, beyond what a 32-bit float holds: it cannot be placed"},
        {"the value as given is named, not the shifted one", 1e20, 1e300, {"commands", 2, "x1"},
         "commands[2].x1 is 1e+20, beyond what a 32-bit float holds: it cannot be placed"},
        {"a shift that overflows double", 1e308, INFINITY, {"position_y", 0},
         "position_y[0] is 1e+308, beyond what a 32-bit float holds: it cannot be placed"},
        {"a finite value unshifted passes", 1e300, std::nullopt, {"position_y", 0}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kelvo::test::error_text([&] { check_coordinate(c.value, c.shifted, c.where); }), c.message)
            << c.label;
}

using kelvo::numeric_data::NumericData;
using kelvo::placement::GpuPlacement;
using kelvo::placement::PixelPlacement;
using kelvo::render_traits::UnitsMode;
using kelvo::render_traits::ViewParams;

using Quad = __float128;

// A plot 400 × 100 pixels whose camera shows [x0, x0 + width] across it, y over [0, 1].
ViewParams framing(double x0, double width) {
    ViewParams view;
    view.width = 400;
    view.height = 100;
    view.aspect_ratio_mode = kelvo::render_traits::AspectRatioMode::Ignore;
    const double s = 1.0 / width;
    view.camera_view = std::array<double, 16>{s, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, s * (1.0 - 2.0 * x0) - 1.0, 0, 0, 1};
    return view;
}

// Where the camera's own numbers put x, s · (2x − 1) + t, exactly (113 bits hold the
// product of two doubles and the sum), in pixels from the plot's left edge.
double exact_pixel(const ViewParams& view, double x) {
    const auto& c = *view.camera_view;
    const Quad clip = Quad(c[0]) * (2 * Quad(x) - 1) + Quad(c[12]);
    return static_cast<double>((clip + 1) / 2 * view.width);
}

// What the vertex stage makes of element i of the column the GPU was handed: its shift
// (v - origin) · scale and the dot product with the placement's row, each step rounded
// to 32 bits as the GPU rounds it; in pixels.
double vertex_stage_pixel(const GpuPlacement& at, const NumericData& handed, std::size_t i, double width) {
    const float v = handed.get_f32(i);
    const float d = (v - at.axis(0).gpu_origin()) * at.axis(0).gpu_scale();
    const auto row = at.shifted_placement().x;
    const float clip = static_cast<float>(row[0]) * d + static_cast<float>(row[2]);
    return (static_cast<double>(clip) + 1.0) / 2.0 * width;
}

// The placement itself, over offsets, widths and the clamps of the scale exponent: the
// vertex stage emulated in 32 bits, the SVG's position and the pick's way back all land
// where the camera's own numbers put each coordinate, within a hundredth of a pixel.
TEST(Placement, RasterSvgAndPicksAgreeWithTheExactPlacement) {
    struct Case {
        const char* label;
        double x0, width;
        bool wide;  // a Float64 column, shifted on the CPU; else Float32, shifted by the vertex stage
    } cases[] = {
        {"the unit view", 0.0, 1.0, true},
        {"the unit view, Float32", 0.0, 1.0, false},
        {"an hour at 1.7e9 seconds", 1.7e9, 3600.0, true},
        {"a Float32 hour at 1.7e9 (steps of 128 s)", 1.7e9, 3600.0, false},
        {"30 steps of the doubles at 1.7e9", 1.7e9, 30 * 2.384185791015625e-7, true},
        {"10 steps at 1.7e9", 1.7e9, 10 * 2.384185791015625e-7, true},
        {"30 steps at -2.5e9", -2.5e9, 30 * 4.76837158203125e-7, true},
        {"30 steps at 6.02e23", 6.02e23, 30 * 67108864.0, true},
        {"100 steps at 6.02e23", 6.02e23, 100 * 67108864.0, true},
        {"a view 1e-30 wide at 0.1", 0.1, 1e-15, true},
        {"a view 1e-36 wide at 1e-30: factors past 2^127 on the CPU", 1e-30, 1e-36, true},
        {"a Float32 view 1e-36 wide at 1e-30: the exponent clamped at 2^127", 1e-30, 1e-36, false},
        {"a view 1e40 wide: factors below 2^-126 on the CPU", -5e39, 1e40, true},
        {"a Float32 view 1e40 wide: the exponent clamped at 2^-126", -5e39, 1e40, false},
        {"a view 1e300 wide", -5e299, 1e300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const ViewParams view = framing(c.x0, c.width);
        std::vector<double> xs;
        for (int k = 0; k <= 8; ++k) {
            const double x = c.x0 + c.width * k / 8.0;
            xs.push_back(c.wide ? x : static_cast<double>(static_cast<float>(x)));
        }
        const PixelPlacement frame(view, std::nullopt, UnitsMode::Data, UnitsMode::Data, std::nullopt);
        const GpuPlacement at = frame.gpu({c.wide, c.wide});
        const NumericData column = c.wide ? NumericData::from_vector(kelvo::Elements<double>(xs.begin(), xs.end()))
                                          : NumericData::from_vector(kelvo::Elements<float>(xs.begin(), xs.end()));
        const NumericData handed = at.column(0, column);
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double exact = exact_pixel(view, xs[i]);
            // Points far off the plot (a Float32 value rounded a view away) need not be drawn.
            if (!(std::fabs(exact - 200.0) < 4000.0)) continue;
            EXPECT_NEAR(vertex_stage_pixel(at, handed, i, view.width), exact, 0.01) << "raster, x = " << xs[i];
            EXPECT_NEAR(frame.position(xs[i], 0.5).x, exact, 1e-6) << "SVG, x = " << xs[i];
            if (!(exact >= 0.0 && exact <= view.width)) continue;
            const auto back = kelvo::viewport::unproject(view, std::nullopt, static_cast<float>(exact), 50.0f);
            ASSERT_TRUE(back.has_value());
            const double picked = std::get<kelvo::render_traits::DataCoord2d>(*back).x;
            EXPECT_NEAR(exact_pixel(view, picked), exact, 0.01) << "pick, x = " << xs[i];
        }
    }
}

}  // namespace
