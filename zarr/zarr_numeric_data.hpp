// Whole Zarr arrays as NumericData columns, the element type chosen by the array's
// version 3 data type name ("uint8" ... "float64"; all dimensions flattened in C order),
// optionally remembered in the memo cache under
// ["zarr_numeric_data_arr", store name, array key], the store name as memo keys carry it
// (with its registration number, zarr_layer::LayerStore).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/async.hpp"
#include "core/numeric_data.hpp"
#include "core/zarr.hpp"
#include "zarr/reader.hpp"

namespace kelvo::zarr_numeric_data {

// Opens the array at `array_key`. An array that cannot be opened fails the request
// (kelvo::Error "Failed to open array at <key>: <the reader's open error>").
Task<zarr::Array> open_array(zarr::StoragePtr store, std::string array_key);

template <class T>
struct ElementTag {
    using type = T;
};

// f(ElementTag<T>{}) for the integer element type T that a version 3 data type name
// stands for ("uint8" ... "int64"); none, without calling f, for any other name.
template <class R, class F>
std::optional<R> with_integer_type(std::string_view name, F&& f) {
    if (name == "uint8") return f(ElementTag<std::uint8_t>{});
    if (name == "uint16") return f(ElementTag<std::uint16_t>{});
    if (name == "uint32") return f(ElementTag<std::uint32_t>{});
    if (name == "uint64") return f(ElementTag<std::uint64_t>{});
    if (name == "int8") return f(ElementTag<std::int8_t>{});
    if (name == "int16") return f(ElementTag<std::int16_t>{});
    if (name == "int32") return f(ElementTag<std::int32_t>{});
    if (name == "int64") return f(ElementTag<std::int64_t>{});
    return std::nullopt;
}

// The same for every element type NumericData holds ("uint8" ... "float64").
template <class R, class F>
std::optional<R> with_element_type(std::string_view name, F&& f) {
    if (name == "float32") return f(ElementTag<float>{});
    if (name == "float64") return f(ElementTag<double>{});
    return with_integer_type<R>(name, f);
}

// The array's data type name in the version 3 naming; a type without one fails the
// request with "Array data type must have a V3 name".
std::string_view require_v3_name(const zarr::Array& array);

// Opens the array at `array_key` and reads all of it. An array that cannot be opened,
// a data type without a version 3 name ("Array data type must have a V3 name") and one
// outside the ten numeric types ("Unsupported zarr data type for point coordinates: …")
// fail the request (kelvo::Error); a failed read throws the reader's zarr::ArrayError,
// which callers test with zarr::is_timed_out_array_error.
Task<numeric_data::NumericData> load_arr_as_numeric_data(zarr::StoragePtr store, std::string array_key);

// The same through the memo cache when `use_memo` is set: a hit reads nothing; only a
// successful load is stored, so a time-out leaves no entry.
Task<std::shared_ptr<const numeric_data::NumericData>> load_arr_as_numeric_data_memoized(zarr::StoragePtr store,
                                                                                         std::string store_name,
                                                                                         std::string array_key,
                                                                                         bool use_memo);

}  // namespace kelvo::zarr_numeric_data
