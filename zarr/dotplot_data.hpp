// The dot plot's data from an AnnData table stored in Zarr: the var names (the genes that
// label the expression matrix's columns), a categorical obs column (the category of every
// cell), one gene's expression column, and its summary per category.
//
// Every loader reads through a shared store handle and remembers what it loaded in the
// memo caches (core/cache.hpp) when the memo switch is on, under keys that
// start with a tag naming the entry:
//   ["dotplot_var_names", store, var column or "index"]                 names
//   ["dotplot_obs_categories", store, obs column]                        labels
//   ["dotplot_obs_codes", store, obs column]                             codes
//   ["dotplot_expr", store, matrix path, var column, gene]               expression column
//   ["dotplot_gene_summary", store, matrix path, var column, gene, obs column, category,
//    cutoff as shortest text]                                             one summary
// The matrix path is part of the summary's key: summaries of two expression matrices of
// one table ("/X" and "/layers/counts") are different numbers.
// A load that fails or times out stores nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async.hpp"
#include "core/cache.hpp"
#include "core/numeric_data.hpp"
#include "core/zarr.hpp"
#include "zarr/adata_io.hpp"

namespace kelvo::dotplot_data {

struct GeneSummary {
    std::string var_column;  // the var column the gene names come from, or "index"
    std::string gene;
    std::string obs_column;
    std::string category;
    float sum = 0.0f;                // of the gene's values over the category's cells
    std::uint32_t n_cells = 0;       // cells of the category
    std::uint32_t n_expressing = 0;  // of those, cells whose value is above the cutoff

    bool operator==(const GeneSummary&) const = default;
};

// The memo of gene summaries (USE_MEMO_CACHE_GENE_SUMMARY).
struct GeneSummaryCache {
    using Value = GeneSummary;
    static std::size_t bytes(const Value& v) {
        return sizeof(v) + cache::heap_bytes(v.var_column) + cache::heap_bytes(v.gene) + cache::heap_bytes(v.obs_column) +
               cache::heap_bytes(v.category);
    }
};

using SharedTexts = std::shared_ptr<const std::vector<std::string>>;

// The expression matrix: "/X" without a layer name, else "/layers/<name>".
std::string matrix_path(const std::optional<std::string>& layer);

// The var names, position i naming column i of the expression matrix: the texts of the
// var column "/var/<var_column>" (string-array or nullable-string-array; any other
// encoding fails the request with "Unsupported var column encoding at "<path>": ..."), or
// without one the index column of the "/var" data frame.
Task<SharedTexts> load_var_names(zarr::StoragePtr store, std::string store_name, std::optional<std::string> var_column,
                                 bool memo);

struct ObsCategorical {
    SharedTexts labels;                                  // label c is the category of code c
    std::shared_ptr<const numeric_data::NumericData> codes;  // one per cell; negative: no category
};

// The categories ("/obs/<column>/categories") and per-cell codes ("/obs/<column>/codes"),
// loaded concurrently; the first read error of either is thrown and the other dropped.
Task<ObsCategorical> load_obs_categorical(zarr::StoragePtr store, std::string store_name, std::string obs_column, bool memo);

// The cells of each category, ascending.
using CellsByCategory = std::unordered_map<std::string, std::vector<std::uint32_t>>;

// The requested genes found among the var names, with their matrix columns, in the
// order asked; a name that occurs more than once among the var names is its last column.
struct FoundGenes {
    std::vector<std::pair<std::string, std::uint64_t>> found;
    std::vector<std::string> missing;
};
FoundGenes find_genes(const std::vector<std::string>& var_names, const std::vector<std::string>& requested);

// The cells of each of `categories` (every one gets a list, empty when the labels lack
// it): cell i belongs to the category whose label is labels[codes[i]]; a repeated label
// stands for its last code. Negative codes are missing values and belong nowhere; codes
// are taken as 32-bit floats truncated toward zero (NaN counting as 0).
struct CategoryCells {
    CellsByCategory cells;
    std::vector<std::string> missing;  // categories the labels lack, in order
};
CategoryCells collect_category_cells(const std::vector<std::string>& categories, const std::vector<std::string>& labels,
                                     const numeric_data::NumericData& codes);

// What one gene's summaries are computed from, shared by every gene of a plot.
struct SummaryRequest {
    std::string store_name;
    std::optional<std::string> layer;  // absent: "/X"
    std::string var_column;            // the var column, or "index"
    std::string obs_column;
    std::vector<std::string> categories;  // summaries are made in this order
    CellsByCategory cells;
    float expression_cutoff = 0.0f;
    bool memo = true;
    // Shared by the request's genes: their columns of a csr_matrix found in one walk
    // (each gene walks alone when null).
    std::shared_ptr<adata_io::CsrColumnWalk> csr_walk;
};

// The gene's summaries, one per category of the request in its order, from its
// expression column `column`. Nothing when the column's read timed out or was refused as
// not ready; any other read error fails the request naming the gene and the matrix.
Task<std::optional<std::vector<GeneSummary>>> load_gene_summaries_for_gene(zarr::StoragePtr store,
                                                                          std::shared_ptr<const SummaryRequest> request,
                                                                          std::string gene, std::uint64_t column);

// The summary of `values` over `cells`, summed in 32-bit float arithmetic in the cells'
// order; a value counts as expressing when it is above `cutoff` (NaN never counts, but
// makes the sum NaN). A cell at or past the end of `values` fails the request.
GeneSummary summarize_gene_category(std::span<const float> values, std::span<const std::uint32_t> cells,
                                    std::string var_column, std::string gene, std::string obs_column, std::string category,
                                    float cutoff);

}  // namespace kelvo::dotplot_data
