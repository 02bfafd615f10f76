// Level choice, visible tiles and tile picks of the multiscale image layers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/multiscale_utils.hpp"
#include "test_support.hpp"

namespace {

using namespace kelvo::multiscale_utils;
using kelvo::render_traits::AspectRatioMode;
using kelvo::render_traits::ViewParams;
using kelvo::test::error_text;

// 128 x 128 px showing the data square [0, 1]^2, zoomed `zoom` times about its centre.
ViewParams view(float zoom = 1.0f) {
    ViewParams v;
    v.width = 128;
    v.height = 128;
    v.aspect_ratio_mode = AspectRatioMode::Ignore;
    if (zoom != 1.0f) v.camera_view = std::array<double, 16>{zoom, 0, 0, 0, 0, zoom, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    return v;
}

Mat4 diag(float sx, float sy) { return {sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }
Mat4 scale_translate(float s, float tx, float ty) { return {s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, tx, ty, 0, 1}; }

// A pyramid of 1024, 512 and 256 px spanning the unit square.
const MultiscaleLevel kPyramid[] = {
    {1.0 / 1024, 1.0 / 1024, 1024, 1024, 256, 256},
    {1.0 / 512, 1.0 / 512, 512, 512, 256, 256},
    {1.0 / 256, 1.0 / 256, 256, 256, 256, 256},
};

TEST(SelectResolutionLevel, CoarsestLevelWithPixelsNoLargerThanADevicePixel) {
    struct Case {
        const char* label;
        ViewParams view;
        std::size_t expected;
    };
    ViewParams dpr2 = view(2.0f);
    dpr2.device_pixel_ratio = 2.0f;
    ViewParams margins = view(4.0f);
    margins.margins = kelvo::render_traits::MarginParams{64.0f, 0.0f, 0.0f, 0.0f};
    const Case cases[] = {
        // 1/128 data units per device pixel: even the coarsest pixel is smaller.
        {"whole image", view(), 2},
        // 1/512 per device pixel: level 1's pixels are exactly one device pixel.
        {"zoom 4", view(4.0f), 1},
        {"zoom 8", view(8.0f), 0},
        // Beyond the finest level's resolution the finest level is used.
        {"zoom 100", view(100.0f), 0},
        // 1/256 per view pixel, 1/512 per device pixel.
        {"zoom 2 at dpr 2", dpr2, 1},
        // Half the width in margins: 1/256 per pixel across, so level 2 qualifies in x.
        {"zoom 4 with margins", margins, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(select_resolution_level(c.view, kPyramid), c.expected) << c.label;
}

TEST(SelectResolutionLevel, OneAxisSufficesAndDegenerateInputsAreHarmless) {
    // At zoom 8, 1/1024 units per device pixel: level 1 is too coarse in y but fine in x.
    const MultiscaleLevel anisotropic[] = {kPyramid[0], {1.0 / 256, 1.0 / 2048, 256, 2048, 256, 256}};
    EXPECT_EQ(select_resolution_level(view(8.0f), anisotropic), 1u);
    // One level: 0 for any view, a collapsed one included.
    ViewParams empty = view();
    empty.width = 0;
    empty.height = 0;
    EXPECT_EQ(select_resolution_level(empty, std::span(kPyramid, 1)), 0u);
    EXPECT_EQ(select_resolution_level(view(), std::span<const MultiscaleLevel>()), 0u);
    // A NaN ratio on one axis takes the other's; NaN on both never qualifies.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const MultiscaleLevel half_nan[] = {kPyramid[0], {nan, 1.0 / 256, 256, 256, 256, 256}};
    EXPECT_EQ(select_resolution_level(view(), half_nan), 1u);
    const MultiscaleLevel all_nan[] = {kPyramid[0], {nan, nan, 256, 256, 256, 256}};
    EXPECT_EQ(select_resolution_level(view(), all_nan), 0u);
}

// "r,c" of every tile, in list order.
std::string grid(const std::vector<VisibleTile>& tiles) {
    std::string out;
    for (const auto& t : tiles) out += (out.empty() ? "" : " ") + std::to_string(t.row) + "," + std::to_string(t.column);
    return out;
}

TEST(GetVisibleTiles, GridCellsThatMeetTheView) {
    // Level of 1000 x 1000 px in chunks of 256, pixel size 1.
    const MultiscaleLevel level{1.0, 1.0, 1000, 1000, 256, 256};
    struct Case {
        const char* label;
        Mat4 model;
        std::string expected;
    };
    const Case cases[] = {
        {"whole image", diag(1.0f / 1000, 1.0f / 1000),
         "0,0 0,1 0,2 0,3 1,0 1,1 1,2 1,3 2,0 2,1 2,2 2,3 3,0 3,1 3,2 3,3"},
        // The view shows px 0 to 128 in x and y.
        {"bottom-left corner", diag(1.0f / 128, 1.0f / 128), "0,0"},
        // px 256 to 512: one cell; the grid lines at both ends start no neighbour.
        {"one cell", scale_translate(1.0f / 256, -1.0f, -1.0f), "1,1"},
        // px -128 to 384: negative coordinates are clamped to the first row and column.
        {"left of and below the origin", scale_translate(1.0f / 512, 0.25f, 0.25f), "0,0 0,1 1,0 1,1"},
        // Wholly left of the image (max_x = 0) or below it.
        {"left of the image", scale_translate(1.0f / 100, 1.0f, 0.0f), ""},
        {"below the image", scale_translate(1.0f / 100, 0.0f, 1.0f), ""},
        // py 1010 to 1074: above the image, yet inside grid row 3 (py 768 to 1024).
        {"above the image, inside the top band", scale_translate(1.0f / 64, 0.0f, -15.78125f), "3,0"},
        {"above the top band", scale_translate(1.0f / 64, 0.0f, -16.0f), ""},
        {"right of the image, inside the last column", scale_translate(1.0f / 64, -15.78125f, 0.0f), "0,3"},
    };
    for (const auto& c : cases) EXPECT_EQ(grid(get_visible_tiles(view(), level, c.model)), c.expected) << c.label;
}

TEST(GetVisibleTiles, TileRangesAndRectangles) {
    const MultiscaleLevel level{0.5, 2.0, 1000, 700, 256, 256};  // 700 columns, 1000 rows
    std::vector<VisibleTile> tiles = get_visible_tiles(view(), level, diag(1.0f / 1400, 1.0f / 1000));
    ASSERT_EQ(tiles.size(), 12u);  // 4 rows x 3 columns
    // Grid row 0, the bottom band, holds the last array rows 744 to 999.
    const VisibleTile& first = tiles[0];
    EXPECT_EQ(first.pixel_y0, 744u);
    EXPECT_EQ(first.pixel_y1, 1000u);
    EXPECT_EQ(first.pixel_x0, 0u);
    EXPECT_EQ(first.pixel_x1, 256u);
    // Grid row 3, the top band (py 768 to 1000), holds array rows 0 to 231; the last
    // column ends at the image's right edge.
    const VisibleTile& last = tiles.back();
    EXPECT_EQ(last.row, 3u);
    EXPECT_EQ(last.column, 2u);
    EXPECT_EQ(last.pixel_y0, 0u);
    EXPECT_EQ(last.pixel_y1, 232u);
    EXPECT_EQ(last.pixel_x0, 512u);
    EXPECT_EQ(last.pixel_x1, 700u);
    // Rectangles: array ranges scaled by the pixel size, from the top edge.
    EXPECT_DOUBLE_EQ(first.x0, 0.0);
    EXPECT_DOUBLE_EQ(first.x1, 512.0);
    EXPECT_DOUBLE_EQ(first.y0, 372.0);  // 0.5 * 744
    EXPECT_DOUBLE_EQ(first.y1, 500.0);
    EXPECT_DOUBLE_EQ(last.x0, 1024.0);
    EXPECT_DOUBLE_EQ(last.x1, 1400.0);
    EXPECT_DOUBLE_EQ(last.y0, 0.0);
    EXPECT_DOUBLE_EQ(last.y1, 116.0);
}

TEST(GetVisibleTiles, SingularModelAndHugeGrids) {
    const MultiscaleLevel level{1.0, 1.0, 1000, 1000, 256, 256};
    EXPECT_EQ(error_text([&] { get_visible_tiles(view(), level, diag(0.0f, 1.0f)); }),
              "model_matrix must be invertible to compute visible tiles");
    // A view with NaN bounds lists nothing.
    ViewParams nan_view = view();
    nan_view.camera_view = std::array<double, 16>{std::nanf(""), 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_TRUE(get_visible_tiles(nan_view, level, diag(1.0f / 1000, 1.0f / 1000)).empty());
    // Chunks of one pixel over a 2^31-pixel level: refused before anything is allocated.
    const MultiscaleLevel huge{1.0, 1.0, 1u << 31, 1u << 31, 1, 1};
    const std::string message = error_text([&] { get_visible_tiles(view(), huge, diag(1.0f / (1u << 31), 1.0f / (1u << 31))); });
    EXPECT_NE(message.find("visible tiles"), std::string::npos) << message;
}

TEST(PickVisibleTile, ClosedRangesFirstListedWins) {
    const MultiscaleLevel level{1.0, 1.0, 1000, 1000, 256, 256};
    std::vector<VisibleTile> tiles = get_visible_tiles(view(), level, diag(1.0f / 1000, 1.0f / 1000));
    const Mat4 unit = diag(1.0f, 1.0f);
    struct Case {
        const char* label;
        double x, y;
        std::optional<std::size_t> expected;
    };
    const Case cases[] = {
        {"inside row 0, column 0", 10, 10, 0},
        {"inside row 1, column 2", 600, 300, 6},
        // py 256 is the edge between grid rows 0 and 1: row 0 is listed first.
        {"shared row edge", 10, 256, 0},
        {"shared column edge", 256, 10, 0},
        {"top edge of the image", 999, 1000, 15},
        {"above the image", 10, 1000.5, std::nullopt},
        {"left of the image", -0.5, 10, std::nullopt},
        {"NaN", std::nan(""), 10, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_visible_tile(1000, tiles, unit, c.x, c.y), c.expected) << c.label;
    // Through a model matrix: data (0.3, 0.3) is pixel (600, 300).
    EXPECT_EQ(pick_visible_tile(1000, tiles, diag(0.0005f, 0.001f), 0.3, 0.3), 6u);
    EXPECT_EQ(error_text([&] { pick_visible_tile(1000, tiles, diag(1.0f, 0.0f), 1, 1); }),
              "model_matrix must be invertible to pick tiles");
    EXPECT_EQ(pick_visible_tile(1000, {}, unit, 1, 1), std::nullopt);
}

// The area of every part, their overlaps and whether each lies in `rect` and outside
// every cover, checked on a grid of sample points.
TEST(UncoveredParts, WhatNoCoverHides) {
    struct Case {
        const char* label;
        Rect rect;
        std::vector<Rect> covers;
        std::vector<Rect> expected;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"no covers", {0, 0, 4, 4}, {}, {{0, 0, 4, 4}}},
        {"a cover beside it", {0, 0, 4, 4}, {{4, 0, 8, 4}}, {{0, 0, 4, 4}}},
        {"covered whole", {0, 0, 4, 4}, {{-1, -1, 5, 5}}, {}},
        {"covered by four quarters", {0, 0, 4, 4}, {{0, 0, 2, 2}, {2, 0, 4, 2}, {0, 2, 2, 4}, {2, 2, 4, 4}}, {}},
        {"left half covered", {0, 0, 4, 4}, {{-2, -2, 2, 6}}, {{2, 0, 4, 4}}},
        {"three quarters covered", {0, 0, 4, 4}, {{0, 0, 2, 2}, {2, 0, 4, 2}, {0, 2, 2, 4}}, {{2, 2, 4, 4}}},
        {"a hole in the middle", {0, 0, 3, 3}, {{1, 1, 2, 2}},
         {{0, 0, 3, 1}, {0, 1, 1, 2}, {2, 1, 3, 2}, {0, 2, 3, 3}}},
        {"an L left by a corner", {0, 0, 4, 4}, {{2, 2, 4, 4}}, {{0, 0, 4, 2}, {0, 2, 2, 4}}},
        {"a band left between two covers", {0, 0, 6, 2}, {{0, 0, 2, 2}, {4, 0, 6, 2}}, {{2, 0, 4, 2}}},
        {"covers without area cover nothing", {0, 0, 4, 4}, {{0, 0, 0, 4}, {0, 0, nan, 4}, {3, 0, 1, 4}}, {{0, 0, 4, 4}}},
        {"a rectangle without area has no part", {0, 0, 0, 4}, {}, {}},
        {"a NaN rectangle has no part", {0, 0, nan, 4}, {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(uncovered_parts(c.rect, c.covers), c.expected) << c.label;
}

}  // namespace
