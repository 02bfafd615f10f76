/*
 * Loads the dot plot's inputs from an AnnData Zarr store and reduces one gene's expression to a
 * summary per category. The var names and the obs column's labels and codes are each read through
 * a memo cache keyed by store and column. find_genes maps the requested genes to matrix columns,
 * and collect_category_cells maps the requested categories to their cell lists.
 * load_gene_summaries_for_gene then reads one gene's expression column, memoised, and runs
 * summarize_gene_category once per category, memoising each summary under its own key. The cell
 * lists must already sit in the shared SummaryRequest, which the per-gene loads only read.
 */
#include "zarr/dotplot_data.hpp"

#include <limits>
#include <string_view>

#include "core/error.hpp"
#include "core/join.hpp"
#include "core/numeric_cast.hpp"
#include "core/number_text.hpp"
#include "zarr/adata_io.hpp"
#include "zarr/zarr_numeric_data.hpp"

namespace kelvo::dotplot_data {
namespace {

using numeric_data::NumericData;

// The column part of the var-names memo key when no var column is given; the layer uses the same
// word as the summaries' var_column.
const std::string kIndex = "index";

// Without a var column, the names are the "/var" frame's index. Otherwise they come from the
// string column "/var/<column>", and read errors call it the "var column".
Task<std::vector<std::string>> read_var_names(zarr::StoragePtr store, std::optional<std::string> var_column) {
    if (!var_column) {
        auto names_read = adata_io::read_dataframe_index(std::move(store), "/var");
        std::vector<std::string> names = co_await std::move(names_read);
        co_return names;
    }
    std::string path = "/var/" + *var_column;
    auto names_read = adata_io::read_string_column(std::move(store), std::move(path), "var column");
    std::vector<std::string> names = co_await std::move(names_read);
    co_return names;
}

// Reads the category labels at "/obs/<column>/categories" through the string-vector memo, keyed by
// store name and column.
Task<SharedTexts> load_labels(zarr::StoragePtr store, std::string store_name, std::string obs_column, bool memo) {
    cache::MemoKey key{"dotplot_obs_categories", std::move(store_name), obs_column};
    // The loader captures the store handle and the column by value, so it holds no references into
    // this coroutine's parameters.
    cache::MemoLoader<std::vector<std::string>> loader = [store = std::move(store), obs_column] {
        return adata_io::read_string_array(store, "/obs/" + obs_column + "/categories");
    };
    Task<SharedTexts> memoised = cache::use_memo_vec_string(std::move(key), memo, std::move(loader));
    SharedTexts labels = co_await std::move(memoised);
    co_return labels;
}

// Works like load_labels but for the per-cell codes at "/obs/<column>/codes", read as numeric
// data. It uses its own tag, so the labels and codes of one column are cached as separate entries.
Task<std::shared_ptr<const NumericData>> load_codes(zarr::StoragePtr store, std::string store_name, std::string obs_column,
                                                    bool memo) {
    cache::MemoKey key{"dotplot_obs_codes", std::move(store_name), obs_column};
    cache::MemoLoader<NumericData> loader = [store = std::move(store), obs_column] {
        return zarr_numeric_data::load_arr_as_numeric_data(store, "/obs/" + obs_column + "/codes");
    };
    Task<std::shared_ptr<const NumericData>> memoised = cache::use_memo_numeric_data(std::move(key), memo, std::move(loader));
    std::shared_ptr<const NumericData> codes = co_await std::move(memoised);
    co_return codes;
}

}  // namespace

std::string matrix_path(const std::optional<std::string>& layer) { return layer ? "/layers/" + *layer : "/X"; }

Task<SharedTexts> load_var_names(zarr::StoragePtr store, std::string store_name, std::optional<std::string> var_column,
                                 bool memo) {
    // An absent var column is keyed as "index"; for example, store "pbmc" with no column gives
    // ["dotplot_var_names", "pbmc", "index"].
    cache::MemoKey key{"dotplot_var_names", std::move(store_name), var_column.value_or(kIndex)};
    cache::MemoLoader<std::vector<std::string>> loader = [store = std::move(store), var_column] {
        return read_var_names(store, var_column);
    };
    Task<SharedTexts> memoised = cache::use_memo_vec_string(std::move(key), memo, std::move(loader));
    SharedTexts names = co_await std::move(memoised);
    co_return names;
}

Task<ObsCategorical> load_obs_categorical(zarr::StoragePtr store, std::string store_name, std::string obs_column, bool memo) {
    // The labels load gets copies of the store, name and column so that the codes load can take
    // the originals by move.
    Task<SharedTexts> labels = load_labels(store, store_name, obs_column, memo);
    Task<std::shared_ptr<const NumericData>> codes = load_codes(std::move(store), std::move(store_name), std::move(obs_column), memo);
    // Both run at once; the first failure ends the other and is the one reported.
    auto both = try_join(std::move(labels), std::move(codes));
    auto [loaded_labels, loaded_codes] = co_await std::move(both);
    co_return ObsCategorical{std::move(loaded_labels), std::move(loaded_codes)};
}

FoundGenes find_genes(const std::vector<std::string>& var_names, const std::vector<std::string>& requested) {
    std::unordered_map<std::string_view, std::uint64_t> positions;
    positions.reserve(var_names.size());
    // The keys are views into var_names, which outlives the map within this call. insert_or_assign
    // lets a later duplicate overwrite an earlier one, so a repeated name keeps its last column.
    for (std::size_t i = 0; i < var_names.size(); ++i) positions.insert_or_assign(var_names[i], i);
    FoundGenes out;
    // Each request is looked up on its own: a gene asked for twice appears twice in found, and
    // missing keeps the request order.
    for (const std::string& gene : requested) {
        const auto it = positions.find(gene);
        if (it == positions.end()) out.missing.push_back(gene);
        else out.found.emplace_back(gene, it->second);
    }
    return out;
}

CategoryCells collect_category_cells(const std::vector<std::string>& categories, const std::vector<std::string>& labels,
                                     const NumericData& codes) {
    std::unordered_map<std::string_view, std::uint64_t> label_codes;
    label_codes.reserve(labels.size());
    // Maps each label to its position, which is its code; a repeated label keeps its last
    // position.
    for (std::size_t i = 0; i < labels.size(); ++i) label_codes.insert_or_assign(labels[i], i);

    CategoryCells out;
    // The list of each code that names a requested category.
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>*> lists;
    for (const std::string& category : categories) {
        // operator[] creates an empty list for every requested category, found or not; a category
        // requested twice shares one list.
        std::vector<std::uint32_t>& list = out.cells[category];
        const auto it = label_codes.find(category);
        if (it == label_codes.end()) out.missing.push_back(category);
        else lists.insert_or_assign(it->second, &list);
    }
    // Codes of any stored type are read here as 32-bit floats.
    const std::shared_ptr<const Elements<float>> values = codes.as_f32();
    // Cell indices are stored as uint32, so a column of more than 4294967295 cells is refused
    // before any index could wrap.
    if (values->size() > std::numeric_limits<std::uint32_t>::max())
        fail("An obs column of {} cells has more cells than a dot plot can index", values->size());
    for (std::size_t i = 0; i < values->size(); ++i) {
        const float code = (*values)[i];
        // A negative code such as -1 is skipped. A code with no requested category, for example 3
        // when only codes 0 and 2 were asked for, finds no list and is dropped.
        if (code < 0.0f) continue;
        const auto it = lists.find(saturating_cast<std::uint64_t>(code));
        if (it != lists.end()) it->second->push_back(static_cast<std::uint32_t>(i));
    }
    return out;
}

GeneSummary summarize_gene_category(std::span<const float> values, std::span<const std::uint32_t> cells,
                                    std::string var_column, std::string gene, std::string obs_column, std::string category,
                                    float cutoff) {
    float sum = 0.0f;
    std::uint32_t expressing = 0;
    for (std::uint32_t c : cells) {
        // Each cell is checked before reading, so a bad index fails with both numbers instead of
        // reading past the span.
        if (c >= values.size()) fail("index out of bounds: the len is {} but the index is {}", values.size(), c);
        const float v = values[c];
        sum += v;
        // Example: cutoff 0 and values 0, 0.5, 2 give sum 2.5, 3 cells and 2 expressing.
        if (v > cutoff) ++expressing;
    }
    return GeneSummary{std::move(var_column), std::move(gene), std::move(obs_column), std::move(category), sum,
                       static_cast<std::uint32_t>(cells.size()), expressing};
}

Task<std::optional<std::vector<GeneSummary>>> load_gene_summaries_for_gene(zarr::StoragePtr store,
                                                                          std::shared_ptr<const SummaryRequest> request,
                                                                          std::string gene, std::uint64_t column) {
    // The shared_ptr parameter keeps the request alive for the coroutine's whole life, so this
    // reference stays valid across the await.
    const SummaryRequest& r = *request;
    std::string matrix = matrix_path(r.layer);
    // The key names the gene, not its column index: with the store, matrix and var column, the
    // gene name identifies the column.
    cache::MemoKey key{"dotplot_expr", r.store_name, matrix, r.var_column, gene};
    // The loader copies the matrix path and column and shares the request's CSR walk, so every
    // gene of one request can use the same walk.
    cache::MemoLoader<Elements<float>> loader = [store, matrix, column, walk = r.csr_walk] {
        return adata_io::read_matrix_column_f32(store, matrix, column, walk);
    };
    Task<std::shared_ptr<const Elements<float>>> memoised = cache::use_memo_vec_f32(std::move(key), r.memo, std::move(loader));
    std::shared_ptr<const Elements<float>> values;
    std::string failure;
    bool timed_out = false;
    // Only zarr::ArrayError is caught; any other exception propagates unchanged.
    try {
        values = co_await std::move(memoised);
    } catch (const zarr::ArrayError& e) {
        timed_out = zarr::is_timed_out_array_error(e);
        failure = e.what();
    }
    // A timed-out read gives nullopt, which the layer counts as an incomplete gene rather than a
    // failure.
    if (timed_out) co_return std::nullopt;
    // With no values after a caught error that was not a timeout, the request fails and the
    // error's text is appended.
    if (!values) fail("Failed to read the expression of gene \"{}\" from \"{}\": {}", gene, matrix, failure);

    // The cutoff is part of each summary's key as text, so summaries under different cutoffs are
    // separate entries.
    const std::string cutoff = shortest_text(r.expression_cutoff);
    const std::vector<std::uint32_t> no_cells;
    std::vector<GeneSummary> summaries;
    summaries.reserve(r.categories.size());
    for (const std::string& category : r.categories) {
        cache::MemoKey summary_key{"dotplot_gene_summary", r.store_name, matrix, r.var_column, gene, r.obs_column, category, cutoff};
        std::shared_ptr<const GeneSummary> summary;
        // With memo off, the summary cache is neither read nor written, and each summary is
        // recomputed.
        if (r.memo) summary = cache::memo_find<GeneSummaryCache>(summary_key);
        if (!summary) {
            const auto found = r.cells.find(category);
            // A category absent from the cell map is summarised over no cells: sum 0, 0 cells, 0
            // expressing.
            const std::vector<std::uint32_t>& cells = found == r.cells.end() ? no_cells : found->second;
            summary = std::make_shared<const GeneSummary>(
                summarize_gene_category(*values, cells, r.var_column, gene, r.obs_column, category, r.expression_cutoff));
            if (r.memo) cache::memo_insert<GeneSummaryCache>(summary_key, summary);
        }
        // The summary is copied out of the shared, possibly cached, object.
        summaries.push_back(*summary);
    }
    co_return summaries;
}

}  // namespace kelvo::dotplot_data
