// Writing Zarr chunks for the reader's tests: the encoders (the same libraries the reader
// decodes with, on their compressing side), shards, and arrays in a MemoryStorage.
#pragma once

#include <blosc.h>
#include <bzlib.h>
#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/json_read.hpp"
#include "zarr/crc32c.hpp"
#include "zarr/local_storage.hpp"

namespace kelvo::test {

using ByteVec = std::vector<std::uint8_t>;

template <class T>
ByteVec bytes_of(const std::vector<T>& values) {
    ByteVec out(values.size() * sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

inline ByteVec encode_blosc(std::span<const std::uint8_t> in, std::size_t typesize, const char* cname, int shuffle,
                            int clevel = 5) {
    ByteVec out(in.size() + BLOSC_MAX_OVERHEAD);
    int n = blosc_compress_ctx(clevel, shuffle, typesize, in.size(), in.data(), out.data(), out.size(), cname, 0, 1);
    if (n <= 0) throw std::runtime_error("blosc_compress_ctx failed");
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// One frame; `declare_size` false writes a streaming frame without its content size.
inline ByteVec encode_zstd(std::span<const std::uint8_t> in, bool declare_size = true) {
    ByteVec out(ZSTD_compressBound(in.size()));
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, declare_size ? 1 : 0);
    std::size_t n = ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size());
    ZSTD_freeCCtx(c);
    if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress2 failed");
    out.resize(n);
    return out;
}

// numcodecs' lz4: the size, 4 bytes little-endian, then one block.
inline ByteVec encode_lz4(std::span<const std::uint8_t> in) {
    ByteVec out(4 + LZ4_compressBound(static_cast<int>(in.size())));
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(in.size() >> (8 * i));
    int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data() + 4),
                                 static_cast<int>(in.size()), static_cast<int>(out.size() - 4));
    if (n <= 0) throw std::runtime_error("LZ4_compress_default failed");
    out.resize(4 + static_cast<std::size_t>(n));
    return out;
}

inline ByteVec encode_bz2(std::span<const std::uint8_t> in) {
    ByteVec out(in.size() + in.size() / 100 + 600);
    unsigned n = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &n, const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                 static_cast<unsigned>(in.size()), 9, 0, 0) != BZ_OK)
        throw std::runtime_error("BZ2_bzBuffToBuffCompress failed");
    out.resize(n);
    return out;
}

// An .xz stream, numcodecs' default.
inline ByteVec encode_xz(std::span<const std::uint8_t> in) {
    ByteVec out(lzma_stream_buffer_bound(in.size()));
    std::size_t n = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), out.data(), &n, out.size()) != LZMA_OK)
        throw std::runtime_error("lzma_easy_buffer_encode failed");
    out.resize(n);
    return out;
}

// windowBits 15 + 16: gzip; 15: zlib.
inline ByteVec encode_deflate(std::span<const std::uint8_t> in, bool gzip) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    ByteVec out(deflateBound(&z, in.size()) + 32);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int status = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

inline ByteVec with_crc32c(ByteVec data) {
    std::uint32_t c = zarr::crc32c(data);
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<std::uint8_t>(c >> (8 * i)));
    return data;
}

inline ByteVec concat(ByteVec a, const ByteVec& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline ByteVec vlen_utf8(const std::vector<std::string>& items) {
    ByteVec out;
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    u32(static_cast<std::uint32_t>(items.size()));
    for (const auto& s : items) {
        u32(static_cast<std::uint32_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

// A shard of encoded inner chunks (nullopt: never written) in C order, with its index
// (bytes little-endian, then crc32c) at the end or the start.
inline ByteVec make_shard(const std::vector<std::optional<ByteVec>>& inner, bool index_at_end = true) {
    const std::uint64_t index_size = inner.size() * 16 + 4;
    const std::uint64_t base = index_at_end ? 0 : index_size;
    ByteVec body;
    std::vector<std::uint64_t> index;
    for (const auto& chunk : inner) {
        if (!chunk) {
            index.push_back(~std::uint64_t{0});
            index.push_back(~std::uint64_t{0});
            continue;
        }
        index.push_back(base + body.size());
        index.push_back(chunk->size());
        body.insert(body.end(), chunk->begin(), chunk->end());
    }
    ByteVec encoded_index = with_crc32c(bytes_of(index));
    return index_at_end ? concat(body, encoded_index) : concat(encoded_index, body);
}

// The elements of chunk `indices` of a C-order array of `shape` cut into `chunk`
// blocks: a whole chunk in C order, edges padded with `pad`.
template <class T>
std::vector<T> chunk_of(const std::vector<T>& data, const std::vector<std::uint64_t>& shape,
                        const std::vector<std::uint64_t>& chunk, const std::vector<std::uint64_t>& indices, T pad = T{}) {
    const std::size_t rank = shape.size();
    std::uint64_t n = 1;
    for (auto c : chunk) n *= c;
    std::vector<T> out(n, pad);
    std::vector<std::uint64_t> local(rank, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
        std::uint64_t rest = i;
        for (std::size_t d = rank; d-- > 0;) {
            local[d] = rest % chunk[d];
            rest /= chunk[d];
        }
        std::uint64_t flat = 0;
        bool inside = true;
        for (std::size_t d = 0; d < rank; ++d) {
            std::uint64_t g = indices[d] * chunk[d] + local[d];
            inside = inside && g < shape[d];
            flat = flat * shape[d] + g;
        }
        if (inside) out[i] = data[flat];
    }
    return out;
}

inline void put_json(zarr::MemoryStorage& storage, const std::string& key, const json::Json& doc) {
    storage.set(key, doc.dump());
}

// A version 3 array document with the given codecs.
inline json::Json v3_array(const std::vector<std::uint64_t>& shape, const std::vector<std::uint64_t>& chunk,
                           const std::string& data_type, json::Json codecs, json::Json fill = 0) {
    return json::Json{{"zarr_format", 3},
                      {"node_type", "array"},
                      {"shape", shape},
                      {"data_type", data_type},
                      {"chunk_grid", {{"name", "regular"}, {"configuration", {{"chunk_shape", chunk}}}}},
                      {"chunk_key_encoding", {{"name", "default"}, {"configuration", {{"separator", "/"}}}}},
                      {"fill_value", fill},
                      {"codecs", std::move(codecs)},
                      {"attributes", json::Json::object()}};
}

inline json::Json bytes_codec(const char* endian = "little") {
    return {{"name", "bytes"}, {"configuration", {{"endian", endian}}}};
}

// One chunk holding all of a one-dimensional array of `values` under `key`.
template <class T>
void put_array(zarr::MemoryStorage& storage, const std::string& key, const std::vector<T>& values,
               const std::string& data_type) {
    const std::uint64_t n = values.size();
    const json::Json fill = data_type == "bool" ? json::Json(false) : json::Json(0);
    put_json(storage, key + "/zarr.json",
             v3_array({n}, {n == 0 ? 1 : n}, data_type, json::Json::array({bytes_codec()}), fill));
    if (n > 0) storage.set(key + "/c/0", bytes_of(values));
}

// A storage that answers like `inner`, except that chunk reads may time out or wait.
class FlakyStorage final : public zarr::AsyncReadableStorage {
public:
    explicit FlakyStorage(std::shared_ptr<zarr::MemoryStorage> inner) : inner(std::move(inner)) {}
    std::shared_ptr<zarr::MemoryStorage> inner;
    bool time_out_gets = false;    // whole values other than metadata
    bool time_out_ranges = false;  // every byte range
    // Byte ranges after the first read of them answer that the value is gone, as when it
    // is deleted between a shard's index read and its inner chunks' reads.
    bool lose_values_after_first_ranges = false;
    // Every whole value other than metadata whose key starts with `delayed` first waits
    // `delay`; a cancelled wait ends at once, as a store fetch does.
    std::chrono::milliseconds delay{0};
    std::string delayed;

    Task<std::optional<zarr::Bytes>> get(std::string key) const override {
        const bool chunk = !key.ends_with("zarr.json");
        if (time_out_gets && chunk) throw zarr::make_storage_error();
        if (delay.count() > 0 && chunk && key.starts_with(delayed)) {
            const auto executor = co_await boost::asio::this_coro::executor;
            boost::asio::steady_timer timer(executor, delay);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        std::optional<zarr::Bytes> value = co_await inner->get(std::move(key));
        co_return value;
    }
    Task<std::optional<std::vector<zarr::RangeResult>>> get_partial_many(std::string key,
                                                                          std::vector<zarr::ByteRange> ranges) const override {
        if (time_out_ranges) {
            std::vector<zarr::RangeResult> out(ranges.size(), zarr::make_storage_error());
            co_return out;
        }
        if (lose_values_after_first_ranges && range_reads_++ > 0) co_return std::nullopt;
        auto value = co_await inner->get_partial_many(std::move(key), std::move(ranges));
        co_return value;
    }
    Task<std::optional<std::uint64_t>> size_key(std::string key) const override { return inner->size_key(std::move(key)); }
    bool supports_get_partial() const noexcept override { return true; }

private:
    mutable std::atomic<int> range_reads_{0};
};

}  // namespace kelvo::test
