// The frame every Zarr-backed layer shares, so that a layer file holds only its record,
// its loads and the inner layer it builds from them.
//
// Lifecycle of a Zarr-backed layer:
//   factory (`make`): read the parameter record -> copy the view -> the layer's own
//     checks -> resolve the store name and take its shared handle (`resolve_store`) ->
//     construct the layer with no inner layer; no data is read.
//   prepare: take a deadline (`load_deadline`, one per group of loads created together)
//     -> run the loads raced against it (`load_all`) -> out of time, or a store that
//     said "not ready": Incomplete, nothing drawn, no pick; a real read failure fails the
//     request naming the layer (`fail_read`) -> build the inner core layer from the data
//     and install it (`ZarrLayer::install`).
//   draw / pick: delegated to the inner layer while there is one.
//
// Loads go through the memo caches (core/cache.hpp) switched by the view's
// `cache_enabled`, so a later request, on whichever worker thread, finds what an earlier one
// loaded, also when that earlier one ran out of time for another of its loads.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/json_read.hpp"
#include "core/render_traits.hpp"
#include "core/render_types.hpp"
#include "core/time_limit.hpp"
#include "core/zarr.hpp"
#include "zarr/reader.hpp"
#include "zarr/zarr_numeric_data.hpp"

namespace kelvo::gpu {
class Context;
class RenderPassEncoder;
}  // namespace kelvo::gpu
namespace kelvo::two {
struct SvgContext;
}

namespace kelvo::layers::zarr_layer {

using render_traits::LayerPtr;
using render_traits::ViewParams;
using render_types::PrepareResult;
using time_limit::Deadline;

// ---- Construction ---------------------------------------------------------------------

// The store a layer reads: the resolved name, its handle, and the name as memo keys carry
// it: "<name>#<registration>", the number of the registration that serves the name as
// the request started (0 for none). Registering a name again so starts new entries, and
// nothing loaded from the store it served before is mixed with the one it serves now.
// The number has no "#", so two different (name, number) pairs never give the same text.
struct LayerStore {
    std::string name;
    zarr::StoragePtr storage;
    std::string memo_name;
};

// The layer's `store_name` checked against the request's `stores` map (or the map's only
// store when the layer names none), and the shared handle of that name. Fails the request
// with the store-name messages of render_traits::resolve_store_name.
LayerStore resolve_store(const std::optional<std::string>& store_name, const ViewParams& view);

// "<name>#<registration>": the store's name as memo keys carry it.
std::string memo_store_name(std::string_view name, std::uint64_t registration);

struct NoChecks {
    template <class Params>
    void operator()(const Params&) const {}
};

// The factory of a Zarr-backed layer: `read(params)` gives the record (which has a
// `store_name` field); `check(record)` runs the layer's own checks before the store is
// resolved, so that their failures win over a store-name failure. The layer is built as
// Layer(record, view copy, store).
template <class Layer, class Read, class Check = NoChecks>
LayerPtr make(const json::Json& params, const ViewParams& view, Read&& read, Check&& check = {}) {
    auto record = read(params);
    ViewParams copy = view.clone();
    check(record);
    LayerStore store = resolve_store(record.store_name, copy);
    return std::make_unique<Layer>(std::move(record), std::move(copy), std::move(store));
}

// ---- Loading --------------------------------------------------------------------------

// The deadline of the loads a prepare creates now: the view's `timeout` in milliseconds
// from now, one day when it has none.
inline Deadline load_deadline(const ViewParams& view) { return time_limit::deadline_after(view.timeout); }

// A load's result, or the Zarr reader's error of a read that failed (zarr::ArrayError),
// kept as a value so that the layer can look at the results in its own order. Any other
// failure (an array that cannot be opened, an unsupported element type, a missing key
// parameter) still fails the request as soon as it happens.
template <class T>
struct ReadOutcome {
    std::optional<T> value;
    std::optional<zarr::ArrayError> error;

    // The reader reported a store time-out: "not loaded yet" rather than a failure.
    bool timed_out() const { return error && zarr::is_timed_out_array_error(*error); }
};

template <class T>
Task<ReadOutcome<T>> keep_read_error(Task<T> load) {
    ReadOutcome<T> out;
    try {
        T value = co_await std::move(load);
        out.value.emplace(std::move(value));
    } catch (const zarr::ArrayError& e) {
        out.error.emplace(e);
    }
    co_return out;
}

// Fails the request for a read error of `layer`'s prepare:
// "Zarr reader error in <layer> prepare: <error>", or with `part`
// "Zarr reader error in <layer> prepare (<part>): <error>".
[[noreturn]] void fail_read(std::string_view layer, const zarr::ArrayError& error, std::string_view part = {});

// Runs the loads concurrently, each raced against `deadline` (time_limit::race_all).
// Nothing (the prepare is Incomplete) when a load ran out of time, or when the first
// load, in argument order, whose read failed failed with a store time-out; any other
// read failure fails the request through fail_read(layer, ...). Otherwise the values in
// argument order.
template <class... T>
Task<std::optional<std::tuple<T...>>> load_all(std::string_view layer, Deadline deadline, Task<T>... loads) {
    auto race = time_limit::race_all(deadline, keep_read_error(std::move(loads))...);
    std::optional<std::tuple<ReadOutcome<T>...>> raced = co_await std::move(race);
    if (!raced) co_return std::nullopt;
    const zarr::ArrayError* first = nullptr;
    std::apply([&](const auto&... outcome) { ((first = first ? first : outcome.error ? &*outcome.error : nullptr), ...); },
               *raced);
    if (first) {
        if (zarr::is_timed_out_array_error(*first)) co_return std::nullopt;
        fail_read(layer, *first);
    }
    co_return std::apply([](auto&... outcome) { return std::tuple<T...>(std::move(*outcome.value)...); }, *raced);
}

// The whole array at `key` as elements of type T, which must be its stored type, in C
// order. An array that cannot be opened fails the request; a failed read throws the
// reader's zarr::ArrayError (an element type other than T among them).
template <zarr::ReadableElement T>
Task<zarr::ReadResult<T>> read_whole(zarr::StoragePtr store, std::string key) {
    Task<zarr::Array> open = zarr_numeric_data::open_array(std::move(store), std::move(key));
    const zarr::Array array = co_await std::move(open);
    zarr::ReadResult<T> values = co_await array.read_all<T>();
    co_return values;
}

// The whole array at `key` read as signed 64-bit integers (its data type must be int64),
// each narrowed to its low 32 bits: the category codes of the point layers.
Task<Elements<std::int32_t>> load_codes(zarr::StoragePtr store, std::string key);

// ---- The layer object -----------------------------------------------------------------

// Which picks reach the inner layer: those with a two- or three-dimensional data
// coordinate, every one, or none.
enum class PickQuery { TwoD, ThreeD, Any, None };

// The record {parameters, own copy of the view, store, optional inner layer} behind the
// layer interface. Draws and picks go to the inner layer while there is one; without
// it (before a prepare completed, or after one that was Incomplete) the layer draws
// nothing and answers no pick.
template <class Params>
class ZarrLayer : public render_traits::PreparedAndDraw {
public:
    const Params& params() const noexcept { return params_; }
    const ViewParams& view() const noexcept { return view_; }
    const LayerStore& store() const noexcept { return store_; }
    // Null until a prepare has completed.
    const render_traits::PreparedAndDraw* inner() const noexcept { return inner_.get(); }

    Task<void> draw_svg(two::SvgContext& svg) const override {
        if (!inner_) co_return;
        try {
            Task<void> draw = inner_->draw_svg(svg);
            co_await std::move(draw);
        } catch (const ReadError& e) {
            throw_sublayer_failure(e);
        }
    }

    Task<void> draw_raster_gpu(const gpu::Context& gpu, gpu::RenderPassEncoder& pass) const override {
        if (!inner_) co_return;
        try {
            Task<void> draw = inner_->draw_raster_gpu(gpu, pass);
            co_await std::move(draw);
        } catch (const ReadError& e) {
            throw_sublayer_failure(e);
        }
    }

    std::optional<render_traits::LayerPickingResult> pick(const std::optional<render_traits::DataCoord>& data_coord,
                                                          float screen_x, float screen_y) const override {
        if (!inner_ || !passes(data_coord)) return std::nullopt;
        return inner_->pick(data_coord, screen_x, screen_y);
    }

protected:
    ZarrLayer(Params params, ViewParams view, LayerStore store, PickQuery picks)
        : params_(std::move(params)), view_(std::move(view)), store_(std::move(store)), picks_(picks) {}

    // Awaits the new inner layer's prepare (its answer is not passed on) and puts it in
    // place of any earlier one.
    Task<void> install(LayerPtr inner, const gpu::Context* gpu) {
        Task<PrepareResult> prepare = inner->prepare(gpu);
        co_await std::move(prepare);
        inner_ = std::move(inner);
    }

    Params params_;
    ViewParams view_;
    LayerStore store_;

private:
    bool passes(const std::optional<render_traits::DataCoord>& c) const {
        switch (picks_) {
            case PickQuery::TwoD: return c && std::holds_alternative<render_traits::DataCoord2d>(*c);
            case PickQuery::ThreeD: return c && std::holds_alternative<render_traits::DataCoord3d>(*c);
            case PickQuery::Any: return true;
            case PickQuery::None: return false;
        }
        return false;
    }

    PickQuery picks_;
    LayerPtr inner_;
};

}  // namespace kelvo::layers::zarr_layer
