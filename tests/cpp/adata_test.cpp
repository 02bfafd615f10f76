// AnnData readers on hand-written arrays in memory: encoding attributes, integer ranges
// and offsets, CSC and CSR columns (every edge of their algorithms, the reads they
// make), the dense and dispatching column readers, and the dot-plot loaders' memo.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "core/cache.hpp"
#include "core/time_limit.hpp"
#include "test_support.hpp"
#include "zarr/adata_io.hpp"
#include "zarr/adata_metadata.hpp"
#include "zarr/dotplot_data.hpp"
#include "zarr/reader.hpp"
#include "zarr/zarr_numeric_data.hpp"
#include "zarr_test_support.hpp"

namespace {

using namespace kelvo;
using namespace kelvo::test;
using adata_metadata::AnnDataEncoding;
using adata_metadata::read_anndata_encoding;
using json::Json;
using numeric_data::NumericData;
using zarr::MemoryStorage;

// ---- Writing AnnData elements into a MemoryStorage ------------------------------------

template <class T>
constexpr const char* kDtype = std::is_same_v<T, std::uint8_t>    ? "uint8"
                               : std::is_same_v<T, std::uint16_t> ? "uint16"
                               : std::is_same_v<T, std::uint32_t> ? "uint32"
                               : std::is_same_v<T, std::uint64_t> ? "uint64"
                               : std::is_same_v<T, std::int8_t>   ? "int8"
                               : std::is_same_v<T, std::int16_t>  ? "int16"
                               : std::is_same_v<T, std::int32_t>  ? "int32"
                               : std::is_same_v<T, std::int64_t>  ? "int64"
                               : std::is_same_v<T, float>         ? "float32"
                                                                  : "float64";

// An uncompressed version 3 array of `shape` in chunks of `chunk` rows (default: one
// chunk), C order; `dtype` overrides the name (for "bool" stored as bytes).
template <class T>
void put_array(MemoryStorage& s, const std::string& path, const std::vector<T>& values, std::vector<std::uint64_t> shape = {},
               std::uint64_t chunk = 0, const char* dtype = kDtype<T>, Json attributes = Json::object()) {
    // With no shape given, the values form one dimension of their own length, so put_array(s, "a",
    // {1, 2, 3}) writes an array of shape [3].
    if (shape.empty()) shape = {values.size()};
    // row counts the elements under one leading index, the product of every dimension after the
    // first; shape {3, 2} gives 2, and a one-dimensional shape gives 1.
    std::uint64_t row = 1;
    for (std::size_t d = 1; d < shape.size(); ++d) row *= shape[d];
    // A chunk of 0 means one chunk holding every leading row. The max keeps the chunk length at
    // least 1 even for an array of zero rows, for which the write loop below then writes no chunk
    // at all.
    if (chunk == 0) chunk = std::max<std::uint64_t>(shape[0], 1);
    // Only the first dimension is split. The chunk covers each trailing dimension whole, which is
    // why every chunk key below ends in "/0" for those dimensions.
    std::vector<std::uint64_t> chunk_shape = shape;
    chunk_shape[0] = chunk;
    for (auto& c : chunk_shape) c = std::max<std::uint64_t>(c, 1);
    // The fill value must match the dtype, so a "bool" array, whose bytes come from uint8 values,
    // gets false and any other dtype gets 0.
    Json doc = v3_array(shape, chunk_shape, dtype, Json::array({bytes_codec()}), dtype == std::string("bool") ? Json(false) : Json(0));
    doc["attributes"] = std::move(attributes);
    put_json(s, path + "/zarr.json", doc);
    // One chunk per k while its first row is inside the array; 37 rows in chunks of 5 give k from
    // 0 to 7, and the eighth chunk holds rows 35 and 36 only.
    for (std::uint64_t k = 0; k * chunk < shape[0]; ++k) {
        // Every chunk is written at full size, so the last one is padded with T{} past the end of
        // values, matching the zero fill value.
        std::vector<T> part(chunk * row, T{});
        // Element i of chunk k is element k * chunk * row + i of the C-order values, copied only
        // while that index is inside values.
        for (std::uint64_t i = 0; i < chunk * row && k * chunk * row + i < values.size(); ++i) part[i] = values[k * chunk * row + i];
        // The chunk key is "c/" and the leading chunk number, plus "/0" for each trailing
        // dimension; shape {3, 2} in chunks of 2 rows gives "X/c/0/0" and "X/c/1/0".
        std::string key = path + "/c/" + std::to_string(k);
        for (std::size_t d = 1; d < shape.size(); ++d) key += "/0";
        s.set(key, bytes_of(part));
    }
}

// Writes a one-dimensional string array whose texts are all in one chunk at "c/0", encoded with
// the vlen-utf8 codec and an empty-string fill value.
void put_strings(MemoryStorage& s, const std::string& path, const std::vector<std::string>& texts, Json attributes) {
    // The chunk length is at least 1, so an empty list of texts still describes a valid chunk
    // grid.
    Json doc = v3_array({texts.size()}, {std::max<std::size_t>(texts.size(), 1)}, "string",
                        Json::array({{{"name", "vlen-utf8"}}}), "");
    doc["attributes"] = std::move(attributes);
    put_json(s, path + "/zarr.json", doc);
    s.set(path + "/c/0", vlen_utf8(texts));
}

// A version 3 group node has only a zarr.json, holding its attributes; the sparse matrices and
// data frames below keep their encodings there.
void put_group(MemoryStorage& s, const std::string& path, Json attributes) {
    put_json(s, path + "/zarr.json", Json{{"zarr_format", 3}, {"node_type", "group"}, {"attributes", std::move(attributes)}});
}

// These are the attributes that mark a group as a csr_matrix or csc_matrix of the given shape, at
// encoding version "0.1.0", the only version the reader accepts for them.
Json sparse_attrs(const char* type, std::vector<std::uint64_t> shape) {
    return Json{{"encoding-type", type}, {"encoding-version", "0.1.0"}, {"shape", std::move(shape)}};
}

// A sparse matrix group: offsets, indices and values in the given types.
template <class O, class I, class V>
void put_sparse(MemoryStorage& s, const std::string& path, const char* type, std::vector<std::uint64_t> shape,
                const std::vector<O>& indptr, const std::vector<I>& indices, const std::vector<V>& data, std::uint64_t chunk = 0) {
    // The group's attributes carry the shape; the three arrays below share one chunk length, so a
    // test can make reads of offsets, indices and values fall on separate chunks.
    put_group(s, path, sparse_attrs(type, std::move(shape)));
    put_array(s, path + "/indptr", indptr, {}, chunk);
    put_array(s, path + "/indices", indices, {}, chunk);
    put_array(s, path + "/data", data, {}, chunk);
}

// Records the keys of every whole-value read; reads of keys below `failing` fail, as a
// time-out or as another storage failure.
class RecordingStorage final : public zarr::AsyncReadableStorage {
public:
    // The data lives here; RecordingStorage only watches and delays the reads that pass through to
    // it, and tests fill it directly through s->inner.
    std::shared_ptr<MemoryStorage> inner = std::make_shared<MemoryStorage>();
    // Key prefix whose chunk reads fail; empty turns failures off.
    std::string failing;
    // When true a failing read throws the storage time-out error, otherwise a plain StorageError,
    // so tests can check that the two are handled differently.
    bool time_out = true;
    std::chrono::milliseconds delay{0};  // of every chunk read, so that readers interleave

    // Each read is recorded first, then delayed, then possibly failed, and only then passed on to
    // the inner storage.
    Task<std::optional<zarr::Bytes>> get(std::string key) const override {
        {
            // The key is recorded before the delay, so the recorded order is the order in which
            // reads were asked for, even when they finish in another order.
            std::lock_guard lock(mutex_);
            keys_.push_back(key);
        }
        // Metadata reads are never delayed, so arrays open at once and only chunk reads
        // interleave.
        if (delay.count() > 0 && !key.ends_with("zarr.json")) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // Only chunk reads fail; zarr.json still loads, so the array opens and the failure comes
        // from the first chunk the reader actually fetches.
        if (!failing.empty() && key.starts_with(failing) && !key.ends_with("zarr.json")) {
            if (time_out) throw zarr::make_storage_error();
            throw zarr::StorageError("the disk is on fire");
        }
        std::optional<zarr::Bytes> value = co_await inner->get(std::move(key));
        co_return value;
    }
    // Partial reads go straight to the inner storage and are not recorded, so chunks_read and
    // reads count only whole-value gets.
    Task<std::optional<std::vector<zarr::RangeResult>>> get_partial_many(std::string key,
                                                                          std::vector<zarr::ByteRange> ranges) const override {
        auto value = co_await inner->get_partial_many(std::move(key), std::move(ranges));
        co_return value;
    }
    Task<std::optional<std::uint64_t>> size_key(std::string key) const override { return inner->size_key(std::move(key)); }
    // Claims partial-read support, so readers may use get_partial_many, whose calls are not
    // recorded.
    bool supports_get_partial() const noexcept override { return true; }

    // The chunk keys read below `prefix` since the last call, in order.
    std::vector<std::string> chunks_read(const std::string& prefix) {
        // Keys are filtered on prefix + "/c/", so only chunk reads of that one array are returned,
        // in request order.
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& k : keys_)
            if (k.starts_with(prefix + "/c/")) out.push_back(k);
        // Every recorded key is dropped, matched or not, so each call covers just the reads since
        // the previous call to chunks_read or reads.
        keys_.clear();
        return out;
    }
    // The count of every recorded read, metadata included, since the last call; clearing makes it
    // a marker that tests call before the step they measure.
    std::size_t reads() {
        std::lock_guard lock(mutex_);
        std::size_t n = keys_.size();
        keys_.clear();
        return n;
    }

private:
    // Both members are mutable because get is const; the mutex is needed because reads from
    // several coroutines can record keys at the same time.
    mutable std::mutex mutex_;
    mutable std::vector<std::string> keys_;
};

// Copies a column's values out of NumericData when it holds T, and throws with the column's dtype
// name otherwise, so a wrong element type fails the test rather than comparing as empty.
template <class T>
std::vector<T> values_of(const NumericData& column) {
    const auto* v = column.values_if<T>();
    if (!v) throw std::runtime_error("column of another type: " + std::string(column.dtype_name()));
    return std::vector<T>((*v)->begin(), (*v)->end());
}

// ---- Encodings ------------------------------------------------------------------------

TEST(AnnDataEncoding, AttributeReaderTable) {
    // The list of every encoding tag, in the order the reader's "unknown variant" message gives
    // them.
    const std::string all =
        "one of `anndata`, `raw`, `dict`, `nullable-integer`, `nullable-boolean`, `nullable-string-array`, "
        "`awkward-array`, `csr_matrix`, `csc_matrix`, `array`, `string-array`, `string`, `numeric-scalar`, "
        "`rec-array`, `categorical`, `dataframe`";
    struct Row {
        const char* label;
        const char* attributes;
        // Each row's expected text is either the decoded encoding's debug_text or the text of the
        // ReadError it raises.
        std::string expected;  // text form, or the reader's message
    };
    // The rows show the reader's rules: the tag is resolved first wherever it stands, keys it does
    // not use are ignored, and the remaining members are checked in their stored order, so the
    // first bad member decides the message.
    const Row rows[] = {
        {"csr", R"({"encoding-type": "csr_matrix", "encoding-version": "0.1.0", "shape": [5, 3]})",
         "CsrMatrix { shape: [5, 3], encoding_version: V0_1_0 }"},
        {"tag last, other keys ignored",
         R"({"column-order": 5, "ordered": true, "encoding-version": "0.2.0", "encoding-type": "categorical"})",
         "Categorical { ordered: true, encoding_version: V0_2_0 }"},
        {"array", R"({"encoding-type": "array", "encoding-version": "0.2.0"})", "Array { encoding_version: V0_2_0 }"},
        {"empty shape", R"({"encoding-type": "csc_matrix", "encoding-version": "0.1.0", "shape": []})",
         "CscMatrix { shape: [], encoding_version: V0_1_0 }"},
        {"shape with a fraction", R"({"encoding-type": "csr_matrix", "encoding-version": "0.1.0", "shape": [5, 2.5]})",
         "shape[1]: invalid type: floating point `2.5`, expected a whole number from 0 to 18,446,744,073,709,551,615"},
        {"negative shape", R"({"encoding-type": "csr_matrix", "encoding-version": "0.1.0", "shape": [-1, 2]})",
         "shape[0]: invalid value: integer `-1`, expected a whole number from 0 to 18,446,744,073,709,551,615"},
        {"shape not a list", R"({"encoding-type": "csr_matrix", "encoding-version": "0.1.0", "shape": "5"})",
         "shape: invalid type: string \"5\", expected a sequence"},
        {"column order before index", R"({"encoding-type": "dataframe", "encoding-version": "0.2.0", "_index": "_index"})",
         "missing field `column-order`"},
        {"empty column order",
         R"({"encoding-type": "dataframe", "encoding-version": "0.2.0", "_index": "a\"b", "column-order": []})",
         R"(DataFrame { column_order: [], index: "a\"b", encoding_version: V0_2_0 })"},
        {"column order of texts",
         R"({"encoding-type": "dataframe", "encoding-version": "0.2.0", "_index": "i", "column-order": ["x", 1]})",
         "[\"column-order\"][1]: invalid type: integer `1`, expected a string"},
        {"na-value left out", R"({"encoding-type": "nullable-string-array", "encoding-version": "0.1.0"})",
         "NullableStringArray { na_value: None, encoding_version: V0_1_0 }"},
        {"na-value null", R"({"encoding-type": "nullable-string-array", "encoding-version": "0.1.0", "na-value": null})",
         "NullableStringArray { na_value: None, encoding_version: V0_1_0 }"},
        {"na-value text", R"({"encoding-type": "nullable-string-array", "encoding-version": "0.1.0", "na-value": "NA"})",
         R"(NullableStringArray { na_value: Some("NA"), encoding_version: V0_1_0 })"},
        {"awkward", R"({"encoding-type": "awkward-array", "length": 3, "form": "f\n", "encoding-version": "0.1.0"})",
         R"(AwkwardArray { form: "f\n", length: 3, encoding_version: V0_1_0 })"},
        {"awkward without length", R"({"encoding-type": "awkward-array", "form": "f", "encoding-version": "0.1.0"})",
         "missing field `length`"},
        {"ordered not a bool", R"({"encoding-type": "categorical", "encoding-version": "0.2.0", "ordered": "yes"})",
         "ordered: invalid type: string \"yes\", expected a boolean"},
        {"version as a number", R"({"encoding-type": "string-array", "encoding-version": 2})",
         "[\"encoding-version\"]: invalid type: integer `2`, expected a string"},
        {"version with a blank", R"({"encoding-type": "raw", "encoding-version": "0.1.0 "})",
         R"(["encoding-version"]: expected literal "0.1.0", got "0.1.0 ")"},
        {"csr of version 0.2.0", R"({"encoding-type": "csr_matrix", "encoding-version": "0.2.0", "shape": [1, 1]})",
         R"(["encoding-version"]: expected literal "0.1.0", got "0.2.0")"},
        {"members in stored order: version before the missing shape",
         R"({"encoding-type": "csr_matrix", "encoding-version": "0.2.0"})", R"(["encoding-version"]: expected literal "0.1.0", got "0.2.0")"},
        {"members in stored order: shape before version",
         R"({"encoding-type": "csr_matrix", "shape": "x", "encoding-version": 5})",
         "shape: invalid type: string \"x\", expected a sequence"},
        {"missing version", R"({"encoding-type": "dict"})", "missing field `encoding-version`"},
        {"letter case", R"({"encoding-type": "CSR_matrix", "encoding-version": "0.1.0"})",
         "unknown variant `CSR_matrix`, expected " + all},
        {"no attributes", R"({})", "missing field `encoding-type`"},
        {"tag not a string", R"({"encoding-type": 5})", "invalid type: integer `5`, expected variant identifier"},
        {"unknown tag before a bad field", R"({"shape": "x", "encoding-type": "matrix"})",
         "unknown variant `matrix`, expected " + all},
    };
    for (const Row& row : rows) {
        std::string got;
        try {
            // A successful read is compared through debug_text, so one string column holds both
            // results and errors.
            got = read_anndata_encoding(Json::parse(row.attributes)).debug_text();
        } catch (const ReadError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, row.expected) << row.label;
    }
}

// Checks that a key present twice in the attribute object is refused, naming the key.
TEST(AnnDataEncoding, RepeatedKeys) {
    // Parsed text cannot repeat a key, but an object assembled elsewhere can.
    auto with_duplicate = [](Json object, const char* key, Json value) {
        // Appends a second member with the same key directly to the object's storage, bypassing
        // the lookup that would otherwise replace the first member.
        object.get_ref<Json::object_t&>().push_back({key, std::move(value)});
        return object;
    };
    Json csr = Json::parse(R"({"encoding-type": "csr_matrix", "encoding-version": "0.1.0", "shape": [1, 1]})");
    // The duplicate is refused even for the tag itself, and even though the second value ("raw")
    // is a tag of its own.
    EXPECT_EQ(error_text([&] { read_anndata_encoding(with_duplicate(csr, "encoding-type", "raw")); }),
              "duplicate field `encoding-type`");
    EXPECT_EQ(error_text([&] { read_anndata_encoding(with_duplicate(csr, "shape", Json::array())); }),
              "duplicate field `shape`");
}

// read_encoding opens the element at a store path and decodes its attributes, and any failure is
// reported with that path.
TEST(AnnDataEncoding, ReadThroughAStore) {
    auto s = std::make_shared<MemoryStorage>();
    put_group(*s, "m", sparse_attrs("csr_matrix", {2, 3}));
    put_array<std::int32_t>(*s, "arr", {1}, {}, 0, "int32", Json{{"encoding-type", "array"}, {"encoding-version", "0.2.0"}});
    put_group(*s, "bare", Json::object());
    // Paths begin with "/", while the nodes were written without it.
    EXPECT_EQ(run_task(adata_io::read_encoding(s, "/m")).debug_text(), "CsrMatrix { shape: [2, 3], encoding_version: V0_1_0 }");
    // An array is read after the group attempt fails.
    EXPECT_EQ(run_task(adata_io::read_encoding(s, "/arr")).debug_text(), "Array { encoding_version: V0_2_0 }");
    // A group without an encoding-type names the path and the missing field.
    EXPECT_EQ(error_text([&] { run_task(adata_io::read_encoding(s, "/bare")); }),
              "Invalid AnnData encoding attributes at \"/bare\": missing field `encoding-type`");
    // A path with no node fails to open at all; only the message's beginning is fixed.
    EXPECT_TRUE(error_text([&] { run_task(adata_io::read_encoding(s, "/none")); })
                    .starts_with("Failed to open AnnData element at \"/none\": "));
    // read_sparse_matrix_shape accepts only the two sparse encodings and prints any other in the
    // error.
    EXPECT_EQ(error_text([&] { run_task(adata_io::read_sparse_matrix_shape(s, "/arr")); }),
              "Expected a csr_matrix or csc_matrix encoding at \"/arr\", got Array { encoding_version: V0_2_0 }");
}

// ---- Integer ranges and offsets -------------------------------------------------------

TEST(AnnDataArrays, IntegerRangesKeepTheirTypeAndOffsetsAreChecked) {
    // The arrays cover a signed type holding a negative entry, an unsigned offset too large for
    // int64, a float dtype and a two-dimensional array.
    auto s = std::make_shared<MemoryStorage>();
    put_array<std::int64_t>(*s, "i64", {4, 5, 6, -1, 7});
    put_array<std::uint64_t>(*s, "u64", {0, std::uint64_t{1} << 63});
    put_array<double>(*s, "f64", {1.0});
    put_array<std::int32_t>(*s, "two_d", {1, 2, 3, 4}, {2, 2});

    // Reads the half-open range [1, 4) of {4, 5, 6, -1, 7}, giving 5, 6 and -1 as int64, the
    // stored type, without widening or conversion.
    adata_io::IntArray i64 = run_task(adata_io::read_int_array_range(s, "i64", 1, 4));
    ASSERT_NE(i64.get_if<std::int64_t>(), nullptr);
    EXPECT_EQ(*i64.get_if<std::int64_t>(), (std::vector<std::int64_t>{5, 6, -1}));
    EXPECT_EQ(i64.offset_at(1), 6u);
    // offset_at turns an element into an unsigned offset; element 2 is -1 and is refused by its
    // sign.
    EXPECT_EQ(error_text([&] { i64.offset_at(2); }), "Sparse matrix offsets (indptr) must be non-negative");
    // Index 3 is past the three elements read, and the bounds check gives its own message.
    EXPECT_EQ(error_text([&] { i64.offset_at(3); }), "index out of bounds: the len is 3 but the index is 3");
    // 2^63, above the int64 maximum, stays exact as an offset because the uint64 type is kept.
    EXPECT_EQ(run_task(adata_io::read_int_array_range(s, "u64", 0, 2)).offset_at(1), std::uint64_t{1} << 63);

    // A range of equal ends, {2, 2}, and one ending before it starts, {4, 1}, both read as empty
    // arrays of the stored type, not as errors.
    for (auto [start, end] : {std::pair<std::uint64_t, std::uint64_t>{2, 2}, {4, 1}}) {
        adata_io::IntArray empty = run_task(adata_io::read_int_array_range(s, "i64", start, end));
        ASSERT_NE(empty.get_if<std::int64_t>(), nullptr);
        EXPECT_EQ(empty.size(), 0u);
    }
    // The dtype is checked even for an empty range, so a float array never passes as offsets or
    // indices.
    EXPECT_EQ(error_text([&] { run_task(adata_io::read_int_array_range(s, "f64", 0, 0)); }),
              "Unsupported dtype \"float64\" for sparse matrix index array \"f64\" (expected an integer type)");
    // Read errors are the reader's, passed on for the caller to classify.
    auto read_error = [&](const char* path, std::uint64_t start, std::uint64_t end) -> std::optional<zarr::ArrayErrorKind> {
        try {
            run_task(adata_io::read_int_array_range(s, path, start, end));
        } catch (const zarr::ArrayError& e) {
            return e.kind();
        }
        return std::nullopt;
    };
    // The range [3, 9) ends past the 5 stored values.
    EXPECT_EQ(read_error("i64", 3, 9), zarr::ArrayErrorKind::Bounds);
    // A two-dimensional array is refused with the same Bounds kind.
    EXPECT_EQ(read_error("two_d", 0, 1), zarr::ArrayErrorKind::Bounds);
    EXPECT_TRUE(error_text([&] { run_task(adata_io::read_int_array_range(s, "none", 0, 1)); }).starts_with("Failed to open array"));
}

// ---- CSC ------------------------------------------------------------------------------

TEST(AnnDataCsc, ColumnsOfASmallMatrix) {
    // The recording storage lets the test see which chunks each column read touches.
    auto s = std::make_shared<RecordingStorage>();
    // Column c holds the entries from indptr[c] to indptr[c+1]: column 0 has rows 1 and 3 with
    // values 5 and 7, column 1 none, and column 2 row 0 with 9.
    put_sparse<std::int32_t, std::int32_t, float>(*s->inner, "m", "csc_matrix", {4, 3}, {0, 2, 2, 3}, {1, 3, 0}, {5, 7, 9});
    auto column = [&](std::uint64_t c) { return values_of<float>(run_task(adata_io::read_csc_column_numeric(s, "/m", c))); };
    EXPECT_EQ(column(0), (std::vector<float>{0, 5, 0, 7}));
    s->reads();
    // An empty column reads neither indices nor values (the values array is still opened).
    EXPECT_EQ(column(1), (std::vector<float>{0, 0, 0, 0}));
    EXPECT_TRUE(s->chunks_read("m/indices").empty());
    // Column 2 is the single entry at position 2, row 0, value 9, so the rest of the column is
    // zero.
    EXPECT_EQ(column(2), (std::vector<float>{9, 0, 0, 0}));
    try {
        // Column 3 needs indptr[4], past the four offsets stored, so it fails with a Bounds error
        // instead of reading as empty.
        column(3);
        ADD_FAILURE() << "column 3 read";
    } catch (const zarr::ArrayError& e) {
        EXPECT_EQ(e.kind(), zarr::ArrayErrorKind::Bounds);
    }
}

TEST(AnnDataCsc, EdgeCases) {
    auto s = std::make_shared<MemoryStorage>();
    auto text = [&](const char* path, std::uint64_t c) {
        return error_text([&] { run_task(adata_io::read_csc_column_numeric(s, path, c)); });
    };
    // Duplicate rows: the later entry wins.
    put_sparse<std::int32_t, std::int32_t, double>(*s, "dup", "csc_matrix", {3, 1}, {0, 3}, {2, 0, 2}, {1.5, 2.5, 3.5});
    EXPECT_EQ(values_of<double>(run_task(adata_io::read_csc_column_numeric(s, "dup", 0))), (std::vector<double>{2.5, 0, 3.5}));
    // Values of another type fail even for an empty column.
    put_sparse<std::int32_t, std::int32_t, std::uint8_t>(*s, "bool", "csc_matrix", {2, 2}, {0, 0, 1}, {0}, {1});
    // Rewrites the values array with dtype "bool"; column 0 has no entries (offsets 0 and 0), yet
    // the read still fails on the dtype.
    put_array<std::uint8_t>(*s, "bool/data", {1}, {}, 0, "bool");
    EXPECT_EQ(text("bool", 0), "Unsupported dtype \"bool\" for AnnData sparse expression matrix \"bool/data\"");
    // Negative and too large row indices.
    put_sparse<std::int32_t, std::int64_t, float>(*s, "neg", "csc_matrix", {2, 1}, {0, 1}, {-1}, {1});
    EXPECT_EQ(text("neg", 0), "Sparse matrix row index must be non-negative");
    put_sparse<std::int32_t, std::int64_t, float>(*s, "far", "csc_matrix", {2, 1}, {0, 1}, {2}, {1});
    EXPECT_EQ(text("far", 0), "index out of bounds: the len is 2 but the index is 2");
    // A negative offset is refused even though the column's end offset, 1, is valid.
    put_sparse<std::int64_t, std::int32_t, float>(*s, "negptr", "csc_matrix", {2, 1}, {-1, 1}, {0}, {1});
    EXPECT_EQ(text("negptr", 0), "Sparse matrix offsets (indptr) must be non-negative");
    // End below start: no entries.
    put_sparse<std::int32_t, std::int32_t, float>(*s, "back", "csc_matrix", {2, 1}, {3, 1}, {0, 1, 0, 1}, {1, 2, 3, 4});
    EXPECT_EQ(values_of<float>(run_task(adata_io::read_csc_column_numeric(s, "back", 0))), (std::vector<float>{0, 0}));
    // No rows: an empty column, or index past the end when there are entries.
    put_sparse<std::int32_t, std::int32_t, float>(*s, "rows0", "csc_matrix", {0, 5}, {0, 0, 1, 1, 1, 1}, {0}, {1});
    EXPECT_TRUE(values_of<float>(run_task(adata_io::read_csc_column_numeric(s, "rows0", 0))).empty());
    EXPECT_EQ(text("rows0", 1), "index out of bounds: the len is 0 but the index is 0");
    // Offsets and indices of different types, each read as stored.
    put_sparse<std::uint32_t, std::int64_t, std::int16_t>(*s, "mixed", "csc_matrix", {3, 2}, {0, 1, 3}, {2, 0, 1}, {-4, 5, 6});
    EXPECT_EQ(values_of<std::int16_t>(run_task(adata_io::read_csc_column_numeric(s, "mixed", 1))),
              (std::vector<std::int16_t>{5, 6, 0}));
    // An empty shape, and a shape too large for this machine, fail naming the matrix.
    put_sparse<std::int32_t, std::int32_t, float>(*s, "noshape", "csc_matrix", {}, {0, 0}, {0}, {1});
    EXPECT_EQ(text("noshape", 0), "index out of bounds: the len is 0 but the index is 0");
    // 10^12 rows are refused before a dense column of that length is allocated.
    put_sparse<std::int32_t, std::int32_t, float>(*s, "huge", "csc_matrix", {1'000'000'000'000, 2}, {0, 1, 1}, {0}, {1});
    EXPECT_TRUE(text("huge", 0).starts_with("A column of 1000000000000 rows of the AnnData matrix \"huge\" is too large"));
}

TEST(AnnDataCsc, ScatterOverEveryTypePair) {
    // Eight row-index types by ten value types: the same column everywhere.
    auto for_values = [&]<class I>(zarr_numeric_data::ElementTag<I>) {
        // For each value type V, rows {3, 0, 3} and values 1, 2, 3 scatter into 5 slots as {2, 0,
        // 0, 3, 0}: slot 0 gets 2, slot 3 gets 1 and then 3.
        auto check = [&]<class V>(zarr_numeric_data::ElementTag<V>) {
            const std::vector<I> rows{3, 0, 3};
            const std::vector<V> values{V(1), V(2), V(3)};
            EXPECT_EQ((adata_io::scatter_column<V, I>(rows, values, 5)), (std::vector<V>{V(2), 0, 0, V(3), 0}))
                << kDtype<V> << " by " << kDtype<I>;
            // With a length of 3, row 3 is out of range whatever the types.
            EXPECT_EQ(error_text([&] { adata_io::scatter_column<V, I>(rows, values, 3); }),
                      "index out of bounds: the len is 3 but the index is 3");
            return true;
        };
        // float32 first and the nine other names after make ten value types for each index type.
        zarr_numeric_data::with_element_type<bool>("float32", check);
        for (const char* name : {"uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64", "float64"})
            zarr_numeric_data::with_element_type<bool>(name, check);
        return true;
    };
    // Every integer dtype as the row-index type, eight in all; each runs all ten value types.
    for (const char* name : {"uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64"})
        zarr_numeric_data::with_integer_type<bool>(name, for_values);
    // The sign test comes before the range test.
    const std::vector<std::int8_t> negative{-1};
    const std::vector<float> one{1.0f};
    EXPECT_EQ(error_text([&] { adata_io::scatter_column<float, std::int8_t>(negative, one, 0); }),
              "Sparse matrix row index must be non-negative");
}

// ---- CSR ------------------------------------------------------------------------------

// A deterministic CSR matrix and its dense form.
struct Csr {
    std::uint64_t rows, cols;
    // CSR offsets start at 0 and gain one entry per row, the running count of entries.
    std::vector<std::int64_t> indptr{0};
    std::vector<std::int32_t> indices;
    std::vector<float> data;
    std::vector<float> dense;

    // dense starts all zeros, so cells without entries read as 0 just as the readers fill them.
    Csr(std::uint64_t rows, std::uint64_t cols, std::uint64_t seed) : rows(rows), cols(cols), dense(rows * cols, 0.0f) {
        std::uint64_t x = seed;
        // Each call advances x by one multiply and add modulo 2^64 and returns its upper bits, so
        // a seed always gives the same matrix.
        auto next = [&] { return x = x * 6364136223846793005ull + 1442695040888963407ull, x >> 33; };
        for (std::uint64_t r = 0; r < rows; ++r) {
            std::uint64_t n = next() % 4;  // 0 to 3 entries, some rows empty
            for (std::uint64_t k = 0; k < n; ++k) {
                std::uint64_t c = next() % cols;
                // next() % 1000 is 0 to 999, so values run from -20.0 to 79.9 in steps of 0.1,
                // negatives and zero included.
                float v = static_cast<float>(next() % 1000) / 10.0f - 20.0f;
                indices.push_back(static_cast<std::int32_t>(c));
                data.push_back(v);
                dense[r * cols + c] = v;  // a repeated column in a row: the later entry wins
            }
            // The running entry count closes row r, so row r's entries lie between indptr[r] and
            // indptr[r+1].
            indptr.push_back(static_cast<std::int64_t>(indices.size()));
        }
    }
    // Column c is every row's element c of the dense copy.
    std::vector<float> column(std::uint64_t c) const {
        std::vector<float> out(rows);
        for (std::uint64_t r = 0; r < rows; ++r) out[r] = dense[r * cols + c];
        return out;
    }
};

// Entries are stored in chunks of 5, so blocks of 1 to 7 rows cut across chunk edges and a block
// of 64 takes all 37 rows at once.
TEST(AnnDataCsr, SmallBlocksGiveTheDenseColumns) {
    auto s = std::make_shared<RecordingStorage>();
    const Csr m(37, 6, 7);
    put_sparse(*s->inner, "m", "csr_matrix", {m.rows, m.cols}, m.indptr, m.indices, m.data, 5);
    // read_csr_column_values takes the opened values array from its caller.
    zarr::Array values = run_task(zarr::Array::open(s, "m/data"));
    for (std::uint64_t block : {1, 2, 3, 4, 7, 64}) {
        for (std::uint64_t c = 0; c < m.cols; ++c) {
            // The fifth argument is the row count and the last one the block size; every block
            // size must give exactly the dense column.
            EXPECT_EQ(run_task(adata_io::read_csr_column_values<float>(s, "m", values, c, m.rows, block)), m.column(c))
                << "block " << block << " column " << c;
        }
    }
    // The dispatching reader finds CSR from the attributes and returns the same column.
    EXPECT_EQ(values_of<float>(run_task(adata_io::read_csr_column_numeric(s, "m", 4))), m.column(4));
}

TEST(AnnDataCsr, ValuesAreReadOnlyForSubBlocksThatMatch) {
    // Values are in chunks of 2: entries 0-3 (rows 0-1) fill chunks 0 and 1, and entries 4-7 (rows
    // 2-3) fill chunks 2 and 3.
    auto s = std::make_shared<RecordingStorage>();
    // Rows 0-1 hold column 0 only, rows 2-3 column 1 only; entries in chunks of 2.
    put_sparse<std::int32_t, std::uint8_t, float>(*s->inner, "m", "csr_matrix", {4, 300}, {0, 2, 4, 6, 8},
                                                  {0, 0, 0, 0, 1, 1, 1, 1}, {1, 2, 3, 4, 5, 6, 7, 8}, 2);
    zarr::Array values = run_task(zarr::Array::open(s, "m/data"));
    s->reads();
    // Column 1 is entries 4-7: row 2 gets 5 and then 6, row 3 gets 7 and then 8, so {0, 0, 6, 8};
    // only value chunks 2 and 3 are read.
    EXPECT_EQ(run_task(adata_io::read_csr_column_values<float>(s, "m", values, 1, 4, 2)), (std::vector<float>{0, 0, 6, 8}));
    EXPECT_EQ(s->chunks_read("m/data"), (std::vector<std::string>{"m/data/c/2", "m/data/c/3"}));
    // A column that uint8 indices cannot hold: every index is read, no value is.
    EXPECT_EQ(run_task(adata_io::read_csr_column_values<float>(s, "m", values, 299, 4, 2)), (std::vector<float>(4, 0.0f)));
    s->reads();
    // For column 256 every index chunk is still read, even though uint8 indices cannot reach it.
    EXPECT_EQ(run_task(adata_io::read_csr_column_values<float>(s, "m", values, 256, 4, 2)), (std::vector<float>(4, 0.0f)));
    const std::vector<std::string> all_indices{"m/indices/c/0", "m/indices/c/1", "m/indices/c/2", "m/indices/c/3"};
    EXPECT_EQ(s->chunks_read("m/indices"), all_indices);
    // A second read of 256; the data check sees only this read, since chunks_read above cleared
    // the record.
    EXPECT_EQ(run_task(adata_io::read_csr_column_values<float>(s, "m", values, 256, 4, 2)), (std::vector<float>(4, 0.0f)));
    EXPECT_TRUE(s->chunks_read("m/data").empty());
    // No rows: neither offsets, indices nor values are read.
    EXPECT_TRUE(run_task(adata_io::read_csr_column_values<float>(s, "m", values, 0, 0, 2)).empty());
    EXPECT_EQ(s->reads(), 0u);
}

TEST(AnnDataCsr, EdgeCases) {
    auto s = std::make_shared<MemoryStorage>();
    auto text = [&](const char* path, std::uint64_t c) {
        return error_text([&] { run_task(adata_io::read_csr_column_numeric(s, path, c)); });
    };
    // The same column twice in a row; special values unchanged; rows without entries.
    const double inf = std::numeric_limits<double>::infinity();
    // Row 0 has column 1 twice (1.0 and then -inf), row 1 is empty, and row 2 has column 1 as NaN
    // and column 0 as -2.0, so column 1 is {-inf, 0, NaN}.
    put_sparse<std::uint16_t, std::int16_t, double>(*s, "dup", "csr_matrix", {3, 2}, {0, 2, 2, 4}, {1, 1, 1, 0},
                                                    {1.0, -inf, std::nan(""), -2.0});
    std::vector<double> got = values_of<double>(run_task(adata_io::read_csr_column_numeric(s, "dup", 1)));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], -inf);
    EXPECT_EQ(got[1], 0.0);
    // NaN compares unequal to itself, so it is checked with isnan, not EXPECT_EQ.
    EXPECT_TRUE(std::isnan(got[2]));
    // The values' type is refused before any offset is read (these offsets are negative).
    put_sparse<std::int64_t, std::int32_t, std::uint8_t>(*s, "bool", "csr_matrix", {1, 1}, {-5, -5}, {0}, {1});
    put_array<std::uint8_t>(*s, "bool/data", {1}, {}, 0, "bool");
    EXPECT_EQ(text("bool", 0), "Unsupported dtype \"bool\" for AnnData sparse expression matrix \"bool/data\"");
    // The same negative offsets with float values reach the offsets check.
    put_sparse<std::int64_t, std::int32_t, float>(*s, "negptr", "csr_matrix", {1, 1}, {-5, -5}, {0}, {1});
    EXPECT_EQ(text("negptr", 0), "Sparse matrix offsets (indptr) must be non-negative");
    // A damaged shape that claims more rows than the offsets hold fails before the
    // column is allocated, naming the matrix.
    put_sparse<std::int32_t, std::int32_t, float>(*s, "huge", "csr_matrix", {1'000'000'000'000, 2}, {0, 1, 2}, {0, 1}, {1, 2});
    EXPECT_EQ(text("huge", 0),
              "Sparse matrix \"huge\" has 1000000000000 rows in its shape but its indptr array \"huge/indptr\" has shape [3], "
              "not 1000000000001 offsets");
    // Values shorter than the indices: the reader's bounds error, for the caller to classify.
    put_sparse<std::int32_t, std::int32_t, float>(*s, "short", "csr_matrix", {2, 2}, {0, 1, 3}, {0, 0, 0}, {1, 2});
    try {
        run_task(adata_io::read_csr_column_numeric(s, "short", 0));
        ADD_FAILURE() << "short values read";
    } catch (const zarr::ArrayError& e) {
        EXPECT_EQ(e.kind(), zarr::ArrayErrorKind::Bounds);
    }
}

// Columns read through one walk: started together or one after another (joining a walk
// under way), they are the dense columns, and the indices are read about once for all of
// them instead of once per column.
TEST(AnnDataCsrWalk, ColumnsJoiningAtAnyTimeAreTheDenseColumns) {
    using namespace std::chrono_literals;
    // 41 rows and 9 columns from seed 3; the same matrix serves every case.
    const Csr m(41, 9, 3);
    struct Case {
        const char* label;
        std::uint64_t block;
        std::chrono::milliseconds stagger;  // between the starts of successive columns
        // The bound on index-chunk reads is this number times the reads of one column alone.
        std::size_t most_passes;            // over the indices, for all columns together
    };
    const Case cases[] = {
        {"together, one block", 64, 0ms, 1},
        {"together, small blocks", 4, 0ms, 1},
        {"one after another, small blocks", 4, 3ms, 2},
        {"one after another, blocks of one", 1, 2ms, 2},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Fresh storage per case keeps each case's read counts apart.
        auto s = std::make_shared<RecordingStorage>();
        put_sparse(*s->inner, "m", "csr_matrix", {m.rows, m.cols}, m.indptr, m.indices, m.data, 5);
        // The chunk delay keeps a walk in progress long enough for later columns to join it.
        s->delay = 1ms;
        // One column alone: one pass.
        EXPECT_EQ(run_task(adata_io::CsrColumnWalk::make(s, "m", c.block)->column(2)), m.column(2));
        // pass is the number of index chunks that one column alone reads, the unit for
        // most_passes.
        const std::size_t pass = s->chunks_read("m/indices").size();
        auto walk = adata_io::CsrColumnWalk::make(s, "m", c.block);
        // Column 3 is asked for twice, so two readers wait for the same column of one walk.
        std::vector<std::uint64_t> columns{0, 3, 8, 3, 5, 1, 2, 4, 6, 7};
        auto read = [](std::shared_ptr<adata_io::CsrColumnWalk> walk, std::uint64_t column,
                       std::chrono::milliseconds after) -> Task<kelvo::Elements<float>> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, after);
            co_await timer.async_wait(boost::asio::use_awaitable);
            kelvo::Elements<float> values = co_await walk->column(column);
            co_return values;
        };
        std::vector<Task<kelvo::Elements<float>>> reads;
        // Reader i starts c.stagger * i after the first; with 3 ms and ten readers the last starts
        // 27 ms in.
        for (std::size_t i = 0; i < columns.size(); ++i) reads.push_back(read(walk, columns[i], c.stagger * i));
        // race_each runs all readers at once under a 60 second deadline, and the results come back
        // in request order.
        const auto got = run_task(time_limit::race_each(time_limit::Clock::now() + 60s, std::move(reads)));
        for (std::size_t i = 0; i < columns.size(); ++i) EXPECT_EQ(got[i], m.column(columns[i])) << "column " << columns[i];
        // Readers that arrive late may need a second pass for the rows they missed, hence a bound
        // of 2 passes in the staggered cases.
        EXPECT_LE(s->chunks_read("m/indices").size(), c.most_passes * pass);
    }
}

TEST(AnnDataCsrWalk, LeaversFailuresAndElementTypes) {
    using namespace std::chrono_literals;
    auto s = std::make_shared<RecordingStorage>();
    // 30 rows and 4 columns from seed 5, with entries in chunks of 5 and a 2 ms delay per chunk.
    const Csr m(30, 4, 5);
    put_sparse(*s->inner, "m", "csr_matrix", {m.rows, m.cols}, m.indptr, m.indices, m.data, 5);
    s->delay = 2ms;
    // A reader cancelled by its time limit leaves; the walk goes on for the others.
    {
        auto walk = adata_io::CsrColumnWalk::make(s, "m", 3);
        auto body = [&]() -> Task<void> {
            // A 5 ms limit on a reader of a delayed walk gives it up before its column is done,
            // while the reader of column 2 keeps going.
            auto quick = time_limit::within(walk->column(1), 5ms);
            auto patient = walk->column(2);
            auto both = time_limit::race_all(time_limit::Clock::now() + 60s, std::move(quick), std::move(patient));
            auto raced = co_await std::move(both);
            EXPECT_TRUE(raced.has_value());
            // The cancelled reader yields no value while the other still gets its full column.
            EXPECT_FALSE(std::get<0>(*raced).has_value());
            EXPECT_EQ(std::get<1>(*raced), m.column(2));
            // The walk serves a reader that comes afterwards.
            EXPECT_EQ(co_await walk->column(1), m.column(1));
        };
        run_task(body());
    }
    // A store time-out is every unfinished reader's failure.
    s->failing = "m/indices";
    {
        auto walk = adata_io::CsrColumnWalk::make(s, "m");
        std::vector<Task<kelvo::Elements<float>>> reads;
        for (std::uint64_t column : {0, 1, 2}) reads.push_back(walk->column(column));
        // Awaits the three readers one after another and counts those that failed with a time-out.
        auto settle = [&]() -> Task<int> {
            int timed_out = 0;
            for (auto& r : reads) {
                try {
                    co_await std::move(r);
                } catch (const zarr::ArrayError& e) {
                    timed_out += zarr::is_timed_out_array_error(e);
                }
            }
            co_return timed_out;
        };
        // All three readers of the walk get the failure, not just the one whose read hit it.
        EXPECT_EQ(run_task(settle()), 3);
    }
    s->failing.clear();
    s->delay = 0ms;
    // Integer and double values come back as the nearest floats; other types are refused.
    auto ms = std::make_shared<MemoryStorage>();
    // Column 1 has row 0 = 16,777,217, row 1 empty and row 2 = 7 (its entry at position 1 is
    // column 0); 16,777,217 is 2^24 + 1, which float cannot hold, so it becomes 16,777,216.
    put_sparse<std::uint16_t, std::int8_t, std::int64_t>(*ms, "ints", "csr_matrix", {3, 2}, {0, 1, 1, 3}, {1, 0, 1},
                                                         {16'777'217, -3, 7});
    EXPECT_EQ(run_task(adata_io::CsrColumnWalk::make(ms, "ints")->column(1)), (std::vector<float>{16'777'216.0f, 0, 7}));
    // Negative offsets again show that the bool values are refused before any offset is read.
    put_sparse<std::int64_t, std::int32_t, std::uint8_t>(*ms, "bool", "csr_matrix", {1, 1}, {-5, -5}, {0}, {1});
    put_array<std::uint8_t>(*ms, "bool/data", {1}, {}, 0, "bool");
    EXPECT_EQ(error_text([&] { run_task(adata_io::CsrColumnWalk::make(ms, "bool")->column(0)); }),
              "Unsupported dtype \"bool\" for AnnData sparse expression matrix \"bool/data\"");
    // Zero rows and a single offset: any column of the walk is empty.
    put_sparse<std::int32_t, std::int32_t, float>(*ms, "empty", "csr_matrix", {0, 3}, {0}, {}, {});
    EXPECT_TRUE(run_task(adata_io::CsrColumnWalk::make(ms, "empty")->column(2)).empty());
}

TEST(AnnDataCsr, FindColumnEntriesFitTable) {
    struct Row {
        const char* type;
        std::uint64_t fits, too_large;
    };
    // For each integer type, the largest column it can hold and the first one it cannot.
    const Row rows[] = {{"uint8", 255, 256},       {"uint16", 65535, 65536},       {"uint32", 4294967295u, 4294967296u},
                        {"int8", 127, 128},        {"int16", 32767, 32768},        {"int32", 2147483647u, 2147483648u},
                        {"int64", (1ull << 63) - 1, 1ull << 63}};
    for (const Row& row : rows) {
        zarr_numeric_data::with_integer_type<bool>(row.type, [&]<class I>(zarr_numeric_data::ElementTag<I>) {
            // With indices {fits, 1, fits, 0}, only positions 0 and 2 match the largest holdable
            // column.
            const std::vector<I> indices{I(row.fits), I(1), I(row.fits), I(0)};
            EXPECT_EQ(adata_io::find_column_entries<I>(indices, row.fits), (std::vector<std::uint64_t>{0, 2})) << row.type;
            // A column above the type's maximum matches nothing, and no index value is converted
            // to find that out.
            EXPECT_TRUE(adata_io::find_column_entries<I>(indices, row.too_large).empty()) << row.type;
            return true;
        });
    }
    // The uint64 maximum itself matches, at position 0.
    const std::vector<std::uint64_t> all_fit{~0ull, 1};
    EXPECT_EQ(adata_io::find_column_entries<std::uint64_t>(all_fit, ~0ull), (std::vector<std::uint64_t>{0}));
    // Negative stored indices never match.
    const std::vector<std::int8_t> negative{-1, -1};
    EXPECT_TRUE(adata_io::find_column_entries<std::int8_t>(negative, 255).empty());
}

TEST(AnnDataCsr, LocateEntryRows) {
    // Offsets of one block starting at 10: row 0 covers 10-11, row 1 is empty, row 2 covers 12-14
    // and row 3 covers 15-19.
    const std::vector<std::int8_t> offsets{10, 12, 12, 15, 20};
    const std::vector<std::uint64_t> positions{10, 11, 12, 14, 19};
    // Position 12 maps to row 2, not the empty row 1, and position 19 to row 3, the last before
    // offset 20.
    EXPECT_EQ(adata_io::locate_entry_rows<std::int8_t>(positions, offsets), (std::vector<std::uint64_t>{0, 0, 2, 2, 3}));
    const std::vector<std::uint64_t> before{9};
    // Position 9 lies before the block's first offset, 10.
    EXPECT_EQ(error_text([&] { adata_io::locate_entry_rows<std::int8_t>(before, offsets); }),
              "Sparse matrix entry position must lie at or after the block's first indptr offset");
    const std::vector<std::uint64_t> too_large{128};
    // 128 is above 127, the largest int8, so it cannot be compared with the int8 offsets.
    EXPECT_EQ(error_text([&] { adata_io::locate_entry_rows<std::int8_t>(too_large, offsets); }),
              "Sparse matrix entry position does not fit in the dtype of its indptr array");
}

// ---- Dense columns and the dispatch ---------------------------------------------------

TEST(AnnDataDense, ColumnsAndTypes) {
    auto s = std::make_shared<MemoryStorage>();
    const Json array_attrs{{"encoding-type", "array"}, {"encoding-version", "0.2.0"}};
    // X is 3 by 2 in chunks of 2 rows; row-major values give column 0 = 0.1, 2, 4 and column 1 =
    // 1, 3, 5.
    put_array<double>(*s, "X", {0.1, 1, 2, 3, 4, 5}, {3, 2}, 2, "float64", array_attrs);
    put_array<std::int32_t>(*s, "ints", {1, 2}, {1, 2}, 0, "int32", array_attrs);
    put_group(*s, "frame", Json{{"encoding-type", "dataframe"}, {"encoding-version", "0.2.0"}, {"_index", "i"}, {"column-order", Json::array()}});
    // The float64 0.1 comes back as the nearest float, 0.1f.
    EXPECT_EQ(run_task(adata_io::read_matrix_column_f32(s, "/X", 0)), (std::vector<float>{0.1f, 2, 4}));
    EXPECT_EQ(run_task(adata_io::read_matrix_column_f32(s, "/X", 1)), (std::vector<float>{1, 3, 5}));
    // A dense expression array must be float32 or float64; int32 is refused, naming its path.
    EXPECT_EQ(error_text([&] { run_task(adata_io::read_matrix_column_f32(s, "/ints", 0)); }),
              "Unsupported dtype \"int32\" for AnnData expression array \"/ints\" (expected float32 or float64)");
    // A dataframe is not an expression matrix, and the message prints the whole decoded encoding.
    EXPECT_EQ(error_text([&] { run_task(adata_io::read_matrix_column_f32(s, "/frame", 0)); }),
              "Unsupported AnnData expression matrix encoding at \"/frame\": DataFrame { column_order: [], index: \"i\", "
              "encoding_version: V0_2_0 }");
    // A sparse matrix of integers gives floats, 0 where there is no entry.
    put_sparse<std::int32_t, std::int32_t, std::int64_t>(*s, "counts", "csc_matrix", {3, 1}, {0, 1}, {1}, {7});
    // Column 0 has one entry, row 1 with 7 as int64, read as floats, with zeros elsewhere.
    EXPECT_EQ(run_task(adata_io::read_matrix_column_f32(s, "/counts", 0)), (std::vector<float>{0, 7, 0}));
}

// ---- Dot-plot loaders -----------------------------------------------------------------

TEST(DotplotData, SummariesCountAboveTheCutoff) {
    // Cells 0 to 3 take 0, 0.5, 1 and -2; the fifth value, 0.25, is not counted.
    const std::vector<float> values{0.0f, 0.5f, 1.0f, -2.0f, 0.25f};
    const std::vector<std::uint32_t> cells{0, 1, 2, 3};
    auto summary = [&](float cutoff) {
        return dotplot_data::summarize_gene_category(values, cells, "index", "g", "obs", "c", cutoff);
    };
    // At a cutoff of 0 the sum is -0.5 over 4 cells, and 2 values (0.5 and 1) lie above it.
    EXPECT_EQ(summary(0.0f), (dotplot_data::GeneSummary{"index", "g", "obs", "c", -0.5f, 4, 2}));
    EXPECT_EQ(summary(0.5f).n_expressing, 1u);  // a value equal to the cutoff is not counted
    // With a cutoff of -5 every chosen value lies above it, -2 included.
    EXPECT_EQ(summary(-5.0f).n_expressing, 4u);
    const std::vector<std::uint32_t> none;
    // No cells give a zero sum and zero counts rather than an error.
    EXPECT_EQ(dotplot_data::summarize_gene_category(values, none, "v", "g", "o", "c", 0.0f),
              (dotplot_data::GeneSummary{"v", "g", "o", "c", 0.0f, 0, 0}));
    const std::vector<float> with_nan{std::nanf(""), 1.0f};
    const std::vector<std::uint32_t> both{0, 1};
    // A NaN makes the sum NaN but is never above the cutoff, so only 1.0 is counted.
    auto nan_summary = dotplot_data::summarize_gene_category(with_nan, both, "v", "g", "o", "c", 0.0f);
    EXPECT_TRUE(std::isnan(nan_summary.sum));
    EXPECT_EQ(nan_summary.n_expressing, 1u);
    const std::vector<std::uint32_t> past{5};
    // Cell index 5 is past the 5 values, and the bounds check gives its own message.
    EXPECT_EQ(error_text([&] { dotplot_data::summarize_gene_category(values, past, "v", "g", "o", "c", 0.0f); }),
              "index out of bounds: the len is 5 but the index is 5");
}

// A small table: 4 cells, 2 genes; X as CSR, "counts" as CSC with other numbers.
std::shared_ptr<RecordingStorage> small_table() {
    // The table is written to the inner storage, so its reads are recorded like any other.
    auto s = std::make_shared<RecordingStorage>();
    MemoryStorage& m = *s->inner;
    const Json string_array{{"encoding-type", "string-array"}, {"encoding-version", "0.2.0"}};
    // var has its index "_index" (g0, g1) and a "symbol" column stored as a nullable string array
    // (A, B).
    put_group(m, "var", Json{{"encoding-type", "dataframe"}, {"encoding-version", "0.2.0"}, {"_index", "_index"},
                             {"column-order", {"symbol"}}});
    put_strings(m, "var/_index", {"g0", "g1"}, string_array);
    put_group(m, "var/symbol", Json{{"encoding-type", "nullable-string-array"}, {"encoding-version", "0.1.0"}});
    put_strings(m, "var/symbol/values", {"A", "B"}, Json::object());
    // obs/kind is categorical with categories t and b; cells 0 and 2 are t, cell 1 is b, and code
    // -1 leaves cell 3 in no category.
    put_group(m, "obs/kind", Json{{"encoding-type", "categorical"}, {"encoding-version", "0.2.0"}, {"ordered", false}});
    put_strings(m, "obs/kind/categories", {"t", "b"}, string_array);
    put_array<std::int8_t>(m, "obs/kind/codes", {0, 1, 0, -1});
    // X in CSR: row 0 has gene 1 = 1, row 1 gene 0 = 2, row 2 gene 1 = 3 and row 3 gene 1 = 4.
    put_sparse<std::int32_t, std::int32_t, float>(m, "X", "csr_matrix", {4, 2}, {0, 1, 2, 3, 4}, {1, 0, 1, 1}, {1, 2, 3, 4});
    // counts in CSC: gene 0 has no entries, gene 1 has rows 0 and 2 with 10 and 20.
    put_sparse<std::int32_t, std::int32_t, float>(m, "layers/counts", "csc_matrix", {4, 2}, {0, 0, 2}, {0, 2}, {10, 20});
    return s;
}

TEST(DotplotData, LoadersAndTheirMemo) {
    auto s = small_table();
    const std::string store = "dotplot-memo-test";
    // With no column given, the var names come from the data frame's index; "symbol" reads that
    // column's values instead.
    EXPECT_EQ(*run_task(dotplot_data::load_var_names(s, store, std::nullopt, true)), (std::vector<std::string>{"g0", "g1"}));
    EXPECT_EQ(*run_task(dotplot_data::load_var_names(s, store, "symbol", true)), (std::vector<std::string>{"A", "B"}));
    dotplot_data::ObsCategorical obs = run_task(dotplot_data::load_obs_categorical(s, store, "kind", true));
    EXPECT_EQ(*obs.labels, (std::vector<std::string>{"t", "b"}));
    // The codes keep their stored int8 type, -1 included.
    EXPECT_EQ(obs.codes->debug_text(), "Int8([0, 1, 0, -1])");

    auto request = std::make_shared<dotplot_data::SummaryRequest>();
    request->store_name = store;
    request->var_column = "index";
    request->obs_column = "kind";
    request->categories = {"t", "b", "none"};
    // Category t covers cells 0 and 2 and b covers cell 1, while "none" has no cells.
    request->cells = {{"t", {0, 2}}, {"b", {1}}};
    auto summaries = [&](std::optional<std::string> layer, bool memo) {
        // Each call copies the request, so its layer and memo setting do not change the shared one
        // used later.
        auto r = std::make_shared<dotplot_data::SummaryRequest>(*request);
        r->layer = std::move(layer);
        r->memo = memo;
        return *run_task(dotplot_data::load_gene_summaries_for_gene(s, r, "g1", 1));
    };
    s->reads();
    const auto x = summaries(std::nullopt, true);
    ASSERT_EQ(x.size(), 3u);
    // Gene g1 from X: t takes cells 0 and 2 with 1 and 3, a sum of 4, 2 cells and 2 above 0; b
    // takes cell 1, which has no g1 entry.
    EXPECT_EQ(x[0], (dotplot_data::GeneSummary{"index", "g1", "kind", "t", 4.0f, 2, 2}));
    EXPECT_EQ(x[1], (dotplot_data::GeneSummary{"index", "g1", "kind", "b", 0.0f, 1, 0}));
    EXPECT_EQ(x[2], (dotplot_data::GeneSummary{"index", "g1", "kind", "none", 0.0f, 0, 0}));
    EXPECT_GT(s->reads(), 0u);
    // The same again on this thread reads nothing; without the memo everything again.
    EXPECT_EQ(summaries(std::nullopt, true), x);
    EXPECT_EQ(s->reads(), 0u);
    EXPECT_EQ(summaries(std::nullopt, false), x);
    EXPECT_GT(s->reads(), 0u);
    // Another expression matrix of the same table has its own summaries.
    const auto counts = summaries("counts", true);
    EXPECT_EQ(counts[0].sum, 30.0f);
    EXPECT_EQ(counts[1].sum, 0.0f);

    // A time-out of the expression column is no result; another storage failure fails
    // the request naming the gene and the matrix.
    s->failing = "X/data";
    EXPECT_FALSE(run_task(dotplot_data::load_gene_summaries_for_gene(s, request, "g0", 0)).has_value());
    // A storage failure that is not a time-out becomes an error naming the gene and the matrix.
    s->time_out = false;
    EXPECT_TRUE(error_text([&] { run_task(dotplot_data::load_gene_summaries_for_gene(s, request, "g0", 0)); })
                    .starts_with("Failed to read the expression of gene \"g0\" from \"/X\": "));
    s->failing.clear();

    // A var column that does not exist fails to open, naming its path.
    EXPECT_TRUE(error_text([&] { run_task(dotplot_data::load_var_names(s, store, "none", false)); })
                    .starts_with("Failed to open AnnData element at \"/var/none\": "));
    // A categorical var column is refused as a source of names, and the message prints its
    // encoding.
    put_group(*s->inner, "var/chrom", Json{{"encoding-type", "categorical"}, {"encoding-version", "0.2.0"}, {"ordered", false}});
    EXPECT_EQ(error_text([&] { run_task(dotplot_data::load_var_names(s, store, "chrom", false)); }),
              "Unsupported var column encoding at \"/var/chrom\": Categorical { ordered: false, encoding_version: V0_2_0 }");
}

}  // namespace
