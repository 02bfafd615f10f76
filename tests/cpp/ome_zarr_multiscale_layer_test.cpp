// What a multiscale level reads besides its tiles: the pixels its bands test past the
// loaded tiles, where the view shows pixels that test them.
#include <gtest/gtest.h>

#include <cmath>

#include "zarr/layers/ome_zarr_multiscale_layer.hpp"

namespace {

using kelvo::layers::ome_zarr_multiscale_layer::apron_reads;
using kelvo::multiscale_utils::MultiscaleLevel;
using kelvo::multiscale_utils::Rect;

TEST(ApronReads, BandPixelsNoLoadedTileHoldsByChunk) {
    // 20 x 20 pixels in chunks of 8: chunk columns and rows start at 0, 8 and 16. Loaded
    // tiles and reads are array pixels (x0, y0, x1, y1, rows from the top); the view is in
    // the pixel frame, rows from the bottom (array rows 0 to 8 are y 12 to 20).
    MultiscaleLevel level;
    level.shape_x = level.shape_y = 20;
    level.chunk_x = level.chunk_y = 8;
    struct Case {
        const char* label;
        std::vector<Rect> loaded;
        std::uint32_t band;
        Rect visible;
        std::vector<Rect> expected;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"no band reads nothing", {{0, 0, 8, 8}}, 0, {0, 12, 8, 20}, {}},
        {"a view away from the tile's edges reads nothing", {{0, 0, 8, 8}}, 2, {1, 17, 3, 19}, {}},
        {"a view ending at the tile's edges reads the band beyond, one read a chunk", {{0, 0, 8, 8}}, 2,
         {0, 12, 8, 20}, {{8, 0, 10, 8}, {0, 8, 8, 10}, {8, 8, 10, 10}}},
        {"a loaded neighbour holds its part, reads meeting one chunk are joined", {{0, 0, 8, 8}, {8, 0, 16, 8}}, 2,
         {0, 12, 8, 20}, {{0, 8, 8, 10}, {8, 8, 11, 10}}},
        {"the plane's edges end the band", {{16, 0, 20, 8}}, 3, {16, 12, 20, 20},
         {{13, 0, 16, 8}, {13, 8, 16, 11}, {16, 8, 20, 11}}},
        {"a view without extent reads nothing", {{0, 0, 8, 8}}, 2, {nan, nan, nan, nan}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(apron_reads(c.loaded, c.band, c.visible, level), c.expected) << c.label;
}

}  // namespace
