// The Zarr reader's storage interface, its errors, and the Python-backed store handle.
//
// The reader (library kelvo_zarr, zarr/reader.hpp) reads every metadata document and
// chunk through an AsyncReadableStorage. In requests that is an AsyncZarritaStore: the
// library holds no store of its own, and every value and byte range is fetched, by store
// name and key, from the functions of the Python module `kelvo_bound.zarr`. Tests and
// benchmarks also use in-memory and directory storages (zarr/local_storage.hpp).
//
// A store handle is made per request for each name of the document's `stores` map, or
// once per process for a name used without one, and is shared by reference count between
// the request's worker threads and the reader's threads. It is immutable: no connection,
// no cache, no state that changes.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"

namespace kelvo::zarr {

// An immutable run of bytes: a vector the buffer owns, or memory that an owner keeps
// alive and unchanged (the bytes object the Python side handed over, read where it lies).
class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::vector<std::uint8_t> owned) : owned_(std::move(owned)), view_(owned_) {}
    ByteBuffer(std::span<const std::uint8_t> view, std::shared_ptr<const void> owner)
        : view_(view), owner_(std::move(owner)) {}
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    const std::uint8_t* data() const noexcept { return view_.data(); }
    std::size_t size() const noexcept { return view_.size(); }
    bool empty() const noexcept { return view_.empty(); }
    const std::uint8_t* begin() const noexcept { return view_.data(); }
    const std::uint8_t* end() const noexcept { return view_.data() + view_.size(); }

private:
    std::vector<std::uint8_t> owned_;
    std::span<const std::uint8_t> view_;
    std::shared_ptr<const void> owner_;
};

// An immutable byte buffer, shared without copying.
using Bytes = std::shared_ptr<const ByteBuffer>;

inline Bytes make_bytes(std::vector<std::uint8_t> owned) { return std::make_shared<const ByteBuffer>(std::move(owned)); }

// A range from a start offset, with a length or (unsupported by the Python store) to the end.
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

// An I/O failure. Its kind is an error code: a portable condition
// (std::errc::timed_out), an operating-system code (ETIMEDOUT in the system category) or
// a code of any category that maps onto a condition. Comparing with the condition
// reads every one of those forms the same way.
class IoError : public Error {
public:
    IoError(std::error_code code, std::string message) : Error(std::move(message)), code_(code) {}
    const std::error_code& code() const noexcept { return code_; }
    bool is_timed_out() const noexcept { return code_ == std::errc::timed_out; }

private:
    std::error_code code_;
};

// A failure of one storage read that the reader hands back to its caller instead of
// failing the request: of the I/O kind (carrying its IoError), or another failure of the
// storage. The Zarr-backed layers treat an I/O time-out as "not loaded yet".
class StorageError : public Error {
public:
    explicit StorageError(std::shared_ptr<const IoError> io) : Error(io->what()), io_(std::move(io)) {}
    explicit StorageError(std::string message) : Error(std::move(message)) {}
    // The I/O error of a storage error of the I/O kind, else null.
    const IoError* io() const noexcept { return io_.get(); }

private:
    std::shared_ptr<const IoError> io_;
};

// The error of a byte range that the Python side reported as not ready: an I/O error of
// the time-out kind, "too slow", as a storage error of the I/O kind.
StorageError make_storage_error();

// An answer of `store` for `key` longer than the `most` bytes its read can use, refused
// before any of it was copied. `answered` is its length, or, when `at_least`, as much of
// it as was looked at (a file read no further than one byte past `most`).
class OversizedAnswer : public StorageError {
public:
    OversizedAnswer(std::string_view store, std::string_view key, std::uint64_t answered, std::uint64_t most,
                    bool at_least = false);
    std::uint64_t answered() const noexcept { return answered_; }

private:
    std::uint64_t answered_;
};

// The answer for one range of a many-range read, in the order the ranges were asked.
using RangeResult = std::variant<Bytes, StorageError>;

// The outcome of one value of a many-value read: its bytes (absent, or empty, when the
// value is absent), or what its read threw.
struct ValueResult {
    std::optional<Bytes> bytes;
    std::exception_ptr error;
};

// Refuses the answers of one many-range read of `key` in `store` that cannot be what was
// asked, replacing each with a StorageError that names both: an answer longer than its
// range, or a shorter one that does not end at the value's end. A range from an offset
// answers its bytes, fewer only where the value ends within it (none at or past the end);
// a range from the end answers the value's last bytes, all of it when the value is
// shorter. The value's size is not known beforehand, so it is learned from the answers
// themselves: every answer shows how far the value reaches at least (its range's start
// plus its length, or the length of a suffix), and a short answer claims where it ends. A
// claim that another answer of the same read contradicts is refused. A lone short answer
// contradicts nothing and is taken as the value's end: knowing better would take another
// read.
void check_range_answers(std::string_view store, std::string_view key, std::span<const ByteRange> ranges,
                         std::vector<RangeResult>& answers);

// The refusal of an answer of `got` bytes for `range` of `key`, longer than the range.
StorageError answered_more_than_asked(std::string_view store, std::string_view key, const ByteRange& range,
                                      std::uint64_t got);

// The reader's asynchronous readable storage. Keys are storage keys ("a/b/zarr.json",
// "a/b/c/0/1"). An absent value is answered as nullopt or as empty bytes (the Python
// protocol has no absent answer and gives b"" for a missing key); the reader treats both
// as absent. Implementations are immutable and shared between threads; every operation
// owns its arguments. A storage failure is thrown as StorageError (whole values) or
// answered per range; anything else thrown fails the request.
class AsyncReadableStorage {
public:
    virtual ~AsyncReadableStorage() = default;

    // The whole value.
    virtual Task<std::optional<Bytes>> get(std::string key) const = 0;
    // The whole value, for a read that can use no more than `most` bytes of it (a chunk of
    // a fixed stored size, say): a longer one throws OversizedAnswer, from a storage that
    // can tell before it holds the value without having read or copied it. By default get,
    // then the check.
    virtual Task<std::optional<Bytes>> get_at_most(std::string key, std::uint64_t most) const;
    // The whole values under `keys`, for reads that can use no more than `most` bytes of
    // each (UINT64_MAX: any length, read with get), one result per key, in order: what
    // get_at_most answers or throws. A storage that reads many values at once reads them
    // together; by default one after another.
    virtual Task<std::vector<ValueResult>> get_many(std::vector<std::string> keys, std::uint64_t most) const;
    // One result per range, in order; nullopt when the value is absent.
    virtual Task<std::optional<std::vector<RangeResult>>> get_partial_many(std::string key,
                                                                           std::vector<ByteRange> ranges) const = 0;
    // get_partial_many with one range; its storage error is thrown.
    virtual Task<std::optional<Bytes>> get_partial(std::string key, ByteRange range) const;
    // The value's first `length` bytes (all of it when shorter), for a value that is
    // refused past a size: it is waited for like a whole value, and a storage that can
    // read a part reads no more. By default get_partial of that range.
    virtual Task<std::optional<Bytes>> get_prefix(std::string key, std::uint64_t length) const;
    // The value's size when known without reading it.
    virtual Task<std::optional<std::uint64_t>> size_key(std::string key) const = 0;
    virtual bool supports_get_partial() const noexcept = 0;
    // The name by which failures of its data (a chunk that does not decode, a metadata
    // document that does not parse) name the storage; empty for one without a name.
    virtual std::string_view name() const noexcept { return {}; }
};

using StoragePtr = std::shared_ptr<const AsyncReadableStorage>;

class AsyncZarritaStore final : public AsyncReadableStorage {
public:
    AsyncZarritaStore(std::string store_name, bool wait_for_store_gets)
        : store_name_(std::move(store_name)), wait_for_store_gets_(wait_for_store_gets) {}

    // The first argument of every Python store call.
    const std::string& store_name() const noexcept { return store_name_; }
    // False: every byte-range read first asks Python whether it can be served now and
    // fails fast with a time-out when it cannot. Whole-value reads always wait.
    bool wait_for_store_gets() const noexcept { return wait_for_store_gets_; }

    // Always present (a key the Python side lacks answers empty bytes).
    Task<std::optional<Bytes>> get(std::string key) const override;
    // The same, the answer's length checked before it is copied out of Python.
    Task<std::optional<Bytes>> get_at_most(std::string key, std::uint64_t most) const override;
    // The same for many keys, all asked of Python together.
    Task<std::vector<ValueResult>> get_many(std::vector<std::string> keys, std::uint64_t most) const override;
    // Every range in order, read one after another; a range Python reports as not ready
    // answers make_storage_error() and the later ranges are still read.
    Task<std::optional<std::vector<RangeResult>>> get_partial_many(std::string key,
                                                                   std::vector<ByteRange> ranges) const override;
    // One range read from offset 0, never asked about first: it stands for a whole value.
    Task<std::optional<Bytes>> get_prefix(std::string key, std::uint64_t length) const override;
    // No size is known without a read: always absent, and Python is not asked.
    Task<std::optional<std::uint64_t>> size_key(std::string key) const override;
    bool supports_get_partial() const noexcept override { return true; }
    std::string_view name() const noexcept override { return store_name_; }

private:
    const std::string store_name_;
    const bool wait_for_store_gets_;
};

// What went wrong in an array read. Open failures are not array-read errors: they are
// reported when the array is opened (zarr::OpenError in zarr/reader.hpp).
enum class ArrayErrorKind : std::uint8_t {
    Storage,      // the storage failed; the cause is its StorageError
    Codec,        // a chunk could not be decoded; the cause, when there is one, is an I/O or storage error
    ElementType,  // the elements were asked for as another type than the stored one
    Bounds,       // the subset reaches past the array
    Utf8,         // a text element is not valid UTF-8
    Allocation,   // the result is too large to allocate
};

// The error of an array read, naming the array's path and the storage key concerned.
// Thrown by the reader's read operations; callers that must tell a store time-out from a
// real failure catch it and ask is_timed_out_array_error.
class ArrayError : public Error {
public:
    using Cause = std::variant<std::monostate, IoError, StorageError>;

    ArrayError(ArrayErrorKind kind, std::string message, Cause cause = {})
        : Error(std::move(message)), kind_(kind), cause_(std::move(cause)) {}
    ArrayErrorKind kind() const noexcept { return kind_; }
    const Cause& cause() const noexcept { return cause_; }

private:
    ArrayErrorKind kind_;
    Cause cause_;
};

// True exactly when the error carries an I/O error of the time-out kind: as a storage
// error of the I/O kind, as the I/O cause of a codec error, or as the storage cause (of
// the I/O kind) of a codec error.
bool is_timed_out_array_error(const ArrayError& error) noexcept;
// The same for whatever was thrown: false for anything that is not an ArrayError.
bool is_timed_out_array_error(std::exception_ptr error) noexcept;

}  // namespace kelvo::zarr
