// The `stores` map of the request document: store name -> description of where the
// store lives. The library never opens a store from it: every read goes by store name to
// the Python side, which owns the stores. The descriptions are read (checked only for
// their shape), carried in the view, and written back by the script exporter; the names
// become store handles.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/json_read.hpp"

namespace kelvo::params {

// Fetch-style request options of an HTTP store; every field absent when missing or null.
struct RequestInit {
    std::optional<std::string> method;
    // Header name -> value, in the order the document gave them.
    std::optional<std::vector<std::pair<std::string, std::string>>> headers;
    std::optional<std::string> body;
    std::optional<std::string> mode;
    std::optional<std::string> credentials;
    std::optional<std::string> cache;
    std::optional<std::string> redirect;
    std::optional<std::string> referrer;
    std::optional<std::string> integrity;

    bool operator==(const RequestInit&) const = default;
};

struct HttpStoreParams {
    std::string url;
    std::optional<RequestInit> options;

    bool operator==(const HttpStoreParams&) const = default;
};

struct LocalStoreParams {
    std::string path;

    bool operator==(const LocalStoreParams&) const = default;
};

struct MemoryStoreParams {
    std::string message;

    bool operator==(const MemoryStoreParams&) const = default;
};

// Written with the tag key "store_type" (the variant name) and the content key
// "store_params"; both stand directly in the store entry's object.
using ZarrStoreParams = std::variant<HttpStoreParams, LocalStoreParams, MemoryStoreParams>;
inline constexpr std::array<std::string_view, 3> kZarrStoreParamsNames{"HttpStore", "LocalStore", "MemoryStore"};

// Foreign formats a store presents as virtual Zarr.
enum class ZarrStoreExtension : std::uint32_t {
    TiffAsVirtualZarr = 0,
    OmeTiffAsVirtualZarr = 1,
    Hdf5AsVirtualZarr = 2,
    ParquetAsVirtualZarr = 3,
    ZipAsVirtualZarr = 4,
};
inline constexpr std::array<std::string_view, 5> kZarrStoreExtensionNames{
    "TiffAsVirtualZarr", "OmeTiffAsVirtualZarr", "Hdf5AsVirtualZarr", "ParquetAsVirtualZarr", "ZipAsVirtualZarr"};

// One value of the `stores` map.
struct ZarrStoreInfo {
    ZarrStoreParams store;
    std::optional<std::vector<ZarrStoreExtension>> store_extensions;

    bool operator==(const ZarrStoreInfo&) const = default;
};

// Store names in the order the document gave them.
using StoresMap = std::vector<std::pair<std::string, ZarrStoreInfo>>;

// Reads one store entry: an object holding "store_type" and "store_params" (either
// order) and optionally "store_extensions"; other keys are ignored. The bindings turn
// the Python value (a mapping or a dataclass instance) into JSON before calling this.
ZarrStoreInfo read_store_info(const json::Json& v);

// Reads the whole map: null gives absent; an object gives its entries in order.
std::optional<StoresMap> read_stores(const json::Json& v);

// {"store_type", "store_params", "store_extensions"} in that order; every optional field
// is written, as null when absent; the HTTP options always carry all nine keys.
json::Json write_store_info(const ZarrStoreInfo& info);

// The value of the document's "stores" key: null when absent, else one member per store
// in map order.
json::Json write_stores(const std::optional<StoresMap>& stores);

}  // namespace kelvo::params
