// Reading elements: the chunks a subset touches are fetched by a few workers on the
// caller's executor and decoded on the reader's threads straight into the result, which
// is allocated without being initialised: each chunk writes every element of its part,
// or fails the read.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/join.hpp"
#include "core/number_text.hpp"
#include "zarr/checked.hpp"
#include "zarr/codecs/sharding_indexed.hpp"
#include "zarr/decode_pool.hpp"
#include "zarr/element_copy.hpp"
#include "zarr/metadata.hpp"
#include "zarr/reader.hpp"

namespace kelvo::zarr {
namespace asio = boost::asio;
using codecs::ChunkRepr;
using codecs::DecodeError;
using codecs::ElementView;
using codecs::ShardingIndexed;

namespace {

// Chunks fetched at once by one read: enough to keep the decoding threads and a remote
// store busy, few enough that the fetched bytes in flight stay small.
constexpr std::size_t kFetchWorkers = 16;

// The chunks of an unsharded array are read in batches: one storage read of many values,
// then one round of decoding jobs. A small chunk then costs a small share of each hand-over
// between threads rather than a few hand-overs of its own. A batch holds up to
// kBatchBytes of decoded chunks and no more than kMostBatchChunks, and no more than its
// share of the read, so that every fetch worker has batches.
constexpr std::uint64_t kBatchBytes = std::uint64_t{256} << 10;
constexpr std::uint64_t kMostBatchChunks = 256;

template <class T>
constexpr std::pair<ElementKind, std::uint64_t> kind_of() {
    if constexpr (std::is_same_v<T, std::string>) return {ElementKind::String, 0};
    else if constexpr (std::is_floating_point_v<T>) return {ElementKind::Float, sizeof(T)};
    else if constexpr (std::is_signed_v<T>) return {ElementKind::Int, sizeof(T)};
    else return {ElementKind::UInt, sizeof(T)};
}

std::string describe_subset(const ArraySubset& s) {
    std::vector<std::string> ranges;
    for (std::size_t d = 0; d < s.start.size(); ++d) {
        if (s.shape[d] == ~std::uint64_t{0}) ranges.push_back(fmt::format("{}..(before start)", s.start[d]));
        else ranges.push_back(fmt::format("{}..{}", s.start[d], saturating_add(s.start[d], s.shape[d])));
    }
    return fmt::format("[{}]", fmt::join(ranges, ", "));
}

// One read in progress, shared by its workers and its decoding jobs.
struct ReadState {
    std::shared_ptr<const ArrayDescription> desc;
    StoragePtr storage;
    ArraySubset subset;
    std::shared_ptr<void> keep_output;  // the result, kept alive while any job may write into it
    std::uint8_t* out = nullptr;        // the result's first element
    std::vector<std::uint64_t> out_strides;
    std::uint64_t element_size = 0;
    std::vector<std::uint64_t> first_chunk;
    std::vector<std::uint64_t> chunk_counts;
    std::uint64_t total_chunks = 0;
    std::uint64_t batch = 1;  // chunks a worker takes at once

    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failure_mutex;
    std::uint64_t failed_chunk = UINT64_MAX;
    std::exception_ptr failure;

    void record(std::uint64_t chunk, std::exception_ptr e) {
        stop = true;
        std::lock_guard lock(failure_mutex);
        if (chunk < failed_chunk) {
            failed_chunk = chunk;
            failure = std::move(e);
        }
    }

    std::string where(const std::string& key) const {
        return fmt::format("array {}, chunk {}", kelvo::quoted(desc->path), kelvo::quoted(key));
    }
    ArrayError array_error(const std::string& key, const DecodeError& e) const {
        return ArrayError(e.kind(), fmt::format("{}: {}", where(key), e.what()), e.cause());
    }
    // A decoding job that reports its DecodeError (or a chunk too large to decode in
    // memory) as the array error of `key`.
    std::function<void()> job(const std::string& key, std::function<void()> work) const {
        return [this, key, work = std::move(work)] {
            try {
                work();
            } catch (const DecodeError& e) {
                throw array_error(key, e);
            } catch (const std::bad_alloc&) {
                throw ArrayError(ArrayErrorKind::Allocation, fmt::format("{}: the decoded chunk does not fit in memory", where(key)));
            }
        };
    }
};

// One chunk of the grid as the read sees it.
struct ChunkTask {
    std::string key;
    ChunkRepr repr;
    ElementView view;  // the part of the subset in this chunk
    bool whole = false;  // the read covers every element of the chunk inside the array
};

ChunkTask plan_chunk(const ReadState& st, std::uint64_t linear) {
    const ArrayDescription& d = *st.desc;
    const std::size_t rank = d.shape.size();
    std::vector<std::uint64_t> indices(rank);
    for (std::size_t k = rank; k-- > 0;) {
        indices[k] = st.first_chunk[k] + linear % st.chunk_counts[k];
        linear /= st.chunk_counts[k];
    }
    ChunkTask t;
    t.key = d.key_prefix + d.key_encoding.format(indices);
    t.repr = d.chunk_repr();
    t.view.start.resize(rank);
    t.view.shape.resize(rank);
    t.view.strides = st.out_strides;
    t.whole = true;
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < rank; ++k) {
        std::uint64_t chunk_start = indices[k] * d.chunk_shape[k];
        std::uint64_t chunk_end = std::min(saturating_add(chunk_start, d.chunk_shape[k]), d.shape[k]);
        std::uint64_t lo = std::max(chunk_start, st.subset.start[k]);
        std::uint64_t hi = std::min(chunk_end, st.subset.start[k] + st.subset.shape[k]);
        t.view.start[k] = lo - chunk_start;
        t.view.shape[k] = hi - lo;
        offset += (lo - st.subset.start[k]) * st.out_strides[k];
        t.whole = t.whole && lo == chunk_start && hi == chunk_end;
    }
    t.view.base = st.out + offset * st.element_size;
    return t;
}

// The stored value under `key`, which `most` bytes hold at most (a chunk's largest stored
// size): a longer answer is refused before it is copied anywhere.
Task<std::optional<Bytes>> get_value(const ReadState& st, const std::string& key, std::uint64_t most) {
    try {
        Task<std::optional<Bytes>> read = most == UINT64_MAX ? st.storage->get(key) : st.storage->get_at_most(key, most);
        std::optional<Bytes> bytes = co_await std::move(read);
        if (bytes && *bytes && !(*bytes)->empty()) co_return bytes;
        co_return std::nullopt;
    } catch (const StorageError& e) {
        throw ArrayError(ArrayErrorKind::Storage, fmt::format("{}: storage error: {}", st.where(key), e.what()), e);
    }
}

Task<void> fill(const ReadState& st, const ChunkTask& t) {
    std::vector<std::function<void()>> jobs{[&st, repr = t.repr, view = t.view] { fill_region(repr, view); }};
    co_await run_decode_jobs(std::move(jobs));
}

// The inner chunks of a shard decode in a few batches of consecutive parts rather than
// one job each: an inner chunk may hold a single element.
constexpr std::uint64_t kShardBatches = 64;

struct Batches {
    std::uint64_t parts = 0;
    std::uint64_t count() const { return std::min(parts, kShardBatches); }
    // Parts [begin, end) of batch j.
    std::pair<std::uint64_t, std::uint64_t> operator[](std::uint64_t j) const {
        const std::uint64_t size = parts / count(), extra = parts % count();
        const std::uint64_t begin = j * size + std::min(j, extra);
        return {begin, begin + size + (j < extra ? 1 : 0)};
    }
};

// The byte ranges of a partial shard read: the stored inner chunks it needs, sorted by
// offset, those that touch or overlap read as one. Many small inner chunks then cost one
// store read, not one each, and no byte that is not needed is read.
struct ShardRanges {
    std::vector<std::uint64_t> starts, ends;

    explicit ShardRanges(std::vector<std::pair<std::uint64_t, std::uint64_t>> spans) {
        std::sort(spans.begin(), spans.end());
        for (auto [begin, end] : spans) {
            if (!ends.empty() && begin <= ends.back()) {
                ends.back() = std::max(ends.back(), end);
                continue;
            }
            starts.push_back(begin);
            ends.push_back(end);
        }
    }
    // The range that holds an inner chunk stored at `offset`.
    std::size_t find(std::uint64_t offset) const {
        return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) - 1;
    }
};

// A shard: whole, or its index and then the inner chunks the view needs. Nothing is
// listed per inner chunk: a missing shard is filled at once, and the cost of a present
// one follows its index and the bytes read.
Task<void> read_shard(const ReadState& st, const ChunkTask& t, const ShardingIndexed& sharding) {
    const codecs::CodecChain& chain = st.desc->codecs;
    const ChunkRepr shard_repr = chain.encoded_repr(t.repr);
    const ElementView shard_view = chain.encoded_view(t.view);
    const ChunkRepr inner = sharding.inner_repr(shard_repr);
    const ShardingIndexed::Parts parts = sharding.parts(shard_view, st.element_size);
    const Batches batches{parts.size()};
    std::vector<ShardingIndexed::Entry> index;

    if (t.whole) {
        std::optional<Bytes> bytes = co_await get_value(st, t.key, chain.max_encoded_size(t.repr));
        if (!bytes) co_return co_await fill(st, t);
        Bytes shard = *bytes;
        std::vector<std::function<void()>> first{st.job(t.key, [&] { index = sharding.decode_index(sharding.index_bytes(*shard)); })};
        co_await run_decode_jobs(std::move(first));
        std::vector<std::function<void()>> jobs;
        for (std::uint64_t j = 0; j < batches.count(); ++j)
            jobs.push_back(st.job(t.key, [&, j] {
                auto [begin, end] = batches[j];
                sharding.decode_parts(*shard, index, inner, parts, begin, end);
            }));
        co_await run_decode_jobs(std::move(jobs));
        co_return;
    }

    // Part of the shard: a storage failure of a range is a failure under this codec.
    auto describe = [&](std::uint64_t k) { return fmt::format("inner chunk {}", ShardingIndexed::describe(parts[k].indices)); };
    auto range_failure = [&](const StorageError& e, std::string_view what) {
        return ArrayError(ArrayErrorKind::Codec, fmt::format("{}: sharding_indexed: {}: {}", st.where(t.key), what, e.what()), e);
    };
    std::vector<ByteRange> index_range(1, sharding.index_range());
    std::optional<std::vector<RangeResult>> index_results = co_await st.storage->get_partial_many(t.key, std::move(index_range));
    if (!index_results || index_results->empty()) co_return co_await fill(st, t);
    RangeResult& index_result = index_results->front();
    if (auto* e = std::get_if<StorageError>(&index_result)) throw range_failure(*e, "index");
    Bytes index_bytes = std::get<Bytes>(index_result);
    if (!index_bytes || index_bytes->empty()) co_return co_await fill(st, t);

    // The index, then the ranges to read.
    std::optional<ShardRanges> spans;
    std::vector<std::function<void()>> plan{st.job(t.key, [&] {
        index = sharding.decode_index(*index_bytes);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> needed;
        for (std::uint64_t k = 0; k < parts.size(); ++k) {
            const ShardingIndexed::Entry& entry = index[parts.linear(k)];
            if (!entry.empty()) needed.emplace_back(entry.offset, entry.offset + entry.length);  // checked not to overflow
        }
        spans.emplace(std::move(needed));
    })};
    co_await run_decode_jobs(std::move(plan));

    std::optional<std::vector<RangeResult>> results;
    if (!spans->starts.empty()) {
        std::vector<ByteRange> ranges;
        for (std::size_t r = 0; r < spans->starts.size(); ++r)
            ranges.push_back(ByteRangeFromStart{spans->starts[r], spans->ends[r] - spans->starts[r]});
        results = co_await st.storage->get_partial_many(t.key, std::move(ranges));
    }
    // The stored bytes of an inner chunk as read (fewer where the value ended early); none
    // when nothing was read (the value went away after its index was read), which an
    // inner chunk of any length other than zero fails on below, and one of length zero in
    // its decoding.
    auto stored = [&](const ShardingIndexed::Entry& entry) -> std::span<const std::uint8_t> {
        const std::size_t r = spans->find(entry.offset);
        if (!results || r >= results->size()) return {};
        const Bytes& bytes = std::get<Bytes>((*results)[r]);
        if (!bytes) return {};
        const std::uint64_t pos = std::min<std::uint64_t>(entry.offset - spans->starts[r], bytes->size());
        return std::span<const std::uint8_t>(*bytes).subspan(pos, std::min<std::uint64_t>(entry.length, bytes->size() - pos));
    };
    // Every range's failure, and every inner chunk cut short, in part order, before any
    // decoding: a time-out is then reported as one, whatever else the shard holds.
    std::vector<std::function<void()>> check{st.job(t.key, [&] {
        for (std::uint64_t k = 0; k < parts.size(); ++k) {
            const ShardingIndexed::Entry& entry = index[parts.linear(k)];
            if (entry.empty()) continue;
            const std::size_t r = spans->find(entry.offset);
            if (results && r < results->size())
                if (auto* e = std::get_if<StorageError>(&(*results)[r])) throw range_failure(*e, describe(k));
            const std::uint64_t got = stored(entry).size();
            if (got != entry.length)
                throw st.array_error(t.key, DecodeError(fmt::format(
                                                "sharding_indexed: {} (offset {}, length {}) lies past the end of the shard: "
                                                "{} bytes were read",
                                                describe(k), entry.offset, entry.length, got)));
        }
    })};
    co_await run_decode_jobs(std::move(check));

    std::vector<std::function<void()>> jobs;
    for (std::uint64_t j = 0; j < batches.count(); ++j)
        jobs.push_back(st.job(t.key, [&, j] {
            for (auto [k, end] = batches[j]; k < end; ++k) {
                const ShardingIndexed::Part part = parts[k];
                const ShardingIndexed::Entry& entry = index[part.linear];
                if (entry.empty()) fill_region(inner, part.view);
                else sharding.decode_part(stored(entry), inner, part);
            }
        }));
    co_await run_decode_jobs(std::move(jobs));
}

Task<void> read_chunk(const ReadState& st, std::uint64_t linear) {
    const ChunkTask t = plan_chunk(st, linear);
    const codecs::CodecChain& chain = st.desc->codecs;
    auto* sharding = dynamic_cast<const ShardingIndexed*>(chain.array_to_bytes.get());
    if (sharding && chain.bytes_to_bytes.empty()) co_return co_await read_shard(st, t, *sharding);

    std::optional<Bytes> bytes = co_await get_value(st, t.key, chain.max_encoded_size(t.repr));
    if (!bytes) co_return co_await fill(st, t);
    std::vector<std::function<void()>> jobs{
        st.job(t.key, [&chain, &t, chunk = *bytes] { chain.decode_into(*chunk, t.repr, t.view); })};
    co_await run_decode_jobs(std::move(jobs));
}

// Whether the array's chunks are shards read through the sharding codec itself (whole,
// or by byte ranges), one at a time.
bool reads_shards(const codecs::CodecChain& chain) {
    return dynamic_cast<const ShardingIndexed*>(chain.array_to_bytes.get()) && chain.bytes_to_bytes.empty();
}

// Chunks [first, end) of an unsharded array: their stored values in one storage read,
// then decoded (or filled, where absent) on the reader's threads, in a few runs of
// consecutive chunks. A chunk that fails records its failure; the others are written.
Task<void> read_chunks(ReadState& st, std::uint64_t first, std::uint64_t end) {
    const codecs::CodecChain& chain = st.desc->codecs;
    std::vector<ChunkTask> tasks;
    std::vector<std::string> keys;
    tasks.reserve(end - first);
    keys.reserve(end - first);
    for (std::uint64_t i = first; i < end; ++i) {
        tasks.push_back(plan_chunk(st, i));
        keys.push_back(tasks.back().key);
    }
    Task<std::vector<ValueResult>> read = st.storage->get_many(std::move(keys), chain.max_encoded_size(st.desc->chunk_repr()));
    const std::vector<ValueResult> values = co_await std::move(read);

    std::vector<std::function<void()>> decodes(tasks.size());
    for (std::size_t k = 0; k < tasks.size(); ++k) {
        const ChunkTask& t = tasks[k];
        if (k >= values.size()) continue;  // a storage that answered fewer keys: failed below
        const ValueResult& value = values[k];
        if (value.error) {
            try {
                std::rethrow_exception(value.error);
            } catch (const StorageError& e) {
                st.record(first + k, std::make_exception_ptr(ArrayError(
                                         ArrayErrorKind::Storage, fmt::format("{}: storage error: {}", st.where(t.key), e.what()), e)));
            } catch (...) {
                st.record(first + k, std::current_exception());
            }
            continue;
        }
        const bool absent = !value.bytes || !*value.bytes || (*value.bytes)->empty();
        if (absent) decodes[k] = [&t] { fill_region(t.repr, t.view); };
        else decodes[k] = st.job(t.key, [&chain, &t, chunk = *value.bytes] { chain.decode_into(*chunk, t.repr, t.view); });
    }
    if (values.size() < tasks.size())
        st.record(first + values.size(), std::make_exception_ptr(Error("the storage answered fewer values than it was asked for")));

    // As many runs as the decoding threads, each a hand-over there and none back but the
    // last one's.
    const std::uint64_t runs = std::min<std::uint64_t>(tasks.size(), std::max(2u, std::thread::hardware_concurrency()));
    std::vector<std::function<void()>> jobs;
    for (std::uint64_t j = 0; j < runs; ++j) {
        const std::uint64_t begin = j * tasks.size() / runs, stop = (j + 1) * tasks.size() / runs;
        jobs.push_back([&st, &decodes, first, begin, stop] {
            for (std::uint64_t k = begin; k < stop; ++k) {
                if (!decodes[k]) continue;
                try {
                    decodes[k]();
                } catch (...) {
                    st.record(first + k, std::current_exception());
                }
            }
        });
    }
    co_await run_decode_jobs(std::move(jobs));
}

Task<void> worker(std::shared_ptr<ReadState> st) {
    const bool shards = reads_shards(st->desc->codecs);
    while (!st->stop) {
        const std::uint64_t first = st->next.fetch_add(st->batch);
        if (first >= st->total_chunks) break;
        try {
            if (shards) co_await read_chunk(*st, first);
            else co_await read_chunks(*st, first, std::min(first + st->batch, st->total_chunks));
        } catch (...) {
            st->record(first, std::current_exception());
        }
    }
}

// Reads the subset into `out`, room for its elements that `keep` owns. Every element of
// it is written before this returns, unless it throws.
Task<void> read_into(std::shared_ptr<const ArrayDescription> desc, StoragePtr storage, ArraySubset subset,
                     std::shared_ptr<void> keep, std::uint8_t* out) {
    auto st = std::make_shared<ReadState>();
    const std::size_t rank = desc->shape.size();
    st->out_strides = c_strides(subset.shape);
    st->element_size = codecs::destination_element_size(desc->data_type);
    st->first_chunk.resize(rank);
    st->chunk_counts.resize(rank);
    st->total_chunks = 1;
    for (std::size_t k = 0; k < rank; ++k) {
        std::uint64_t first = subset.start[k] / desc->chunk_shape[k];
        std::uint64_t last = (subset.start[k] + subset.shape[k] - 1) / desc->chunk_shape[k];
        st->first_chunk[k] = first;
        st->chunk_counts[k] = last - first + 1;
        st->total_chunks *= st->chunk_counts[k];  // never more than the subset's elements
    }
    if (!reads_shards(desc->codecs)) {
        const std::uint64_t chunk_bytes = saturating_mul(desc->chunk_repr().num_elements(), st->element_size);
        const std::uint64_t share = (st->total_chunks + kFetchWorkers - 1) / kFetchWorkers;
        st->batch = std::clamp<std::uint64_t>(std::min(kBatchBytes / std::max<std::uint64_t>(chunk_bytes, 1), share), 1,
                                              kMostBatchChunks);
    }
    st->desc = std::move(desc);
    st->storage = std::move(storage);
    st->subset = std::move(subset);
    st->keep_output = std::move(keep);
    st->out = out;

    auto executor = co_await asio::this_coro::executor;
    const std::size_t n = std::min<std::uint64_t>(kFetchWorkers, st->total_chunks);
    using Op = decltype(asio::co_spawn(executor, worker(st), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(n);
    for (std::size_t i = 0; i < n; ++i) ops.push_back(asio::co_spawn(executor, worker(st), asio::deferred));
    auto [order, errors] = co_await wait_for_group<std::tuple<std::vector<std::size_t>, std::vector<std::exception_ptr>>>(
        asio::experimental::make_parallel_group(std::move(ops)), asio::experimental::wait_for_all());
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    if (st->failure) std::rethrow_exception(st->failure);
}

template <class T>
void check_type(const ArrayDescription& d) {
    auto [kind, size] = kind_of<T>();
    const bool matches = kind == ElementKind::String ? d.data_type.is_text() : d.data_type.kind == kind && d.data_type.size == size;
    if (!matches)
        throw ArrayError(ArrayErrorKind::ElementType,
                         fmt::format("array {}: the elements are {}, not {}", kelvo::quoted(d.path), d.data_type.name,
                                     kind == ElementKind::String ? "text" : named_data_type(kind, size).name));
}

void check_bounds(const ArrayDescription& d, const ArraySubset& s) {
    bool inside = s.start.size() == d.shape.size() && s.shape.size() == d.shape.size();
    for (std::size_t k = 0; inside && k < d.shape.size(); ++k) {
        std::uint64_t end;
        inside = !__builtin_add_overflow(s.start[k], s.shape[k], &end) && end <= d.shape[k];
    }
    if (!inside)
        throw ArrayError(ArrayErrorKind::Bounds, fmt::format("array {}: the subset {} lies outside the array of shape [{}]",
                                                             kelvo::quoted(d.path), describe_subset(s), fmt::join(d.shape, ", ")));
}

// Room for the n elements of a read, not initialised: the read writes every one (checked
// first: the size comes from stored metadata).
template <class T>
std::shared_ptr<ReadResult<T>> allocate(const ArrayDescription& d, std::uint64_t n) {
    auto too_large = [&](std::string_view why) {
        return ArrayError(ArrayErrorKind::Allocation, fmt::format("array {}: the read of {} elements is too large to allocate: {}",
                                                                  kelvo::quoted(d.path), n, why));
    };
    if (std::optional<std::string> why = allocation_refusal(n, sizeof(T))) throw too_large(*why);
    const std::uint64_t bytes = n * sizeof(T);
    try {
        if constexpr (std::is_same_v<T, std::string>) return std::make_shared<ReadResult<T>>(n);
        else return std::make_shared<ReadResult<T>>(uninitialised_elements<T>(n));
    } catch (const std::bad_alloc&) {
        throw too_large(fmt::format("{} bytes could not be allocated", bytes));
    } catch (const std::length_error&) {
        throw too_large("longer than a vector can be");
    }
}

}  // namespace

template <ReadableElement T>
Task<ReadResult<T>> Array::read_subset(ArraySubset subset) const {
    const ArrayDescription& d = desc();
    // Held here: the failure names the store after the read has let go of everything.
    const StoragePtr storage = storage_;
    try {
        check_type<T>(d);
        check_bounds(d, subset);
        std::uint64_t n = 1;
        for (std::uint64_t e : subset.shape) n *= e;  // within the array, whose size was checked
        std::shared_ptr<ReadResult<T>> out = allocate<T>(d, n);
        if (n > 0) {
            auto* base = reinterpret_cast<std::uint8_t*>(out->data());
            co_await read_into(desc_, storage, std::move(subset), out, base);
        }
        co_return std::move(*out);
    } catch (const ArrayError& e) {
        throw ArrayError(e.kind(), in_store(*storage, e.what()), e.cause());
    }
}

template <ReadableElement T>
Task<ReadResult<T>> Array::read_range(std::uint64_t start, std::uint64_t end) const {
    const ArrayDescription& d = desc();
    if (d.shape.size() != 1)
        throw ArrayError(ArrayErrorKind::Bounds,
                         in_store(*storage_, fmt::format("array {}: a range read needs a one-dimensional array, not shape [{}]",
                                                         kelvo::quoted(d.path), fmt::join(d.shape, ", "))));
    std::uint64_t length = end > start ? end - start : 0;
    ArraySubset subset;
    subset.start.push_back(start);
    subset.shape.push_back(length);
    ReadResult<T> out = co_await read_subset<T>(std::move(subset));
    co_return out;
}

#define KELVO_ZARR_READ(T)                                                          \
    template Task<ReadResult<T>> Array::read_subset<T>(ArraySubset) const;         \
    template Task<ReadResult<T>> Array::read_range<T>(std::uint64_t, std::uint64_t) const;
KELVO_ZARR_READ(std::uint8_t)
KELVO_ZARR_READ(std::uint16_t)
KELVO_ZARR_READ(std::uint32_t)
KELVO_ZARR_READ(std::uint64_t)
KELVO_ZARR_READ(std::int8_t)
KELVO_ZARR_READ(std::int16_t)
KELVO_ZARR_READ(std::int32_t)
KELVO_ZARR_READ(std::int64_t)
KELVO_ZARR_READ(float)
KELVO_ZARR_READ(double)
KELVO_ZARR_READ(std::string)
#undef KELVO_ZARR_READ

}  // namespace kelvo::zarr
