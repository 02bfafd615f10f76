// The OME-Zarr tile load: memo keys, what is read, placement, and the checks made
// before any read.
#include <gtest/gtest.h>

#include <thread>

#include "test_support.hpp"
#include "zarr/layers/ome_zarr_tile.hpp"
#include "zarr_test_support.hpp"

namespace {

using namespace kelvo;
using namespace kelvo::layers::ome_zarr_tile;
using json::Json;
using test::error_text;
using test::run_task;
using zarr::MemoryStorage;

// A CYX uint16 array of 3 x 6 x 5, chunks of 1 x 4 x 4, value c * 100 + y * 10 + x.
std::shared_ptr<MemoryStorage> image() {
    // Builds a CYX uint16 array whose values encode their own coordinates, describes it through
    // OmeZarrArrayParams, and runs load_tile to completion with run_task. The tests check the
    // values returned and their order, the placement that region_of and image_shape derive, and
    // memo sharing, measured by storage gets. They also check that each validation error comes
    // before any read, the coordinates added to a pick result, and grow_piece, which extends a
    // piece with pixels taken from its neighbours. The grow_piece fixtures rebuild expected data
    // with layout(), which mirrors load_tile's element order for both axis orders.
    auto s = std::make_shared<MemoryStorage>();
    // A chunk grid of 3 x 2 x 2 = 12 chunks. The second row and column of chunks are partial: rows
    // 4 to 5 and column 4.
    const std::vector<std::uint64_t> shape{3, 6, 5}, chunk{1, 4, 4};
    test::put_json(*s, "img/zarr.json", test::v3_array(shape, chunk, "uint16", Json::array({test::bytes_codec()})));
    std::vector<std::uint16_t> data;
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 5; ++x) data.push_back(static_cast<std::uint16_t>(c * 100 + y * 10 + x));
    for (std::uint64_t c = 0; c < 3; ++c)
        for (std::uint64_t gy = 0; gy < 2; ++gy)
            for (std::uint64_t gx = 0; gx < 2; ++gx) {
                auto piece = test::chunk_of(data, shape, chunk, {c, gy, gx});
                // Chunk keys follow the default version 3 layout, "c/" and then the grid indices
                // joined by "/".
                s->set(fmt::format("img/c/{}/{}/{}", c, gy, gx), test::bytes_of(piece));
            }
    return s;
}

OmeZarrArrayParams params(const char* order = "cyx") {
    OmeZarrArrayParams p;
    p.array_path = "img";
    p.array_shape = {3, 6, 5};
    // The order is parsed from a JSON string, the same path the loader uses, so an invalid order
    // would throw here.
    p.array_dimension_order = layers::ome_zarr_utils::read_dimension_order(Json(order));
    return p;
}

std::vector<std::uint16_t> values(const numeric_data::NumericData& d) {
    // Assumes uint16 elements; values_if yields a pointer, so it is dereferenced twice.
    const auto& own = **d.values_if<std::uint16_t>();
    return std::vector<std::uint16_t>(own.begin(), own.end());
}

TEST(OmeZarrTile, MemoKeyTexts) {
    OmeZarrArrayParams p = params();
    p.slice_x = Slice{512, 1024};
    p.target_z = 2;
    EXPECT_EQ(channel_key("store", p, 0),
              (cache::MemoKey{"store", "img", "slice_x_Some((512, 1024))", "slice_y_None", "z_Some(2)", "t_None", "c_0"}));
}

TEST(OmeZarrTile, ChannelsJoinedInChannelOrderAndPlaced) {
    std::thread([] {
        auto s = image();
        OmeZarrArrayParams p = params();
        p.slice_x = Slice{1, 3};
        p.slice_y = Slice{4, 6};
        // Channels are read in the order asked for (2, then 0), not sorted; the memo is off.
        auto data = run_task(load_tile(s, "st", p, {2, 0}, false));
        // Channel 2 then channel 0, rows 4 and 5, columns 1 and 2.
        EXPECT_EQ(values(data), (std::vector<std::uint16_t>{241, 242, 251, 252, 41, 42, 51, 52}));
        const Region r = region_of(p, 2);
        // The X offset is the slice start, 1. The Y offset counts from the bottom: Y size 6 minus
        // Y end 6 = 0.
        EXPECT_EQ(r.pixel_offset, (std::array<std::uint32_t, 2>{1, 0}));  // Y size 6 - y end 6
        // The shape is channels, then rows, then columns: 2 channels of 2 x 2.
        EXPECT_EQ(image_shape(r, 2), (std::vector<std::uint32_t>{2, 2, 2}));
        EXPECT_EQ(image_order(r), layers::bitmap_layer::DimensionOrder::CYX);
        // Without slices: the whole plane, at the origin.
        EXPECT_EQ(region_of(params(), 1).pixel_offset, (std::array<std::uint32_t, 2>{0, 0}));
    }).join();
}

TEST(OmeZarrTile, GivenMetadataReadsNoMetadataAndMemoEntriesAreShared) {
    std::thread([] {
        auto s = image();
        OmeZarrArrayParams p = params();
        // Passes the stored zarr.json as metadata, so the load skips reading it.
        p.array_metadata = Json::parse(s->value("img/zarr.json") ? std::string(s->value("img/zarr.json")->begin(),
                                                                              s->value("img/zarr.json")->end())
                                                                 : std::string("{}"));
        run_task(load_tile(s, "st", p, {1}, true));
        // The whole 6 x 5 plane of channel 1 spans 2 x 2 chunks of 4, which makes four gets.
        EXPECT_EQ(s->counts().gets, 4u);  // the plane's four chunks, no zarr.json
        // The same store, path, slices, targets and channel: the label-mask layer's load
        // finds the image layer's entry, whatever else differs. Opening the array reads
        // its zarr.json, and nothing else is read.
        OmeZarrArrayParams other = p;
        // Without metadata, opening the array costs one read. layer_id is not part of the key, so
        // all four chunks come from the memo.
        other.array_metadata.reset();
        other.layer_id = "mask";
        run_task(load_tile(s, "st", other, {1}, true));
        EXPECT_EQ(s->counts().gets, 5u);
        // Another store name is another entry.
        run_task(load_tile(s, "other", p, {1}, true));
        // A new store name misses the memo: four more chunk gets, and still no zarr.json read
        // because metadata is given.
        EXPECT_EQ(s->counts().gets, 9u);
    }).join();
}

TEST(OmeZarrTile, XBeforeYGivesColumnMajorPieces) {
    auto s = std::make_shared<MemoryStorage>();
    test::put_json(*s, "t/zarr.json", test::v3_array({3, 2}, {3, 2}, "uint8", Json::array({test::bytes_codec()})));
    // Axis 0 is X (size 3) and axis 1 is Y (size 2), so the bytes run X-major.
    s->set("t/c/0/0", test::ByteVec{1, 2, 3, 4, 5, 6});  // x-major: (x0: 1 2) (x1: 3 4) (x2: 5 6)
    OmeZarrArrayParams p;
    p.array_path = "t";
    p.array_shape = {3, 2};
    p.array_dimension_order = layers::ome_zarr_utils::read_dimension_order(Json("xy"));
    p.slice_y = Slice{1, 2};
    auto data = run_task(load_tile(s, "st", p, {0}, false));
    // Y row 1 across X 0 to 2 is bytes 2, 4 and 6, one from each X pair.
    EXPECT_EQ(**data.values_if<std::uint8_t>(), (std::vector<std::uint8_t>{2, 4, 6}));
    const Region r = region_of(p, 1);
    EXPECT_EQ(image_order(r), layers::bitmap_layer::DimensionOrder::CXY);
    // The shape follows array order after C: 1 channel, X size 3, Y size 1.
    EXPECT_EQ(image_shape(r, 1), (std::vector<std::uint32_t>{1, 3, 1}));
    // The Y offset is Y size 2 minus Y end 2, which is 0.
    EXPECT_EQ(r.pixel_offset, (std::array<std::uint32_t, 2>{0, 0}));
}

TEST(OmeZarrTile, ChecksBeforeAnyRead) {
    struct Case {
        const char* label;
        std::function<void(OmeZarrArrayParams&)> change;
        std::size_t channels;
        std::string message;
    };
    // 2^33 columns cannot fit a 32-bit width.
    const std::uint64_t big = std::uint64_t{1} << 33;
    const Case cases[] = {
        {"no Y entry", [](auto& p) { p.array_shape = {3}; }, 1,
         "array_shape [3] has no entry at position 1 for the Y axis of array_dimension_order"},
        {"reversed y", [](auto& p) { p.slice_y = Slice{5, 2}; }, 1, "slice_y (5, 2) ends before it starts"},
        {"x past the axis", [](auto& p) { p.slice_x = Slice{0, 6}; }, 1, "slice_x (0, 6) reaches past the X size 5 in array_shape"},
        // Before: Y size - y end wrapped around when y end passed the Y size.
        {"y past the axis", [](auto& p) { p.slice_y = Slice{7, 9}; }, 1, "slice_y (7, 9) reaches past the Y size 6 in array_shape"},
        {"wide", [big](auto& p) { p.array_shape = {3, 6, big}; }, 1,
         "array_shape columns 0 to 8589934592 of 8589934592 need more than 32 bits for the image's width or offset"},
        {"offset", [big](auto& p) { p.array_shape = {3, big, 5}; p.slice_y = Slice{0, 1}; }, 1,
         "slice_y rows 0 to 1 of 8589934592 need more than 32 bits for the image's height or offset"},
        {"too many values", [](auto& p) { p.array_shape = {3, 4294967295u, 4294967295u}; }, 2,
         "2 channels of 4294967295 x 4294967295 pixels are more values than 64 bits count"},
    };
    for (const auto& c : cases) {
        auto s = image();
        OmeZarrArrayParams p = params();
        c.change(p);
        // The channel count matters only to the value-count check; every index is 0.
        std::vector<std::uint32_t> channels(c.channels, 0);
        EXPECT_EQ(error_text([&] { run_task(load_tile(s, "st", p, channels, false)); }), c.message) << c.label;
        // Every check fails before storage is touched, so the get count stays zero.
        EXPECT_EQ(s->counts().gets, 0u) << c.label;
    }
}

TEST(OmeZarrTile, ArrayAndTypeFailures) {
    auto s = image();
    OmeZarrArrayParams p = params();
    p.array_path = "none";
    EXPECT_TRUE(error_text([&] { run_task(load_tile(s, "st", p, {0}, false)); }).starts_with("Failed to open array at none: "));
    p = params();
    // A document with only zarr_format is read but cannot describe an array, so creating it fails.
    p.array_metadata = Json{{"zarr_format", 3}};
    EXPECT_TRUE(error_text([&] { run_task(load_tile(s, "st", p, {0}, false)); }).starts_with("Failed to create array at img: "));
    test::put_json(*s, "b/zarr.json", test::v3_array({6, 5}, {6, 5}, "bool", Json::array({test::bytes_codec()}), false));
    p = params("yx");
    p.array_path = "b";
    p.array_shape = {6, 5};
    EXPECT_EQ(error_text([&] { run_task(load_tile(s, "st", p, {0}, false)); }), "Unsupported zarr data type: bool");
    // No channel: nothing read, an empty column of the element type.
    p = params();
    // An empty channel list reads nothing and returns zero values.
    EXPECT_EQ(run_task(load_tile(s, "st", p, {}, false)).len(), 0u);
    // A C index past the axis is refused by the reader: a read error, not a time-out.
    EXPECT_THROW(run_task(load_tile(s, "st", p, {3}, false)), zarr::ArrayError);
}

TEST(OmeZarrTile, ArrayCoordinatesInPicks) {
    OmeZarrArrayParams p = params();
    p.slice_x = Slice{512, 1024};
    render_traits::LayerPickingResult r{"img", {{"x", "10"}, {"y", "3"}, {"channel_0", "7"}}};
    // array_x is pick x plus the slice_x start (10 + 512 = 522). array_y is 3 with no slice_y.
    // Both are appended after the existing entries.
    add_array_coordinates(r, p);
    EXPECT_EQ(r.info.back(), (std::pair<std::string, std::string>{"array_y", "3"}));
    EXPECT_EQ(r.info[r.info.size() - 2], (std::pair<std::string, std::string>{"array_x", "522"}));
    // "+4" parses to 516 = 512 + 4. "-1" is refused, so only array_x is added, giving 3 entries.
    render_traits::LayerPickingResult odd{"img", {{"x", "+4"}, {"y", "-1"}}};
    add_array_coordinates(odd, p);
    ASSERT_EQ(odd.info.size(), 3u);  // "-1" is no unsigned integer
    EXPECT_EQ(odd.info[2].second, "516");
}

// Pieces of a 6 x 5 plane of two channels, value c * 100 + y * 10 + x, in load_tile's
// layout; grown pieces take what their neighbours hold.
struct PlanePiece {
    Region region;
    // Defaults to an empty uint16 column, so a piece built without data still has the element
    // type.
    numeric_data::NumericData data = numeric_data::NumericData::from_vector(kelvo::Elements<std::uint16_t>{});
};

template <class Value>
kelvo::Elements<std::uint16_t> layout(const Region& r, Value value) {
    kelvo::Elements<std::uint16_t> out;
    for (std::uint16_t c = 0; c < 2; ++c) {
        for (std::uint32_t i = 0; i < (r.y_before_x ? r.height : r.width); ++i)
            for (std::uint32_t j = 0; j < (r.y_before_x ? r.width : r.height); ++j) {
                const std::uint32_t y = r.y_start + (r.y_before_x ? i : j), x = r.x_start + (r.y_before_x ? j : i);
                out.push_back(value(c, y, x));
            }
    }
    return out;
}

std::uint16_t plane_value(std::uint16_t c, std::uint32_t y, std::uint32_t x) {
    return static_cast<std::uint16_t>(c * 100 + y * 10 + x);
}

PlanePiece plane_piece(std::uint32_t y0, std::uint32_t y1, std::uint32_t x0, std::uint32_t x1, bool y_before_x) {
    PlanePiece p;
    p.region.x_start = x0;
    p.region.width = x1 - x0;
    p.region.y_start = y0;
    p.region.height = y1 - y0;
    // The Y offset is counted from the bottom of the 6-row plane, as load_tile does.
    p.region.pixel_offset = {x0, 6 - y1};
    p.region.y_before_x = y_before_x;
    p.data = numeric_data::NumericData::from_vector(layout(p.region, plane_value));
    return p;
}

TEST(OmeZarrTile, GrownPiecesTakeTheirNeighboursPixels) {
    for (bool y_before_x : {true, false}) {
        // A 2 x 2 grid: rows [0, 3) and [3, 6), columns [0, 2) and [2, 5).
        const PlanePiece grid[] = {plane_piece(0, 3, 0, 2, y_before_x), plane_piece(0, 3, 2, 5, y_before_x),
                                   plane_piece(3, 6, 0, 2, y_before_x), plane_piece(3, 6, 2, 5, y_before_x)};
        const auto pieces_of = [&](std::initializer_list<int> which) {
            std::vector<Piece> out;
            // Pieces hold pointers into grid, which outlives every use inside the loop body.
            for (int i : which) out.push_back({&grid[i].region, &grid[i].data});
            return out;
        };
        struct Case {
            const char* label;
            int own;
            std::vector<Piece> pieces;
            std::uint32_t halo;
            std::array<std::uint32_t, 4> expected;  // rows y0, y1, columns x0, x1
            // Without the bottom-right piece, its pixels repeat the nearest one of `own`.
            bool bottom_right_missing = false;
        };
        const Case cases[] = {
            {"one pixel from every neighbour", 0, pieces_of({0, 1, 2, 3}), 1, {0, 4, 0, 3}},
            {"cut to the plane", 3, pieces_of({0, 1, 2, 3}), 2, {1, 6, 0, 5}},
            {"the whole plane", 1, pieces_of({0, 1, 2, 3}), 9, {0, 6, 0, 5}},
            {"a missing neighbour repeats the edge", 0, pieces_of({0, 1, 2}), 1, {0, 4, 0, 3}, true},
        };
        for (const auto& c : cases) {
            const std::string label = fmt::format("{}, {}", c.label, y_before_x ? "yx" : "xy");
            const Piece own{&grid[c.own].region, &grid[c.own].data};
            // 6, 5 and 2 match the plane's rows, columns and channel count.
            const auto [region, data] = grow_piece(own, c.pieces, c.halo, 6, 5, 2);
            EXPECT_EQ((std::array{region.y_start, region.y_start + region.height, region.x_start,
                                  region.x_start + region.width}),
                      c.expected)
                << label;
            // The grown region's Y offset is recomputed from its new bottom edge: 6 minus the row
            // end.
            EXPECT_EQ(region.pixel_offset, (std::array<std::uint32_t, 2>{region.x_start, 6 - c.expected[1]})) << label;
            EXPECT_EQ(region.y_before_x, y_before_x) << label;
            const Region& o = grid[c.own].region;
            const auto expected = layout(region, [&](std::uint16_t ch, std::uint32_t y, std::uint32_t x) {
                if (c.bottom_right_missing && y >= 3 && x >= 2)
                    return plane_value(ch, std::min(y, o.y_start + o.height - 1), std::min(x, o.x_start + o.width - 1));
                return plane_value(ch, y, x);
            });
            EXPECT_EQ(values(data), expected) << label;
        }
    }
}

}  // namespace
