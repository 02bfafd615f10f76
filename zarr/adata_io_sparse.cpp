// One column of a sparse expression matrix as a dense column.
//
// Column-compressed (csc_matrix): the column's entries are stored together, so a read
// touches its two offsets, its row indices and its values, and scatters them.
//
// Row-compressed (csr_matrix): the column's entries are spread over every row, so every
// stored column index is looked at once, in row blocks and entry sub-blocks of bounded
// size; a sub-block's values are read only when it holds an entry of the column.
#include <optional>
#include <type_traits>

#include <fmt/ranges.h>

#include "core/number_text.hpp"
#include "zarr/adata_io.hpp"
#include "zarr/adata_io_detail.hpp"
#include "zarr/reader.hpp"
#include "zarr/zarr_numeric_data.hpp"

namespace kelvo::adata_io {
namespace {

template <class T>
using Elem = typename std::decay_t<T>::value_type;

// The values array of the matrix at `matrix_path`, and the call that reads the column in
// its element type; the type is refused before any offset, index or value is read.
struct ValuesArray {
    zarr::Array array;
    std::string path;
    std::string_view type_name;
};

Task<ValuesArray> open_values(const zarr::StoragePtr& store, const std::string& matrix_path) {
    std::string path = matrix_path + "/data";
    auto array_read = zarr_numeric_data::open_array(store, path);
    zarr::Array array = co_await std::move(array_read);
    const std::string_view name = zarr_numeric_data::require_v3_name(array);
    co_return ValuesArray{std::move(array), std::move(path), name};
}

[[noreturn]] void unsupported_values(const ValuesArray& values) {
    fail("Unsupported dtype \"{}\" for AnnData sparse expression matrix \"{}\"", values.type_name, values.path);
}

template <class T>
Task<NumericData> read_csc_values(zarr::StoragePtr store, std::string matrix_path, const zarr::Array& values,
                                  std::optional<IntArray> row_indices, std::uint64_t start, std::uint64_t end,
                                  std::uint64_t row_count) {
    std::vector<T> column = detail::zeroed_column<T>(row_count, matrix_path);
    if (row_indices) {
        const std::vector<T> entries = co_await values.read_range<T>(start, end);
        row_indices->visit([&](const auto& rows) {
            scatter_into<T, Elem<decltype(rows)>>(rows, entries, column);
        });
    }
    co_return NumericData::from_vector(std::move(column));
}

// The indptr array must hold an offset for every row and one past the last: checked
// before a column of `row_count` elements is allocated, so that a damaged shape cannot
// claim more rows than the matrix stores.
Task<void> check_offsets_cover_rows(const zarr::StoragePtr& store, const std::string& matrix_path,
                                    const std::string& offsets_path, std::uint64_t row_count) {
    auto offsets_read = zarr_numeric_data::open_array(store, offsets_path);
    const zarr::Array offsets = co_await std::move(offsets_read);
    const std::vector<std::uint64_t>& shape = offsets.shape();
    if (shape.size() != 1 || shape[0] <= row_count)
        fail("Sparse matrix \"{}\" has {} rows in its shape but its indptr array {} has shape [{}], not {} offsets",
             matrix_path, row_count, kelvo::quoted(offsets_path), fmt::join(shape, ", "), zarr::saturating_add(row_count, 1));
}

}  // namespace

Task<NumericData> read_csc_column_numeric(zarr::StoragePtr store, std::string matrix_path, std::uint64_t column) {
    auto shape_read = read_sparse_matrix_shape(store, matrix_path);
    const std::vector<std::uint64_t> shape = co_await std::move(shape_read);
    const std::uint64_t row_count = detail::row_count(shape);
    std::string offsets_path = matrix_path + "/indptr";
    auto offsets_read = read_int_array_range(store, std::move(offsets_path), column, zarr::saturating_add(column, 2));
    const IntArray offsets = co_await std::move(offsets_read);
    const std::uint64_t start = offsets.offset_at(0);
    const std::uint64_t end = offsets.offset_at(1);
    std::optional<IntArray> row_indices;
    if (start != end) {
        std::string indices_path = matrix_path + "/indices";
        auto row_indices_read = read_int_array_range(store, std::move(indices_path), start, end);
        row_indices = co_await std::move(row_indices_read);
    }
    auto values_read = open_values(store, matrix_path);
    const ValuesArray values = co_await std::move(values_read);
    std::optional<Task<NumericData>> read = zarr_numeric_data::with_element_type<Task<NumericData>>(values.type_name, [&]<class T>(zarr_numeric_data::ElementTag<T>) {
        return read_csc_values<T>(store, matrix_path, values.array, std::move(row_indices), start, end, row_count);
    });
    if (!read) unsupported_values(values);
    NumericData result = co_await std::move(*read);
    co_return result;
}

template <class T>
Task<std::vector<T>> read_csr_column_values(zarr::StoragePtr store, std::string matrix_path, const zarr::Array& values,
                                            std::uint64_t column, std::uint64_t row_count, std::uint64_t block_size) {
    if (block_size == 0) fail("The block size of a sparse column read must be at least 1");
    const std::string offsets_path = matrix_path + "/indptr";
    const std::string indices_path = matrix_path + "/indices";
    if (row_count > 0) {
        Task<void> check = check_offsets_cover_rows(store, matrix_path, offsets_path, row_count);
        co_await std::move(check);
    }
    std::vector<T> result = detail::zeroed_column<T>(row_count, matrix_path);
    // row_count + 1 offsets exist, so no block end below overflows.
    for (std::uint64_t row_start = 0; row_start < row_count; row_start += std::min(block_size, row_count - row_start)) {
        const std::uint64_t block_rows = std::min(block_size, row_count - row_start);
        auto offsets_read = read_int_array_range(store, offsets_path, row_start, row_start + block_rows + 1);
        const IntArray offsets = co_await std::move(offsets_read);
        const std::uint64_t first = offsets.offset_at(0);
        const std::uint64_t end = offsets.offset_at(block_rows);
        for (std::uint64_t sub_start = first; sub_start < end; sub_start = zarr::saturating_add(sub_start, block_size)) {
            const std::uint64_t sub_end = std::min(zarr::saturating_add(sub_start, block_size), end);
            auto indices_read = read_int_array_range(store, indices_path, sub_start, sub_end);
            const IntArray indices = co_await std::move(indices_read);
            const std::vector<std::uint64_t> matched =
                indices.visit([&](const auto& v) { return find_column_entries<Elem<decltype(v)>>(v, column); });
            if (matched.empty()) continue;
            std::vector<std::uint64_t> positions(matched.size());
            for (std::size_t i = 0; i < matched.size(); ++i) positions[i] = sub_start + matched[i];
            const std::vector<std::uint64_t> rows =
                offsets.visit([&](const auto& o) { return locate_entry_rows<Elem<decltype(o)>>(positions, o); });
            const std::vector<T> piece = co_await values.read_range<T>(sub_start, sub_end);
            for (std::size_t i = 0; i < matched.size(); ++i) {
                // Only offsets, indices and values that disagree with each other can put
                // a row or an entry out of range; nothing is written outside the column.
                const std::uint64_t row = row_start + rows[i];
                if (row >= result.size()) fail("index out of bounds: the len is {} but the index is {}", result.size(), row);
                if (matched[i] >= piece.size())
                    fail("index out of bounds: the len is {} but the index is {}", piece.size(), matched[i]);
                result[row] = piece[matched[i]];
            }
        }
    }
    co_return result;
}

namespace {
template <class T>
Task<NumericData> read_csr_numeric(zarr::StoragePtr store, std::string matrix_path, const zarr::Array& values,
                                   std::uint64_t column, std::uint64_t row_count) {
    std::vector<T> column_values =
        co_await read_csr_column_values<T>(std::move(store), std::move(matrix_path), values, column, row_count, kSparseBlockSize);
    co_return NumericData::from_vector(std::move(column_values));
}
}  // namespace

Task<NumericData> read_csr_column_numeric(zarr::StoragePtr store, std::string matrix_path, std::uint64_t column) {
    auto shape_read = read_sparse_matrix_shape(store, matrix_path);
    const std::vector<std::uint64_t> shape = co_await std::move(shape_read);
    const std::uint64_t row_count = detail::row_count(shape);
    auto values_read = open_values(store, matrix_path);
    const ValuesArray values = co_await std::move(values_read);
    std::optional<Task<NumericData>> read = zarr_numeric_data::with_element_type<Task<NumericData>>(values.type_name, [&]<class T>(zarr_numeric_data::ElementTag<T>) {
        return read_csr_numeric<T>(store, matrix_path, values.array, column, row_count);
    });
    if (!read) unsupported_values(values);
    NumericData result = co_await std::move(*read);
    co_return result;
}

#define KELVO_CSR_COLUMN_VALUES(T)                                                                                   \
    template Task<std::vector<T>> read_csr_column_values<T>(zarr::StoragePtr, std::string, const zarr::Array&, \
                                                            std::uint64_t, std::uint64_t, std::uint64_t);
KELVO_CSR_COLUMN_VALUES(std::uint8_t)
KELVO_CSR_COLUMN_VALUES(std::uint16_t)
KELVO_CSR_COLUMN_VALUES(std::uint32_t)
KELVO_CSR_COLUMN_VALUES(std::uint64_t)
KELVO_CSR_COLUMN_VALUES(std::int8_t)
KELVO_CSR_COLUMN_VALUES(std::int16_t)
KELVO_CSR_COLUMN_VALUES(std::int32_t)
KELVO_CSR_COLUMN_VALUES(std::int64_t)
KELVO_CSR_COLUMN_VALUES(float)
KELVO_CSR_COLUMN_VALUES(double)
#undef KELVO_CSR_COLUMN_VALUES

}  // namespace kelvo::adata_io
