#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/placement/coordinate_columns.hpp"
#include "tests/cpp/test_support.hpp"

namespace {

using kelvo::placement::narrow;

constexpr float kLargest = std::numeric_limits<float>::max();

TEST(CoordinateColumns, NarrowRefusesWhatNo32BitFloatHolds) {
    EXPECT_EQ(narrow(0.5, "polygons", 3), 0.5f);
    EXPECT_EQ(narrow(kLargest, "polygons", 3), kLargest);
    EXPECT_TRUE(std::isnan(narrow(NAN, "polygons", 3)));
    EXPECT_TRUE(std::isinf(narrow(-INFINITY, "polygons", 3)));
    EXPECT_EQ(kelvo::test::error_text([] { narrow(-1e39, "position_x1", 7); }),
              "position_x1[7] is -1e+39, beyond what a 32-bit float holds: it cannot be placed");
}

}  // namespace
