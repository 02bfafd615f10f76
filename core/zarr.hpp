// The Python-backed Zarr store handle. The library holds no store of its own: every
// value and byte range the Zarr reader asks for is fetched, by store name and key, from
// the functions of the Python module `kelvo_bound.zarr`.
//
// A handle is made per request for each name of the document's `stores` map, or once per
// process for a name used without one, and is shared by reference count between the
// request's worker threads and the reader's threads. It is immutable: no connection, no
// cache, no state that changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"

namespace kelvo::zarr {

// An immutable byte buffer, shared without copying.
using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A range from a start offset, with a length or (unsupported by this store) to the end.
struct ByteRangeFromStart {
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> length;

    bool operator==(const ByteRangeFromStart&) const = default;
};

// The last `length` bytes of a value.
struct ByteRangeSuffix {
    std::uint64_t length = 0;

    bool operator==(const ByteRangeSuffix&) const = default;
};

// A byte range as the Zarr reader asks for it. Offsets and lengths stay 64-bit all the
// way to the Python call (Python ints are unbounded): narrowing them to 32 bits would
// silently read the wrong bytes of any value larger than 4 GiB.
using ByteRange = std::variant<ByteRangeFromStart, ByteRangeSuffix>;

enum class IoErrorKind : std::uint8_t { TimedOut, Other };

// A failure of one storage read that the reader hands back to its caller instead of
// failing the request; the Zarr-backed layers treat the time-out kind as "not loaded yet".
class StorageError : public Error {
public:
    StorageError(IoErrorKind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
    IoErrorKind kind() const noexcept { return kind_; }

private:
    IoErrorKind kind_;
};

// The error of a byte range that the Python side reported as not ready: time-out, "too slow".
StorageError make_storage_error();

// The answer for one range of a many-range read, in the order the ranges were asked.
using RangeResult = std::variant<Bytes, StorageError>;

class AsyncZarritaStore {
public:
    AsyncZarritaStore(std::string store_name, bool wait_for_store_gets)
        : store_name_(std::move(store_name)), wait_for_store_gets_(wait_for_store_gets) {}

    // The first argument of every Python store call.
    const std::string& store_name() const noexcept { return store_name_; }
    // False: every byte-range read first asks Python whether it can be served now and
    // fails fast with a time-out when it cannot. Whole-value reads always wait.
    bool wait_for_store_gets() const noexcept { return wait_for_store_gets_; }

    // The readable-storage operations of the Zarr reader. The handle must outlive each
    // operation (callers hold it by shared pointer); arguments are owned by the operation.

    // The whole value; always present (a key the Python side lacks answers empty bytes).
    Task<std::optional<Bytes>> get(std::string key) const;
    // Every range in order, read one after another; a range Python reports as not ready
    // answers make_storage_error() and the later ranges are still read.
    Task<std::optional<std::vector<RangeResult>>> get_partial_many(std::string key,
                                                                   std::vector<ByteRange> ranges) const;
    // get_partial_many with one range; its storage error is thrown.
    Task<std::optional<Bytes>> get_partial(std::string key, ByteRange range) const;
    // No size is known without a read: always absent, and Python is not asked.
    Task<std::optional<std::uint64_t>> size_key(std::string key) const;
    bool supports_get_partial() const noexcept { return true; }

private:
    const std::string store_name_;
    const bool wait_for_store_gets_;
};

}  // namespace kelvo::zarr
