// Reading the elements of an AnnData table stored in Zarr, through the Zarr reader
// (zarr/reader.hpp): element encodings, string arrays, integer ranges and sparse matrix
// shapes, and single columns of the expression matrix (compressed sparse row or column,
// or dense) as dense per-cell columns.
//
// Two kinds of failure, kept apart so that callers can tell "not loaded yet" from
// "broken":
//   - what concerns the structure of the stored data (an element that cannot be opened,
//     missing or invalid encoding attributes, a wrong encoding, an element type that is
//     not allowed, a negative offset or index, arrays that contradict each other, a
//     column too large to allocate) throws kelvo::Error and fails the request;
//   - errors of reading array contents (a store failure or time-out, a chunk that cannot
//     be decoded, a range past the end of an array) are the reader's zarr::ArrayError,
//     passed on unchanged for the caller to test with zarr::is_timed_out_array_error.
//
// Nothing here caches: every call opens what it reads anew. The memo of
// whole columns and gene summaries is the dot-plot loader's (zarr/dotplot_data.hpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/async.hpp"
#include "core/error.hpp"
#include "core/numeric_data.hpp"
#include "core/zarr.hpp"
#include "zarr/adata_metadata.hpp"

namespace kelvo::zarr {
class Array;
}

namespace kelvo::adata_io {

using adata_metadata::AnnDataEncoding;
using numeric_data::NumericData;

// ---- Encodings ------------------------------------------------------------------------

// The encoding of the element at `path`: opened as a group, else as an array (the group's
// open error is dropped). Fails the request with "Failed to open AnnData element at
// "<path>": <the array's open error>" or "Invalid AnnData encoding attributes at
// "<path>": <the attribute reader's message>".
Task<AnnDataEncoding> read_encoding(zarr::StoragePtr store, std::string path);

// ---- Arrays ---------------------------------------------------------------------------

// Every element of the array at `path` as text, all dimensions flattened in C order. An
// array that cannot be opened fails the request; a data type that is not a string type
// and every other read failure are the reader's ArrayError.
Task<std::vector<std::string>> read_string_array(zarr::StoragePtr store, std::string path);

// The `shape` of the sparse matrix group at `path`, unchecked. Any encoding but
// csr_matrix or csc_matrix fails the request with "Expected a csr_matrix or csc_matrix
// encoding at "<path>", got <its text form>".
Task<std::vector<std::uint64_t>> read_sparse_matrix_shape(zarr::StoragePtr store, std::string path);

// Integers of one of the eight stored types, held as stored (nothing widened): the
// offsets and indices of a sparse matrix.
class IntArray {
public:
    using Storage = std::variant<Elements<std::uint8_t>, Elements<std::uint16_t>, Elements<std::uint32_t>,
                                 Elements<std::uint64_t>, Elements<std::int8_t>, Elements<std::int16_t>,
                                 Elements<std::int32_t>, Elements<std::int64_t>>;

    IntArray() = default;
    template <class T>
    explicit IntArray(Elements<T> values) : values_(std::move(values)) {}

    std::size_t size() const {
        return std::visit([](const auto& v) { return v.size(); }, values_);
    }
    // Calls f with the typed list.
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit(std::forward<F>(f), values_);
    }
    template <class T>
    const Elements<T>* get_if() const noexcept {
        return std::get_if<Elements<T>>(&values_);
    }

    // Element i as an offset: unsigned elements zero-extended, signed ones sign-extended.
    // Fails the request for i at or past the end and, with "Sparse matrix offsets
    // (indptr) must be non-negative", for a negative element.
    std::uint64_t offset_at(std::uint64_t i) const;

private:
    Storage values_;
};

// Elements [start, end) of the one-dimensional integer array at `path` (none when end <=
// start), in the array's own element type. Fails the request when the array cannot be
// opened, its data type has no version 3 name ("Array data type must have a V3 name") or
// is not one of the eight integer types ("Unsupported dtype "<name>" for sparse matrix
// index array "<path>" (expected an integer type)"), all before any element is read;
// read failures are the reader's ArrayError.
Task<IntArray> read_int_array_range(zarr::StoragePtr store, std::string path, std::uint64_t start, std::uint64_t end);

// ---- Sparse expression columns --------------------------------------------------------

// Sparse rows and entries are read in pieces of at most this many: memory stays bounded
// whatever the number of stored entries.
inline constexpr std::uint64_t kSparseBlockSize = 4'718'592;

// Whether the non-negative `v` is a value of the integer type `To`.
template <class To>
bool fits(std::uint64_t v) {
    return v <= static_cast<std::uint64_t>(std::numeric_limits<To>::max());
}

// A dense column of `length` elements with values[i] at rows[i] (the later entry wins
// when a row repeats) and zero elsewhere; pairs past the shorter list are ignored. Fails
// the request on a negative row ("Sparse matrix row index must be non-negative", tested
// first) or a row at or past `length`, as each entry is written.
template <class V, class I>
Elements<V> scatter_column(std::span<const I> rows, std::span<const V> values, std::uint64_t length);
// The same into a column that holds zeros (or whatever is to stay where no entry is).
template <class V, class I>
void scatter_into(std::span<const I> rows, std::span<const V> values, Elements<V>& out);

// The positions in `indices` (ascending) whose element equals `column`; none at all when
// the column does not fit the element type. Negative indices never match.
template <class I>
std::vector<std::uint64_t> find_column_entries(std::span<const I> indices, std::uint64_t column);

// For each absolute entry position (ascending), the row within a block whose offsets
// (block rows + 1 of them, non-decreasing) are `offsets`: the last row whose first offset
// is at or before it. Fails the request with "Sparse matrix entry position does not fit
// in the dtype of its indptr array" or "Sparse matrix entry position must lie at or after
// the block's first indptr offset".
template <class O>
std::vector<std::uint64_t> locate_entry_rows(std::span<const std::uint64_t> positions, std::span<const O> offsets);

// One column of the csc_matrix group at `matrix_path` as a dense column of the values'
// element type, one element per row of its shape. Reads the column's two offsets, its row
// indices and values only.
Task<NumericData> read_csc_column_numeric(zarr::StoragePtr store, std::string matrix_path, std::uint64_t column);

// One column of the csr_matrix group at `matrix_path`, read in row blocks and entry
// sub-blocks of kSparseBlockSize; values are read only for sub-blocks holding an entry
// of the column.
Task<NumericData> read_csr_column_numeric(zarr::StoragePtr store, std::string matrix_path, std::uint64_t column);

// The scan behind read_csr_column_numeric, for values of type T in the opened `values`
// array, with a block size of the caller's choice.
template <class T>
Task<Elements<T>> read_csr_column_values(zarr::StoragePtr store, std::string matrix_path, const zarr::Array& values,
                                            std::uint64_t column, std::uint64_t row_count, std::uint64_t block_size);

// Columns of one csr_matrix read together: every stored entry is looked at once for all
// the columns being read instead of once per column. A column asked for while the walk
// is under way joins it at the next entry sub-block and is done when the walk has come
// round to where it joined, so columns that arrive at different times still share most
// of one pass. One request's reads of one matrix share a walk; they must run on one
// strand (the request's executor). The walk holds the blocks it reads (offsets and, per
// sub-block, indices and values: a few tens of megabytes) and one dense column per
// column being read.
//
// A column comes back as 32-bit floats, each stored value converted to the nearest one
// (the values' element type must be one of the ten numeric types). A reader whose
// coroutine is cancelled leaves the walk; the next one carries it on. The first read
// failure is every unfinished column's failure.
class CsrColumnWalk {
public:
    static std::shared_ptr<CsrColumnWalk> make(zarr::StoragePtr store, std::string matrix_path,
                                               std::uint64_t block_size = kSparseBlockSize);
    ~CsrColumnWalk();
    CsrColumnWalk(const CsrColumnWalk&) = delete;
    CsrColumnWalk& operator=(const CsrColumnWalk&) = delete;

    const std::string& matrix_path() const;
    // Column `column` of the matrix, one value per row.
    Task<Elements<float>> column(std::uint64_t column);

private:
    struct State;
    explicit CsrColumnWalk(std::unique_ptr<State> state);
    std::shared_ptr<State> state_;
};

// ---- Dot-plot readers -----------------------------------------------------------------

// The index column of the data frame at `dataframe_path` ("string-array" or
// "nullable-string-array"). Fails the request with "Expected a dataframe encoding at
// "<path>", got <text form>" or "Unsupported dataframe index encoding at "<path>": <text
// form>".
Task<std::vector<std::string>> read_dataframe_index(zarr::StoragePtr store, std::string dataframe_path);

// The texts of a string column: a "string-array" itself, a "nullable-string-array" its
// "values" member (its mask is not read); `unsupported` names the element in the failure
// for any other encoding ("Unsupported <unsupported> encoding at "<path>": <text form>").
Task<std::vector<std::string>> read_string_column(zarr::StoragePtr store, std::string path, std::string_view unsupported);

// One column of the expression matrix at `matrix_path` as 32-bit floats, one per row:
// csr_matrix, csc_matrix or a dense float32/float64 "array". Any other encoding fails the
// request with "Unsupported AnnData expression matrix encoding at "<path>": <text form>".
// A csr_matrix column is found by walking every stored entry in blocks of millions, so a
// caller reading many columns of one matrix at once passes a `csr_walk` of that matrix,
// which finds them all in one pass.
Task<Elements<float>> read_matrix_column_f32(zarr::StoragePtr store, std::string matrix_path, std::uint64_t column,
                                                std::shared_ptr<CsrColumnWalk> csr_walk = nullptr);

// One column of the two-dimensional dense array at `array_path`, float32 as stored and
// float64 rounded to the nearest float32. Any other element type fails the request with
// "Unsupported dtype "<name>" for AnnData expression array "<path>" (expected float32 or
// float64)".
Task<Elements<float>> read_dense_column_f32(zarr::StoragePtr store, std::string array_path, std::uint64_t column);

// ---- Template definitions -------------------------------------------------------------

template <class V, class I>
void scatter_into(std::span<const I> rows, std::span<const V> values, Elements<V>& out) {
    const std::size_t n = std::min(rows.size(), values.size());
    for (std::size_t i = 0; i < n; ++i) {
        const I row = rows[i];
        if constexpr (std::is_signed_v<I>) {
            if (row < 0) fail("Sparse matrix row index must be non-negative");
        }
        const auto r = static_cast<std::uint64_t>(row);
        if (r >= out.size()) fail("index out of bounds: the len is {} but the index is {}", out.size(), r);
        out[r] = values[i];
    }
}

template <class V, class I>
Elements<V> scatter_column(std::span<const I> rows, std::span<const V> values, std::uint64_t length) {
    Elements<V> out(length, V{});
    scatter_into(rows, values, out);
    return out;
}

template <class I>
std::vector<std::uint64_t> find_column_entries(std::span<const I> indices, std::uint64_t column) {
    std::vector<std::uint64_t> matched;
    if (!fits<I>(column)) return matched;
    const I wanted = static_cast<I>(column);
    for (std::size_t i = 0; i < indices.size(); ++i)
        if (indices[i] == wanted) matched.push_back(i);
    return matched;
}

template <class O>
std::vector<std::uint64_t> locate_entry_rows(std::span<const std::uint64_t> positions, std::span<const O> offsets) {
    std::vector<std::uint64_t> rows;
    rows.reserve(positions.size());
    for (std::uint64_t p : positions) {
        if (!fits<O>(p)) fail("Sparse matrix entry position does not fit in the dtype of its indptr array");
        const O position = static_cast<O>(p);
        const auto count = static_cast<std::uint64_t>(std::upper_bound(offsets.begin(), offsets.end(), position) - offsets.begin());
        if (count == 0) fail("Sparse matrix entry position must lie at or after the block's first indptr offset");
        rows.push_back(count - 1);
    }
    return rows;
}

}  // namespace kelvo::adata_io
