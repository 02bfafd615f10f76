// The Zarr-backed point layers and their frame, over in-memory stores: loads, memo
// entries counted in store reads, time limits and outcomes, the automatic radius and
// opacity, factories, and the 3-D picks that pick_py cannot reach.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "core/cache.hpp"
#include "core/composite_layers/bar_plot_layer.hpp"
#include "core/composite_layers/precomputed_histogram_layer.hpp"
#include "core/error.hpp"
#include "core/layers/point_3d_layer.hpp"
#include "core/layers/point_layer.hpp"
#include "core/registry.hpp"
#include "core/two/svg.hpp"
#include "test_support.hpp"
#include "zarr/layers/zarr_bar_plot_layer.hpp"
#include "zarr/layers/zarr_histogram_layer.hpp"
#include "zarr/layers/zarr_point_3d_layer.hpp"
#include "zarr/layers/zarr_point_layer.hpp"
#include "zarr_test_support.hpp"

namespace {

using namespace kelvo;
using namespace kelvo::test;
using namespace std::chrono_literals;
using json::Json;
using layers::zarr_bar_plot_layer::ZarrBarPlotLayer;
using layers::zarr_bar_plot_layer::ZarrBarPlotLayerParams;
using layers::zarr_layer::LayerStore;
using layers::zarr_point_3d_layer::ZarrPoint3dLayer;
using layers::zarr_point_3d_layer::ZarrPoint3dLayerParams;
using layers::zarr_point_layer::ZarrPointLayer;
using layers::zarr_point_layer::ZarrPointLayerParams;
using render_traits::DataCoord2d;
using render_traits::DataCoord3d;
using render_traits::ViewParams;
using render_types::PrepareResult;
using zarr::MemoryStorage;

// A 100 by 100 view whose aspect ratio is ignored. The automatic radius and opacity cases below
// are all worked out against this size, with every other field left at its default.
ViewParams plain_view() {
    ViewParams v;
    v.width = 100;
    v.height = 100;
    v.aspect_ratio_mode = render_traits::AspectRatioMode::Ignore;
    return v;
}

// Four points on the corners of the unit square, their codes (2^32 + 1 wraps to 1), and
// arrays of the wrong kinds.
std::shared_ptr<MemoryStorage> corners() {
    auto s = std::make_shared<MemoryStorage>();
    put_array(*s, "x", std::vector<float>{0, 1, 0, 1}, "float32");
    put_array(*s, "y", std::vector<double>{0, 0, 1, 1}, "float64");
    put_array(*s, "z", std::vector<double>{0, 0, 0, 1}, "float64");
    put_array(*s, "x_f64", std::vector<double>{5, 6, 7, 8}, "float64");
    put_array(*s, "codes", std::vector<std::int64_t>{0, 4294967297, -1, 3}, "int64");
    // The codes_f32 array exists only to fail when it is read as int64 codes. The flags array is
    // bool, which point coordinates reject. The short array has three entries against the others'
    // four, which triggers the length checks.
    put_array(*s, "codes_f32", std::vector<float>{0, 1, 2, 3}, "float32");
    put_array(*s, "flags", std::vector<std::uint8_t>{1, 0, 1, 0}, "bool");
    put_array(*s, "short", std::vector<double>{1, 2, 3}, "float64");
    return s;
}

// Takes x and y from the corners store and colours by the int64 codes. Each test passes its own
// layer_id, because some memo entries include the layer id in their key.
ZarrPointLayerParams point_params(std::string layer_id) {
    ZarrPointLayerParams p;
    p.layer_id = std::move(layer_id);
    p.x_key = "x";
    p.y_key = "y";
    p.color_key = "codes";
    return p;
}

// Uses x_f64 rather than x because the 3-D layer fails on float32 coordinates (see the Failures
// cases). y and z are float64 already.
ZarrPoint3dLayerParams point_3d_params(std::string layer_id) {
    ZarrPoint3dLayerParams p;
    p.layer_id = std::move(layer_id);
    p.x_key = "x_f64";
    p.y_key = "y";
    p.z_key = "z";
    p.color_key = "codes";
    return p;
}

// The memo is the process's and these tests share it: every test names its own store.
template <class Layer, class Params>
std::unique_ptr<Layer> layer(Params p, std::shared_ptr<const zarr::AsyncReadableStorage> storage, std::string store,
                             ViewParams view = plain_view(), std::uint64_t registration = 0) {
    // The memo name joins the store name and the registration number. For registration 0 of
    // "GivenRadius" it is "GivenRadius#0", as the extent key in
    // GivenRadiusAndOpacityAreKeptAndNeedNoExtent shows. Passing another registration gives
    // another name, so earlier entries are not found.
    std::string memo_name = layers::zarr_layer::memo_store_name(store, registration);
    return std::make_unique<Layer>(std::move(p), std::move(view),
                                   LayerStore{std::move(store), std::move(storage), std::move(memo_name)});
}

template <class Layer>
PrepareResult prepare(Layer& l) {
    // Hands nullptr to prepare and drives the returned task to its PrepareResult through run_task.
    // A failure surfaces as an exception, which error_text captures.
    return run_task(l.prepare(nullptr));
}

// Only meaningful after a Complete prepare, because an incomplete or failed prepare leaves inner()
// null. Dereferencing null is undefined, and the reference dynamic_cast throws std::bad_cast if
// the inner layer is of another type.
const layers::point_layer::PointLayerParams& inner_of(const ZarrPointLayer& l) {
    return dynamic_cast<const layers::point_layer::PointLayer&>(*l.inner()).params();
}

TEST(ZarrPointLayer, BuildsAPointLayerFromTheStore) {
    auto s = corners();
    auto l = layer<ZarrPointLayer>(point_params("pts"), s, "BuildsAPointLayer");
    // Nothing has been built yet, so there is no inner layer to answer a pick.
    EXPECT_EQ(l->pick(DataCoord2d{0.9f, 0.1f}, 0, 0), std::nullopt);  // before the prepare
    ASSERT_EQ(prepare(*l), PrepareResult::Complete);
    const auto& inner = inner_of(*l);
    EXPECT_EQ(inner.layer_id, "pts");
    // Each coordinate array keeps its stored element type: x stays float32 and y stays float64.
    EXPECT_EQ(inner.position_x.debug_text(), "Float32([0.0, 1.0, 0.0, 1.0])");
    EXPECT_EQ(inner.position_y.debug_text(), "Float64([0.0, 0.0, 1.0, 1.0])");
    const auto& colors = std::get<render_traits::CategoricalParams>(inner.fill_color->value);
    // The int64 codes are narrowed to Int32. 4294967297 becomes 1, and -1 and 3 pass through
    // unchanged.
    EXPECT_EQ(colors.codes.debug_text(), "Int32([0, 1, -1, 3])");
    // The 2-D layer colours with Category10 by default, while the 3-D layer in
    // PicksInThreeDimensions uses Tableau10.
    EXPECT_EQ(colors.colormap, render_traits::CategoricalColormap::Category10);
    // Four corner points on 100 x 100: radius 2.5, opacity 1.
    EXPECT_FLOAT_EQ(std::get<double>(inner.point_radius->value), 2.5f);
    EXPECT_FLOAT_EQ(std::get<float>(inner.fill_opacity->value), 1.0f);

    // (0.9, 0.1) lies nearest corner 1 at (1, 0). The info lists the index and the coordinates as
    // strings, in that order.
    auto picked = l->pick(DataCoord2d{0.9f, 0.1f}, 0, 0);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->layer_id, "pts");
    EXPECT_EQ(picked->info, (std::vector<std::pair<std::string, std::string>>{{"index", "1"}, {"x", "1"}, {"y", "0"}}));
    // A 3-D coordinate sent to the 2-D layer gets no pick, and neither does an absent coordinate.
    EXPECT_EQ(l->pick(DataCoord3d{0.9f, 0.1f, 0}, 0, 0), std::nullopt);
    EXPECT_EQ(l->pick(std::nullopt, 0, 0), std::nullopt);
}

TEST(ZarrPointLayer, GivenRadiusAndOpacityAreKeptAndNeedNoExtent) {
    auto s = corners();
    auto p = point_params("given");
    p.point_radius = 50.0f;
    p.point_opacity = 3.0f;
    ViewParams tiny = plain_view();
    tiny.device_pixel_ratio = 0.1f;  // would fail an automatic radius
    auto l = layer<ZarrPointLayer>(p, s, "GivenRadius", tiny);
    ASSERT_EQ(prepare(*l), PrepareResult::Complete);
    EXPECT_EQ(std::get<double>(inner_of(*l).point_radius->value), 50.0f);
    EXPECT_EQ(std::get<float>(inner_of(*l).fill_opacity->value), 3.0f);
    // No extent was reduced, so none was remembered.
    EXPECT_EQ(cache::memo_find<cache::VecF32Cache>({"point_extent", "GivenRadius#0", "given", "x", "y"}), nullptr);

    // Dropping the given radius makes it automatic again on the same store and layer id. With
    // device_pixel_ratio 0.1 its lower bound, 2 / 0.1 = 20, exceeds the upper bound of 10, so the
    // prepare throws.
    p.point_radius.reset();
    auto automatic = layer<ZarrPointLayer>(p, s, "GivenRadius", tiny);
    EXPECT_EQ(error_text([&] { prepare(*automatic); }),
              "Automatic point radius: its lower bound 20 (2 / device_pixel_ratio 0.1) is above its upper bound 10");
}

TEST(ZarrPointLayer, AutomaticRadiusAndOpacity) {
    using layers::zarr_point_layer::AutomaticStyleInputs;
    // The extent is ordered x min, x max, y min, y max. The "all x equal" case puts 3, 3 first,
    // and the empty extent is +inf, -inf for each axis. dpr feeds only the radius.
    struct Case {
        const char* label;
        std::size_t n;
        std::array<float, 4> extent;
        float dpr;
        float radius, opacity;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The radii stay between 2 / dpr and 10. For example, 40 000 points at dpr 0.25 give 2 / 0.25
    // = 8, "all x equal" at dpr 2 gives 1, and the empty and NaN extents give the upper bound 10.
    const Case cases[] = {
        {"four corners", 4, {0, 1, 0, 1}, 1.0f, 2.5f, 1.0f},
        {"ten thousand over the unit square", 10'000, {0, 1, 0, 1}, 1.0f, 2.0f, 0.1f},
        {"all x equal", 500, {3, 3, 0, 1}, 2.0f, 1.0f, 0.015725492f},
        {"more than ten thousand counts as ten thousand", 40'000, {0, 1, 0, 1}, 0.25f, 8.0f, 0.015725492f},
        {"two thousand", 2'000, {0, 0.25f, 0, 0.25f}, 1.0f, 2.0f, 0.15625f},
        {"no points: the empty extent", 0, {inf, -inf, inf, -inf}, 1.0f, 10.0f, 1.0f},
        {"NaN extent", 10, {nan, nan, 0, 1}, 1.0f, 10.0f, 0.015725492f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The inputs are built from the count, the extent and the view alone. The device pixel
        // ratio is passed separately, to the radius only.
        const auto in = AutomaticStyleInputs::of(c.n, c.extent, plain_view());
        EXPECT_FLOAT_EQ(layers::zarr_point_layer::automatic_radius(in, c.dpr), c.radius);
        EXPECT_FLOAT_EQ(layers::zarr_point_layer::automatic_opacity(in), c.opacity);
    }
    const auto in = AutomaticStyleInputs::of(4, {0, 1, 0, 1}, plain_view());
    // At dpr 0.2 the lower bound is exactly 10, equal to the upper bound, so it is accepted. At
    // 0.19 it is about 10.53, above 10, so it throws. A NaN ratio throws as well.
    EXPECT_NO_THROW(layers::zarr_point_layer::automatic_radius(in, 0.2f));
    EXPECT_THROW(layers::zarr_point_layer::automatic_radius(in, 0.19f), Error);
    EXPECT_THROW(layers::zarr_point_layer::automatic_radius(in, std::numeric_limits<float>::quiet_NaN()), Error);
}

TEST(ZarrPointLayer, MemoEntriesCountedInStoreReads) {
    auto s = corners();
    const std::string store = "PointMemo";
    // The first layer on a store name reads from the store.
    ASSERT_EQ(prepare(*layer<ZarrPointLayer>(point_params("a"), s, store)), PrepareResult::Complete);
    const std::uint64_t first = s->counts().gets;
    EXPECT_EQ(first, 6u);  // metadata and chunk of x, y and the codes
    // Another layer id on the same store name reads nothing more, because coordinates and codes
    // are all answered by the memo.
    ASSERT_EQ(prepare(*layer<ZarrPointLayer>(point_params("b"), s, store)), PrepareResult::Complete);
    EXPECT_EQ(s->counts().gets, first);  // everything from the memo

    // The codes are remembered by their array key; a point layer without one finds the
    // entry of the empty key only.
    auto no_key = point_params("c");
    no_key.color_key.reset();
    EXPECT_EQ(error_text([&] { prepare(*layer<ZarrPointLayer>(no_key, s, store)); }), "Color key");

    // With cache_enabled off the memo is bypassed, so all six reads happen again and the count
    // doubles.
    ViewParams off = plain_view();
    off.cache_enabled = false;
    ASSERT_EQ(prepare(*layer<ZarrPointLayer>(point_params("a"), s, store, off)), PrepareResult::Complete);
    EXPECT_EQ(s->counts().gets, 2 * first);
}

TEST(ZarrPointLayer, TimeLimitsAndOutcomes) {
    auto s = corners();
    auto flaky = std::make_shared<FlakyStorage>(s);
    const std::string store = "PointOutcomes";
    ViewParams now = plain_view();
    // A timeout of 0 leaves no time for any read that has to wait.
    now.timeout = 0;

    // A limit of 0 with a store that must be waited for: incomplete, nothing to pick.
    flaky->delay = 10s;
    // The memo is off, so every value must come from the delayed store.
    ViewParams uncached = now;
    uncached.cache_enabled = false;
    auto waiting = layer<ZarrPointLayer>(point_params("p"), flaky, store, uncached);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(prepare(*waiting), PrepareResult::Incomplete);
    // The 10 s delay is not waited out. The wall clock checks that the prepare returns well before
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the waits were dropped
    // An incomplete prepare builds no inner layer, so nothing can be picked.
    EXPECT_EQ(waiting->inner(), nullptr);
    EXPECT_EQ(waiting->pick(DataCoord2d{0, 0}, 0, 0), std::nullopt);

    // The same limit once everything is in the memo: complete.
    flaky->delay = 0ms;
    // This first prepare uses the default time limit and no delay, which fills the memo. The
    // second, under the limit of 0, then completes from the memo alone.
    ASSERT_EQ(prepare(*layer<ZarrPointLayer>(point_params("p"), flaky, store)), PrepareResult::Complete);
    EXPECT_EQ(prepare(*layer<ZarrPointLayer>(point_params("p"), flaky, store, now)), PrepareResult::Complete);

    // A store time-out is incomplete, also when a later load failed for real (codes
    // read as int64 from a float32 array); that failure alone fails the request.
    flaky->time_out_gets = true;
    auto p = point_params("q");
    p.color_key = "codes_f32";
    ViewParams fresh = plain_view();
    fresh.cache_enabled = false;
    // Both read from the store because the memo is off. This one sees the time-out and stops at
    // Incomplete.
    EXPECT_EQ(prepare(*layer<ZarrPointLayer>(p, flaky, store, fresh)), PrepareResult::Incomplete);
    flaky->time_out_gets = false;
    // With time-outs off, the float32 codes read as int64 fail outright. The message names the
    // layer and the array.
    const std::string failure = error_text([&] { prepare(*layer<ZarrPointLayer>(p, flaky, store, fresh)); });
    EXPECT_TRUE(failure.starts_with("Zarr reader error in ZarrPointLayer prepare: ")) << failure;
    EXPECT_NE(failure.find("codes_f32"), std::string::npos) << failure;

    auto bools = point_params("r");
    // A bool array as x fails on its data type before anything is built.
    bools.x_key = "flags";
    EXPECT_EQ(error_text([&] { prepare(*layer<ZarrPointLayer>(bools, flaky, store, fresh)); }),
              "Unsupported zarr data type for point coordinates: bool");
    auto missing = point_params("s");
    // An array that does not exist fails when it is opened. Only the prefix is checked because the
    // rest is the reader's text.
    missing.y_key = "nothing/here";
    EXPECT_TRUE(error_text([&] { prepare(*layer<ZarrPointLayer>(missing, flaky, store, fresh)); })
                    .starts_with("Failed to open array at nothing/here: "));
    auto unequal = point_params("t");
    // Three y values against four x values fail the length check.
    unequal.y_key = "short";
    EXPECT_NE(error_text([&] { prepare(*layer<ZarrPointLayer>(unequal, flaky, store, fresh)); })
                  .find("position_y has length 3 but position_x has length 4"),
              std::string::npos);
}

TEST(ZarrPointLayer, CriteriaFromTheStore) {
    auto s = corners();
    auto p = point_params("crit");
    // One categorical filter on the codes and one quantitative selection on z. Both are read by
    // array key from the same store.
    p.filtering_criteria = zarr_emphasis_criteria::read_zarr_emphasis_criteria_list(
        Json::parse(R"([["Categorical",["codes",[0,1]]]])"));
    p.selection_criteria = zarr_emphasis_criteria::read_zarr_emphasis_criteria_list(
        Json::parse(R"([["Quantitative",["z",0.5,null]]])"));
    auto l = layer<ZarrPointLayer>(p, s, "PointCriteria");
    ASSERT_EQ(prepare(*l), PrepareResult::Complete);
    EXPECT_EQ(inner_of(*l).filtering_criteria.size(), 1u);
    EXPECT_EQ(inner_of(*l).selection_criteria.size(), 1u);
    // The criteria read the codes unnarrowed: only point 0 (code 0) passes the filter, and
    // the pick nearest to (0, 1) finds it.
    auto picked = l->pick(DataCoord2d{0.0f, 1.0f}, 0, 0);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->info[0], (std::pair<std::string, std::string>{"index", "0"}));

    auto wrong_length = point_params("crit2");
    // A criteria array must be as long as the coordinates: short has 3 entries against 4.
    wrong_length.filtering_criteria = zarr_emphasis_criteria::read_zarr_emphasis_criteria_list(
        Json::parse(R"([["Quantitative",["short",null,null]]])"));
    EXPECT_NE(error_text([&] { prepare(*layer<ZarrPointLayer>(wrong_length, s, "PointCriteria")); })
                  .find("filtering_criteria[0].criteria_params.values has length 3 but position_x has length 4"),
              std::string::npos);
}

// The 3-D counterpart of the inner_of above, with the same precondition of a Complete prepare.
const layers::point_3d_layer::Point3dLayerParams& inner_of(const ZarrPoint3dLayer& l) {
    return dynamic_cast<const layers::point_3d_layer::Point3dLayer&>(*l.inner()).params();
}

TEST(ZarrPoint3dLayer, PicksInThreeDimensions) {
    auto s = corners();
    auto l = layer<ZarrPoint3dLayer>(point_3d_params("cloud"), s, "Point3dPicks");
    ASSERT_EQ(prepare(*l), PrepareResult::Complete);
    const auto& inner = inner_of(*l);
    // x_f64 is stored as float64 but reaches the 3-D inner layer as Float32.
    EXPECT_EQ(inner.position_x.debug_text(), "Float32([5.0, 6.0, 7.0, 8.0])");
    const auto& colors = std::get<render_traits::CategoricalParams>(inner.fill_color->value);
    EXPECT_EQ(colors.codes.debug_text(), "Int32([0, 1, -1, 3])");
    EXPECT_EQ(colors.colormap, render_traits::CategoricalColormap::Tableau10);

    // (7.9, 1.0, 0.9) is nearest point 3 at (8, 1, 1).
    auto picked = l->pick(DataCoord3d{7.9f, 1.0f, 0.9f}, 0, 0);
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->layer_id, "cloud");
    EXPECT_EQ(picked->info[0], (std::pair<std::string, std::string>{"index", "3"}));
    // A 2-D coordinate gets no pick from the 3-D layer, and neither does an absent one.
    EXPECT_EQ(l->pick(DataCoord2d{7.9f, 1.0f}, 0, 0), std::nullopt);
    EXPECT_EQ(l->pick(std::nullopt, 0, 0), std::nullopt);

    // Drawing the 3-D layer into SVG adds no elements.
    two::SvgContext svg;
    run_task(l->draw_svg(svg));
    EXPECT_TRUE(svg.current.children.empty());
}

TEST(ZarrPoint3dLayer, MemoKeyedByLayerId) {
    auto s = corners();
    const std::string store = "Point3dMemo";
    ASSERT_EQ(prepare(*layer<ZarrPoint3dLayer>(point_3d_params("same"), s, store)), PrepareResult::Complete);
    const std::uint64_t gets = s->counts().gets;
    // Another x array under the same id draws the first one's coordinates.
    auto other = point_3d_params("same");
    // Only x_key changes while the layer id stays "same". The memo returns the first layer's x (5
    // to 8) and the store is not read again.
    other.x_key = "y";
    auto l = layer<ZarrPoint3dLayer>(other, s, store);
    ASSERT_EQ(prepare(*l), PrepareResult::Complete);
    EXPECT_EQ(inner_of(*l).position_x.debug_text(), "Float32([5.0, 6.0, 7.0, 8.0])");
    EXPECT_EQ(s->counts().gets, gets);

    // A 3-D layer whose id reads as a point layer's colour key keeps its own codes, in
    // either order of the two layers.
    put_array(*s, "other_codes", std::vector<std::int64_t>{7, 7, 7, 7}, "int64");
    // Builds a 3-D layer with the given id, coloured by other_codes, and returns its narrowed
    // codes.
    const auto codes_3d = [&](const std::string& id) {
        auto p = point_3d_params(id);
        p.color_key = "other_codes";
        auto l3 = layer<ZarrPoint3dLayer>(p, s, store);
        EXPECT_EQ(prepare(*l3), PrepareResult::Complete);
        return std::get<render_traits::CategoricalParams>(inner_of(*l3).fill_color->value).codes.debug_text();
    };
    // Builds a 2-D layer coloured by the given key and returns its narrowed codes.
    const auto codes_2d = [&](const std::string& color_key) {
        auto p = point_params("flat");
        p.color_key = color_key;
        auto l2 = layer<ZarrPointLayer>(p, s, store);
        EXPECT_EQ(prepare(*l2), PrepareResult::Complete);
        return std::get<render_traits::CategoricalParams>(inner_of(*l2).fill_color->value).codes.debug_text();
    };
    // The 2-D layer runs before and after the 3-D layer with id "codes", so neither order lets one
    // layer's memo entry answer the other.
    EXPECT_EQ(codes_2d("codes"), "Int32([0, 1, -1, 3])");
    EXPECT_EQ(codes_3d("codes"), "Int32([7, 7, 7, 7])");
    EXPECT_EQ(codes_3d("other_codes"), "Int32([7, 7, 7, 7])");
    EXPECT_EQ(codes_2d("codes"), "Int32([0, 1, -1, 3])");
}

TEST(ZarrPoint3dLayer, Failures) {
    auto s = corners();
    ViewParams off = plain_view();
    off.cache_enabled = false;
    // An empty color_key in a case means no colour key at all.
    struct Case {
        const char* label;
        std::string x_key, y_key, color_key;
        std::string message;  // the start of the failure
    };
    const Case cases[] = {
        {"float32 coordinates", "x", "y", "codes", "Zarr reader error in ZarrPoint3dLayer prepare: "},
        {"float32 codes", "x_f64", "y", "codes_f32", "Zarr reader error in ZarrPoint3dLayer prepare: "},
        {"no colour key", "x_f64", "y", "", "Color key"},
        {"lengths differ", "x_f64", "short", "codes",
         "position_y has length 3 but position_x has length 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto p = point_3d_params("failing");
        p.x_key = c.x_key;
        p.y_key = c.y_key;
        if (c.color_key.empty()) p.color_key.reset();
        else p.color_key = c.color_key;
        // The cases share the layer id "failing", and the 3-D layer keys its memo by layer id.
        // With the cache off, each case reads its own arrays from the store.
        auto l = layer<ZarrPoint3dLayer>(p, s, "Point3dFailures", off);
        const std::string error = error_text([&] { prepare(*l); });
        EXPECT_TRUE(error.starts_with(c.message)) << error;
        // A failed prepare leaves no inner layer behind.
        EXPECT_EQ(l->inner(), nullptr);
    }
}

// ---- Bar plots ------------------------------------------------------------------------

void put_labels(MemoryStorage& s, const std::string& key, const std::vector<std::string>& labels) {
    // Writes a one-dimensional string array whose single chunk holds all n labels. It is encoded
    // with the vlen-utf8 codec and stored under key/c/0.
    const std::uint64_t n = labels.size();
    put_json(s, key + "/zarr.json", v3_array({n}, {n}, "string", Json::array({{{"name", "vlen-utf8"}}}), ""));
    s.set(key + "/c/0", vlen_utf8(labels));
}

std::shared_ptr<MemoryStorage> bars() {
    auto s = std::make_shared<MemoryStorage>();
    put_labels(*s, "labels", {"a", "b", "c"});
    put_labels(*s, "other_labels", {"d", "e", "f"});
    // 16 777 217 is 2^24 + 1, which float32 cannot hold exactly, so it shows whether the
    // quantities keep their int64 type. values_f32 exists to fail as a quantity.
    put_array(*s, "values", std::vector<std::int64_t>{1, 16'777'217, 3}, "int64");
    put_array(*s, "other_values", std::vector<std::int64_t>{4, 5, 6}, "int64");
    put_array(*s, "values_f32", std::vector<float>{1, 2, 3}, "float32");
    return s;
}

// Defaults to the three labels and the int64 values, under the fixed layer id "bars".
ZarrBarPlotLayerParams bar_params(std::string identifier_key = "labels", std::string quantity_key = "values") {
    ZarrBarPlotLayerParams p;
    p.layer_id = "bars";
    p.identifier_key = std::move(identifier_key);
    p.quantity_key = std::move(quantity_key);
    return p;
}

const composite_layers::bar_plot_layer::BarPlotLayerParams& inner_of(const ZarrBarPlotLayer& l) {
    return dynamic_cast<const composite_layers::bar_plot_layer::BarPlotLayer&>(*l.inner()).params();
}

TEST(ZarrBarPlotLayer, BuildsABarPlotRememberingLabelsByLayerId) {
    auto s = bars();
    const std::string store = "BarMemo";
    auto l = layer<ZarrBarPlotLayer>(bar_params(), s, store);
    ASSERT_EQ(prepare(*l), PrepareResult::Complete);
    // The inner bar plot gets the layer id with "_bar_plot_sublayer" appended.
    EXPECT_EQ(inner_of(*l).layer_id, "bars_bar_plot_sublayer");
    EXPECT_EQ(*inner_of(*l).identifier, (std::vector<std::string>{"a", "b", "c"}));
    // The int64 values as they are: 2^24 + 1 is no f32.
    EXPECT_EQ(inner_of(*l).quantity.debug_text(), "Int64([1, 16777217, 3])");
    // The store is read four times: metadata and one chunk for each of the labels and the values.
    EXPECT_EQ(s->counts().gets, 4u);

    // Other labels under the same id: the first ones are drawn. Other values: loaded.
    auto again = layer<ZarrBarPlotLayer>(bar_params("other_labels", "other_values"), s, store);
    ASSERT_EQ(prepare(*again), PrepareResult::Complete);
    EXPECT_EQ(*inner_of(*again).identifier, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(inner_of(*again).quantity.debug_text(), "Int64([4, 5, 6])");
    EXPECT_EQ(s->counts().gets, 6u);
}

TEST(ZarrBarPlotLayer, OutcomesAndFailures) {
    auto flaky = std::make_shared<FlakyStorage>(bars());
    ViewParams off = plain_view();
    off.cache_enabled = false;
    const std::string store = "BarOutcomes";
    flaky->time_out_gets = true;
    // With every read timing out and the cache off, the result is Incomplete rather than an error.
    EXPECT_EQ(prepare(*layer<ZarrBarPlotLayer>(bar_params(), flaky, store, off)), PrepareResult::Incomplete);
    // An array that cannot be opened fails the request, whatever else timed out.
    EXPECT_TRUE(error_text([&] { prepare(*layer<ZarrBarPlotLayer>(bar_params("labels", "none"), flaky, store, off)); })
                    .starts_with("Failed to open array at none: "));
    flaky->time_out_gets = false;
    const std::string wrong_type =
        error_text([&] { prepare(*layer<ZarrBarPlotLayer>(bar_params("labels", "values_f32"), flaky, store, off)); });
    // A float32 quantity array fails. The message names ZarrBarLayer.
    EXPECT_TRUE(wrong_type.starts_with("Zarr reader error in ZarrBarLayer prepare: ")) << wrong_type;
    const std::string numbers_as_labels =
        error_text([&] { prepare(*layer<ZarrBarPlotLayer>(bar_params("values", "values"), flaky, store, off)); });
    EXPECT_TRUE(numbers_as_labels.starts_with("Zarr reader error in ZarrBarLayer prepare: ")) << numbers_as_labels;
}

// ---- Histograms -----------------------------------------------------------------------

using layers::zarr_histogram_layer::ZarrHistogramLayer;
using layers::zarr_histogram_layer::ZarrHistogramLayerParams;

std::shared_ptr<MemoryStorage> histogram_store() {
    auto s = std::make_shared<MemoryStorage>();
    // Four values 0 to 3, with group codes marking elements 1 and 2 as group 1. short is one entry
    // too short, for the length check.
    put_array(*s, "v", std::vector<float>{0, 1, 2, 3}, "float32");
    put_array(*s, "group", std::vector<std::int64_t>{0, 1, 1, 0}, "int64");
    put_array(*s, "short", std::vector<std::int64_t>{0, 1, 1}, "int64");
    return s;
}

// The layer id is "h" and the data comes from v. The bin count defaults to 3; the factory accepts
// 1 to 256.
ZarrHistogramLayerParams histogram_params(std::uint32_t bins = 3) {
    ZarrHistogramLayerParams p;
    p.layer_id = "h";
    p.data_key = "v";
    p.num_bins = bins;
    return p;
}

// One categorical criterion admitting the listed codes of the array under key.
zarr_emphasis_criteria::ZarrEmphasisCriteriaList codes_in(const std::string& key, const std::vector<std::int64_t>& codes) {
    return {zarr_emphasis_criteria::ZarrEmphasisCriteria{
        zarr_emphasis_criteria::ZarrCategoricalCriteriaParams{key, {codes.begin(), codes.end()}}}};
}

const composite_layers::precomputed_histogram_layer::PrecomputedHistogramLayerParams& inner_of(
    const ZarrHistogramLayer& l) {
    return dynamic_cast<const composite_layers::precomputed_histogram_layer::PrecomputedHistogramLayer&>(*l.inner())
        .params();
}

TEST(ZarrHistogramLayer, CountsExtentAndSublayer) {
    auto s = histogram_store();
    auto p = histogram_params();
    p.selection_criteria = codes_in("group", {1});
    p.fill_color = render_traits::Rgb8{1, 2, 3};
    auto l = layer<ZarrHistogramLayer>(p, s, "HistogramCounts");
    // No extent can be given before a prepare.
    EXPECT_EQ(l->extent(), std::nullopt);
    ASSERT_EQ(prepare(*l), PrepareResult::Complete);
    const auto& inner = inner_of(*l);
    EXPECT_EQ(inner.layer_id, "h_precomputed_histogram_sublayer");
    EXPECT_EQ(*inner.background_quantity->as_f32(), (std::vector<float>{1, 1, 2}));  // 3 falls into the last bin
    // Over [0, 3] with 3 bins, each bin is 1 wide. Group 1 selects values 1 and 2, which fall into
    // bins 1 and 2, giving {0, 1, 1}.
    EXPECT_EQ(*inner.quantity.as_f32(), (std::vector<float>{0, 1, 1}));
    EXPECT_EQ(inner.bin_min.to_f64(), 0.0f);
    EXPECT_EQ(inner.bin_max.to_f64(), 3.0f);
    EXPECT_EQ(inner.num_bins, 3u);
    // The largest background count, the 2 in the last bin.
    EXPECT_EQ(inner.quantity_max, 2.0f);
    EXPECT_EQ(inner.fill_color, (render_traits::Rgb8{1, 2, 3}));
    auto extent = l->extent();
    ASSERT_TRUE(extent);
    EXPECT_EQ(extent->layer_id, "h");
    EXPECT_EQ(extent->x, (std::pair<double, double>{0, 3}));
    EXPECT_EQ(extent->y, (std::pair<double, double>{0, 2}));
    // The histogram gives no picks.
    EXPECT_EQ(l->pick(DataCoord2d{0.5f, 0.5f}, 50, 50), std::nullopt);

    p.orientation = layers::zarr_histogram_layer::BarOrientation::Horizontal;
    auto horizontal = layer<ZarrHistogramLayer>(p, s, "HistogramCounts");
    ASSERT_EQ(prepare(*horizontal), PrepareResult::Complete);
    EXPECT_EQ(horizontal->extent()->x, (std::pair<double, double>{0, 2}));
    EXPECT_EQ(horizontal->extent()->y, (std::pair<double, double>{0, 3}));

    // A filter that admits nothing: no counts, and the reductions' empty range.
    auto nothing = histogram_params();
    nothing.layer_id = "empty";
    nothing.filtering_criteria = codes_in("group", {7});
    auto empty = layer<ZarrHistogramLayer>(nothing, s, "HistogramCounts");
    ASSERT_EQ(prepare(*empty), PrepareResult::Complete);
    EXPECT_EQ(*inner_of(*empty).background_quantity->as_f32(), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(empty->extent()->y, (std::pair<double, double>{0, 0}));
    // No value passed the filter, so the minimum of nothing stays at +infinity.
    EXPECT_EQ(empty->extent()->x.first, std::numeric_limits<float>::infinity());
}

TEST(ZarrHistogramLayer, Brushes) {
    auto s = histogram_store();
    ViewParams view = plain_view();
    view.width = 500;
    view.height = 300;
    // The plot spans x from 50 to 450 (400 px) and y from 50 to 250 (200 px). The brush answers
    // below are fractions of these spans.
    view.margins = render_traits::MarginParams{50.0f, 50.0f, 50.0f, 50.0f};
    auto vertical = layer<ZarrHistogramLayer>(histogram_params(), s, "HistogramBrushes", view);
    auto horizontal_params = histogram_params();
    horizontal_params.orientation = layers::zarr_histogram_layer::BarOrientation::Horizontal;
    auto horizontal = layer<ZarrHistogramLayer>(horizontal_params, s, "HistogramBrushes", view);
    using render_traits::BrushMode;
    // Returns the two info values of the brush result, or nullopt when there is no result. Along
    // the way it checks that the result carries the layer id and no element info.
    auto brush = [](const auto& l, BrushMode mode, std::vector<render_traits::ScreenVertex> vertices)
        -> std::optional<std::pair<std::string, std::string>> {
        render_traits::BrushParams b;
        b.brush_mode = mode;
        b.screen_vertices = std::move(vertices);
        auto r = l->brush(b, std::nullopt);
        if (!r) return std::nullopt;
        EXPECT_EQ(r->layer_id, "h");
        EXPECT_TRUE(r->element_info.empty());
        EXPECT_EQ(r->info.size(), 2u);
        return std::pair{r->info[0].second, r->info[1].second};
    };
    using Answer = std::optional<std::pair<std::string, std::string>>;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Before a prepare there is nothing to brush.
    EXPECT_EQ(brush(vertical, BrushMode::RangeX, {{50, 0}, {450, 0}}), std::nullopt);  // before a prepare
    ASSERT_EQ(prepare(*vertical), PrepareResult::Complete);
    ASSERT_EQ(prepare(*horizontal), PrepareResult::Complete);
    struct Case {
        const char* label;
        bool is_vertical;
        BrushMode mode;
        std::vector<render_traits::ScreenVertex> vertices;
        Answer expected;
    };
    // x = 150 gives (150 - 50) / 400 = 0.25 and x = 250 gives 0.5. Along y, 50 and 150 give (50 -
    // 50) / 200 = 0 and (150 - 50) / 200 = 0.5. Reversed vertices still give the lower value
    // first, a single vertex gives an empty range, and without a finite vertex there is no result.
    // Only RangeX brushes vertical bars and only RangeY brushes horizontal ones. The other modes
    // give nothing.
    const Case cases[] = {
        {"across the plot", true, BrushMode::RangeX, {{50, 10}, {450, 20}}, std::pair{"0", "1"}},
        {"reversed", true, BrushMode::RangeX, {{450, 20}, {50, 10}}, std::pair{"0", "1"}},
        {"a quarter, y ignored", true, BrushMode::RangeX, {{150, 999}, {250, -5}}, std::pair{"0.25", "0.5"}},
        {"one vertex", true, BrushMode::RangeX, {{150, 0}}, std::pair{"0.25", "0.25"}},
        {"NaN skipped", true, BrushMode::RangeX, {{nan, 0}, {150, 0}, {250, 0}}, std::pair{"0.25", "0.5"}},
        {"only NaN", true, BrushMode::RangeX, {{nan, 0}}, std::nullopt},
        {"no vertices", true, BrushMode::RangeX, {}, std::nullopt},
        {"across a vertical plot", true, BrushMode::RangeY, {{50, 50}, {450, 250}}, std::nullopt},
        {"rectangle", true, BrushMode::Rect, {{50, 50}, {450, 250}}, std::nullopt},
        {"polygon", true, BrushMode::Polygon, {{50, 50}, {450, 250}, {50, 250}}, std::nullopt},
        {"horizontal, along y", false, BrushMode::RangeY, {{0, 50}, {0, 150}}, std::pair{"0", "0.5"}},
        {"horizontal, along x", false, BrushMode::RangeX, {{50, 50}, {450, 250}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(brush(c.is_vertical ? vertical : horizontal, c.mode, c.vertices), c.expected);
    }
}

TEST(ZarrHistogramLayer, MemoEntriesCountedInStoreReads) {
    auto s = histogram_store();
    const std::string store = "HistogramMemo";
    auto p = histogram_params();
    // The array itself is not kept in the memo, although the counts computed from it are.
    p.cache_data = false;
    p.selection_criteria = codes_in("group", {1});
    ASSERT_EQ(prepare(*layer<ZarrHistogramLayer>(p, s, store)), PrepareResult::Complete);
    // The array once (both phases count the same read; it is not remembered), the
    // selection's codes once.
    EXPECT_EQ(s->counts().gets, 4u);
    s->reset_counts();
    // The same parameters find the whole result in the memo and read nothing.
    ASSERT_EQ(prepare(*layer<ZarrHistogramLayer>(p, s, store)), PrepareResult::Complete);
    EXPECT_EQ(s->counts().gets, 0u);

    // Another selection: the array is read again and the codes come from the memo.
    s->reset_counts();
    p.selection_criteria = codes_in("group", {0});
    auto l = layer<ZarrHistogramLayer>(p, s, store);
    ASSERT_EQ(prepare(*l), PrepareResult::Complete);
    EXPECT_EQ(s->counts().gets, 2u);
    // Group 0 selects values 0 and 3, which fall into bins 0 and 2.
    EXPECT_EQ(*inner_of(*l).quantity.as_f32(), (std::vector<float>{1, 0, 1}));

    // The array rewritten in place. Under the remembered key the whole earlier picture
    // comes back; any other key counts the new values over their own range, background
    // and foreground alike, never over the range of the earlier data.
    s->reset_counts();
    put_array(*s, "v", std::vector<float>{0, 10, 20, 30}, "float32");
    auto same_key = layer<ZarrHistogramLayer>(p, s, store);
    ASSERT_EQ(prepare(*same_key), PrepareResult::Complete);
    EXPECT_EQ(s->counts().gets, 0u);
    // The remembered result still spans [0, 3], although the store now holds 0 to 30.
    EXPECT_EQ(inner_of(*same_key).bin_max.to_f64(), 3.0f);
    EXPECT_EQ(*inner_of(*same_key).background_quantity->as_f32(), (std::vector<float>{1, 1, 2}));
    EXPECT_EQ(*inner_of(*same_key).quantity.as_f32(), (std::vector<float>{1, 0, 1}));
    struct Case {
        const char* label;
        std::uint32_t bins;
        std::vector<std::int64_t> selected;
        std::vector<float> background, foreground;
    };
    // With 2 bins over [0, 30], each 15 wide, 0 and 10 fall in bin 0 and 20 and 30 in bin 1,
    // giving {2, 2}. Group 1 (10 and 20) gives {1, 1}. With 4 bins, each 7.5 wide, every value has
    // a bin to itself, and without a selection the foreground equals the background.
    const Case cases[] = {
        {"fewer bins, a selection", 2, {1}, {2, 2}, {1, 1}},
        {"more bins, no selection", 4, {}, {1, 1, 1, 1}, {1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        p.num_bins = c.bins;
        p.selection_criteria = c.selected.empty() ? zarr_emphasis_criteria::ZarrEmphasisCriteriaList{}
                                                  : codes_in("group", c.selected);
        auto fresh = layer<ZarrHistogramLayer>(p, s, store);
        ASSERT_EQ(prepare(*fresh), PrepareResult::Complete) << c.label;
        EXPECT_EQ(inner_of(*fresh).bin_min.to_f64(), 0.0f) << c.label;
        EXPECT_EQ(inner_of(*fresh).bin_max.to_f64(), 30.0f) << c.label;
        EXPECT_EQ(*inner_of(*fresh).background_quantity->as_f32(), c.background) << c.label;
        EXPECT_EQ(*inner_of(*fresh).quantity.as_f32(), c.foreground) << c.label;
    }

    // The store registered again: the remembered key of the earlier registration is not
    // found, and the data it serves now is counted.
    p.num_bins = 3;
    p.selection_criteria = codes_in("group", {0});
    s->reset_counts();
    // Registration 1 gives another memo name, so all four reads happen again. Group 0 now selects
    // 0 and 30, which fall into the first and last of three 10-wide bins.
    auto registered_again = layer<ZarrHistogramLayer>(p, s, store, plain_view(), 1);
    ASSERT_EQ(prepare(*registered_again), PrepareResult::Complete);
    EXPECT_EQ(s->counts().gets, 4u);
    EXPECT_EQ(inner_of(*registered_again).bin_max.to_f64(), 30.0f);
    EXPECT_EQ(*inner_of(*registered_again).quantity.as_f32(), (std::vector<float>{1, 0, 1}));

    // With cache_data on, the array is read once and then remembered.
    s->reset_counts();
    p.cache_data = true;
    p.layer_id = "kept";
    ASSERT_EQ(prepare(*layer<ZarrHistogramLayer>(p, s, store)), PrepareResult::Complete);
    // Only v is read; group's codes for {0} are already in the memo.
    EXPECT_EQ(s->counts().gets, 2u);
    p.layer_id = "kept again";
    ASSERT_EQ(prepare(*layer<ZarrHistogramLayer>(p, s, store)), PrepareResult::Complete);
    // Another layer id reads nothing, so the array kept with cache_data is not tied to the layer
    // id.
    EXPECT_EQ(s->counts().gets, 2u);
}

TEST(ZarrHistogramLayer, PhasesOutOfTimeAndFailures) {
    auto flaky = std::make_shared<FlakyStorage>(histogram_store());
    ViewParams quick = plain_view();
    // A short time limit with the memo off, so every read meets the store's delay.
    quick.timeout = 100;
    quick.cache_enabled = false;
    auto p = histogram_params();
    p.selection_criteria = codes_in("group", {1});

    // The selection's codes are late: the background is drawn alone.
    flaky->delay = 10s;
    // Only keys starting with "group/" are delayed, so v arrives in time.
    flaky->delayed = "group/";
    auto late_foreground = layer<ZarrHistogramLayer>(p, flaky, "HistogramPhases", quick);
    EXPECT_EQ(prepare(*late_foreground), PrepareResult::Incomplete);
    // The background phase finished, so an inner layer and an extent exist, with an empty
    // foreground.
    ASSERT_NE(late_foreground->inner(), nullptr);
    EXPECT_EQ(*inner_of(*late_foreground).background_quantity->as_f32(), (std::vector<float>{1, 1, 2}));
    EXPECT_TRUE(inner_of(*late_foreground).quantity.empty());
    EXPECT_TRUE(late_foreground->extent());

    // The array itself is late: nothing is built.
    flaky->delayed = "v/";
    auto late_background = layer<ZarrHistogramLayer>(p, flaky, "HistogramPhases", quick);
    EXPECT_EQ(prepare(*late_background), PrepareResult::Incomplete);
    EXPECT_EQ(late_background->inner(), nullptr);
    EXPECT_EQ(late_background->extent(), std::nullopt);

    // A store time-out is not a failure; other read failures are, naming the phase.
    flaky->delay = 0ms;
    flaky->time_out_gets = true;
    EXPECT_EQ(prepare(*layer<ZarrHistogramLayer>(p, flaky, "HistogramPhases", quick)), PrepareResult::Incomplete);
    flaky->time_out_gets = false;
    // Overwrites v's only chunk with two bytes that cannot be decoded. The failure names the
    // background phase.
    flaky->inner->set("v/c/0", std::string_view("xx"));
    const std::string failure = error_text([&] { prepare(*layer<ZarrHistogramLayer>(p, flaky, "HistogramPhases", quick)); });
    EXPECT_TRUE(failure.starts_with("Zarr reader error in ZarrHistogramLayer prepare (background histogram): ")) << failure;

    // Criteria arrays must hold one entry per element.
    auto short_codes = histogram_params();
    short_codes.filtering_criteria = codes_in("short", {1});
    // The criteria's codes must be as long as the data array: 3 against 4.
    EXPECT_EQ(error_text([&] { prepare(*layer<ZarrHistogramLayer>(short_codes, histogram_store(), "HistogramShort")); }),
              "filtering_criteria[0].criteria_params.codes has length 3 but v has length 4");
}

// ---- Factories --------------------------------------------------------------------------

std::string create(const std::string& type, const Json& params, bool one_store = true) {
    // With one_store, a single store named "s" is declared. Without it, no stores are given at
    // all.
    ViewParams view = plain_view();
    if (one_store)
        view.stores = params::read_stores(Json::parse(R"({"s": {"store_type": "LocalStore", "store_params": {"path": "p"}}})"));
    try {
        // Creates the single layer through the registry. It returns "ok" when exactly one layer
        // comes back, "none" otherwise, and the exception's text when creation throws.
        auto created = registry::create_layers({params::LayerParams{type, params}}, view);
        return created.size() == 1 ? "ok" : "none";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(ZarrLayerFactories, ReadChecksAndStores) {
    Json repeated = Json::object();
    // Appending to the underlying member container gives an object with "layer_id" twice, which
    // the reader must refuse.
    auto& members = static_cast<Json::object_t::Container&>(repeated.get_ref<Json::object_t&>());
    members.emplace_back("layer_id", "a");
    members.emplace_back("layer_id", "b");
    struct Case {
        const char* label;
        std::string type;
        Json params;
        bool one_store;
        std::string expected;
    };
    // An array is read positionally, so an empty one is accepted and ten elements are too many.
    // The unit check fails even with no stores, so it runs before the store lookup. Bin counts of
    // 1 to 256 are accepted. A missing store name fails with the available names listed.
    const Case cases[] = {
        {"empty object", "ZarrPointLayer", Json::object(), true, "ok"},
        {"empty array", "ZarrPoint3dLayer", Json::array(), true, "ok"},
        {"unknown key ignored", "ZarrPointLayer", {{"colour", 1}}, true, "ok"},
        {"a string", "ZarrPointLayer", "points", true,
         "plot_params.layers[0].layer_params: invalid type: string \"points\", expected struct ZarrPointLayerParams"},
        {"a number, 3-D", "ZarrPoint3dLayer", 3, true, "plot_params.layers[0].layer_params: invalid type: integer `3`, expected struct ZarrPoint3dLayerParams"},
        {"repeated key", "ZarrPointLayer", repeated, true, "plot_params.layers[0].layer_params: duplicate field `layer_id`"},
        {"too many fields", "ZarrPoint3dLayer", Json::array({"", nullptr, 1, "Circle", "s", "", "", "", nullptr, 0}), true,
         "plot_params.layers[0].layer_params: invalid length 10, expected fewer elements in array"},
        {"unit check before the store", "ZarrPointLayer",
         {{"data_unit_mode_y", "Pixels"}, {"point_radius_unit_mode_x", "Data"}, {"point_radius_unit_mode_y", "Data"}},
         false, "layer plot_params.layers[0] (ZarrPointLayer): point_radius_unit_mode cannot be 'data' when data_unit_mode is 'pixels'"},
        {"normalized data passes the unit check", "ZarrPointLayer",
         {{"data_unit_mode_x", "Normalized"}, {"point_radius_unit_mode_x", "Data"}}, true, "ok"},
        {"no bins", "ZarrHistogramLayer", {{"num_bins", 0}}, true,
         "layer plot_params.layers[0] (ZarrHistogramLayer): ZarrHistogramLayer num_bins must be between 1 and 256 (got 0)"},
        {"too many bins", "ZarrHistogramLayer", {{"num_bins", 257}}, true,
         "layer plot_params.layers[0] (ZarrHistogramLayer): ZarrHistogramLayer num_bins must be between 1 and 256 (got 257)"},
        {"256 bins", "ZarrHistogramLayer", {{"num_bins", 256}}, true, "ok"},
        {"a string, histogram", "ZarrHistogramLayer", "h", true,
         "plot_params.layers[0].layer_params: invalid type: string \"h\", expected struct ZarrHistogramLayerParams"},
        {"store name not in the map", "ZarrPoint3dLayer", {{"store_name", "t"}}, true,
         "layer plot_params.layers[0] (ZarrPoint3dLayer): Zarr layer store_name \"t\" is not present in the top-level `stores` map (available store names: [\"s\"])."},
        {"no stores at all", "ZarrPointLayer", Json::object(), false,
         "layer plot_params.layers[0] (ZarrPointLayer): A Zarr layer requires a `store_name` present in the top-level `stores` map, but no `stores` were provided."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(create(c.type, c.params, c.one_store), c.expected);
    }
}

}  // namespace
