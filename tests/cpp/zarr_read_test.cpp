// Reading arrays through storages of this process: elements, fills, the reads each
// access makes, failures and time-outs, and whole numeric columns.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>

#include "test_support.hpp"
#include "core/runtime/request_executor.hpp"
#include "zarr/local_storage.hpp"
#include "zarr/reader.hpp"
#include "zarr/zarr_numeric_data.hpp"
#include "zarr_test_support.hpp"

namespace {

using namespace kelvo;
using namespace kelvo::test;
using json::Json;
using zarr::ArrayError;
using zarr::ArrayErrorKind;
using zarr::MemoryStorage;

// Writes every chunk of a C-order array (those `skip` names are left out).
template <class T>
void put_chunks(MemoryStorage& s, const std::string& prefix, const std::vector<T>& data, const std::vector<std::uint64_t>& shape,
                const std::vector<std::uint64_t>& chunk, const std::function<ByteVec(const std::vector<T>&)>& encode,
                const std::function<bool(const std::vector<std::uint64_t>&)>& skip = {}) {
    // Chunks per dimension round up, so a 9 by 7 shape in 4 by 3 chunks gives a 3 by 3 grid of 9
    // chunks. Every chunk size must be nonzero, and shape and chunk must share a rank. A
    // zero-dimensional shape gives one chunk with empty indices, stored at "prefix/c".
    std::vector<std::uint64_t> grid(shape.size()), idx(shape.size(), 0);
    std::uint64_t total = 1;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        grid[d] = (shape[d] + chunk[d] - 1) / chunk[d];
        total *= grid[d];
    }
    // Decodes the linear chunk number into grid indices, last dimension fastest; in a 3 by 3 grid,
    // number 5 becomes (1, 2).
    for (std::uint64_t i = 0; i < total; ++i) {
        std::uint64_t rest = i;
        for (std::size_t d = shape.size(); d-- > 0;) {
            idx[d] = rest % grid[d];
            rest /= grid[d];
        }
        // Skipped chunks are never stored, so reads covering them must come back as the fill
        // value.
        if (skip && skip(idx)) continue;
        // Keys follow the default v3 encoding, e.g. "g/a/c/1/2".
        std::string key = prefix + "/c";
        for (auto v : idx) key += "/" + std::to_string(v);
        s.set(key, encode(chunk_of(data, shape, chunk, idx)));
    }
}

template <class T>
std::vector<T> iota_values(std::size_t n, T step = 1) {
    // Element i is i times step: n = 4 and step 3 give 0, 3, 6, 9.
    std::vector<T> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<T>(i) * step;
    return v;
}

zarr::Array open(std::shared_ptr<const zarr::AsyncReadableStorage> s, std::string path) {
    // Waits for the open through run_task, so failures surface as exceptions at the call, where
    // the tests catch them.
    return run_task(zarr::Array::open(std::move(s), std::move(path)));
}

// A read's elements in a plain vector, to compare with expected ones.
template <class T, class A>
std::vector<T> plain(const std::vector<T, A>& values) {
    // Copies into a std::vector with the default allocator, because a read's element container may
    // have another allocator type and would not compare with the expected vectors.
    return std::vector<T>(values.begin(), values.end());
}

template <class T>
std::vector<T> read(const zarr::Array& a, std::vector<std::uint64_t> start, std::vector<std::uint64_t> shape) {
    // Start and shape are given per dimension; the callers index the result as row * width +
    // column, so elements come back in C order.
    zarr::ArraySubset subset;
    subset.start = std::move(start);
    subset.shape = std::move(shape);
    return plain(run_task(a.read_subset<T>(std::move(subset))));
}

// A 9 x 7 int32 array in 4 x 3 chunks, blosc-compressed, without chunk (1, 1).
struct Grid {
    // Shared so that tests can wrap it in FlakyStorage or overwrite chunks after the array is
    // opened.
    std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
    // Element (r, c) holds (r * 7 + c) * 3, e.g. (2, 1) holds 45.
    std::vector<std::int32_t> data = iota_values<std::int32_t>(63, 3);
    Grid() {
        Json codecs = Json::array({bytes_codec(), {{"name", "blosc"}, {"configuration", {{"cname", "lz4"}}}}});
        // The skipped chunk must read as -1, the last argument here.
        put_json(*storage, "g/a/zarr.json", v3_array({9, 7}, {4, 3}, "int32", codecs, -1));
        put_chunks<std::int32_t>(
            *storage, "g/a", data, {9, 7}, {4, 3}, [](const auto& c) { return encode_blosc(bytes_of(c), 4, "lz4", 1); },
            [](const auto& idx) { return idx[0] == 1 && idx[1] == 1; });
    }
    // Chunk (1, 1) covers rows 4 to 7 and columns 3 to 5, so (5, 4) expects -1, while (5, 6)
    // expects data[41], which is 123.
    std::int32_t expected(std::uint64_t r, std::uint64_t c) const {
        bool missing = r / 4 == 1 && c / 3 == 1;
        return missing ? -1 : data[r * 7 + c];
    }
};

TEST(ZarrRead, WholeSubsetsAndFills) {
    Grid g;
    // The leading slash is normalised away, so the same array is reachable as "/g/a" and "g/a".
    zarr::Array a = open(g.storage, "/g/a");
    EXPECT_EQ(a.shape(), (std::vector<std::uint64_t>{9, 7}));
    // ceil(9 / 4) and ceil(7 / 3) are both 3.
    EXPECT_EQ(a.chunk_grid_shape(), (std::vector<std::uint64_t>{3, 3}));
    EXPECT_EQ(a.data_type_v3_name(), "int32");

    auto whole = run_task(a.read_all<std::int32_t>());
    ASSERT_EQ(whole.size(), 63u);
    for (std::uint64_t r = 0; r < 9; ++r)
        for (std::uint64_t c = 0; c < 7; ++c) EXPECT_EQ(whole[r * 7 + c], g.expected(r, c)) << r << "," << c;

    struct Box {
        std::vector<std::uint64_t> start, shape;
    };
    // The boxes cut across chunk borders, sit on the last element, and cover everything; the last
    // has zero rows and must read zero elements without error.
    for (const Box& b : {Box{{2, 1}, {5, 5}}, Box{{8, 6}, {1, 1}}, Box{{0, 0}, {9, 7}}, Box{{3, 2}, {0, 4}}}) {
        auto got = read<std::int32_t>(a, b.start, b.shape);
        ASSERT_EQ(got.size(), b.shape[0] * b.shape[1]);
        for (std::uint64_t r = 0; r < b.shape[0]; ++r)
            for (std::uint64_t c = 0; c < b.shape[1]; ++c)
                EXPECT_EQ(got[r * b.shape[1] + c], g.expected(b.start[0] + r, b.start[1] + c));
    }
}

TEST(ZarrRead, RangesZeroDimensionsAndTexts) {
    auto s = std::make_shared<MemoryStorage>();
    auto values = iota_values<double>(25, 0.5);
    // Stored big-endian: the encoder reverses each 8-byte element of bytes_of's output, and the
    // "big" bytes codec must undo that.
    put_json(*s, "v/zarr.json", v3_array({25}, {10}, "float64", Json::array({bytes_codec("big")})));
    put_chunks<double>(*s, "v", values, {25}, {10}, [](const auto& c) {
        ByteVec b = bytes_of(c);
        for (std::size_t i = 0; i < b.size(); i += 8) std::reverse(b.begin() + i, b.begin() + i + 8);
        return b;
    });
    zarr::Array v = open(s, "v");
    // read_range takes a half-open [start, end) element range; 8 to 13 crosses the chunk border at
    // 10.
    EXPECT_EQ(run_task(v.read_range<double>(8, 13)), std::vector<double>(values.begin() + 8, values.begin() + 13));
    // An end before the start reads nothing rather than failing, unlike a reversed subset.
    EXPECT_TRUE(run_task(v.read_range<double>(13, 8)).empty());
    // A start equal to the array's length reads nothing too.
    EXPECT_TRUE(run_task(v.read_range<double>(25, 25)).empty());

    // A zero-dimensional array holds one element. Its one chunk lives at "z/c", and while that
    // chunk is absent the element reads as the fill 7.
    put_json(*s, "z/zarr.json", v3_array({}, {}, "uint16", Json::array({bytes_codec()}), 7));
    zarr::Array z = open(s, "z");
    EXPECT_EQ(run_task(z.read_all<std::uint16_t>()), std::vector<std::uint16_t>{7});
    s->set("z/c", bytes_of(std::vector<std::uint16_t>{300}));
    EXPECT_EQ(run_task(z.read_all<std::uint16_t>()), std::vector<std::uint16_t>{300});

    // Five strings in chunks of two with fill "-". Chunk 0 gives "é" and "", the missing chunk 1
    // gives two fills, and chunk 2 covers elements 4 and 5, of which only "z" lies inside the
    // array.
    put_json(*s, "t/zarr.json", v3_array({5}, {2}, "string", Json::array({{{"name", "vlen-utf8"}}}), "-"));
    s->set("t/c/0", vlen_utf8({"é", ""}));
    s->set("t/c/2", vlen_utf8({"z", "past the end"}));
    zarr::Array t = open(s, "t");
    EXPECT_EQ(run_task(t.read_all<std::string>()), (std::vector<std::string>{"é", "", "-", "-", "z"}));
    // The byte 0xff never appears in UTF-8, so item 1 of this chunk fails the whole read with kind
    // Utf8, and the chunk's key appears in the message.
    s->set("t/c/1", vlen_utf8({"ok", "\xff"}));
    try {
        run_task(t.read_all<std::string>());
        ADD_FAILURE() << "read invalid UTF-8";
    } catch (const ArrayError& e) {
        EXPECT_EQ(e.kind(), ArrayErrorKind::Utf8);
        EXPECT_EQ(std::string(e.what()), "array \"t\", chunk \"t/c/1\": vlen-utf8: item 1 is not valid UTF-8");
    }
}

TEST(ZarrRead, FailuresNameThePathAndKey) {
    Grid g;
    // Opened before the overwrite below, so the metadata is already parsed and only chunk reads
    // see the damage.
    zarr::Array a = open(g.storage, "g/a");
    // Forty bytes of value 1 replace chunk (2, 0), and blosc must refuse them by their header.
    g.storage->set("g/a/c/2/0", ByteVec(40, 1));
    // Wraps the same store; its time-outs are switched on only inside the last case.
    auto storage_failure = std::make_shared<FlakyStorage>(g.storage);
    struct Case {
        const char* label;
        std::function<void()> read;
        ArrayErrorKind kind;
        std::string message;
    };
    // A subset whose end lies before its start shows "(before start)" in place of the end. Chunk
    // indices are checked against the 3 by 3 grid, so row index 3 is out. from_metadata reuses the
    // parsed metadata, so the first storage access under time-out is chunk "g/a/c/0/0", which the
    // message names.
    const Case cases[] = {
        {"element type", [&] { run_task(a.read_all<float>()); }, ArrayErrorKind::ElementType,
         "array \"g/a\": the elements are int32, not float32"},
        {"past the end", [&] { read<std::int32_t>(a, {5, 0}, {5, 7}); }, ArrayErrorKind::Bounds,
         "array \"g/a\": the subset [5..10, 0..7] lies outside the array of shape [9, 7]"},
        {"wrong rank", [&] { read<std::int32_t>(a, {0}, {1}); }, ArrayErrorKind::Bounds,
         "array \"g/a\": the subset [0..1] lies outside the array of shape [9, 7]"},
        {"reversed range", [&] {
             std::pair<std::uint64_t, std::uint64_t> ranges[] = {{3, 1}, {0, 1}};
             run_task(a.read_subset<std::int32_t>(zarr::ArraySubset::from_ranges(ranges)));
         }, ArrayErrorKind::Bounds, "array \"g/a\": the subset [3..(before start), 0..1] lies outside the array of shape [9, 7]"},
        {"range of 2-D", [&] { run_task(a.read_range<std::int32_t>(0, 1)); }, ArrayErrorKind::Bounds,
         "array \"g/a\": a range read needs a one-dimensional array, not shape [9, 7]"},
        {"corrupt chunk", [&] { read<std::int32_t>(a, {8, 0}, {1, 1}); }, ArrayErrorKind::Codec,
         "array \"g/a\", chunk \"g/a/c/2/0\": blosc: the header does not describe a valid buffer of 40 bytes"},
        {"origin outside the grid", [&] { a.chunk_shape_at(std::vector<std::uint64_t>{3, 0}); }, ArrayErrorKind::Bounds,
         "array \"g/a\": chunk indices [3, 0] lie outside the chunk grid [3, 3]"},
        {"storage", [&] {
             storage_failure->time_out_gets = true;
             run_task(zarr::Array::from_metadata(storage_failure, "g/a", a.metadata()).read_all<std::int32_t>());
         }, ArrayErrorKind::Storage, "array \"g/a\", chunk \"g/a/c/0/0\": storage error: too slow"},
    };
    // Every case must throw ArrayError; any other exception type escapes the catch and fails the
    // test.
    for (const auto& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << c.label << ": no failure";
        } catch (const ArrayError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.label;
            EXPECT_EQ(std::string(e.what()), c.message) << c.label;
        }
    }
}

TEST(ZarrRead, OpenFailures) {
    auto s = std::make_shared<MemoryStorage>();
    put_json(*s, "g/zarr.json", {{"zarr_format", 3}, {"node_type", "group"}});
    s->set("bad/zarr.json", std::string_view("{\"zarr_format\": 3,"));
    s->set("empty/zarr.json", std::string_view(""));  // as the Python side answers for a missing key
    // A v2 array, with its attributes in a separate .zattrs document.
    put_json(*s, "v2/.zarray", {{"zarr_format", 2}, {"shape", {2}}, {"chunks", {2}}, {"dtype", "<u2"}, {"compressor", nullptr},
                                {"fill_value", nullptr}, {"order", "C"}, {"filters", nullptr}});
    put_json(*s, "v2/.zattrs", {{"units", "m"}});
    struct Case {
        const char* path;
        std::string message;
    };
    // Messages are compared as prefixes, because the invalid JSON case continues with the parser's
    // own detail. A group document at "g" is reported as such rather than treated as missing,
    // while the empty "empty/zarr.json" falls through to a check for ".zarray".
    const Case cases[] = {
        {"g", "\"g/zarr.json\": the node is a group, not an array"},
        {"bad", "\"bad/zarr.json\": invalid JSON: [json.exception.parse_error.101] parse error"},
        {"empty", "no Zarr array at \"empty\": neither \"empty/zarr.json\" nor \"empty/.zarray\" exists"},
        {"a/../g", "node path \"a/../g\" has an empty, \".\" or \"..\" segment"},
    };
    for (const auto& c : cases) {
        std::string error = error_text([&] { open(s, c.path); });
        EXPECT_TRUE(error.starts_with(c.message)) << c.path << ": " << error;
    }
    // Opening by path reads the v2 attributes from .zattrs.
    EXPECT_EQ(open(s, "v2").attributes().dump(), "{\"units\":\"m\"}");
    EXPECT_EQ(run_task(zarr::Group::open(s, "/g")).zarr_format(), zarr::ZarrFormat::V3);
    // A v2 array is no group, because neither group document exists at its path.
    EXPECT_TRUE(error_text([&] { run_task(zarr::Group::open(s, "v2")); })
                    .starts_with("no Zarr group at \"v2\": neither \"v2/zarr.json\" nor \"v2/.zgroup\" exists"));
    // Set up from a document: no store read at all.
    s->reset_counts();
    // from_metadata takes the document alone, so attributes kept in .zattrs are not carried over
    // and read as "{}".
    zarr::Array from_doc = zarr::Array::from_metadata(s, "v2", open(s, "v2").metadata());
    EXPECT_EQ(from_doc.attributes().dump(), "{}");
    // Documents handed in directly are named "<path>/metadata" in messages, and only formats 2 and
    // 3 are accepted.
    EXPECT_EQ(error_text([&] { zarr::Array::from_metadata(s, "x", Json{{"zarr_format", 4}}); }),
              "\"x/metadata\": `zarr_format` must be 2 or 3, got 4");
}

// An 8 x 8 uint16 array in 4 x 4 shards of 2 x 2 inner chunks (zstd), shard (1, 1)
// never written, inner chunk (0, 1) of shard (0, 0) never written.
struct Shards {
    std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
    std::vector<std::uint16_t> data = iota_values<std::uint16_t>(64);
    // The flag chooses whether each shard's index follows or precedes its inner chunks, so both
    // layouts run the same checks.
    explicit Shards(bool index_at_end = true) {
        Json inner = Json::array({bytes_codec(), {{"name", "zstd"}}});
        // The index is encoded through bytes and then crc32c.
        Json index = Json::array({bytes_codec(), {{"name", "crc32c"}}});
        Json sharding = {{"name", "sharding_indexed"},
                         {"configuration", {{"chunk_shape", {2, 2}}, {"codecs", inner}, {"index_codecs", index},
                                            {"index_location", index_at_end ? "end" : "start"}}}};
        // 4 by 4 shards make a 2 by 2 shard grid, and each shard holds 2 by 2 inner chunks of 2 by
        // 2 elements. Anything unwritten reads as 99.
        put_json(*storage, "s/zarr.json", v3_array({8, 8}, {4, 4}, "uint16", Json::array({sharding}), 99));
        for (std::uint64_t sr = 0; sr < 2; ++sr)
            for (std::uint64_t sc = 0; sc < 2; ++sc) {
                if (sr == 1 && sc == 1) continue;
                // Inner chunks go in row-major order of (ir, ic), and an empty optional marks one
                // with no bytes.
                std::vector<std::optional<ByteVec>> chunks;
                for (std::uint64_t ir = 0; ir < 2; ++ir)
                    for (std::uint64_t ic = 0; ic < 2; ++ic) {
                        if (sr == 0 && sc == 0 && ir == 0 && ic == 1) {
                            chunks.emplace_back();
                            continue;
                        }
                        // Global inner chunk indices are shard index times 2 plus the inner index,
                        // e.g. shard (1, 0), inner (1, 1) is chunk (3, 1) of the 4 by 4 inner
                        // grid.
                        chunks.push_back(encode_zstd(bytes_of(chunk_of(data, {8, 8}, {2, 2}, {sr * 2 + ir, sc * 2 + ic}))));
                    }
                // Shard keys use the array's own chunk grid indices.
                storage->set("s/c/" + std::to_string(sr) + "/" + std::to_string(sc), make_shard(chunks, index_at_end));
            }
    }
    // Shard (1, 1) covers rows and columns 4 to 7, and inner chunk (0, 1) of shard (0, 0) covers
    // rows 0 to 1 and columns 2 to 3; both read as 99.
    std::uint16_t expected(std::uint64_t r, std::uint64_t c) const {
        if (r >= 4 && c >= 4) return 99;
        if (r < 2 && c >= 2 && c < 4) return 99;
        return data[r * 8 + c];
    }
};

TEST(ZarrRead, ShardsReadWholeOrByRanges) {
    // Both index locations must give the same values and the same numbers of reads.
    for (bool at_end : {true, false}) {
        Shards sh(at_end);
        zarr::Array a = open(sh.storage, "s");
        struct Case {
            const char* label;
            std::vector<std::uint64_t> start, shape;
            MemoryStorage::Counts counts;
        };
        const Case cases[] = {
            // index + one range for inner chunk (1, 0) of shard (0, 0)
            {"one inner chunk", {2, 0}, {2, 2}, {0, 2, 2}},
            // inner chunk (0, 1) is empty: only the index is read
            {"an empty inner chunk", {0, 2}, {2, 2}, {0, 1, 1}},
            // the missing shard: its index is absent
            {"a missing shard", {5, 5}, {2, 2}, {0, 1, 1}},
            // shard (0, 0): its index, then three of its four inner chunks (one is empty),
            // stored one after another, as one range; shard (0, 1): its index, then two
            // inner chunks apart, as two ranges
            {"across shards", {1, 1}, {2, 4}, {0, 4, 5}},
            // shard (0, 0) covered whole: one whole-value read
            {"a whole shard", {0, 0}, {4, 4}, {1, 0, 0}},
            {"everything", {0, 0}, {8, 8}, {4, 0, 0}},
        };
        for (const auto& c : cases) {
            // Counts are reset for each row so that the figures belong to that row's read alone.
            sh.storage->reset_counts();
            auto got = read<std::uint16_t>(a, c.start, c.shape);
            for (std::uint64_t r = 0; r < c.shape[0]; ++r)
                for (std::uint64_t k = 0; k < c.shape[1]; ++k)
                    ASSERT_EQ(got[r * c.shape[1] + k], sh.expected(c.start[0] + r, c.start[1] + k)) << c.label;
            // "everything" expects four whole-value reads, one per shard key, the absent shard (1,
            // 1) included.
            auto counts = sh.storage->counts();
            EXPECT_EQ(counts.gets, c.counts.gets) << c.label;
            EXPECT_EQ(counts.partial_reads, c.counts.partial_reads) << c.label;
            EXPECT_EQ(counts.ranges, c.counts.ranges) << c.label;
        }
    }
}

TEST(ZarrRead, DirectoryStorageReadsWhatMemoryStorageReads) {
    // The same values as files: whole shards, byte ranges of shards, a missing shard and
    // empty inner chunks read alike through both storages.
    Shards sh(true);
    // The process id in the name keeps parallel test runs from sharing the directory.
    auto root = std::filesystem::temp_directory_path() / ("kelvo_dir_shards_" + std::to_string(::getpid()));
    // Each stored key becomes a file under the root, with directories made from the key's "/"
    // separators.
    for (const std::string& key : sh.storage->keys()) {
        std::filesystem::create_directories((root / key).parent_path());
        zarr::Bytes value = sh.storage->value(key);
        std::ofstream(root / key, std::ios::binary).write(reinterpret_cast<const char*>(value->data()),
                                                          static_cast<std::streamsize>(value->size()));
    }
    zarr::Array in_memory = open(sh.storage, "s");
    zarr::Array on_disk = open(std::make_shared<zarr::DirectoryStorage>(root), "s");
    struct Case {
        const char* label;
        std::vector<std::uint64_t> start, shape;
    };
    const Case cases[] = {
        {"one inner chunk", {2, 0}, {2, 2}},  {"an empty inner chunk", {0, 2}, {2, 2}},
        {"a missing shard", {5, 5}, {2, 2}},  {"across shards", {1, 1}, {2, 4}},
        {"a whole shard", {0, 0}, {4, 4}},    {"everything", {0, 0}, {8, 8}},
    };
    // The memory store serves as the reference, box by box.
    for (const auto& c : cases)
        EXPECT_EQ(read<std::uint16_t>(on_disk, c.start, c.shape), read<std::uint16_t>(in_memory, c.start, c.shape)) << c.label;
    // Runs whether or not the comparisons failed, since EXPECT_EQ does not end the test.
    std::filesystem::remove_all(root);
}

TEST(ZarrRead, RangesNotReadyTimeOutThroughSharding) {
    Shards sh;
    // Only byte-range reads time out; whole-value gets pass through.
    auto flaky = std::make_shared<FlakyStorage>(sh.storage);
    flaky->time_out_ranges = true;
    zarr::Array a = open(flaky, "s");
    try {
        read<std::uint16_t>(a, {2, 0}, {2, 2});
        ADD_FAILURE() << "no time-out";
    } catch (const ArrayError& e) {
        // The time-out surfaces inside the sharding codec, so the kind is Codec. The cause still
        // holds the StorageError, and is_timed_out_array_error recognises it both directly and
        // through an exception pointer.
        EXPECT_EQ(e.kind(), ArrayErrorKind::Codec);
        EXPECT_TRUE(std::holds_alternative<zarr::StorageError>(e.cause()));
        EXPECT_TRUE(zarr::is_timed_out_array_error(e));
        EXPECT_TRUE(zarr::is_timed_out_array_error(std::make_exception_ptr(e)));
        EXPECT_EQ(std::string(e.what()), "array \"s\", chunk \"s/c/0/0\": sharding_indexed: index: too slow");
    }
    // Whole shards are whole-value reads, which do not time out.
    auto whole = run_task(a.read_all<std::uint16_t>());
    EXPECT_EQ(whole[0], sh.expected(0, 0));
}

// A shard whose value goes away once its index has been read: its inner chunks read as
// no bytes, which fails the read however long the index says they are (a zero length
// included, which is no empty-chunk marker) and never reaches past what was read.
TEST(ZarrRead, ShardValueGoneAfterItsIndexFailsTheRead) {
    struct Case {
        const char* label;
        std::optional<ByteVec> chunk;  // inner chunk (0, 0) of shard (0, 0)
        const char* message;
    };
    const Case cases[] = {
        {"a zstd chunk", encode_zstd(ByteVec(8, 1)), "lies past the end of the shard: 0 bytes were read"},
        {"a chunk of length zero", ByteVec{}, "inner chunk [0, 0]"},
    };
    for (const auto& c : cases) {
        auto storage = std::make_shared<MemoryStorage>();
        Json inner = Json::array({bytes_codec(), {{"name", "zstd"}}});
        Json index = Json::array({bytes_codec(), {{"name", "crc32c"}}});
        Json sharding = {{"name", "sharding_indexed"},
                         {"configuration", {{"chunk_shape", {2, 2}}, {"codecs", inner}, {"index_codecs", index}}}};
        put_json(*storage, "s/zarr.json", v3_array({4, 4}, {4, 4}, "uint16", Json::array({sharding}), 0));
        // Only inner chunk (0, 0) of the 2 by 2 inner grid is present.
        storage->set("s/c/0/0", make_shard({c.chunk, std::nullopt, std::nullopt, std::nullopt}));
        auto flaky = std::make_shared<FlakyStorage>(storage);
        // After the first range reads the value behaves as gone, so inner chunk bytes come back
        // empty.
        flaky->lose_values_after_first_ranges = true;
        zarr::Array a = open(flaky, "s");
        const std::string error = error_text([&] { read<std::uint16_t>(a, {0, 0}, {2, 2}); });
        // Only a fragment is checked, because the message starts by naming the array, the chunk
        // and the codec.
        EXPECT_NE(error.find(c.message), std::string::npos) << c.label << ": " << error;
    }
}

// Decides which ArrayError values is_timed_out_array_error counts as time-outs.
TEST(ZarrRead, WhichErrorsAreTimeOuts) {
    using zarr::IoError;
    using zarr::StorageError;
    auto io = [](std::error_code code) { return IoError(code, "io"); };
    auto storage_io = [](std::error_code code) { return StorageError(std::make_shared<const IoError>(code, "io")); };
    // errc::timed_out builds a generic-category code and ETIMEDOUT here a system-category one; as
    // error_code values the two compare unequal, so both are tested.
    const auto timed_out = std::make_error_code(std::errc::timed_out);
    const std::error_code os_timed_out(ETIMEDOUT, std::system_category());
    const auto would_block = std::make_error_code(std::errc::operation_would_block);
    struct Case {
        const char* label;
        ArrayError error;
        bool timed_out;
    };
    // Only Storage and Codec kinds look at their cause, so a Bounds error with a timed-out cause
    // is not a time-out. A storage error from make_storage_error() counts as one, while one built
    // from a plain message does not. Would-block is not a time-out in either category.
    const Case cases[] = {
        {"storage, I/O time-out", ArrayError(ArrayErrorKind::Storage, "", storage_io(timed_out)), true},
        {"storage, OS ETIMEDOUT", ArrayError(ArrayErrorKind::Storage, "", storage_io(os_timed_out)), true},
        {"storage, too slow", ArrayError(ArrayErrorKind::Storage, "", zarr::make_storage_error()), true},
        {"storage, would block", ArrayError(ArrayErrorKind::Storage, "", storage_io(would_block)), false},
        {"storage, not I/O", ArrayError(ArrayErrorKind::Storage, "", StorageError("other")), false},
        {"codec, I/O time-out", ArrayError(ArrayErrorKind::Codec, "", io(timed_out)), true},
        {"codec, OS ETIMEDOUT", ArrayError(ArrayErrorKind::Codec, "", io(os_timed_out)), true},
        {"codec, storage time-out", ArrayError(ArrayErrorKind::Codec, "", storage_io(timed_out)), true},
        {"codec, would block", ArrayError(ArrayErrorKind::Codec, "", io(would_block)), false},
        {"codec, no cause", ArrayError(ArrayErrorKind::Codec, ""), false},
        {"bounds with a time-out cause", ArrayError(ArrayErrorKind::Bounds, "", io(timed_out)), false},
        {"element type", ArrayError(ArrayErrorKind::ElementType, ""), false},
    };
    for (const auto& c : cases) EXPECT_EQ(zarr::is_timed_out_array_error(c.error), c.timed_out) << c.label;
    // An exception that is not an ArrayError does not count as a time-out, and neither does a null
    // exception pointer.
    EXPECT_FALSE(zarr::is_timed_out_array_error(std::make_exception_ptr(std::runtime_error("x"))));
    EXPECT_FALSE(zarr::is_timed_out_array_error(std::exception_ptr()));
}

TEST(ZarrRead, TooLargeToAllocateFailsBeforeReading) {
    auto s = std::make_shared<MemoryStorage>();
    // 2^62 one-byte elements make 4611686018427387904 bytes. Only metadata is stored, so any chunk
    // read would find nothing.
    put_json(*s, "big/zarr.json", v3_array({1ull << 62}, {1ull << 20}, "uint8", Json::array({bytes_codec()})));
    zarr::Array a = open(s, "big");
    // Reset after opening so that the metadata read is not counted; the check at the end then
    // shows that no get came before the refusal.
    s->reset_counts();
    try {
        run_task(a.read_all<std::uint8_t>());
        ADD_FAILURE() << "allocated";
    } catch (const ArrayError& e) {
        EXPECT_EQ(e.kind(), ArrayErrorKind::Allocation);
        EXPECT_TRUE(std::string(e.what()).starts_with("array \"big\": the read of 4611686018427387904 elements is too large to allocate"))
            << e.what();
    }
    EXPECT_EQ(s->counts().gets, 0u);
}

TEST(ZarrRead, ChunksTooLargeToDecodeFailCleanly) {
    // A zstd frame that declares the terabyte its chunk shape asks for, and holds nothing:
    // refused from its blocks, before anything of its declared size is allocated.
    auto s = std::make_shared<MemoryStorage>();
    // One chunk of 2^40 uint8 elements, 1099511627776 bytes.
    put_json(*s, "huge/zarr.json", v3_array({1ull << 40}, {1ull << 40}, "uint8", Json::array({bytes_codec(), {{"name", "zstd"}}})));
    // A hand-built frame whose declared size and blocks are as the expected message states.
    ByteVec frame{0x28, 0xb5, 0x2f, 0xfd, 0xc0, 0x00, 0, 0, 0, 0, 0, 1, 0, 0, 0x01, 0x00, 0x00};
    s->set("huge/c/0", frame);
    zarr::Array a = open(s, "huge");
    try {
        // Only 3 elements are asked for, yet the chunk must be decoded, so its declared size is
        // what gets checked.
        read<std::uint8_t>(a, {5}, {3});
        ADD_FAILURE() << "decoded";
    } catch (const ArrayError& e) {
        EXPECT_EQ(e.kind(), ArrayErrorKind::Codec);
        EXPECT_EQ(std::string(e.what()), "array \"huge\", chunk \"huge/c/0\": zstd: the frame declares 1099511627776 decoded "
                                         "bytes, more than its blocks can hold (0)");
    }
}

TEST(ZarrRead, ChunksThatClaimMoreThanTheirFramesHoldFailBeforeAllocating) {
    // A terabyte chunk whose stream holds 80 bytes: the decoder must find the shortfall
    // from the frame, not after allocating what the chunk shape claims.
    const ByteVec raw(80, 7);
    struct Case {
        const char* label;
        const char* codec;
        ByteVec encoded;
        std::string message;
    };
    // 80 bytes of value 7 are encoded by each codec, while the chunk shape asks for 2^40 bytes.
    const Case cases[] = {
        {"zstd, size declared", "zstd", encode_zstd(raw), "zstd: the frame declares 80 decoded bytes, expected 1099511627776"},
        {"zstd, size not declared", "zstd", encode_zstd(raw, false), "zstd: decoded 80 bytes, expected 1099511627776"},
        {"gzip", "gzip", encode_deflate(raw, true), "gzip: decoded 80 bytes, expected 1099511627776"},
        {"zlib", "numcodecs.zlib", encode_deflate(raw, false), "zlib: decoded 80 bytes, expected 1099511627776"},
        {"lz4", "numcodecs.lz4", encode_lz4(raw), "lz4: the header gives 80 decoded bytes, expected 1099511627776"},
        {"bz2", "numcodecs.bz2", encode_bz2(raw), "bz2 decoded 80 bytes, expected 1099511627776"},
        {"lzma", "numcodecs.lzma", encode_xz(raw), "lzma decoded 80 bytes, expected 1099511627776"},
    };
    for (const auto& c : cases) {
        auto s = std::make_shared<MemoryStorage>();
        put_json(*s, "huge/zarr.json", v3_array({1ull << 40}, {1ull << 40}, "uint8", Json::array({bytes_codec(), {{"name", c.codec}}})));
        s->set("huge/c/0", c.encoded);
        try {
            read<std::uint8_t>(open(s, "huge"), {5}, {3});
            ADD_FAILURE() << c.label << ": decoded";
        } catch (const ArrayError& e) {
            EXPECT_EQ(e.kind(), ArrayErrorKind::Codec) << c.label;
            // The array and chunk prefix comes first, so only the codec's own ending is compared.
            EXPECT_TRUE(std::string(e.what()).ends_with(c.message)) << c.label << ": " << e.what();
        }
    }
}

TEST(ZarrRead, ChunkHeadersAreCheckedAgainstTheirOwnBytesBeforeAllocating) {
    // A 1 GiB chunk of which 4 elements are read (the decoder then decodes it into a
    // buffer of its own), stored in a few bytes whose header claims all of it: the bytes
    // after the header cannot produce that much, so nothing of that size is allocated.
    auto le32 = [](std::uint32_t v) { return ByteVec{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; };
    // The shape is {1, 4} and the chunk {1, 2^29} of uint16, so a chunk is 2^30 bytes, what each
    // header claims, while the read needs only 4 elements.
    const std::uint32_t gib = 1u << 30;
    // numcodecs' lz4: the size, then a block of 17 bytes.
    const ByteVec lz4 = concat(le32(gib), ByteVec(17, 0x10));
    // One frame declaring 1 GiB (4-byte content size, single segment) of one compressed
    // block of 10 bytes, the last.
    const ByteVec zstd = concat(concat(ByteVec{0x28, 0xb5, 0x2f, 0xfd, 0xa0}, le32(gib)),
                                concat(ByteVec{(10 << 3) | (2 << 1) | 1, 0, 0}, ByteVec(10, 0)));
    // A blosc header (lz4 and shuffle, or a plain copy) with 5 stored bytes.
    auto blosc = [&](std::uint8_t flags) {
        return concat(concat(ByteVec{2, 1, flags, 1}, concat(le32(gib), concat(le32(gib), le32(21)))), ByteVec(5, 0));
    };
    struct Case {
        const char* label;
        Json codec;
        ByteVec encoded;
        std::string message;
    };
    const Case cases[] = {
        {"lz4", {{"name", "numcodecs.lz4"}}, lz4,
         "lz4: the header gives 1073741824 decoded bytes, more than a block of 17 bytes can hold"},
        {"zstd", {{"name", "zstd"}}, zstd,
         "zstd: the frame declares 1073741824 decoded bytes, more than its blocks can hold (131072)"},
        {"blosc lz4", {{"name", "blosc"}}, blosc(0x21),
         "blosc: the header gives 1073741824 decoded bytes, more than 5 stored bytes can hold"},
        {"blosc copy", {{"name", "blosc"}}, blosc(0x02),
         "blosc: the header gives 1073741824 decoded bytes, more than 5 stored bytes can hold"},
    };
    // Every case runs under both byte orders of the bytes codec and must give the same message.
    for (const char* endian : {"little", "big"})
        for (const auto& c : cases) {
            auto s = std::make_shared<MemoryStorage>();
            put_json(*s, "h/zarr.json", v3_array({1, 4}, {1, gib / 2}, "uint16", Json::array({bytes_codec(endian), c.codec})));
            s->set("h/c/0/0", c.encoded);
            EXPECT_EQ(error_text([&] { read<std::uint16_t>(open(s, "h"), {0, 0}, {1, 4}); }),
                      "array \"h\", chunk \"h/c/0/0\": " + c.message)
                << c.label << ", " << endian;
        }
}

TEST(ZarrRead, ChunksCompressedAsFarAsTheyGoStillDecode) {
    // The expansion bounds must hold for real data: a constant, compressed as tightly as
    // each codec can, read in part (through a buffer of the decoder's) and whole (into the
    // result).
    const std::uint64_t n = 1u << 20;
    // 2^20 uint16 values, all 7, which is 2 MiB raw.
    const std::vector<std::uint16_t> values(n, 7);
    const ByteVec raw = bytes_of(values);
    struct Case {
        const char* label;
        Json codec;
        ByteVec encoded;
    };
    std::vector<Case> cases{
        {"lz4", {{"name", "numcodecs.lz4"}}, encode_lz4(raw)},
        {"zstd", {{"name", "zstd"}}, encode_zstd(raw)},
    };
    // Every blosc compressor with each of the three shuffle modes gives 15 blosc cases besides lz4
    // and zstd.
    for (const char* cname : {"blosclz", "lz4", "lz4hc", "zlib", "zstd"})
        for (int shuffle : {BLOSC_NOSHUFFLE, BLOSC_SHUFFLE, BLOSC_BITSHUFFLE})
            cases.push_back({cname, {{"name", "blosc"}}, encode_blosc(raw, 2, cname, shuffle, 9)});
    for (const auto& c : cases) {
        auto s = std::make_shared<MemoryStorage>();
        put_json(*s, "c/zarr.json", v3_array({n}, {n}, "uint16", Json::array({bytes_codec(), c.codec})));
        s->set("c/c/0", c.encoded);
        zarr::Array a = open(s, "c");
        // Starting at element 1 makes a partial read, which decodes into the decoder's buffer; the
        // whole read decodes straight into the result.
        EXPECT_EQ(read<std::uint16_t>(a, {1}, {n - 1}), std::vector<std::uint16_t>(n - 1, 7)) << c.label;
        EXPECT_EQ(read<std::uint16_t>(a, {0}, {n}), values) << c.label;
    }
}

TEST(ZarrRead, MetadataDocumentsAreBoundedInDepthAndSize) {
    // Builds a group document whose attribute "a" is `levels` nested empty arrays.
    auto nested = [](std::size_t levels) {
        std::string doc = "{\"zarr_format\": 3, \"node_type\": \"group\", \"attributes\": {\"a\": ";
        doc += std::string(levels, '[') + std::string(levels, ']') + "}}";
        return doc;
    };
    auto s = std::make_shared<MemoryStorage>();
    s->set("shallow/zarr.json", nested(100));
    // 5000 levels exceed the 128-level limit, as do the v2 attributes below.
    s->set("deep/zarr.json", nested(5000));
    put_json(*s, "v2/.zgroup", {{"zarr_format", 2}});
    s->set("v2/.zattrs", "{\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}");
    std::string big = "{\"zarr_format\": 3, \"node_type\": \"group\", \"attributes\": {\"a\": \"";
    // Sized to be one byte over 64 MiB: the prefix plus the x's make 2^26 - 2 bytes, and the three
    // closing characters bring the total to 67108865.
    big += std::string((64u << 20) - big.size() - 2, 'x') + "\"}}";
    s->set("big/zarr.json", big);
    // 100 levels stay within the limit.
    EXPECT_NO_THROW(run_task(zarr::Group::open(s, "shallow")));
    struct Case {
        const char* path;
        std::string message;
    };
    const Case cases[] = {
        {"deep", "\"deep/zarr.json\": recursion limit exceeded: values may nest at most 128 levels deep"},
        {"v2", "\"v2/.zattrs\": recursion limit exceeded: values may nest at most 128 levels deep"},
        {"big", "\"big/zarr.json\": the document is 67108865 bytes, more than the 67108864 bytes a metadata document may have"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text([&] { run_task(zarr::Group::open(s, c.path)); }), c.message) << c.path;
}

// Like the Python-backed store: no size is known without a read. Records what is asked;
// `whole_for_ranges` answers every range with the whole value, as a store that ignores
// the range would.
class SizelessStorage final : public zarr::AsyncReadableStorage {
public:
    // Holds the values; the range answers come from MemoryStorage.
    std::shared_ptr<MemoryStorage> inner = std::make_shared<MemoryStorage>();
    bool whole_for_ranges = false;
    // Mutable so that the const overrides can record requests in order.
    mutable std::vector<std::string> asked;

    // Records the key, then forwards it.
    Task<std::optional<zarr::Bytes>> get(std::string key) const override {
        asked.push_back("get " + key);
        return inner->get(std::move(key));
    }
    Task<std::optional<std::vector<zarr::RangeResult>>> get_partial_many(std::string key,
                                                                          std::vector<zarr::ByteRange> ranges) const override {
        for (const auto& r : ranges) {
            // Every range is taken as a ByteRangeFromStart; std::get throws bad_variant_access for
            // any other kind. A range without a length is logged with length 0.
            const auto& from = std::get<zarr::ByteRangeFromStart>(r);
            asked.push_back(fmt::format("range {} {} {}", key, from.offset, from.length.value_or(0)));
        }
        if (whole_for_ranges) {
            zarr::Bytes whole = inner->value(key);
            // Every range receives the whole value, or an empty buffer when the key has none, so
            // the reader must bound what it accepts by itself.
            co_return std::vector<zarr::RangeResult>(ranges.size(), whole ? whole : std::make_shared<const zarr::ByteBuffer>());
        }
        auto value = co_await inner->get_partial_many(std::move(key), std::move(ranges));
        co_return value;
    }
    // No size is ever known, so a reader cannot learn a document's length without reading it.
    Task<std::optional<std::uint64_t>> size_key(std::string) const override { co_return std::nullopt; }
    // Claims range support, so the reader asks for ranges.
    bool supports_get_partial() const noexcept override { return true; }
};

TEST(ZarrRead, DocumentsOfUnknownSizeAreReadNoFurtherThanTheCap) {
    // The cap is 2^26 bytes, 67108864.
    const std::uint64_t cap = 64u << 20;
    std::string big = "{\"zarr_format\": 3, \"node_type\": \"group\", \"attributes\": {\"a\": \"";
    // The document comes to cap + 10 bytes: the prefix, cap + 7 minus the prefix's length in x's,
    // and three closing characters.
    big += std::string(cap + 10 - big.size() - 3, 'x') + "\"}}";
    const std::string too_large =
        "\"big/zarr.json\": the document is larger than the 67108864 bytes a metadata document may have";
    for (bool whole_for_ranges : {false, true}) {
        auto s = std::make_shared<SizelessStorage>();
        s->whole_for_ranges = whole_for_ranges;
        s->inner->set("big/zarr.json", big);
        put_json(*s->inner, "small/zarr.json", {{"zarr_format", 3}, {"node_type", "group"}, {"attributes", {{"a", 1}}}});
        EXPECT_EQ(error_text([&] { run_task(zarr::Group::open(s, "big")); }), too_large) << whole_for_ranges;
        EXPECT_EQ(run_task(zarr::Group::open(s, "small")).attributes(), Json({{"a", 1}})) << whole_for_ranges;
        // Each document is one range from offset 0 of cap + 1 bytes. The one byte beyond the cap
        // tells a document over the limit from one exactly at it. No whole-value get is made, even
        // when the store answers with more than was asked.
        const std::vector<std::string> expected{"range big/zarr.json 0 " + std::to_string(cap + 1),
                                                "range small/zarr.json 0 " + std::to_string(cap + 1)};
        EXPECT_EQ(s->asked, expected) << whole_for_ranges;
    }
}

TEST(ZarrRead, DirectoryStorageRefusesLargeDocumentsUnreadAndSpecialFiles) {
    // The process id keeps parallel runs apart.
    auto root = std::filesystem::temp_directory_path() / ("kelvo_dir_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "sparse");
    {
        // A sparse 3 GiB document: refused from its size, before any of it is read.
        std::ofstream(root / "sparse" / "zarr.json").close();
        // resize_file extends the empty file to 3 GiB, 3221225472 bytes, without writing them.
        std::filesystem::resize_file(root / "sparse" / "zarr.json", 3ull << 30);
    }
    // A named pipe with owner read and write permission.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    auto s = std::make_shared<zarr::DirectoryStorage>(root);
    EXPECT_EQ(error_text([&] { run_task(zarr::Group::open(s, "sparse")); }),
              "\"sparse/zarr.json\": the document is 3221225472 bytes, more than the 67108864 bytes a metadata document may have");
    // Opening a FIFO for reading would wait for a writer for ever.
    EXPECT_EQ(error_text([&] { run_task(s->get("fifo")); }), "reading \"fifo\": not a regular file");
    std::filesystem::remove_all(root);
}

TEST(ZarrRead, LargeResultsTakeChunksAndFillsOnlyOnceAllocated) {
    // Past 64 MiB the result is initialised on the decoding threads while the chunks are
    // fetched: every chunk, present or missing, must still land in the finished result.
    const std::uint64_t n = 17'000'003, chunk = 1'000'000;
    auto s = std::make_shared<MemoryStorage>();
    auto values = iota_values<float>(n);
    // 17,000,003 float32 elements in chunks of 1,000,000 make 18 chunks, the last holding 3; the
    // result takes 68,000,012 bytes.
    put_json(*s, "big/zarr.json", v3_array({n}, {chunk}, "float32", Json::array({bytes_codec()}), -1.5));
    // Odd chunks are left out and read as the fill -1.5.
    put_chunks<float>(*s, "big", values, {n}, {chunk}, [](const auto& c) { return bytes_of(c); },
                      [](const auto& idx) { return idx[0] % 2 == 1; });
    zarr::Array a = open(s, "big");
    Elements<float> got = run_task(a.read_all<float>());
    ASSERT_EQ(got.size(), n);
    for (std::uint64_t i = 0; i < n; ++i) {
        // Element i lies in chunk i / chunk, e.g. element 3,500,000 is in chunk 3 and reads -1.5.
        const float expected = (i / chunk) % 2 == 1 ? -1.5f : values[i];
        ASSERT_EQ(got[i], expected) << i;
    }
    // Chunk 4 is even and so was stored; three bytes instead of 1,000,000 x 4 = 4,000,000 fail the
    // read, and the message names the key.
    s->set("big/c/4", ByteVec(3, 0));
    EXPECT_EQ(error_text([&] { run_task(a.read_all<float>()); }),
              "array \"big\", chunk \"big/c/4\": bytes: the chunk holds 3 bytes, expected 4000000");
}

TEST(ZarrRead, ConcurrentReadsFromManyThreads) {
    auto s = std::make_shared<MemoryStorage>();
    auto values = iota_values<double>(20000, 0.25);
    // 20000 doubles in 80 zstd chunks of 250.
    put_json(*s, "v/zarr.json", v3_array({20000}, {250}, "float64", Json::array({bytes_codec(), {{"name", "zstd"}}})));
    put_chunks<double>(*s, "v", values, {20000}, {250}, [](const auto& c) { return encode_zstd(bytes_of(c)); });
    zarr::Array a = open(s, "v");
    // Spawned on the worker pool itself (no strand): the reader's workers then run in
    // parallel with each other too.
    std::vector<std::future<Elements<double>>> reads;
    // Read i covers [i * 1000, 20000 - i * 500), so i = 11 reads 11000 to 14500; the reads overlap
    // on chunks.
    for (std::uint64_t i = 0; i < 12; ++i)
        reads.push_back(boost::asio::co_spawn(runtime::workers(), a.read_range<double>(i * 1000, 20000 - i * 500),
                                              boost::asio::use_future));
    // get() waits for each read and rethrows its error.
    for (std::uint64_t i = 0; i < 12; ++i)
        EXPECT_EQ(plain(reads[i].get()), std::vector<double>(values.begin() + i * 1000, values.end() - i * 500)) << i;
}

TEST(ZarrNumericData, ColumnsOfTheTenTypes) {
    auto s = std::make_shared<MemoryStorage>();
    // The enum value of element_type() must equal each type's position in this list, as the check
    // below requires.
    const char* names[] = {"uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64", "float32", "float64"};
    const std::uint64_t sizes[] = {1, 2, 4, 8, 1, 2, 4, 8, 4, 8};
    for (int i = 0; i < 10; ++i) {
        std::string key = std::string("n/") + names[i];
        put_json(*s, key + "/zarr.json", v3_array({2, 3}, {2, 2}, names[i], Json::array({bytes_codec()})));
        // Chunk (0, 0) holds 2 x 2 elements whose bytes are all 1, so every value in it is
        // nonzero; chunk (0, 1) is left out.
        s->set(key + "/c/0/0", ByteVec(4 * sizes[i], 1));
        auto column = run_task(zarr_numeric_data::load_arr_as_numeric_data(s, key));
        EXPECT_EQ(static_cast<int>(column.element_type()), i) << names[i];
        EXPECT_EQ(column.len(), 6u) << names[i];
        // Element 0 is row 0, column 0, inside chunk (0, 0).
        EXPECT_NE(column.get_f64(0), 0.0) << names[i];
        EXPECT_EQ(column.get_f64(2), 0.0) << names[i];  // column 2 lies in the missing chunk (0, 1)
    }
    // The bool and float16 arrays open but are refused as coordinates, and the datetime dtype
    // below has no v3 name.
    put_json(*s, "n/bool/zarr.json", v3_array({2}, {2}, "bool", Json::array({bytes_codec()}), false));
    put_json(*s, "n/half/zarr.json", v3_array({2}, {2}, "float16", Json::array({bytes_codec()})));
    put_json(*s, "n/when/.zarray", {{"zarr_format", 2}, {"shape", {2}}, {"chunks", {2}}, {"dtype", "<M8[ns]"},
                                    {"compressor", nullptr}, {"fill_value", nullptr}, {"order", "C"}, {"filters", nullptr}});
    struct Case {
        const char* key;
        std::string message;
    };
    const Case cases[] = {
        {"n/bool", "Unsupported zarr data type for point coordinates: bool"},
        {"n/half", "Unsupported zarr data type for point coordinates: float16"},
        {"n/when", "Array data type must have a V3 name"},
        {"n/none", "Failed to open array at n/none: no Zarr array at \"n/none\""},
    };
    // Only prefixes are compared, since an open failure appends the reader's own message.
    for (const auto& c : cases) {
        std::string error = error_text([&] { run_task(zarr_numeric_data::load_arr_as_numeric_data(s, c.key)); });
        EXPECT_TRUE(error.starts_with(c.message)) << c.key << ": " << error;
    }
}

TEST(ZarrNumericData, MemoisedLoads) {
    auto s = std::make_shared<MemoryStorage>();
    put_json(*s, "x/zarr.json", v3_array({4}, {4}, "float32", Json::array({bytes_codec()})));
    s->set("x/c/0", bytes_of(std::vector<float>{1, 2, 3, 4}));
    auto flaky = std::make_shared<FlakyStorage>(s);
    // The flag chooses between the memoised and the direct load.
    auto load = [&](bool memo) {
        return run_task(zarr_numeric_data::load_arr_as_numeric_data_memoized(flaky, "MemoisedLoads", "x", memo));
    };

    // A time-out is returned and leaves nothing behind.
    flaky->time_out_gets = true;
    try {
        load(true);
        ADD_FAILURE() << "loaded";
    } catch (const ArrayError& e) {
        // The failed load stores nothing, as the count of gets after it shows.
        EXPECT_TRUE(zarr::is_timed_out_array_error(e));
    }
    flaky->time_out_gets = false;

    // Counts are read on the inner store, so they record what passes through the wrapper.
    s->reset_counts();
    auto first = load(true);
    EXPECT_EQ(first->debug_text(), "Float32([1.0, 2.0, 3.0, 4.0])");
    EXPECT_EQ(s->counts().gets, 2u);  // metadata and chunk: the failed load stored nothing
    auto second = load(true);
    // A memoised load returns the same object the first load made.
    EXPECT_EQ(second.get(), first.get());
    EXPECT_EQ(s->counts().gets, 2u);  // no read at all
    auto bypass = load(false);
    // Bypassing the memo builds a new object and reads metadata and chunk again, so gets reach 4.
    EXPECT_NE(bypass.get(), first.get());
    EXPECT_EQ(s->counts().gets, 4u);
}

}  // namespace
