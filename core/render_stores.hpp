// From store names to store handles.
//
// A request with a `stores` map gets one new handle per name, made on the caller's thread
// before the body is spawned (render::stores_from_params). A Zarr-backed layer factory
// then picks its store name (render_traits::resolve_store_name) and its handle
// (render_traits::get_store). A request without a `stores` map may name any store; such
// names are served by the process-wide map cache::ZARR_STORES, whose handles live for the
// life of the process.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/params.hpp"
#include "core/render_traits.hpp"
#include "core/zarr.hpp"

namespace kelvo::render {

// One new handle per name of the document's `stores` map, in map order, each carrying the
// document's `wait_for_store_gets`; absent when the document has no map. The entries'
// descriptions are not consulted.
std::optional<render_traits::StoreHandleMap> stores_from_params(const params::RenderParams& params);

}  // namespace kelvo::render

namespace kelvo::cache {

// Store name -> shared handle, for the whole process. Entries are only ever added, so a
// handle keeps the `wait_for_store_gets` of the request that first named its store.
class ZarrStoreMap {
public:
    constexpr ZarrStoreMap() = default;
    ZarrStoreMap(const ZarrStoreMap&) = delete;
    ZarrStoreMap& operator=(const ZarrStoreMap&) = delete;

    // The handle stored under `name`; on a miss a new {name, wait_for_store_gets} handle is
    // stored and returned. Two threads missing the same name at once share one handle.
    render_traits::StoreHandle get_or_insert(std::string_view name, bool wait_for_store_gets);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    // Sorted by name.
    std::vector<std::pair<std::string, render_traits::StoreHandle>> entries_;
};

// Constant-initialised, so it is ready before any code can reach it and needs no
// first-use guard.
extern constinit ZarrStoreMap ZARR_STORES;

}  // namespace kelvo::cache

namespace kelvo::render_traits {

// The handle of the view's store handle map under `name` when that map is present and
// not empty; otherwise (and on a miss) the process-wide handle for `name`, created with
// the view's `wait_for_store_gets` if the process has none yet. Never fails.
StoreHandle get_store(const ViewParams& view, std::string_view name);

// The store a Zarr-backed layer reads: its own `store_name` checked against the keys of
// the view's `stores` map, or the only key of that map when the layer names none.
std::string resolve_store_name(const std::optional<std::string>& store_name, const ViewParams& view);

}  // namespace kelvo::render_traits
