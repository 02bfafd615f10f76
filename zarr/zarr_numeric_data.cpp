/*
 * Loads a whole Zarr array into a NumericData column. open_array opens it, require_v3_name gets
 * its data type name, and read_as maps that name through with_element_type to a typed read_all.
 * load_arr_as_numeric_data runs these in that order. The memoized form wraps it in a loader that
 * the memo cache calls, keyed by store name and array key.
 */
#include "zarr/zarr_numeric_data.hpp"

#include "core/cache.hpp"
#include "core/error.hpp"
#include "zarr/reader.hpp"

namespace kelvo::zarr_numeric_data {
namespace {

using numeric_data::NumericData;

template <class T>
Task<NumericData> read_column(const zarr::Array& array) {
    // Every element is read as T, and the vector is moved into the column.
    Elements<T> values = co_await array.read_all<T>();
    co_return NumericData::from_vector(std::move(values));
}

// The column of the array's element type, chosen by its version 3 name.
Task<NumericData> read_as(const zarr::Array& array, std::string_view name) {
    // with_element_type calls the lambda only for a known name and otherwise returns an empty
    // optional. The tag's type selects the read_column instantiation.
    auto read = with_element_type<Task<NumericData>>(name, [&](auto tag) {
        return read_column<typename decltype(tag)::type>(array);
    });
    if (!read) fail("Unsupported zarr data type for point coordinates: {}", name);
    return std::move(*read);
}

}  // namespace

Task<zarr::Array> open_array(zarr::StoragePtr store, std::string array_key) {
    std::optional<zarr::Array> opened;
    try {
        // Only zarr::OpenError is rethrown with the key added; other exceptions pass through
        // unchanged.
        opened = co_await zarr::Array::open(std::move(store), array_key);
    } catch (const zarr::OpenError& e) {
        fail("Failed to open array at {}: {}", array_key, e.what());
    }
    co_return std::move(*opened);
}

std::string_view require_v3_name(const zarr::Array& array) {
    std::optional<std::string_view> name = array.data_type_v3_name();
    if (!name) fail("Array data type must have a V3 name");
    return *name;
}

Task<NumericData> load_arr_as_numeric_data(zarr::StoragePtr store, std::string array_key) {
    Task<zarr::Array> open = open_array(std::move(store), std::move(array_key));
    const zarr::Array array = co_await std::move(open);
    // Chosen (and refused) before any element is read.
    Task<NumericData> read = read_as(array, require_v3_name(array));
    NumericData column = co_await std::move(read);
    co_return column;
}

Task<std::shared_ptr<const NumericData>> load_arr_as_numeric_data_memoized(zarr::StoragePtr store, std::string store_name,
                                                                           std::string array_key, bool use_memo) {
    // The key holds the store name, not the store, so two stores under the same name share
    // entries.
    cache::MemoKey key{"zarr_numeric_data_arr", store_name, array_key};
    // The loader and the memo task are named first: g++ 12 destroys a closure that is a
    // temporary of a co_await expression twice.
    cache::MemoLoader<NumericData> loader = [store = std::move(store), array_key] {
        return load_arr_as_numeric_data(store, array_key);
    };
    Task<std::shared_ptr<const NumericData>> memo = cache::use_memo_numeric_data(std::move(key), use_memo, std::move(loader));
    // On a hit this returns the stored column without opening the array.
    std::shared_ptr<const NumericData> result = co_await std::move(memo);
    co_return result;
}

}  // namespace kelvo::zarr_numeric_data
