// "TestFetchLayer": its prepare reads one value through the store handle of the request,
// so Python tests can drive the store calls end to end. Parameters:
//   {"store_name": text, "key": text, "read": "get" | "status" | "offset" | "suffix" | "many",
//    "offset": int, "length": int}
// Its pick answers what was read: {"bytes": hex of the value, "results": per range}.
#include <fmt/format.h>

#include "core/json_read.hpp"
#include "core/registry.hpp"
#include "core/render_stores.hpp"
#include "core/render_traits.hpp"
#include "core/store_calls.hpp"
#include "core/zarr.hpp"

namespace kelvo::testing {
namespace {

using namespace render_traits;
using render_types::PrepareResult;

// Writes each byte as two lowercase hex digits, so {0x0a, 0xff} gives "0aff". A null Bytes gives
// an empty text, as does an empty value.
std::string hex(const zarr::Bytes& bytes) {
    std::string out;
    if (bytes)
        for (auto b : *bytes) out += fmt::format("{:02x}", b);
    return out;
}

class TestFetchLayer final : public PreparedAndDraw {
public:
    TestFetchLayer(std::string read, std::string key, std::uint64_t offset, std::uint64_t length, StoreHandle store)
        : read_(std::move(read)), key_(std::move(key)), offset_(offset), length_(length), store_(std::move(store)) {}

    // Dispatches on read_. Every path appends its entries to info_ and returns Complete.
    Task<PrepareResult> prepare(const gpu::Context*) override {
        if (read_ == "get") {
            std::optional<zarr::Bytes> value = co_await store_->get(key_);
            // A missing key (nullopt) becomes a null Bytes, so it answers "" just like an empty
            // value.
            info_.emplace_back("bytes", hex(value.value_or(nullptr)));
        } else if (read_ == "status") {
            Task<store_calls::ZarrPeekResult> peek = store_calls::calls().zarr_get_status(store_->store_name(), key_);
            const store_calls::ZarrPeekResult status = co_await std::move(peek);
            // The peek result is reported as the integer value of its enumerator.
            info_.emplace_back("status", std::to_string(static_cast<int>(status)));
        } else {
            // Ranges are built from read_. Any read other than the four named here leaves the list
            // empty, and get_partial_many is still called with it.
            std::vector<zarr::ByteRange> ranges;
            // "many" sends the offset range first and the suffix range second, and its results
            // answer in that order.
            if (read_ == "offset" || read_ == "many") ranges.push_back(zarr::ByteRangeFromStart{offset_, length_});
            if (read_ == "suffix" || read_ == "many") ranges.push_back(zarr::ByteRangeSuffix{length_});
            // With no length, the read runs from offset to the end of the value.
            if (read_ == "open") ranges.push_back(zarr::ByteRangeFromStart{offset_, std::nullopt});
            auto results = co_await store_->get_partial_many(key_, ranges);
            std::string text;
            // Each range answers either hex bytes or "error:" plus the message, so one failed
            // range does not hide the others.
            for (const auto& r : *results) {
                // Comparing addresses puts a comma before every result except the first.
                if (&r != &results->front()) text += ",";
                if (auto* b = std::get_if<zarr::Bytes>(&r)) text += hex(*b);
                else text += "error:" + std::string(std::get<zarr::StorageError>(r).what());
            }
            info_.emplace_back("results", text);
        }
        co_return PrepareResult::Complete;
    }
    Task<void> draw_svg(two::SvgContext&) const override { co_return; }
    Task<void> draw_raster_gpu(const gpu::Context&, gpu::RenderPassEncoder&) const override { co_return; }
    std::optional<LayerPickingResult> pick(const std::optional<DataCoord>&, float, float) const override {
        return LayerPickingResult{"fetch", info_};
    }

private:
    std::string read_, key_;
    std::uint64_t offset_, length_;
    StoreHandle store_;
    std::vector<std::pair<std::string, std::string>> info_;
};

// Only key is required. read defaults to "get", offset and length default to 0, and the store is
// fetched from the view at creation.
LayerPtr make_fetch_layer(const json::Json& params, const ViewParams& view) {
    json::Record r(params, "struct TestFetchLayerParams", {"store_name", "key", "read", "offset", "length"});
    auto name = r.get_optional("store_name", json::read_string);
    std::string store_name = resolve_store_name(name, view);
    return std::make_unique<TestFetchLayer>(r.get_or("read", std::string("get"), json::read_string),
                                            json::read_string(r.required("key")), r.get_or("offset", std::uint64_t{0}, json::read_u64),
                                            r.get_or("length", std::uint64_t{0}, json::read_u64), get_store(view, store_name));
}

}  // namespace

// Makes the factory available under the "TestFetchLayer" layer type.
KELVO_REGISTER_LAYER("TestFetchLayer", make_fetch_layer);

}  // namespace kelvo::testing
