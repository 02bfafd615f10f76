// "TestZarrReadLayer": its prepare opens one Zarr array or group through the request's
// store handle and reads it, so Python tests can check the reader end to end against
// zarr-python. Parameters:
//   {"store_name": text, "path": text,
//    "read": "meta" | "group" | "whole" | "subset" | "range" | "numeric" | "metadata_whole",
//    "element": "uint8" ... "float64" | "text",
//    "start": [..], "shape": [..]  (subset),  "begin": n, "end": n  (range),
//    "memo": bool  (numeric), "summary": bool  (reads: count and CRC-32 instead of values),
//    "poison": bool  (reads: freed heap memory of the result's size is filled with a
//                     pattern first, where the result's allocation is likely to land)}
// Its pick answers what was read:
//   meta:     format, shape, chunk_shape, origin_chunk_shape, v3_name, attributes, metadata
//   group:    format, attributes
//   reads:    count, values (numbers as hex of their little-endian bytes, texts as JSON),
//             or with "summary" count, crc32 (zlib's, of the numbers' bytes) and seconds
//             (the open and the read, without the checksum)
//   numeric:  dtype, count, values
//   metadata_whole: the whole array read after setting it up from its own metadata
//   failures: open_error, or error with kind and timed_out
#include <chrono>

#include <fmt/format.h>
#include <zlib.h>

#include "core/json_read.hpp"
#include "core/numeric_data.hpp"
#include "core/registry.hpp"
#include "core/render_stores.hpp"
#include "core/render_traits.hpp"
#include "tests/testing_layers/heap_poison.hpp"
#include "zarr/reader.hpp"
#include "zarr/zarr_numeric_data.hpp"

namespace kelvo::testing {
namespace {

using namespace render_traits;
using render_types::PrepareResult;
using Info = std::vector<std::pair<std::string, std::string>>;

// Indexed by the integer value of the error's kind, so this order decides the kind name the pick
// reports.
constexpr std::string_view kKinds[] = {"storage", "codec", "element_type", "bounds", "utf8", "allocation"};

// Writes each element's bytes in memory order as two lowercase hex digits per byte. For example, a
// uint16 holding 0x0102 becomes "0201" on a little-endian machine.
template <class T, class A>
std::string hex(const std::vector<T, A>& values) {
    std::string out;
    out.reserve(values.size() * sizeof(T) * 2);
    for (const T& v : values) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v);
        for (std::size_t i = 0; i < sizeof(T); ++i) fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
    }
    return out;
}

// Texts become a JSON array; numeric elements go through `hex`.
std::string encode(const std::vector<std::string>& values) { return json::Json(values).dump(); }
template <class T>
std::string encode(const Elements<T>& values) {
    return hex(values);
}

std::string shape_text(const std::vector<std::uint64_t>& shape) { return json::Json(shape).dump(); }

struct Request {
    std::string path, read, element;
    std::vector<std::uint64_t> start, shape;
    std::uint64_t begin = 0, end = 0;
    bool memo = false;
    bool summary = false;
    bool poison = false;
};

// Texts cannot be summarised and fail. Numbers are checksummed over their raw bytes, starting from
// zlib's initial value, and returned in decimal.
template <class T, class A>
std::string crc32_of(const std::vector<T, A>& values) {
    if constexpr (std::is_same_v<T, std::string>) {
        fail("TestZarrReadLayer: no summary of texts");
    } else {
        uLong crc = crc32(0L, Z_NULL, 0);
        const auto* p = reinterpret_cast<const Bytef*>(values.data());
        std::size_t left = values.size() * sizeof(T);
        while (left > 0) {
            // zlib takes the length as `uInt`, so the bytes are fed in pieces of at most 2^30.
            uInt n = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
            crc = crc32(crc, p, n);
            p += n;
            left -= n;
        }
        return std::to_string(crc);
    }
}

using Clock = std::chrono::steady_clock;

template <class T>
Task<void> read_values(const zarr::Array& array, const Request& r, Info& info, Clock::time_point started) {
    if (r.poison) {
        // Counts the elements the read will return: the product of the array shape for whole
        // reads, `end − begin` for a range (0 when end ≤ begin), and otherwise the product of the
        // requested shape. For example, shape [3, 4] of float64 poisons 12 × 8 = 96 bytes.
        std::uint64_t n = 1;
        if (r.read == "whole" || r.read == "metadata_whole")
            for (std::uint64_t e : array.shape()) n *= e;
        else if (r.read == "range")
            n = r.end > r.begin ? r.end - r.begin : 0;
        else
            for (std::uint64_t e : r.shape) n *= e;
        poison_freed_heap(n * sizeof(T));
    }
    zarr::ReadResult<T> values;
    if (r.read == "whole" || r.read == "metadata_whole") {
        values = co_await array.read_all<T>();
    } else if (r.read == "range") {
        values = co_await array.read_range<T>(r.begin, r.end);
    } else {
        // Named, not a braced temporary: g++ 12 destroys aggregate temporaries of a
        // co_await expression twice.
        zarr::ArraySubset subset;
        subset.start = r.start;
        subset.shape = r.shape;
        values = co_await array.read_subset<T>(std::move(subset));
    }
    // The time is taken before the checksum, so `seconds` covers the open and the read only.
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    info.emplace_back("count", std::to_string(values.size()));
    if (r.summary) {
        info.emplace_back("crc32", crc32_of(values));
        info.emplace_back("seconds", fmt::format("{:.6f}", seconds));
    } else {
        info.emplace_back("values", encode(values));
    }
}

// Maps the element name to the type the read decodes into; any other name fails.
Task<void> read_as(const zarr::Array& array, const Request& r, Info& info, Clock::time_point started) {
    const std::string& e = r.element;
    if (e == "uint8") co_await read_values<std::uint8_t>(array, r, info, started);
    else if (e == "uint16") co_await read_values<std::uint16_t>(array, r, info, started);
    else if (e == "uint32") co_await read_values<std::uint32_t>(array, r, info, started);
    else if (e == "uint64") co_await read_values<std::uint64_t>(array, r, info, started);
    else if (e == "int8") co_await read_values<std::int8_t>(array, r, info, started);
    else if (e == "int16") co_await read_values<std::int16_t>(array, r, info, started);
    else if (e == "int32") co_await read_values<std::int32_t>(array, r, info, started);
    else if (e == "int64") co_await read_values<std::int64_t>(array, r, info, started);
    else if (e == "float32") co_await read_values<float>(array, r, info, started);
    else if (e == "float64") co_await read_values<double>(array, r, info, started);
    else if (e == "text") co_await read_values<std::string>(array, r, info, started);
    else fail("TestZarrReadLayer: unknown element {}", e);
}

class TestZarrReadLayer final : public PreparedAndDraw {
public:
    TestZarrReadLayer(Request request, std::string store_name, StoreHandle store)
        : request_(std::move(request)), store_name_(std::move(store_name)), store_(std::move(store)) {}

    // Open and array errors are recorded as pick entries instead of escaping, and prepare still
    // reports completion. Other exceptions, such as `fail` on bad parameters, propagate.
    Task<PrepareResult> prepare(const gpu::Context*) override {
        try {
            co_await run();
        } catch (const zarr::OpenError& e) {
            info_.emplace_back("open_error", e.what());
        } catch (const zarr::ArrayError& e) {
            info_.emplace_back("error", e.what());
            info_.emplace_back("kind", std::string(kKinds[static_cast<int>(e.kind())]));
            info_.emplace_back("timed_out", zarr::is_timed_out_array_error(e) ? "true" : "false");
        }
        co_return PrepareResult::Complete;
    }
    Task<void> draw_svg(two::SvgContext&) const override { co_return; }
    Task<void> draw_raster_gpu(const gpu::Context&, gpu::RenderPassEncoder&) const override { co_return; }
    // Answers the recorded entries in insertion order, whatever the pick position.
    std::optional<LayerPickingResult> pick(const std::optional<DataCoord>&, float, float) const override {
        return LayerPickingResult{"zarr", info_};
    }

private:
    // Group and numeric reads return before the clock starts, so `seconds` is only measured for
    // array reads, and it includes the open.
    Task<void> run() {
        const Request& r = request_;
        if (r.read == "group") {
            zarr::Group group = co_await zarr::Group::open(store_, r.path);
            info_.emplace_back("format", std::to_string(static_cast<int>(group.zarr_format())));
            info_.emplace_back("attributes", group.attributes().dump());
            co_return;
        }
        if (r.read == "numeric") {
            // Loads through the memoizing loader with this store name, with memoizing switched on
            // or off by `memo`.
            auto column = co_await zarr_numeric_data::load_arr_as_numeric_data_memoized(store_, store_name_, r.path, r.memo);
            info_.emplace_back("dtype", std::string(column->dtype_name()));
            info_.emplace_back("count", std::to_string(column->len()));
            column->visit([&](const auto& values) { info_.emplace_back("values", encode(*values)); });
            co_return;
        }
        const Clock::time_point started = Clock::now();
        zarr::Array array = co_await zarr::Array::open(store_, r.path);
        if (r.read == "meta") {
            info_.emplace_back("format", std::to_string(static_cast<int>(array.zarr_format())));
            info_.emplace_back("shape", shape_text(array.shape()));
            info_.emplace_back("chunk_shape", shape_text(array.chunk_shape()));
            // The origin is one zero per dimension. A failure there is recorded as the entry's
            // value so that the other metadata is still reported.
            std::vector<std::uint64_t> origin(array.shape().size(), 0);
            try {
                info_.emplace_back("origin_chunk_shape", shape_text(array.chunk_shape_at(origin)));
            } catch (const zarr::ArrayError& e) {
                info_.emplace_back("origin_chunk_shape", e.what());
            }
            auto name = array.data_type_v3_name();
            // "none" when the array has no v3 data-type name.
            info_.emplace_back("v3_name", name ? std::string(*name) : "none");
            info_.emplace_back("attributes", array.attributes().dump());
            info_.emplace_back("metadata", array.metadata().dump());
            co_return;
        }
        // Rebuilds the array from the metadata it just opened with and reads that one whole, so
        // the result shows whether `from_metadata` alone sets the array up as the open did.
        if (r.read == "metadata_whole") array = zarr::Array::from_metadata(store_, r.path, array.metadata());
        co_await read_as(array, r, info_, started);
    }

    Request request_;
    std::string store_name_;
    StoreHandle store_;
    Info info_;
};

// Defaults are an empty path, a whole read, float64 elements, begin and end 0, and all flags off.
LayerPtr make_zarr_read_layer(const json::Json& params, const ViewParams& view) {
    json::Record r(params, "struct TestZarrReadLayerParams",
                   {"store_name", "path", "read", "element", "start", "shape", "begin", "end", "memo", "summary",
                    "poison"});
    auto name = r.get_optional("store_name", json::read_string);
    // The store name is resolved from the optional parameter and the view.
    std::string store_name = resolve_store_name(name, view);
    Request request;
    request.path = r.get_or("path", std::string(), json::read_string);
    request.read = r.get_or("read", std::string("whole"), json::read_string);
    request.element = r.get_or("element", std::string("float64"), json::read_string);
    auto shape = [](const json::Json& v) { return json::read_vec(v, json::read_u64); };
    request.start = r.get_or("start", std::vector<std::uint64_t>{}, shape);
    request.shape = r.get_or("shape", std::vector<std::uint64_t>{}, shape);
    request.begin = r.get_or("begin", std::uint64_t{0}, json::read_u64);
    request.end = r.get_or("end", std::uint64_t{0}, json::read_u64);
    request.memo = r.get_or("memo", false, json::read_bool);
    request.summary = r.get_or("summary", false, json::read_bool);
    request.poison = r.get_or("poison", false, json::read_bool);
    // The store is looked up when the layer is made, not in prepare, and is kept for every read.
    StoreHandle store = get_store(view, store_name);
    return std::make_unique<TestZarrReadLayer>(std::move(request), std::move(store_name), std::move(store));
}

}  // namespace

// Registered under the name Python tests pass as the layer type.
KELVO_REGISTER_LAYER("TestZarrReadLayer", make_zarr_read_layer);

}  // namespace kelvo::testing
