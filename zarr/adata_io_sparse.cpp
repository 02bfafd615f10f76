// One column of a sparse expression matrix as a dense column.
//
// Column-compressed (csc_matrix): the column's entries are stored together, so a read
// touches its two offsets, its row indices and its values, and scatters them.
//
// Row-compressed (csr_matrix): the column's entries are spread over every row, so every
// stored column index is looked at once, in row blocks and entry sub-blocks of bounded
// size; a sub-block's values are read only when it holds an entry of the column.
#include <algorithm>
#include <optional>
#include <type_traits>

#include <fmt/ranges.h>

#include "core/fifo_gate.hpp"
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
    Elements<T> column = detail::zeroed_column<T>(row_count, matrix_path);
    if (row_indices) {
        const Elements<T> entries = co_await values.read_range<T>(start, end);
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
Task<Elements<T>> read_csr_column_values(zarr::StoragePtr store, std::string matrix_path, const zarr::Array& values,
                                            std::uint64_t column, std::uint64_t row_count, std::uint64_t block_size) {
    if (block_size == 0) fail("The block size of a sparse column read must be at least 1");
    const std::string offsets_path = matrix_path + "/indptr";
    const std::string indices_path = matrix_path + "/indices";
    if (row_count > 0) {
        Task<void> check = check_offsets_cover_rows(store, matrix_path, offsets_path, row_count);
        co_await std::move(check);
    }
    Elements<T> result = detail::zeroed_column<T>(row_count, matrix_path);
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
            const Elements<T> piece = co_await values.read_range<T>(sub_start, sub_end);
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
    Elements<T> column_values =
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

// ---- One walk for many columns ------------------------------------------------------

namespace {

// The columns being read in one step, and which of them a stored column index is.
class WantedColumns {
public:
    explicit WantedColumns(std::vector<std::uint64_t> columns) : columns_(std::move(columns)) {
        std::sort(columns_.begin(), columns_.end());
        columns_.erase(std::unique(columns_.begin(), columns_.end()), columns_.end());
        // Column positions come from the var names, so a table over them is small; a
        // column beyond the table's reach is searched for instead.
        if (!columns_.empty() && columns_.back() < kTableLimit) {
            table_.assign(columns_.back() + 1, -1);
            for (std::size_t i = 0; i < columns_.size(); ++i) table_[columns_[i]] = static_cast<std::int32_t>(i);
        }
    }
    std::size_t size() const { return columns_.size(); }
    std::uint64_t operator[](std::size_t i) const { return columns_[i]; }

    // The position of `column` among the wanted ones, or -1.
    std::int32_t find(std::uint64_t column) const {
        if (!table_.empty()) return column < table_.size() ? table_[column] : -1;
        const auto it = std::lower_bound(columns_.begin(), columns_.end(), column);
        return it != columns_.end() && *it == column ? static_cast<std::int32_t>(it - columns_.begin()) : -1;
    }

private:
    static constexpr std::uint64_t kTableLimit = std::uint64_t{1} << 22;
    std::vector<std::uint64_t> columns_;
    std::vector<std::int32_t> table_;
};

// The entries of `indices` that hold a wanted column: their positions (ascending) and
// which wanted column each is.
template <class I>
void find_wanted_entries(std::span<const I> indices, const WantedColumns& wanted, std::vector<std::uint64_t>& positions,
                         std::vector<std::int32_t>& which) {
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const I v = indices[i];
        if constexpr (std::is_signed_v<I>) {
            if (v < 0) continue;
        }
        const std::int32_t w = wanted.find(static_cast<std::uint64_t>(v));
        if (w < 0) continue;
        positions.push_back(i);
        which.push_back(w);
    }
}

}  // namespace

struct CsrColumnWalk::State {
    // A place in the walk: an entry sub-block of a row block. A row block without
    // entries is one step of its own, so that the walk passes every row block.
    struct Step {
        std::uint64_t block = 0;
        std::uint64_t sub = 0;
        bool operator==(const Step&) const = default;
    };
    // One column being read.
    struct Reader {
        std::uint64_t column = 0;
        std::optional<Step> joined;  // the first step the reader took part in
        bool done = false;
        Elements<float> values;
    };

    zarr::StoragePtr store;
    std::string matrix_path;
    std::string offsets_path, indices_path;
    std::uint64_t block_size;
    std::shared_ptr<FifoGate> turn = FifoGate::make(1);  // who walks

    bool set_up = false;
    std::uint64_t row_count = 0;
    zarr::Array values;
    std::string values_type;
    std::vector<std::shared_ptr<Reader>> readers;  // not done yet
    Step at;                                   // the next step
    std::optional<std::uint64_t> offsets_block;    // the row block whose offsets are held
    IntArray offsets;
    std::exception_ptr failure;

    std::uint64_t block_count() const { return (row_count + block_size - 1) / block_size; }

    Task<void> set_up_once() {
        if (set_up) co_return;
        auto shape_read = read_sparse_matrix_shape(store, matrix_path);
        const std::vector<std::uint64_t> shape = co_await std::move(shape_read);
        const std::uint64_t rows = detail::row_count(shape);
        auto values_read = open_values(store, matrix_path);
        ValuesArray opened = co_await std::move(values_read);
        if (!zarr_numeric_data::with_element_type<bool>(opened.type_name, [](auto) { return true; }))
            unsupported_values(opened);
        if (rows > 0) {
            Task<void> check = check_offsets_cover_rows(store, matrix_path, offsets_path, rows);
            co_await std::move(check);
        }
        row_count = rows;
        values = std::move(opened.array);
        values_type = std::string(opened.type_name);
        set_up = true;
    }

    // Stored values [start, end) of the matrix as 32-bit floats.
    Task<Elements<float>> read_values(std::uint64_t start, std::uint64_t end) const {
        std::optional<Task<Elements<float>>> read = zarr_numeric_data::with_element_type<Task<Elements<float>>>(
            values_type, [&]<class T>(zarr_numeric_data::ElementTag<T>) { return read_values_as_f32<T>(values, start, end); });
        Elements<float> piece = co_await std::move(*read);
        co_return piece;
    }

    template <class T>
    static Task<Elements<float>> read_values_as_f32(const zarr::Array& values, std::uint64_t start, std::uint64_t end) {
        Elements<T> piece = co_await values.read_range<T>(start, end);
        co_return detail::as_floats(std::move(piece));
    }

    // One step for every reader not yet done; then the walk moves on, and a reader is
    // done once it has come round to where it joined.
    Task<void> step() {
        // The readers this step is for: those there when its entries are looked at, so
        // that a reader arriving while the step reads joins it.
        std::vector<std::shared_ptr<Reader>> taking;
        auto take = [&] {
            for (const std::shared_ptr<Reader>& r : readers) {
                if (!r->joined) {
                    r->values = detail::zeroed_column<float>(row_count, matrix_path);
                    r->joined = at;
                }
                taking.push_back(r);
            }
        };
        const std::uint64_t row_start = at.block * block_size;
        const std::uint64_t block_rows = std::min(block_size, row_count - row_start);
        if (offsets_block != at.block) {
            offsets_block.reset();
            auto offsets_read = read_int_array_range(store, offsets_path, row_start, row_start + block_rows + 1);
            offsets = co_await std::move(offsets_read);
            offsets_block = at.block;
        }
        const std::uint64_t first = offsets.offset_at(0);
        const std::uint64_t end = offsets.offset_at(block_rows);
        const std::uint64_t sub_start = zarr::saturating_add(first, zarr::saturating_mul(at.sub, block_size));
        const std::uint64_t sub_end = std::min(zarr::saturating_add(sub_start, block_size), end);
        if (sub_start >= end) take();
        if (sub_start < end) {
            auto indices_read = read_int_array_range(store, indices_path, sub_start, sub_end);
            const IntArray indices = co_await std::move(indices_read);
            take();
            std::vector<std::uint64_t> columns;
            for (const auto& r : taking) columns.push_back(r->column);
            const WantedColumns wanted(std::move(columns));
            std::vector<std::uint64_t> positions;
            std::vector<std::int32_t> which;
            indices.visit([&](const auto& v) { find_wanted_entries<Elem<decltype(v)>>(v, wanted, positions, which); });
            if (!positions.empty()) {
                std::vector<std::uint64_t> absolute(positions.size());
                for (std::size_t i = 0; i < positions.size(); ++i) absolute[i] = sub_start + positions[i];
                const std::vector<std::uint64_t> rows =
                    offsets.visit([&](const auto& o) { return locate_entry_rows<Elem<decltype(o)>>(absolute, o); });
                auto values_read = read_values(sub_start, sub_end);
                const Elements<float> piece = co_await std::move(values_read);
                // The readers of each wanted column (a column may be asked for twice).
                std::vector<std::vector<Reader*>> by_column(wanted.size());
                for (const auto& r : taking) by_column[static_cast<std::size_t>(wanted.find(r->column))].push_back(r.get());
                for (std::size_t i = 0; i < positions.size(); ++i) {
                    // Only offsets, indices and values that disagree with each other can
                    // put a row or an entry out of range; nothing is written outside.
                    const std::uint64_t row = row_start + rows[i];
                    if (row >= row_count) fail("index out of bounds: the len is {} but the index is {}", row_count, row);
                    if (positions[i] >= piece.size())
                        fail("index out of bounds: the len is {} but the index is {}", piece.size(), positions[i]);
                    for (Reader* r : by_column[static_cast<std::size_t>(which[i])]) r->values[row] = piece[positions[i]];
                }
            }
        }
        at = sub_end < end ? Step{at.block, at.sub + 1} : Step{(at.block + 1) % block_count(), 0};
        for (const auto& r : taking)
            if (r->joined == at) r->done = true;
        std::erase_if(readers, [](const auto& r) { return r->done; });
    }
};

CsrColumnWalk::CsrColumnWalk(std::unique_ptr<State> state) : state_(std::move(state)) {}
CsrColumnWalk::~CsrColumnWalk() = default;

std::shared_ptr<CsrColumnWalk> CsrColumnWalk::make(zarr::StoragePtr store, std::string matrix_path,
                                                   std::uint64_t block_size) {
    if (block_size == 0) fail("The block size of a sparse column read must be at least 1");
    auto state = std::make_unique<State>();
    state->store = std::move(store);
    state->offsets_path = matrix_path + "/indptr";
    state->indices_path = matrix_path + "/indices";
    state->matrix_path = std::move(matrix_path);
    state->block_size = block_size;
    return std::shared_ptr<CsrColumnWalk>(new CsrColumnWalk(std::move(state)));
}

const std::string& CsrColumnWalk::matrix_path() const { return state_->matrix_path; }

Task<Elements<float>> CsrColumnWalk::column(std::uint64_t column) {
    std::shared_ptr<State> st = state_;
    auto reader = std::make_shared<State::Reader>();
    reader->column = column;
    st->readers.push_back(reader);
    // A reader that leaves early (cancelled, or failed) is no longer walked for.
    struct Leave {
        State& st;
        const std::shared_ptr<State::Reader>& reader;
        ~Leave() { std::erase(st.readers, reader); }
    } leave{*st, reader};

    auto waiting = st->turn->enter();
    FifoGate::Permit turn = co_await std::move(waiting);
    while (!reader->done) {
        if (st->failure) std::rethrow_exception(st->failure);
        try {
            Task<void> set_up = st->set_up_once();
            co_await std::move(set_up);
            if (st->row_count == 0) break;
            Task<void> step = st->step();
            co_await std::move(step);
        } catch (const zarr::ArrayError&) {
            st->failure = std::current_exception();
            throw;
        }
    }
    co_return std::move(reader->values);
}

#define KELVO_CSR_COLUMN_VALUES(T)                                                                                   \
    template Task<Elements<T>> read_csr_column_values<T>(zarr::StoragePtr, std::string, const zarr::Array&, \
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
