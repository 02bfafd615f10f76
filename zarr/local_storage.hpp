// Storages that hold their values in this process: in memory, or below a directory.
// Requests never use them (every store of a request is Python's); they serve the C++
// tests and the benchmarks, and any embedding that reads Zarr without Python.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "core/zarr.hpp"

namespace kelvo::zarr {

// Keys to values, set before or between reads. Counts its calls, so tests can check
// which reads a Zarr read makes.
class MemoryStorage final : public AsyncReadableStorage {
public:
    struct Counts {
        std::uint64_t gets = 0;
        std::uint64_t partial_reads = 0;  // get_partial_many calls
        std::uint64_t ranges = 0;         // ranges asked in them
    };

    void set(std::string key, std::vector<std::uint8_t> value);
    void set(std::string key, std::string_view value);
    void erase(const std::string& key);
    // The value under `key` (null when absent).
    Bytes value(const std::string& key) const;
    std::vector<std::string> keys() const;
    Counts counts() const;
    void reset_counts();

    Task<std::optional<Bytes>> get(std::string key) const override;
    Task<std::optional<std::vector<RangeResult>>> get_partial_many(std::string key,
                                                                   std::vector<ByteRange> ranges) const override;
    Task<std::optional<std::uint64_t>> size_key(std::string key) const override;
    bool supports_get_partial() const noexcept override { return true; }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Bytes> values_;
    mutable Counts counts_;
};

// The files below a directory; a key is a relative path. Keys with empty, "." or ".."
// segments, absolute keys, backslashes and NUL characters are refused with a
// StorageError, so no key reaches outside the directory through its own text. Files open
// without blocking, and anything but a regular file is refused naming the key. Files are
// read on the Zarr reader's decoding threads (zarr/decode_pool.hpp), so the reads of one
// array run in parallel whatever executor asks for them.
class DirectoryStorage final : public AsyncReadableStorage {
public:
    explicit DirectoryStorage(std::filesystem::path root);

    Task<std::optional<Bytes>> get(std::string key) const override;
    Task<std::optional<std::vector<RangeResult>>> get_partial_many(std::string key,
                                                                   std::vector<ByteRange> ranges) const override;
    Task<std::optional<std::uint64_t>> size_key(std::string key) const override;
    bool supports_get_partial() const noexcept override { return true; }

private:
    std::filesystem::path path_of(const std::string& key) const;

    std::filesystem::path root_;
};

// The bytes of `range` within a value of `size` bytes (a range past the end gives the
// bytes that exist).
std::pair<std::uint64_t, std::uint64_t> resolve_range(const ByteRange& range, std::uint64_t size);

}  // namespace kelvo::zarr
