/*
 * Implements two in-process storages behind the asynchronous storage interface. MemoryStorage
 * keeps shared byte buffers in a map under one mutex, answers reads at once and counts whole and
 * ranged reads. DirectoryStorage maps each key onto a file below its root; for get and
 * get_partial_many it opens, sizes and reads the file inside a job handed to the decode pool, then
 * resumes the caller. Both clamp byte ranges with resolve_range, so an absent key gives nullopt
 * and a range past the end gives fewer bytes rather than an error.
 */
#include "zarr/local_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "core/read_fully.hpp"
#include "zarr/decode_pool.hpp"

namespace kelvo::zarr {

// Clamps rather than fails. With size 10: offset 8 and length 5 give {8, 2}; offset 12 gives {10,
// 0}; offset 3 with no length gives {3, 7}; a suffix of 4 gives {6, 4}, and a suffix of 20 gives
// {0, 10}.
std::pair<std::uint64_t, std::uint64_t> resolve_range(const ByteRange& range, std::uint64_t size) {
    if (const auto* from = std::get_if<ByteRangeFromStart>(&range)) {
        std::uint64_t begin = std::min(from->offset, size);
        // size - begin cannot underflow, because begin was clamped to size first.
        std::uint64_t length = from->length ? std::min(*from->length, size - begin) : size - begin;
        return {begin, length};
    }
    std::uint64_t length = std::min(std::get<ByteRangeSuffix>(range).length, size);
    return {size - length, length};
}

namespace {
Bytes slice(const Bytes& value, const ByteRange& range) {
    auto [begin, length] = resolve_range(range, value->size());
    // A view of the value, which it keeps alive.
    return std::make_shared<const ByteBuffer>(std::span(value->data() + begin, length), value);
}
}  // namespace

// Replaces any value under the key; a reader already holding the previous Bytes keeps it, since it
// shares ownership of the old buffer.
void MemoryStorage::set(std::string key, std::vector<std::uint8_t> value) {
    std::lock_guard lock(mutex_);
    values_[std::move(key)] = make_bytes(std::move(value));
}

void MemoryStorage::set(std::string key, std::string_view value) {
    set(std::move(key), std::vector<std::uint8_t>(value.begin(), value.end()));
}

void MemoryStorage::erase(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
}

Bytes MemoryStorage::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : it->second;
}

// Keys come out in the map's sorted order.
std::vector<std::string> MemoryStorage::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [k, v] : values_) out.push_back(k);
    return out;
}

MemoryStorage::Counts MemoryStorage::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

void MemoryStorage::reset_counts() {
    std::lock_guard lock(mutex_);
    counts_ = {};
}

// Counts the call even when the key is absent. The shared pointer is copied under the lock, so a
// later set or erase does not change the bytes handed out.
Task<std::optional<Bytes>> MemoryStorage::get(std::string key) const {
    Bytes v;
    {
        std::lock_guard lock(mutex_);
        ++counts_.gets;
        auto it = values_.find(key);
        if (it != values_.end()) v = it->second;
    }
    if (!v) co_return std::nullopt;
    co_return v;
}

Task<std::optional<std::vector<RangeResult>>> MemoryStorage::get_partial_many(std::string key,
                                                                               std::vector<ByteRange> ranges) const {
    Bytes v;
    {
        std::lock_guard lock(mutex_);
        ++counts_.partial_reads;
        counts_.ranges += ranges.size();
        auto it = values_.find(key);
        if (it != values_.end()) v = it->second;
    }
    if (!v) co_return std::nullopt;
    std::vector<RangeResult> out;
    // Each range becomes a view into the stored buffer, with no copy of the bytes.
    for (const ByteRange& r : ranges) out.emplace_back(slice(v, r));
    co_return out;
}

// Goes through value(), so a size query is not counted in counts_.
Task<std::optional<std::uint64_t>> MemoryStorage::size_key(std::string key) const {
    Bytes v = value(key);
    if (!v) co_return std::nullopt;
    co_return v->size();
}

DirectoryStorage::DirectoryStorage(std::filesystem::path root) : root_(std::move(root)) {}

// Builds root/seg1/seg2 one segment at a time: "a/b" gives root/a/b. For "a//b", "a/", "./a" or
// "a/../b" the loop stops at the bad segment and the function throws. The leading checks refuse
// absolute keys, backslashes and NUL before any segment is looked at.
std::filesystem::path DirectoryStorage::path_of(const std::string& key) const {
    bool valid = !key.empty() && key.front() != '/' && key.find('\\') == std::string::npos &&
                 key.find('\0') == std::string::npos;
    std::filesystem::path path = root_;
    std::size_t begin = 0;
    while (valid) {
        std::size_t end = key.find('/', begin);
        std::string segment = key.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        valid = !segment.empty() && segment != "." && segment != "..";
        path /= segment;
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    if (!valid) throw StorageError(fmt::format("invalid storage key {}", kelvo::quoted(key)));
    return path;
}

namespace {

// Opened without blocking: opening a FIFO for reading would wait for a writer for ever.
struct File : Descriptor {
    explicit File(const std::filesystem::path& path) : Descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}
};

[[noreturn]] void io_failure(const std::string& key, int error) {
    std::error_code code(error, std::system_category());
    throw StorageError(std::make_shared<const IoError>(code, fmt::format("reading {}: {}", kelvo::quoted(key), code.message())));
}

// False when there is no file under the key (read errno right after opening).
bool opened(const File& f, const std::string& key) {
    if (f.get() >= 0) return true;
    // ENOTDIR covers a key whose earlier segment names a file, such as "a/b" when a is a file;
    // both cases mean no value rather than a failure.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    io_failure(key, errno);
}

std::uint64_t file_size(const File& f, const std::string& key) {
    struct stat st;
    if (fstat(f.get(), &st) != 0) io_failure(key, errno);
    // A directory is reported as an I/O error with EISDIR; FIFOs, devices and other non-regular
    // files get a plain StorageError instead.
    if (S_ISDIR(st.st_mode)) io_failure(key, EISDIR);
    if (!S_ISREG(st.st_mode))
        throw StorageError(fmt::format("reading {}: not a regular file", kelvo::quoted(key)));
    return static_cast<std::uint64_t>(st.st_size);
}

Bytes read_at(const File& f, const std::string& key, std::uint64_t offset, std::uint64_t length) {
    // Left uninitialised: pread writes every byte that the buffer hands out.
    std::shared_ptr<std::uint8_t[]> out(new std::uint8_t[length]);
    const ReadOutcome read = read_fully(f.get(), out.get(), length, offset);
    if (read.error) io_failure(key, read.error);
    // The result views only read.bytes bytes, which may be fewer than length, and shares ownership
    // of the array.
    return std::make_shared<const ByteBuffer>(std::span<const std::uint8_t>(out.get(), read.bytes), out);
}

// Runs `read` on the reader's threads and resumes the caller with its result: a whole
// array's files are then read in parallel, and the caller's executor (often a single
// thread) stays free to start the next reads and hand out decoding.
template <class Result, class Read>
Task<Result> off_executor(Read read) {
    // result and read are captured by reference; both live in this coroutine's frame, which stays
    // alive until the awaited jobs complete.
    Result result;
    std::vector<std::function<void()>> jobs{[&result, &read] { result = read(); }};
    co_await run_decode_jobs(std::move(jobs));
    co_return result;
}

}  // namespace

Task<std::optional<Bytes>> DirectoryStorage::get(std::string key) const {
    // key is captured by reference; it is a parameter kept in the coroutine frame until
    // off_executor finishes.
    auto read = [this, &key]() -> std::optional<Bytes> {
        File f(path_of(key));
        if (!opened(f, key)) return std::nullopt;
        return read_at(f, key, 0, file_size(f, key));
    };
    co_return co_await off_executor<std::optional<Bytes>>(read);
}

Task<std::optional<std::vector<RangeResult>>> DirectoryStorage::get_partial_many(std::string key,
                                                                                  std::vector<ByteRange> ranges) const {
    auto read = [this, &key, &ranges]() -> std::optional<std::vector<RangeResult>> {
        File f(path_of(key));
        if (!opened(f, key)) return std::nullopt;
        // The file is sized once, and every range is clamped against that size before its own
        // read.
        std::uint64_t size = file_size(f, key);
        std::vector<RangeResult> out;
        for (const ByteRange& r : ranges) {
            auto [begin, length] = resolve_range(r, size);
            out.emplace_back(read_at(f, key, begin, length));
        }
        return out;
    };
    co_return co_await off_executor<std::optional<std::vector<RangeResult>>>(read);
}

// Opens and stats on the calling executor's thread rather than through off_executor.
Task<std::optional<std::uint64_t>> DirectoryStorage::size_key(std::string key) const {
    File f(path_of(key));
    if (!opened(f, key)) co_return std::nullopt;
    co_return file_size(f, key);
}

}  // namespace kelvo::zarr
