// Reading OME-Zarr pyramids: axes, units, levels, the failure messages and the memo.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "test_support.hpp"
#include "zarr/layers/ome_zarr_multiscale_metadata.hpp"
#include "zarr_test_support.hpp"

namespace {

using namespace kelvo;
using namespace kelvo::layers::ome_zarr_multiscale_metadata;
using json::Json;
using test::error_text;
using test::run_task;
using zarr::MemoryStorage;

// Builds OME-Zarr version 3 groups and arrays in an in-memory store through small JSON builders,
// then runs load_metadata to completion with run_task. Each test checks the axis order, the level
// paths, the shapes, the chunk shapes and the pixel sizes in metres that come back. pyramid() lays
// down three levels that halve Y and X at each step, and most cases start from it and then
// overwrite one file. The failure test rebuilds that store for every case and compares the error
// text either whole or by its start. The memo test runs on a thread of its own and counts storage
// reads to tell a memo hit from a fresh load.
Json axis(const char* name, const char* unit = nullptr) {
    Json a{{"name", name}, {"type", "space"}};
    // The unit key is left out when no unit is given; the loader then takes micrometres, as the
    // units test shows.
    if (unit) a["unit"] = unit;
    return a;
}

// Holds one factor per axis, in the same order as the axes list.
Json scale(std::vector<double> factors) { return Json{{"type", "scale"}, {"scale", factors}}; }

Json dataset(const char* path, Json transformations) {
    return Json{{"path", path}, {"coordinateTransformations", std::move(transformations)}};
}

Json ome(Json axes, Json datasets) {
    // Writes exactly one multiscales entry, so 0 is the only valid multiscale index and asking for
    // 1 gives the "has 1 entries" failure.
    return Json{{"version", "0.5"}, {"multiscales", Json::array({Json{{"axes", std::move(axes)}, {"datasets", std::move(datasets)}}})}};
}

void put_group(MemoryStorage& s, const std::string& prefix, Json attributes) {
    // Puts the group's zarr.json under prefix; a non-empty prefix must end with "/", and a later
    // call replaces the earlier attributes.
    test::put_json(s, prefix + "zarr.json", Json{{"zarr_format", 3}, {"node_type", "group"}, {"attributes", std::move(attributes)}});
}

void put_array(MemoryStorage& s, const std::string& prefix, std::vector<std::uint64_t> shape, std::vector<std::uint64_t> chunk) {
    // Every test array is uint16 with only the bytes codec, so no compressed or sharded layouts
    // are exercised here.
    test::put_json(s, prefix + "zarr.json", test::v3_array(shape, chunk, "uint16", Json::array({test::bytes_codec()})));
}

// Three levels of a CYX image, 2 channels, 1000 x 700, chunks of 256 (two chunks of 1 in C).
std::shared_ptr<MemoryStorage> pyramid(const std::string& prefix = "", Json axes = Json::array({axis("c"), axis("y", "micrometer"), axis("x", "micrometer")})) {
    auto s = std::make_shared<MemoryStorage>();
    Json datasets = Json::array();
    for (int level = 0; level < 3; ++level) {
        // f is 1, 2 and 4. Integer division gives shapes 1000, 500, 250 in Y and 700, 350, 175 in
        // X, and the scales give Y 0.5, 1.0, 2.0 and X 0.25, 0.5, 1.0.
        const std::uint64_t f = 1u << level;
        const std::string path = std::to_string(level);
        put_array(*s, prefix + path + "/", {2, 1000 / f, 700 / f}, {1, 256, 256});
        datasets.push_back(dataset(path.c_str(), Json::array({scale({1.0, 0.5 * f, 0.25 * f})})));
    }
    // The group is written after its arrays but lists every level path, in level order.
    put_group(*s, prefix, Json{{"ome", ome(std::move(axes), std::move(datasets))}});
    return s;
}

// The default group "/" makes the level paths come back as "/0", "/1" and so on, as the first test
// expects.
OmeZarrMultiscaleMetadata load(std::shared_ptr<MemoryStorage> s, std::string group = "/", std::uint64_t index = 0) {
    return run_task(load_metadata(std::move(s), std::move(group), index));
}

// as_letter yields upper-case letters, so lower-case axis names come back as "CYX".
std::string order_letters(const OmeDimensionOrder& order) {
    std::string out;
    for (auto d : order.dims()) out += layers::ome_zarr_utils::as_letter(d);
    return out;
}

TEST(OmeZarrMetadata, LevelsOfAPyramid) {
    const OmeZarrMultiscaleMetadata m = load(pyramid());
    EXPECT_EQ(order_letters(m.axis_order), "CYX");
    ASSERT_EQ(m.levels.size(), 3u);
    EXPECT_EQ(m.level_paths, (std::vector<std::string>{"/0", "/1", "/2"}));
    EXPECT_EQ(m.level_shapes[1], (std::vector<std::uint64_t>{2, 500, 350}));
    EXPECT_EQ(m.level_chunk_shapes[2], (std::vector<std::uint64_t>{1, 256, 256}));
    // level_array_metadata keeps each level's zarr.json array document, so the shape here is the
    // unhalved level 0 shape.
    EXPECT_EQ(m.level_array_metadata[0]["shape"], Json({2, 1000, 700}));
    const MultiscaleLevel& l1 = m.levels[1];
    EXPECT_EQ(l1.shape_y, 500u);
    EXPECT_EQ(l1.shape_x, 350u);
    EXPECT_EQ(l1.chunk_y, 256u);
    EXPECT_EQ(l1.chunk_x, 256u);
    // Data units are metres: scale 1.0 (y) and 0.5 (x) micrometres.
    EXPECT_DOUBLE_EQ(l1.pixel_size_y, 1.0 * 1e-6);
    // Level 1 has a Y scale of 0.5 * 2 = 1.0 and an X scale of 0.25 * 2 = 0.5, each times 1e-6 for
    // micrometres.
    EXPECT_DOUBLE_EQ(l1.pixel_size_x, 0.5 * 1e-6);
}

TEST(OmeZarrMetadata, AxesUnitsScalesAndPaths) {
    // Axis names count by their first character: channel, y, x is CYX too.
    EXPECT_EQ(order_letters(load(pyramid("", Json::array({axis("channel"), axis("y"), axis("x")}))).axis_order), "CYX");

    // No unit: micrometres. Inches along x, millimetres along y.
    auto units = load(pyramid("", Json::array({axis("c"), axis("y", "millimeter"), axis("x", "inch")})));
    // Level 0 has a Y scale of 0.5 and millimetres are 1.0 * 10^-3, so 0.5e-3 m. In X, 0.25 *
    // 2.54e-2 = 6.35e-3 m.
    EXPECT_DOUBLE_EQ(units.levels[0].pixel_size_y, 0.5 * 1.0 * std::pow(10.0, -3));
    EXPECT_DOUBLE_EQ(units.levels[0].pixel_size_x, 0.25 * 2.54 * std::pow(10.0, -2));
    auto plain = load(pyramid("", Json::array({axis("c"), axis("y"), axis("x")})));
    EXPECT_DOUBLE_EQ(plain.levels[0].pixel_size_y, 0.5e-6);

    // Two inline scales: the second wins; translations and scales by path are passed over.
    auto s = std::make_shared<MemoryStorage>();
    put_array(*s, "img/a/0/", {64, 32}, {16, 16});
    put_array(*s, "img/a/1/", {32, 16}, {16, 16});
    // The loader keeps only the last inline scale, {2, 3}. It passes over the translation and the
    // scale that names a path instead of giving factors.
    Json transforms = Json::array({scale({9, 9}), scale({2, 3}), Json{{"type", "translation"}, {"translation", {5, 5}}},
                                   Json{{"type", "scale"}, {"path", "scales"}}});
    put_group(*s, "img/a/", Json{{"ome", ome(Json::array({axis("y"), axis("x")}),
                                               Json::array({dataset("0", transforms), dataset("1", Json::array())}))}});
    // The group is given with no trailing slash and no leading slash, and the level paths are
    // joined as "img/a/0".
    auto nested = load(s, "img/a");
    EXPECT_EQ(nested.level_paths, (std::vector<std::string>{"img/a/0", "img/a/1"}));
    EXPECT_DOUBLE_EQ(nested.levels[0].pixel_size_y, 2e-6);
    EXPECT_DOUBLE_EQ(nested.levels[0].pixel_size_x, 3e-6);
    // No scale at all: 1.
    EXPECT_DOUBLE_EQ(nested.levels[1].pixel_size_x, 1e-6);

    // X before Y in the array.
    auto xy = std::make_shared<MemoryStorage>();
    // With axes X then Y, shape position 0 is X (700) and chunk position 1 is Y (200); the checks
    // below read them by axis, not by position.
    put_array(*xy, "0/", {700, 1000}, {100, 200});
    put_group(*xy, "", Json{{"ome", ome(Json::array({axis("x"), axis("y")}), Json::array({dataset("0", Json::array({scale({4, 8})}))}))}});
    auto flipped = load(xy);
    EXPECT_EQ(order_letters(flipped.axis_order), "XY");
    EXPECT_EQ(flipped.levels[0].shape_x, 700u);
    EXPECT_EQ(flipped.levels[0].chunk_y, 200u);
    EXPECT_DOUBLE_EQ(flipped.levels[0].pixel_size_x, 4e-6);

    // A multiscale without datasets: empty lists.
    auto none = std::make_shared<MemoryStorage>();
    put_group(*none, "", Json{{"ome", ome(Json::array({axis("y"), axis("x")}), Json::array())}});
    auto empty = load(none);
    // Zero datasets is not a failure: all per-level lists stay empty together.
    EXPECT_TRUE(empty.levels.empty() && empty.level_paths.empty() && empty.level_array_metadata.empty());
}

TEST(OmeZarrMetadata, FailuresInCheckingOrder) {
    using Edit = std::function<void(MemoryStorage&)>;
    // Replaces the whole ome attribute with value, dropping the multiscales the pyramid wrote.
    auto with_ome = [](Json value) {
        return Edit([value](MemoryStorage& s) { put_group(s, "", Json{{"ome", value}}); });
    };
    auto with_axes = [](Json axes) {
        return Edit([axes](MemoryStorage& s) {
            // Lists only dataset "0", with a three-factor scale. Levels 1 and 2 stay in the store,
            // but nothing names them.
            put_group(s, "", Json{{"ome", ome(axes, Json::array({dataset("0", Json::array({scale({1, 1, 1})}))}))}});
        });
    };
    auto with_level0 = [](std::vector<std::uint64_t> shape, std::vector<std::uint64_t> chunk) {
        return Edit([shape, chunk](MemoryStorage& s) { put_array(s, "0/", shape, chunk); });
    };
    const Json cyx = Json::array({axis("c"), axis("y"), axis("x")});
    struct Case {
        const char* label;
        Edit edit;
        std::uint64_t index;
        std::string message;  // the whole message, or its start when it ends with "..."
    };
    // 2^32 is one more than a 32-bit unsigned value can hold, so it is the smallest value that
    // fails the 32-bit checks.
    const std::uint64_t big = std::uint64_t{1} << 32;
    const Case cases[] = {
        {"no group", [](MemoryStorage& s) { s.erase("zarr.json"); }, 0,
         "Failed to open zarr group for OME-Zarr metadata: no Zarr group at ..."},
        {"no ome", [](MemoryStorage& s) { put_group(s, "", Json{{"multiscales", Json::array()}}); }, 0, "OME attribute missing"},
        {"ome not an object", with_ome(Json(5)), 0, "Failed to parse OME attributes: invalid type: integer `5`, expected struct OmeAttributes"},
        {"axis without name", with_ome(ome(Json::array({Json{{"type", "space"}}}), Json::array())), 0,
         "Failed to parse OME attributes: multiscales[0].axes[0]: missing field `name`"},
        {"no multiscales", with_ome(Json{{"version", "0.5"}}), 0, "Expected OME-NGFF multiscales metadata"},
        {"index past the list", [](MemoryStorage&) {}, 1, "OME-NGFF multiscales has 1 entries: multiscale_index 1 is out of range"},
        {"foreign axis", with_axes(Json::array({axis("c"), axis("y"), axis("q")})), 0,
         "Invalid OME-Zarr dimension order 'cyq': Invalid dimension character 'q'"},
        {"empty axis name", with_axes(Json::array({axis(""), axis("y"), axis("x")})), 0,
         "Invalid OME-Zarr dimension order '?yx': Invalid dimension character '?'"},
        {"no x", with_axes(Json::array({axis("c"), axis("y")})), 0,
         "Invalid OME-Zarr dimension order 'cy': OmeDimensionOrder must contain X"},
        {"time units on both", with_axes(Json::array({axis("c"), axis("y", "second"), axis("x", "second")})), 0,
         "Expected space unit for X axis, got non-space unit: second"},
        {"time unit on y", with_axes(Json::array({axis("c"), axis("y", "hour"), axis("x")})), 0,
         "Expected space unit for Y axis, got non-space unit: hour"},
        {"missing level", [](MemoryStorage& s) { s.erase("1/zarr.json"); }, 0, "Failed to open array at /1: no Zarr array at ..."},
        {"shape too short", with_level0({1000, 700}, {256, 256}), 0,
         "OME-Zarr level /0: the shape [1000, 700] has no entry for the X axis at position 2"},
        {"chunk of 2^32", with_level0({2, 1000, 700}, {1, 256, big}), 0,
         "OME-Zarr level /0: the chunk shape along X is 4294967296, more than 32 bits hold"},
        {"shape over 32 bits", with_level0({2, big + 1000, 700}, {1, 256, 256}), 0,
         "OME-Zarr level /0: the shape along Y is 4294968296, more than 32 bits hold"},
        {"chunk of 0", with_level0({2, 0, 700}, {1, 0, 256}), 0, "..."},
        {"short scale", [](MemoryStorage& s) {
             // Only two factors for three axes, so the X factor at position 2 has nothing to read.
             put_group(s, "", Json{{"ome", ome(Json::array({axis("c"), axis("y"), axis("x")}), Json::array({dataset("0", Json::array({scale({1, 1})}))}))}});
         }, 0, "OME-Zarr level /0: the scale [1, 1] has no entry for the X or Y axis"},
    };
    for (const auto& c : cases) {
        // Each case edits a fresh pyramid, so one case's edit never leaks into the next.
        auto s = pyramid("", cyx);
        c.edit(*s);
        // error_text runs the load and returns the text of whatever it throws.
        const std::string got = error_text([&] { load(s, "/", c.index); });
        if (c.message.ends_with("...")) {
            // Cutting off the three dots leaves the expected prefix. For the bare "..." case the
            // prefix is empty, so only a non-empty message is required.
            EXPECT_TRUE(got.starts_with(c.message.substr(0, c.message.size() - 3)) && !got.empty()) << c.label << ": " << got;
        } else {
            EXPECT_EQ(got, c.message) << c.label;
        }
    }
}

// Two tag types with the same value type and the same size function. Being distinct types, they
// key separate memos, which the memo test checks.
struct BitmapTag {
    using Value = OmeZarrMultiscaleMetadata;
    // Reports a record's size to the memo through memo_bytes.
    static std::size_t bytes(const Value& v) { return kelvo::layers::ome_zarr_multiscale_metadata::memo_bytes(v); }
};
struct BitmaskTag {
    using Value = OmeZarrMultiscaleMetadata;
    static std::size_t bytes(const Value& v) { return kelvo::layers::ome_zarr_multiscale_metadata::memo_bytes(v); }
};

TEST(OmeZarrMetadata, MemoPerThreadPerKeyPerLayerType) {
    // A new thread starts with an empty per-thread memo, so the first load must read from storage.
    std::thread([] {
        auto s = pyramid();
        auto loaded = [&](std::optional<std::uint64_t> index, bool use_memo) {
            return run_task(load_metadata_memoized<BitmapTag>(s, "store", std::nullopt, index, use_memo));
        };
        auto first = loaded(std::nullopt, true);
        // Every storage get made by one full, uncached load of the pyramid.
        const auto reads = s->counts().gets;
        EXPECT_GT(reads, 0u);
        // The same key again reads nothing and shares the record; an explicit index 0 is
        // the same key as none.
        EXPECT_EQ(loaded(std::nullopt, true), first);
        // An explicit index 0 maps to the same key as no index, because the key text is
        // "multiscale_0" either way.
        EXPECT_EQ(loaded(0, true), first);
        EXPECT_EQ(s->counts().gets, reads);
        // Memo off: loads again.
        EXPECT_NE(loaded(0, false), first);
        // Exactly twice the first count, since the fresh load repeats every read.
        EXPECT_EQ(s->counts().gets, 2 * reads);
        // Another index is another entry (and fails here: nothing is stored).
        EXPECT_FALSE(error_text([&] { loaded(1, true); }).empty());
        const auto after_failure = s->counts().gets;
        EXPECT_FALSE(error_text([&] { loaded(1, true); }).empty());
        // Failures are not memoized: the second failing load for index 1 reads the store again.
        EXPECT_GT(s->counts().gets, after_failure);
        // The other layer type's memo has its own entries.
        run_task(load_metadata_memoized<BitmaskTag>(s, "store", std::string("/"), 0, true));
        EXPECT_GT(s->counts().gets, after_failure + 1);
    }).join();
    // The key is the store name, the group defaulting to "/", and "multiscale_" followed by the
    // index, which defaults to 0.
    EXPECT_EQ(metadata_memo_key("s", std::nullopt, std::nullopt), (cache::MemoKey{"s", "/", "multiscale_0"}));
    EXPECT_EQ(metadata_memo_key("s", std::string("img"), 3), (cache::MemoKey{"s", "img", "multiscale_3"}));
}

}  // namespace
