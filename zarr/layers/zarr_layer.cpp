/*
 * Implements the out-of-line parts of the shared Zarr-layer frame. It turns a layer's optional
 * store name into the resolved name, its handle and its memo name, raises the prepare-time
 * read-error messages, and loads int64 category codes narrowed to 32 bits.
 */
#include "zarr/layers/zarr_layer.hpp"

#include "core/error.hpp"
#include "core/render_stores.hpp"

namespace kelvo::layers::zarr_layer {

LayerStore resolve_store(const std::optional<std::string>& store_name, const ViewParams& view) {
    std::string name = render_traits::resolve_store_name(store_name, view);
    zarr::StoragePtr storage = render_traits::get_store(view, name);
    // The number comes from the view's store_registrations entry for the resolved name, so
    // registering the name again changes every memo key built from memo_name.
    std::string memo_name = memo_store_name(name, render_traits::registration_of(view.store_registrations, name));
    return LayerStore{std::move(name), std::move(storage), std::move(memo_name)};
}

std::string memo_store_name(std::string_view name, std::uint64_t registration) {
    return fmt::format("{}#{}", name, registration);
}

void fail_read(std::string_view layer, const zarr::ArrayError& error, std::string_view part) {
    // fail does not return, so a call with no part raises only the message without a parenthesis.
    if (part.empty()) fail("Zarr reader error in {} prepare: {}", layer, error.what());
    fail("Zarr reader error in {} prepare ({}): {}", layer, part, error.what());
}

Task<Elements<std::int32_t>> load_codes(zarr::StoragePtr store, std::string key) {
    Task<Elements<std::int64_t>> read = read_whole<std::int64_t>(std::move(store), std::move(key));
    const Elements<std::int64_t> wide = co_await std::move(read);
    // Values outside the 32-bit range wrap: 2^32 + 1 is code 1.
    Elements<std::int32_t> codes(wide.size());
    // Going through uint32 keeps exactly the low 32 bits: -1 stays -1, and 2^31 becomes
    // -2147483648.
    for (std::size_t i = 0; i < wide.size(); ++i) codes[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(wide[i]));
    co_return codes;
}

}  // namespace kelvo::layers::zarr_layer
