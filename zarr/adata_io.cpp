// Encodings, string and integer arrays, string columns and the dense and dispatching
// column readers. The sparse column readers are in adata_io_sparse.cpp.
#include "zarr/adata_io.hpp"

#include <optional>

#include "core/number_text.hpp"
#include "zarr/adata_io_detail.hpp"
#include "zarr/reader.hpp"
#include "zarr/zarr_numeric_data.hpp"

namespace kelvo::adata_io {
namespace {

using E = AnnDataEncoding;

// Reads elements [start, end) as the stored type T and wraps them in an IntArray without widening;
// read_int_array_range picks T from the array's data type name.
template <class T>
Task<IntArray> read_ints(const zarr::Array& array, std::uint64_t start, std::uint64_t end) {
    Elements<T> values = co_await array.read_range<T>(start, end);
    co_return IntArray(std::move(values));
}

// Reads the box in its stored type, then hands it to as_floats: a float32 read is passed through
// unchanged, a float64 read is rounded element by element into a new float list.
template <class T>
Task<Elements<float>> read_dense_subset(const zarr::Array& array, zarr::ArraySubset subset) {
    Elements<T> values = co_await array.read_subset<T>(std::move(subset));
    co_return detail::as_floats(std::move(values));
}

}  // namespace

namespace detail {

// For shape {500, 30} this returns 500. An empty shape fails with the same text as an
// out-of-bounds index 0.
std::uint64_t row_count(const std::vector<std::uint64_t>& shape) {
    if (shape.empty()) fail("index out of bounds: the len is 0 but the index is 0");
    return shape[0];
}

}  // namespace detail

// Tries the element as a group first, then as an array, so a group's failure is never reported;
// only the array's open error reaches the failure message.
Task<AnnDataEncoding> read_encoding(zarr::StoragePtr store, std::string path) {
    std::optional<json::Json> attributes;
    try {
        auto group_read = zarr::Group::open(store, path);
        zarr::Group group = co_await std::move(group_read);
        attributes = group.attributes();
    } catch (const HostException&) {
        throw;
    } catch (const Error&) {
        // Not a group (or not readable as one): the element may be an array.
    }
    // Attributes are still empty only when the group could not be opened, so the array open is
    // attempted just in that case.
    if (!attributes) {
        std::string error;
        try {
            auto array_read = zarr::Array::open(store, path);
            zarr::Array array = co_await std::move(array_read);
            attributes = array.attributes();
        } catch (const HostException&) {
            throw;
        } catch (const Error& e) {
            error = e.what();
        }
        // Reached only when both opens failed; `error` then holds the array's message.
        if (!attributes) fail("Failed to open AnnData element at \"{}\": {}", path, error);
    }
    // A ReadError from parsing the attributes becomes a request failure that names the path.
    try {
        co_return adata_metadata::read_anndata_encoding(*attributes);
    } catch (const ReadError& e) {
        fail("Invalid AnnData encoding attributes at \"{}\": {}", path, e.what());
    }
}

Task<std::vector<std::string>> read_string_array(zarr::StoragePtr store, std::string path) {
    auto array_read = zarr_numeric_data::open_array(std::move(store), path);
    const zarr::Array array = co_await std::move(array_read);
    std::vector<std::string> texts = co_await array.read_all<std::string>();
    co_return texts;
}

// Returns the matrix's shape as the attributes give it, without checking its length or values.
Task<std::vector<std::uint64_t>> read_sparse_matrix_shape(zarr::StoragePtr store, std::string path) {
    auto encoding_read = read_encoding(std::move(store), path);
    const E encoding = co_await std::move(encoding_read);
    if (const auto* csr = encoding.get_if<E::CsrMatrix>()) co_return csr->shape;
    if (const auto* csc = encoding.get_if<E::CscMatrix>()) co_return csc->shape;
    fail("Expected a csr_matrix or csc_matrix encoding at \"{}\", got {}", path, encoding.debug_text());
}

// For an int32 element of -1 this fails; for a uint8 element of 255 it returns 255.
std::uint64_t IntArray::offset_at(std::uint64_t i) const {
    return visit([i](const auto& values) -> std::uint64_t {
        if (i >= values.size()) fail("index out of bounds: the len is {} but the index is {}", values.size(), i);
        const auto v = values[i];
        // The negativity test exists only for signed element types; unsigned ones need no check.
        if constexpr (std::is_signed_v<std::decay_t<decltype(v)>>) {
            if (v < 0) fail("Sparse matrix offsets (indptr) must be non-negative");
        }
        return static_cast<std::uint64_t>(v);
    });
}

Task<IntArray> read_int_array_range(zarr::StoragePtr store, std::string path, std::uint64_t start, std::uint64_t end) {
    auto array_read = zarr_numeric_data::open_array(std::move(store), path);
    const zarr::Array array = co_await std::move(array_read);
    // Fails here, before any read, when the data type has no version 3 name.
    const std::string_view name = zarr_numeric_data::require_v3_name(array);
    // The element type is chosen (and refused) before any element is read.
    std::optional<Task<IntArray>> read = zarr_numeric_data::with_integer_type<Task<IntArray>>(
        name, [&]<class T>(zarr_numeric_data::ElementTag<T>) { return read_ints<T>(array, start, end); });
    // with_integer_type yields no task for a non-integer name, so the dtype is refused without
    // reading a single element.
    if (!read) fail("Unsupported dtype \"{}\" for sparse matrix index array \"{}\" (expected an integer type)", name, path);
    IntArray values = co_await std::move(*read);
    co_return values;
}

Task<std::vector<std::string>> read_string_column(zarr::StoragePtr store, std::string path, std::string_view unsupported) {
    auto encoding_read = read_encoding(store, path);
    const E encoding = co_await std::move(encoding_read);
    std::string array_path;
    // A nullable string array keeps its texts in the "values" member; its mask is never read, so
    // masked entries come back as whatever text is stored.
    if (encoding.is<E::StringArray>()) array_path = path;
    else if (encoding.is<E::NullableStringArray>()) array_path = path + "/values";
    else fail("Unsupported {} encoding at \"{}\": {}", unsupported, path, encoding.debug_text());
    auto texts_read = read_string_array(std::move(store), std::move(array_path));
    std::vector<std::string> texts = co_await std::move(texts_read);
    co_return texts;
}

Task<std::vector<std::string>> read_dataframe_index(zarr::StoragePtr store, std::string dataframe_path) {
    auto encoding_read = read_encoding(store, dataframe_path);
    const E encoding = co_await std::move(encoding_read);
    const auto* frame = encoding.get_if<E::DataFrame>();
    if (!frame) fail("Expected a dataframe encoding at \"{}\", got {}", dataframe_path, encoding.debug_text());
    // The frame's index attribute names a member of the frame group, so frame "obs" with index
    // "_index" reads "obs/_index".
    std::string index_path = dataframe_path + "/" + frame->index;
    auto texts_read = read_string_column(std::move(store), std::move(index_path), "dataframe index");
    std::vector<std::string> texts = co_await std::move(texts_read);
    co_return texts;
}

Task<Elements<float>> read_dense_column_f32(zarr::StoragePtr store, std::string array_path, std::uint64_t column) {
    auto array_read = zarr_numeric_data::open_array(std::move(store), array_path);
    const zarr::Array array = co_await std::move(array_read);
    const std::uint64_t rows = detail::row_count(array.shape());
    // Selects every row of one column: for shape {500, 30} and column 7 the ranges are {0,500} and
    // {7,8}, giving 500 values. saturating_add keeps the end from wrapping to 0 at the largest
    // column number.
    const std::pair<std::uint64_t, std::uint64_t> ranges[] = {{0, rows}, {column, zarr::saturating_add(column, 1)}};
    zarr::ArraySubset subset = zarr::ArraySubset::from_ranges(ranges);
    const std::string_view name = zarr_numeric_data::require_v3_name(array);
    // Only float32 and float64 are accepted; every other element type falls through to the failure
    // below.
    if (name == "float32") {
        Elements<float> values = co_await read_dense_subset<float>(array, std::move(subset));
        co_return values;
    }
    if (name == "float64") {
        Elements<float> values = co_await read_dense_subset<double>(array, std::move(subset));
        co_return values;
    }
    fail("Unsupported dtype \"{}\" for AnnData expression array \"{}\" (expected float32 or float64)", name, array_path);
}

Task<Elements<float>> read_matrix_column_f32(zarr::StoragePtr store, std::string matrix_path, std::uint64_t column,
                                                std::shared_ptr<CsrColumnWalk> csr_walk) {
    auto encoding_read = read_encoding(store, matrix_path);
    const E encoding = co_await std::move(encoding_read);
    std::optional<NumericData> sparse;
    // The shared walk is used only for a csr matrix whose path string equals the walk's own; any
    // other case gets a separate read.
    if (encoding.is<E::CsrMatrix>() && csr_walk && csr_walk->matrix_path() == matrix_path) {
        auto walked = csr_walk->column(column);
        Elements<float> values = co_await std::move(walked);
        co_return values;
    }
    if (encoding.is<E::CsrMatrix>()) {
        auto sparse_read = read_csr_column_numeric(std::move(store), std::move(matrix_path), column);
        sparse = co_await std::move(sparse_read);
    } else if (encoding.is<E::CscMatrix>()) {
        auto sparse_read = read_csc_column_numeric(std::move(store), std::move(matrix_path), column);
        sparse = co_await std::move(sparse_read);
    } else if (encoding.is<E::Array>()) {
        auto values_read = read_dense_column_f32(std::move(store), std::move(matrix_path), column);
        Elements<float> values = co_await std::move(values_read);
        co_return values;
    } else {
        fail("Unsupported AnnData expression matrix encoding at \"{}\": {}", matrix_path, encoding.debug_text());
    }
    // The sparse readers return the values' own type; as_f32 gives a shared, read-only float list,
    // which is copied into the returned column.
    std::shared_ptr<const Elements<float>> values = sparse->as_f32();
    co_return Elements<float>(*values);
}

}  // namespace kelvo::adata_io
