/*
 * Turns store names into shared Zarr store handles and picks the store a Zarr layer reads. A
 * request's own handles come from its `stores` map; any name the view's handle map lacks is served
 * by ZARR_STORES, a vector kept sorted by name and guarded by one mutex. A layer's store name is
 * checked against the view's `stores` map before its handle is looked up.
 */
#include "core/render_stores.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/number_text.hpp"

namespace kelvo::render {

std::optional<render_traits::StoreHandleMap> stores_from_params(const params::RenderParams& params) {
    if (!params.stores) return std::nullopt;
    render_traits::StoreHandleMap handles;
    handles.reserve(params.stores->size());
    // The map's names are taken as they stand, so a name that appears twice gets two handles, and
    // get_store returns the first.
    for (const auto& [name, info] : *params.stores)
        handles.emplace_back(name, std::make_shared<zarr::AsyncZarritaStore>(name, params.wait_for_store_gets));
    return handles;
}

}  // namespace kelvo::render

namespace kelvo::cache {

constinit ZarrStoreMap ZARR_STORES;

render_traits::StoreHandle ZarrStoreMap::get_or_insert(std::string_view name, bool wait_for_store_gets) {
    std::lock_guard lock(mutex_);
    // The lock covers both the search and the insert. Inserting at the lower_bound position keeps
    // `entries_` sorted, which the next call's binary search relies on.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                               [](const auto& entry, std::string_view n) { return entry.first < n; });
    // On a hit, this call's `wait_for_store_gets` is ignored.
    if (it != entries_.end() && it->first == name) return it->second;
    auto handle = std::make_shared<zarr::AsyncZarritaStore>(std::string(name), wait_for_store_gets);
    entries_.emplace(it, std::string(name), handle);
    return handle;
}

std::size_t ZarrStoreMap::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace kelvo::cache

namespace kelvo::render_traits {

std::uint64_t registration_of(const std::shared_ptr<const StoreRegistrations>& registrations, std::string_view name) {
    if (!registrations) return 0;
    // This binary search needs the registrations sorted by name; an unsorted map would turn hits
    // into 0.
    auto it = std::lower_bound(registrations->begin(), registrations->end(), name,
                               [](const auto& entry, std::string_view n) { return entry.first < n; });
    return it != registrations->end() && it->first == name ? it->second : 0;
}

StoreHandle get_store(const ViewParams& view, std::string_view name) {
    // An empty handle map is treated like an absent one, and a name missing from it falls back to
    // the process-wide map.
    if (view.store_handles && !view.store_handles->empty()) {
        for (const auto& [key, handle] : *view.store_handles)
            if (key == name) return handle;
    }
    return cache::ZARR_STORES.get_or_insert(name, view.wait_for_store_gets);
}

std::string resolve_store_name(const std::optional<std::string>& store_name, const ViewParams& view) {
    const auto& stores = view.stores;
    if (store_name) {
        // With no `stores` map, the layer's name is accepted unchecked.
        if (!stores) return *store_name;
        for (const auto& [key, info] : *stores)
            if (key == *store_name) return *store_name;
        // The message lists every key, quoted and joined with ", " in brackets. Keys "a" and "b"
        // with name "c" list both of them.
        std::string available = "[";
        for (std::size_t i = 0; i < stores->size(); ++i) {
            if (i) available += ", ";
            available += kelvo::quoted((*stores)[i].first);
        }
        available += "]";
        fail("Zarr layer store_name {} is not present in the top-level `stores` map (available store names: {}).",
             kelvo::quoted(*store_name), available);
    }
    // With no name, exactly one store must exist: no map, an empty map, or more than one entry
    // each fails with its own message.
    if (!stores)
        fail("A Zarr layer requires a `store_name` present in the top-level `stores` map, but no `stores` were "
             "provided.");
    if (stores->empty()) fail("A Zarr layer requires a `store_name`, but the top-level `stores` map is empty.");
    if (stores->size() > 1)
        fail("A Zarr layer must specify a `store_name` when multiple stores are defined in the top-level `stores` "
             "map.");
    return stores->front().first;
}

}  // namespace kelvo::render_traits
