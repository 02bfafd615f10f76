// "TestZarrSubsetLayer": a layer on the Zarr-layer frame whose prepare reads one box of
// an array as float64 under the load time limit, so Python tests can see the frame's
// outcomes (complete, incomplete, failed) for reads that take part of a shard, which no
// shipped whole-array layer makes. Parameters: {"store_name", "path", "start", "shape"}.
// It draws nothing and answers no pick.
#include "core/registry.hpp"
#include "zarr/layers/zarr_layer.hpp"
#include "zarr/reader.hpp"
#include "zarr/zarr_numeric_data.hpp"

namespace kelvo::testing {
namespace {

using namespace layers::zarr_layer;

struct SubsetParams {
    std::optional<std::string> store_name;
    std::string path;
    std::vector<std::uint64_t> start, shape;
};

Task<Elements<double>> read_box(zarr::StoragePtr storage, std::string path, zarr::ArraySubset box) {
    Task<zarr::Array> open = zarr_numeric_data::open_array(std::move(storage), std::move(path));
    const zarr::Array array = co_await std::move(open);
    Elements<double> values = co_await array.read_subset<double>(std::move(box));
    co_return values;
}

class TestZarrSubsetLayer final : public ZarrLayer<SubsetParams> {
public:
    TestZarrSubsetLayer(SubsetParams params, ViewParams view, LayerStore store)
        : ZarrLayer(std::move(params), std::move(view), std::move(store), PickQuery::None) {}

    Task<PrepareResult> prepare(const gpu::Context*) override {
        zarr::ArraySubset box;
        box.start = params_.start;
        box.shape = params_.shape;
        auto load = load_all("TestZarrSubsetLayer", load_deadline(view_), read_box(store_.storage, params_.path, box));
        auto loaded = co_await std::move(load);
        co_return loaded ? PrepareResult::Complete : PrepareResult::Incomplete;
    }
};

SubsetParams read_params(const json::Json& v) {
    json::Record r(v, "struct TestZarrSubsetLayerParams", {"store_name", "path", "start", "shape"});
    auto shape = [](const json::Json& s) { return json::read_vec(s, json::read_u64); };
    SubsetParams p;
    p.store_name = r.get_optional("store_name", json::read_string);
    r.take("path", p.path, json::read_string);
    r.take("start", p.start, shape);
    r.take("shape", p.shape, shape);
    return p;
}

LayerPtr make_zarr_subset_layer(const json::Json& params, const ViewParams& view) {
    return make<TestZarrSubsetLayer>(params, view, read_params);
}

}  // namespace

KELVO_REGISTER_LAYER("TestZarrSubsetLayer", make_zarr_subset_layer);

}  // namespace kelvo::testing
