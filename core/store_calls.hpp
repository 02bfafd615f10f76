// The calls that fetch store values from the Python side, seen from the core.
//
// The core never includes Python: the bindings install a StoreCalls implementation at
// module load, and the store handle and the font loader reach Python through it. Every
// call is awaited: the status calls are synchronous in Python and run on a thread meant
// for calls that block (runtime::blocking_call), so that a status that takes its time
// holds no worker; the fetches await a Python awaitable that runs on the event loop of
// the request that asked. A failure names the store and the key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/zarr.hpp"

namespace kelvo::store_calls {

enum class ZarrPeekResult : std::uint8_t { Pending = 0, Ready = 1, Missing = 2 };

// A whole value of any length.
inline constexpr std::uint64_t kAnyLength = UINT64_MAX;

// An answer longer than its read can use is refused before any of it is copied, with
// zarr::OversizedAnswer: a whole value past `most_bytes`, a range past its length.
class StoreCalls {
public:
    virtual ~StoreCalls() = default;
    virtual Task<ZarrPeekResult> zarr_get_status(std::string store_name, std::string key) = 0;
    virtual Task<zarr::Bytes> zarr_get(std::string store_name, std::string key, std::uint64_t most_bytes) = 0;
    // zarr_get of each key, one result per key in order, started together and answered
    // together: one hand-over to the thread that calls Python and one back for them all.
    virtual Task<std::vector<zarr::ValueResult>> zarr_get_many(std::string store_name, std::vector<std::string> keys,
                                                               std::uint64_t most_bytes) = 0;
    virtual Task<ZarrPeekResult> zarr_get_range_from_offset_status(std::string store_name, std::string key,
                                                                   std::uint64_t offset, std::uint64_t length) = 0;
    virtual Task<zarr::Bytes> zarr_get_range_from_offset(std::string store_name, std::string key,
                                                         std::uint64_t offset, std::uint64_t length) = 0;
    virtual Task<ZarrPeekResult> zarr_get_range_from_end_status(std::string store_name, std::string key,
                                                                std::uint64_t length) = 0;
    virtual Task<zarr::Bytes> zarr_get_range_from_end(std::string store_name, std::string key,
                                                      std::uint64_t length) = 0;
};

// Installed once, by the bindings, and kept for the life of the process.
void install(StoreCalls* calls) noexcept;
// The installed calls; fails when none are installed (a core used without Python).
StoreCalls& calls();

}  // namespace kelvo::store_calls
