// The calls that fetch store values from the Python side, seen from the core.
//
// The core never includes Python: the bindings install a StoreCalls implementation at
// module load, and the store handle and the font loader reach Python through it. The
// status calls are synchronous; the fetches are asynchronous and await a Python
// awaitable that runs on the event loop of the request that asked.
#pragma once

#include <cstdint>
#include <string>

#include "core/async.hpp"
#include "core/zarr.hpp"

namespace kelvo::store_calls {

enum class ZarrPeekResult : std::uint8_t { Pending = 0, Ready = 1, Missing = 2 };

class StoreCalls {
public:
    virtual ~StoreCalls() = default;
    virtual ZarrPeekResult zarr_get_status(const std::string& store_name, const std::string& key) = 0;
    virtual Task<zarr::Bytes> zarr_get(std::string store_name, std::string key) = 0;
    virtual ZarrPeekResult zarr_get_range_from_offset_status(const std::string& store_name, const std::string& key,
                                                             std::uint64_t offset, std::uint64_t length) = 0;
    virtual Task<zarr::Bytes> zarr_get_range_from_offset(std::string store_name, std::string key,
                                                         std::uint64_t offset, std::uint64_t length) = 0;
    virtual ZarrPeekResult zarr_get_range_from_end_status(const std::string& store_name, const std::string& key,
                                                          std::uint64_t length) = 0;
    virtual Task<zarr::Bytes> zarr_get_range_from_end(std::string store_name, std::string key,
                                                      std::uint64_t length) = 0;
};

// Installed once, by the bindings, and kept for the life of the process.
void install(StoreCalls* calls) noexcept;
// The installed calls; fails when none are installed (a core used without Python).
StoreCalls& calls();

}  // namespace kelvo::store_calls
